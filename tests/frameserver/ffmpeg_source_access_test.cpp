// The FFmpeg source under the access patterns a repair makes, from several
// threads, and on streams cut short.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frameserver/environment.h"
#include "frameserver/errors.h"
#include "frameserver/ffmpeg_source.h"
#include "support/ffmpeg_fixture.h"
#include "support/shared_clip.h"

namespace {

namespace fs = std::filesystem;

using ffmpeg_fixture::DecodeWithTool;
using ffmpeg_fixture::HaveFFmpegTool;
using test_support::FrameBytes;

// A cache of a few 176x144 frames: nearly every step back is a seek.
frameserver::FFmpegSourceOptions TinyCache() {
  frameserver::FFmpegSourceOptions options;
  options.cache_bytes = 8 * 176 * 144 * 3 / 2;
  return options;
}

struct ContainerCase {
  const char* container;
  const char* file;
};

// A test video, FFmpeg's own tool's decode of it, and the source under test
// opened over it with a cache of a few frames.
struct OpenedVideo {
  ffmpeg_fixture::VideoSpec spec;
  PClip reference;
  PClip clip;
  int frames = 0;
};

class FFmpegAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("morvane-ffmpeg-access-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const {
    std::string safe = name;
    std::replace(safe.begin(), safe.end(), '/', '_');
    return (dir_ / safe).string();
  }

  ffmpeg_fixture::VideoSpec VideoSpecFor(const ContainerCase& c, int frames) const {
    ffmpeg_fixture::VideoSpec spec;
    spec.container = c.container;
    spec.frames = frames;
    return spec;
  }
  // Writes the whole, uncut video in c's container.
  std::string WriteWhole(const ContainerCase& c, const ffmpeg_fixture::VideoSpec& spec) const {
    const std::string whole = Path(std::string("whole-") + c.file);
    ffmpeg_fixture::WriteVideo(whole, spec);
    return whole;
  }
  OpenedVideo WriteAndOpen(const ContainerCase& c, int frames) const {
    OpenedVideo opened;
    opened.spec = VideoSpecFor(c, frames);
    const std::string video = Path(c.file);
    ffmpeg_fixture::WriteVideo(video, opened.spec);
    opened.reference = DecodeWithTool(video, Path(std::string(c.file) + ".y4m"));
    opened.clip = frameserver::OpenFFmpeg(video, TinyCache(), nullptr);
    opened.frames = opened.clip->GetVideoInfo().num_frames;
    return opened;
  }

  fs::path dir_;
  frameserver::Environment env_;
};

const ContainerCase kContainers[] = {
    {"mpeg", "clip.vob"}, {"mpegts", "clip.ts"}, {"matroska", "clip.mkv"}, {"mpeg2video", "clip.m2v"}};

// The repair reads the clip in order while it analyses (each frame with its
// successor), then again in windows of six around each frame. With a cache
// of a few frames, every frame should still be decoded about twice: once in
// order, once after a seek to a nearby key picture. Seeking from the start
// of the file instead makes the count grow with the clip's length.
TEST_F(FFmpegAccessTest, RepairPatternDecodesEachFrameAboutTwiceAtATinyCache) {
  if (!HaveFFmpegTool()) GTEST_SKIP() << "the ffmpeg tool is not installed";
  for (const ContainerCase& c : kContainers) {
    SCOPED_TRACE(c.container);
    const auto [spec, reference, clip, frames] = WriteAndOpen(c, 240);
    ASSERT_EQ(frames, spec.frames);

    for (int n = -1; n < frames; ++n) {
      clip->GetFrame(n, &env_);
      clip->GetFrame(n + 1, &env_);
    }
    // The analysis pass decodes each frame once; opening adds two GOPs.
    EXPECT_LE(frameserver::FFmpegPicturesDecoded(clip), frames + 4 * spec.gop);
    // Two passes of windows, the second after going back to the start.
    for (int pass = 0; pass < 2; ++pass) {
      for (int n = 0; n < frames; ++n) {
        for (int k = std::max(0, n - 2); k <= std::min(frames - 1, n + 3); ++k) {
          ASSERT_EQ(FrameBytes(clip->GetFrame(k, &env_)), FrameBytes(reference->GetFrame(k, &env_))) << "frame " << k;
        }
      }
    }
    const double per_frame = static_cast<double>(frameserver::FFmpegPicturesDecoded(clip)) / frames;
    EXPECT_LE(per_frame, 3.6) << "pictures decoded per frame";
  }
}

