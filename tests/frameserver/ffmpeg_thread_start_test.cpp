// Opening a compressed file when the system refuses to start a thread part
// way through: the opening starts its checks on threads of their own, and a
// check already started must not be left waiting for a packet pass that
// will never run. Thread starts are refused through this program's own
// pthread_create, which stands in front of the C library's for every
// library in the process and refuses only where a test asks it to.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>

#include "frameserver/errors.h"
#include "frameserver/ffmpeg_source.h"
#include "support/ffmpeg_fixture.h"

namespace {

// Thread starts asked for on this thread that are let through before the
// next one is refused; negative: none is refused.
thread_local int starts_before_refusal = -1;

using StartThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) noexcept {
  static const auto real = reinterpret_cast<StartThread>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (starts_before_refusal == 0) {
    starts_before_refusal = -1;
    return EAGAIN;
  }
  if (starts_before_refusal > 0) --starts_before_refusal;
  return real(thread, attributes, start, argument);
}

namespace {

namespace fs = std::filesystem;

// How the opening ended: "opened", or the kind of error it raised.
std::string OpenWithRefusal(const std::string& path, int decoder_threads, int let_through) {
  frameserver::FFmpegSourceOptions options;
  options.decoder_threads = decoder_threads;
  starts_before_refusal = let_through;
  try {
    const PClip clip = frameserver::OpenFFmpeg(path, options, nullptr);
    starts_before_refusal = -1;
    return "opened";
  } catch (const std::system_error&) {
    starts_before_refusal = -1;
    return "system_error";
  } catch (const frameserver::InputError&) {
    starts_before_refusal = -1;
    return "InputError";
  }
}

TEST(FFmpegThreadStart, ARefusedThreadFailsTheOpeningWithoutLeavingAnyoneWaiting) {
  const fs::path dir = fs::temp_directory_path() / ("morvane-thread-start-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string video = (dir / "clip.mpg").string();
  ffmpeg_fixture::VideoSpec spec;
  spec.frames = 36;
  ffmpeg_fixture::WriteVideo(video, spec);

  // The opening's own checks are its first thread starts: the first, the
  // second or the third refused. With one decoder thread the first check
  // does not wait for the packet pass; the other two do.
  struct Case {
    int decoder_threads;
    int let_through;
  } cases[] = {{1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}};
  for (const Case& c : cases) {
    // On a thread of its own, so that an opening that never returns is a
    // failure here rather than a test program that never ends.
    std::packaged_task<std::string()> opening([&] { return OpenWithRefusal(video, c.decoder_threads, c.let_through); });
    std::future<std::string> ended = opening.get_future();
    std::thread(std::move(opening)).detach();
    if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "decoder threads " << c.decoder_threads << ", thread start " << c.let_through + 1
                    << " refused: the opening still waits after 60 s";
      std::fflush(nullptr);
      std::_Exit(EXIT_FAILURE);  // the waiting thread would hold the program forever
    }
    EXPECT_EQ(ended.get(), "system_error") << "decoder threads " << c.decoder_threads << ", thread start "
                                           << c.let_through + 1 << " refused";
  }
  // And with nothing refused, the same file opens.
  EXPECT_EQ(OpenWithRefusal(video, 2, -1), "opened");
  fs::remove_all(dir);
}

}  // namespace
