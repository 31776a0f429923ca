// Decoding speed of the FFmpeg clip source on a 720x576 MPEG-2 file: in
// order, in the repair's access pattern, and FFmpeg's own tool decoding the
// same file to nothing, in one run. Peak memory of a long clip against the
// cache limit. The repair's pattern in three containers at three cache
// sizes and two lengths: frames/s must not fall with the length.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "frameserver/environment.h"
#include "frameserver/ffmpeg_source.h"
#include "support/ffmpeg_fixture.h"

namespace {

namespace fs = std::filesystem;

const std::string& SdFile(int frames) {
  static std::string paths[2];
  std::string& path = paths[frames > 1000 ? 1 : 0];
  if (path.empty()) {
    path = (fs::temp_directory_path() / ("morvane-bench-" + std::to_string(::getpid()) + "-" + std::to_string(frames) +
                                         ".mpg"))
               .string();
    ffmpeg_fixture::VideoSpec spec;
    spec.width = 720;
    spec.height = 576;
    spec.frames = frames;
    spec.interlaced_tff = true;
    ffmpeg_fixture::WriteVideo(path, spec);
    std::atexit([] {
      for (const std::string& p : paths) {
        if (!p.empty()) fs::remove(p);
      }
    });
  }
  return path;
}

constexpr int kFrames = 250;

long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs first, so the process' peak is its own. A long clip read in order and
// then at random, with a 64 MiB cache: peak memory grows by the cache and a
// small constant, not with the clip.
void BM_FFmpegSourceLongClipMemory(benchmark::State& state) {
  frameserver::Environment env;
  const int frames = 3000;
  const std::string& path = SdFile(frames);
  frameserver::FFmpegSourceOptions options;
  options.cache_bytes = size_t{64} << 20;
  const long before = PeakResidentKiB();
  for (auto _ : state) {
    PClip clip = frameserver::OpenFFmpeg(path, options, nullptr);
    for (int n = 0; n < frames; ++n) benchmark::DoNotOptimize(clip->GetFrame(n, &env).get());
    for (int n = 0; n < frames; n += 97) benchmark::DoNotOptimize(clip->GetFrame((n * 31) % frames, &env).get());
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(PeakResidentKiB() - before) / 1024.0;
  state.counters["peak_MiB"] = static_cast<double>(PeakResidentKiB()) / 1024.0;
  state.counters["cache_limit_MiB"] = 64;
}
BENCHMARK(BM_FFmpegSourceLongClipMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();


void BM_FFmpegSourceInOrder(benchmark::State& state) {
  frameserver::Environment env;
  const std::string& path = SdFile(kFrames);
  for (auto _ : state) {
    PClip clip = frameserver::OpenFFmpeg(path, {}, nullptr);
    for (int n = 0; n < kFrames; ++n) benchmark::DoNotOptimize(clip->GetFrame(n, &env).get());
  }
  state.counters["frames/s"] = benchmark::Counter(kFrames * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FFmpegSourceInOrder)->Unit(benchmark::kMillisecond)->UseRealTime();

// The repair reads the clip roughly in order while it analyses, then starts
// again at frame 0 and asks for small windows of neighbours.
void BM_FFmpegSourceRepairPattern(benchmark::State& state) {
  frameserver::Environment env;
  const std::string& path = SdFile(kFrames);
  long requests = 0;
  for (auto _ : state) {
    PClip clip = frameserver::OpenFFmpeg(path, {}, nullptr);
    for (int n = -1; n <= kFrames; ++n) {
      benchmark::DoNotOptimize(clip->GetFrame(n, &env).get());
      benchmark::DoNotOptimize(clip->GetFrame(n + 1, &env).get());
      requests += 2;
    }
    for (int n = 0; n < kFrames; ++n) {
      for (int k = n - 2; k <= n + 3; ++k) benchmark::DoNotOptimize(clip->GetFrame(k, &env).get());
      requests += 6;
    }
  }
  state.counters["frames/s"] = benchmark::Counter(2.0 * kFrames * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FFmpegSourceRepairPattern)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FFmpegToolDecodeToNull(benchmark::State& state) {
  const std::string command = "ffmpeg -v error -threads 0 -i '" + SdFile(kFrames) + "' -f null -";
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) {
    state.SkipWithError("the ffmpeg tool is not installed");
    return;
  }
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("ffmpeg failed");
  }
  state.counters["frames/s"] = benchmark::Counter(kFrames * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FFmpegToolDecodeToNull)->Unit(benchmark::kMillisecond)->UseRealTime();

// 720x576 interlaced MPEG-2 of a given length in a given container, made
// once per process.
const std::string& ContainerFile(const std::string& container, int frames) {
  static std::map<std::pair<std::string, int>, std::string> paths;
  std::string& path = paths[{container, frames}];
  if (path.empty()) {
    static const std::map<std::string, std::string> kExtensions = {
        {"mpeg2video", "m2v"}, {"mpeg", "vob"}, {"matroska", "mkv"}};
    path = (fs::temp_directory_path() / ("morvane-bench-" + std::to_string(::getpid()) + "-" + container + "-" +
                                         std::to_string(frames) + "." + kExtensions.at(container)))
               .string();
    ffmpeg_fixture::VideoSpec spec;
    spec.container = container;
    spec.width = 720;
    spec.height = 576;
    spec.frames = frames;
    spec.interlaced_tff = true;
    ffmpeg_fixture::WriteVideo(path, spec);
    static bool cleanup = [] {
      std::atexit([] {
        for (const auto& entry : paths) fs::remove(entry.second);
      });
      return true;
    }();
    (void)cleanup;
  }
  return path;
}

const char* const kContainers[] = {"mpeg2video", "mpeg", "matroska"};

// The repair's access pattern: the analysis reads each frame with its
// successor, in order; the repair then asks for a window of six frames
// around each frame, from the start again. Arguments: container, cache in
// MiB, frames.
void BM_FFmpegSourceRepairAccess(benchmark::State& state) {
  const std::string container = kContainers[state.range(0)];
  const int frames = static_cast<int>(state.range(2));
  const std::string& path = ContainerFile(container, frames);
  frameserver::FFmpegSourceOptions options;
  options.cache_bytes = static_cast<size_t>(state.range(1)) << 20;
  frameserver::Environment env;
  double decoded = 0;
  for (auto _ : state) {
    PClip clip = frameserver::OpenFFmpeg(path, options, nullptr);
    for (int n = -1; n < frames; ++n) {
      benchmark::DoNotOptimize(clip->GetFrame(n, &env).get());
      benchmark::DoNotOptimize(clip->GetFrame(n + 1, &env).get());
    }
    for (int n = 0; n < frames; ++n) {
      for (int k = n - 2; k <= n + 3; ++k) benchmark::DoNotOptimize(clip->GetFrame(k, &env).get());
    }
    decoded += static_cast<double>(frameserver::FFmpegPicturesDecoded(clip));
  }
  state.SetLabel(container);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.counters["decodes/frame"] = decoded / (static_cast<double>(frames) * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FFmpegSourceRepairAccess)
    ->ArgNames({"container", "cache_MiB", "frames"})
    ->ArgsProduct({{0, 1, 2}, {16, 64, 256}, {250, 1000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