// The repair walks forward but keeps coming back to a few early frames:
// with a cache too small to keep them, the walk forward still costs no
// seek each time it resumes.
TEST_F(FFmpegAccessTest, ReturningToEarlyFramesKeepsTheWalkForward) {
  if (!HaveFFmpegTool()) GTEST_SKIP() << "the ffmpeg tool is not installed";
  for (const ContainerCase& c : {kContainers[0], kContainers[3]}) {
    SCOPED_TRACE(c.container);
    const auto [spec, reference, clip, frames] = WriteAndOpen(c, 240);
    for (int n = 0; n < frames; ++n) clip->GetFrame(n, &env_);
    const int64_t first_pass = frameserver::FFmpegPicturesDecoded(clip);
    for (int n = 0; n < frames; ++n) {
      ASSERT_EQ(FrameBytes(clip->GetFrame(n, &env_)), FrameBytes(reference->GetFrame(n, &env_))) << "frame " << n;
      if (n % 10 == 9) {
        const int early = 1 + 2 * ((n / 10) % 4);
        ASSERT_EQ(FrameBytes(clip->GetFrame(early, &env_)), FrameBytes(reference->GetFrame(early, &env_))) << "frame " << early;
      }
    }
    // One more pass, plus a few frames from the start for each return.
    EXPECT_LE(frameserver::FFmpegPicturesDecoded(clip) - first_pass, frames + frames / 10 * 10);
  }
}

// A host that looks at the last frames first and then reads from the start
// (the repair asks for the model's end before its analysis): the frames at
// the end are found by a seek, so the first pass in order is still the only
// one, and every frame is still the picture a decode from the start gives.
TEST_F(FFmpegAccessTest, LookingAtTheEndFirstCostsNoExtraPass) {
  if (!HaveFFmpegTool()) GTEST_SKIP() << "the ffmpeg tool is not installed";
  for (const ContainerCase& c : kContainers) {
    SCOPED_TRACE(c.container);
    const auto [spec, reference, clip, frames] = WriteAndOpen(c, 240);
    ASSERT_EQ(frames, spec.frames);
    for (int n = frames - 13; n < frames; ++n) {
      ASSERT_EQ(FrameBytes(clip->GetFrame(n, &env_)), FrameBytes(reference->GetFrame(n, &env_))) << "at the end, frame " << n;
    }
    for (int n = 0; n < frames; ++n) {
      ASSERT_EQ(FrameBytes(clip->GetFrame(n, &env_)), FrameBytes(reference->GetFrame(n, &env_))) << "in order, frame " << n;
    }
    // One pass, two GOPs to open, two or three around the end.
    EXPECT_LE(frameserver::FFmpegPicturesDecoded(clip), frames + 8 * spec.gop);
  }
}

