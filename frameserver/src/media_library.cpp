// The tool's side of the FFmpeg module (ffmpeg_module.h): loading it on
// first use, and the public functions that reach it.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>

#include "ffmpeg_module.h"
#include "frameserver/errors.h"
#include "frameserver/video_probe.h"

namespace frameserver {
namespace ffmpeg {
namespace {

// The folder of the running program: the module is installed beside it.
std::string ProgramFolder() {
  char path[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  const std::string program(path, static_cast<size_t>(length));
  const size_t slash = program.find_last_of('/');
  return slash == std::string::npos ? "." : program.substr(0, slash);
}

const Host kHost = {AllocateFrame, AllocateFrameToOverwrite, PlaneSizeOf, NoteSourceFailure};

struct Loaded {
  const Library* library = nullptr;
  std::string error;  // why it is not, when library is null
};

std::once_flag loading;
Loaded loaded;
std::atomic<const Library*> published{nullptr};

void Load() {
  const std::string path = ProgramFolder() + "/" + kModuleFile;
  // Never closed: the clips and encoders it makes may live until the end.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    loaded.error = why != nullptr ? why : path;
    return;
  }
  auto entry = reinterpret_cast<ModuleEntry>(::dlsym(handle, kModuleEntry));
  if (entry == nullptr) {
    loaded.error = path + ": no " + kModuleEntry;
    return;
  }
  loaded.library = entry(&kHost);
  published.store(loaded.library, std::memory_order_release);
}

}  // namespace

const Library& LoadedLibrary() {
  std::call_once(loading, Load);
  if (loaded.library == nullptr) {
    throw InputError(std::string("the FFmpeg module ") + kModuleFile + " cannot be loaded: " + loaded.error);
  }
  return *loaded.library;
}

bool LibraryLoaded() { return published.load(std::memory_order_acquire) != nullptr; }

namespace {

// The module, for work on the file at path: failing to load it is an error
// about that file.
const Library& LibraryFor(const std::string& path) {
  try {
    return LoadedLibrary();
  } catch (const InputError& error) {
    throw InputError(path + ": " + error.what());
  }
}

}  // namespace

}  // namespace ffmpeg

PClip OpenFFmpeg(const std::string& path, const FFmpegSourceOptions& options, std::vector<std::string>* warnings) {
  return ffmpeg::LibraryFor(path).open(path, options, warnings);
}

int64_t FFmpegPicturesDecoded(const PClip& clip) {
  return ffmpeg::LibraryLoaded() ? ffmpeg::LoadedLibrary().pictures_decoded(clip) : -1;
}

bool LooksLikeY4m(const std::string& path) {
  if (path == "-") return true;
  std::ifstream in(path, std::ios::binary);
  char magic[10] = {};
  in.read(magic, sizeof magic);
  return in.gcount() == 10 && std::memcmp(magic, "YUV4MPEG2 ", 10) == 0;
}

std::optional<std::string> NotAVideo(const std::string& path) {
  return ffmpeg::LibraryFor(path).not_a_video(path);
}

std::string MediaLibraryVersions() {
  try {
    return ffmpeg::LoadedLibrary().versions();
  } catch (const InputError& error) {
    return error.what();
  }
}

}  // namespace frameserver