// Several threads asking for frames at once, while the first decode is
// still under way and after it, get the same pictures as one thread.
TEST_F(FFmpegAccessTest, FramesAreTheSameFromSeveralThreads) {
  if (!HaveFFmpegTool()) GTEST_SKIP() << "the ffmpeg tool is not installed";
  ffmpeg_fixture::VideoSpec spec;
  spec.frames = 96;
  const std::string video = Path("clip.vob");
  ffmpeg_fixture::WriteVideo(video, spec);
  PClip reference = DecodeWithTool(video, Path("reference.y4m"));
  std::vector<std::vector<uint8_t>> expected;
  for (int n = 0; n < spec.frames; ++n) expected.push_back(FrameBytes(reference->GetFrame(n, &env_)));

  PClip clip = frameserver::OpenFFmpeg(video, TinyCache(), nullptr);
  constexpr int kThreads = 4;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      frameserver::Environment env;
      std::vector<int> order;
      // Thread 0 walks forward, the others jump about.
      for (int n = 0; n < spec.frames; ++n) order.push_back(n);
      if (t > 0) std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(t)));
      for (int n : order) {
        if (FrameBytes(clip->GetFrame(n, &env)) != expected[static_cast<size_t>(n)]) ++mismatches[static_cast<size_t>(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
}

// A file cut short: the pictures before the cut are served as the whole
// file has them, the cut itself is a warning and never an error.
TEST_F(FFmpegAccessTest, StreamsCutShortWarnAndServeWhatIsWhole) {
  if (!HaveFFmpegTool()) GTEST_SKIP() << "the ffmpeg tool is not installed";
  struct Case {
    ContainerCase container;
    double kept;  // share of the file's bytes left
  };
  std::vector<Case> cases;
  for (const ContainerCase& c : kContainers) {
    for (double kept : {0.45, 0.67, 0.8}) cases.push_back({c, kept});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.container.container) + " kept " + std::to_string(c.kept));
    const ffmpeg_fixture::VideoSpec spec = VideoSpecFor(c.container, 120);
    const std::string whole = WriteWhole(c.container, spec);
    const std::string cut = Path(std::string("cut-") + c.container.file);
    fs::copy_file(whole, cut, fs::copy_options::overwrite_existing);
    fs::resize_file(cut, static_cast<uintmax_t>(static_cast<double>(fs::file_size(whole)) * c.kept));

    PClip complete = frameserver::OpenFFmpeg(whole, {}, nullptr);
    std::vector<std::string> warnings;
    PClip clip = frameserver::OpenFFmpeg(cut, TinyCache(), &warnings);
    const int frames = clip->GetVideoInfo().num_frames;
    EXPECT_GT(frames, spec.frames * c.kept * 0.6);
    EXPECT_LT(frames, spec.frames);

    // A cut between two pictures leaves a shorter, whole stream, which only
    // a container that states its length can tell.
    for (const std::string& warning : warnings) {
      EXPECT_EQ(warning.rfind(cut + ": ", 0), 0u) << warning;
      const bool dropped = warning.find("is cut short and dropped") != std::string::npos &&
                           warning.find("(frame " + std::to_string(frames) + ")") != std::string::npos;
      const bool shorter = warning.find("ends after " + std::to_string(frames) + " frames, where the container states " +
                                        std::to_string(spec.frames)) != std::string::npos;
      EXPECT_TRUE(dropped || shorter) << warning;
    }
    if (std::string(c.container.container) == "mpeg2video") {
      // An elementary stream has no units: a cut splits a picture.
      EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& warning) {
        return warning.find("is cut short and dropped") != std::string::npos;
      }));
    }
    if (std::string(c.container.container) == "matroska") {
      // Matroska's header states the length: the shortfall is named.
      EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& warning) {
        return warning.find("where the container states") != std::string::npos;
      }));
    }

    // The last frame may be a picture whose neighbours were cut away; every
    // other one is the whole file's picture, in order and after seeks.
    for (int n = 0; n + 1 < frames; ++n) {
      ASSERT_EQ(FrameBytes(clip->GetFrame(n, &env_)), FrameBytes(complete->GetFrame(n, &env_))) << "in order, frame " << n;
    }
    clip->GetFrame(frames - 1, &env_);
    for (int n = frames - 2; n >= 0; n -= 5) {
      ASSERT_EQ(FrameBytes(clip->GetFrame(n, &env_)), FrameBytes(complete->GetFrame(n, &env_))) << "backwards, frame " << n;
    }
  }
}

// A stream cut out of a longer one: the packets before its first key
// picture, and the pictures shown before that key picture (which refer to
// pictures before the cut), are left out, as FFmpeg's own tool does.
TEST_F(FFmpegAccessTest, StreamsCutAtTheStartBeginAtTheirFirstWholePicture) {
  if (!HaveFFmpegTool()) GTEST_SKIP() << "the ffmpeg tool is not installed";
  struct Case {
    ContainerCase container;
    uintmax_t unit;  // the cut falls on a multiple of this
  } cases[] = {{{"mpegts", "clip.ts"}, 188}, {{"mpeg2video", "clip.m2v"}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.container.container);
    const ffmpeg_fixture::VideoSpec spec = VideoSpecFor(c.container, 120);
    const std::string whole = WriteWhole(c.container, spec);
    const std::string cut = Path(std::string("cut-") + c.container.file);
    {
      std::ifstream in(whole, std::ios::binary);
      const uintmax_t skip = fs::file_size(whole) / 3 / c.unit * c.unit;
      in.seekg(static_cast<std::streamoff>(skip));
      std::ofstream out(cut, std::ios::binary);
      out << in.rdbuf();
    }
    PClip reference = DecodeWithTool(cut, Path(std::string(c.container.file) + ".y4m"));
    std::vector<std::string> warnings;
    PClip clip = frameserver::OpenFFmpeg(cut, TinyCache(), &warnings);
    ASSERT_EQ(clip->GetVideoInfo().num_frames, reference->GetVideoInfo().num_frames);
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& warning) {
      return warning.find("refer to pictures before it") != std::string::npos;
    }));
    const int frames = clip->GetVideoInfo().num_frames;
    for (int n = 0; n < frames; ++n) {
      ASSERT_EQ(FrameBytes(clip->GetFrame(n, &env_)), FrameBytes(reference->GetFrame(n, &env_))) << "in order, frame " << n;
    }
    for (int n = frames - 1; n >= 0; n -= 7) {
      ASSERT_EQ(FrameBytes(clip->GetFrame(n, &env_)), FrameBytes(reference->GetFrame(n, &env_))) << "backwards, frame " << n;
    }
  }
}

}  // namespace
