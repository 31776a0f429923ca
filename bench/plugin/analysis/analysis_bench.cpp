// Speed of the field difference and of a whole WriteBreaks run.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "analysis/difference_cache.h"
#include "analysis/reports.h"
#include "frameserver/environment.h"
#include "frameserver/frames.h"
#include "frameserver/synthetic_film.h"
#include "support/memory_clip.h"

namespace {

// Two fields of 288 lines make one 576-line picture.
constexpr int kFieldWidth = 720;
constexpr int kFieldHeight = 288;

// The same seed reproduces the same field, so the kernels are measured on identical data.
PVideoFrame RandomField(uint32_t seed) {
  std::mt19937 random(seed);
  const VideoInfo vi = test_support::Yv12Info(kFieldWidth, kFieldHeight, 1);
  // The callback ignores its arguments and keeps the low 8 bits of each draw, so the picture
  // depends on the order in which samples are filled.
  return test_support::MakeFrame(vi, [&](int, int, int) { return static_cast<uint8_t>(random()); });
}

void BM_LumaDistance(benchmark::State& state, morvane::DistanceKernel kernel) {
  // Executing instructions the processor lacks would kill the process, so the kernel is checked
  // before any work.
  if (!morvane::processorRuns(kernel)) {
    state.SkipWithError("the processor lacks the kernel's instructions");
    return;
  }
  const PVideoFrame a = RandomField(1), b = RandomField(2);
  for (auto _ : state) benchmark::DoNotOptimize(morvane::lumaDistance(*a, *b, kernel));
  // Counts luma only: 2 * 720 * 288 = 414720 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * 2 * kFieldWidth * kFieldHeight);
}
BENCHMARK_CAPTURE(BM_LumaDistance, portable, morvane::DistanceKernel::Portable);
BENCHMARK_CAPTURE(BM_LumaDistance, sse2, morvane::DistanceKernel::Sse2);
BENCHMARK_CAPTURE(BM_LumaDistance, avx2, morvane::DistanceKernel::Avx2);

// A field against the two before it in one pass (what the cadence analysis
// measures of each field), against two calls of BM_LumaDistance.
void BM_LumaDistancesFrom(benchmark::State& state, morvane::DistanceKernel kernel) {
  if (!morvane::processorRuns(kernel)) {
    state.SkipWithError("the processor lacks the kernel's instructions");
    return;
  }
  const PVideoFrame a = RandomField(1), b = RandomField(2), c = RandomField(3);
  for (auto _ : state) {
    double toB = 0.0, toC = 0.0;
    morvane::lumaDistancesFrom(*a, *b, *c, kernel, &toB, &toC);
    benchmark::DoNotOptimize(toB);
    benchmark::DoNotOptimize(toC);
  }
  // Field a is counted once, giving 622080 bytes, where two BM_LumaDistance calls count 829440.
  // Compare the times of the two rather than their byte rates.
  state.SetBytesProcessed(state.iterations() * 3 * kFieldWidth * kFieldHeight);
}
BENCHMARK_CAPTURE(BM_LumaDistancesFrom, portable, morvane::DistanceKernel::Portable);
BENCHMARK_CAPTURE(BM_LumaDistancesFrom, sse2, morvane::DistanceKernel::Sse2);
BENCHMARK_CAPTURE(BM_LumaDistancesFrom, avx2, morvane::DistanceKernel::Avx2);

// The floor: one plain pass over the same bytes of both fields.
void BM_ByteSumOfBothFields(benchmark::State& state) {
  const PVideoFrame a = RandomField(1), b = RandomField(2);
  for (auto _ : state) {
    // 32 bits suffice: 414720 samples of at most 255 add up to 105753600.
    uint32_t sum = 0;
    for (const PVideoFrame* frame : {&a, &b}) {
      const uint8_t* row = (*frame)->GetReadPtr();
      for (int y = 0; y < kFieldHeight; ++y, row += (*frame)->GetPitch()) {
        for (int x = 0; x < kFieldWidth; ++x) sum += row[x];
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * 2 * kFieldWidth * kFieldHeight);
}
BENCHMARK(BM_ByteSumOfBothFields);

// 200 fields of 720x288 (the fields of a 720x576 blended-film clip, phase
// 0.25), rendered once into memory so the run measures only the analysis.
PClip FilmFieldsInMemory(int fields) {
  frameserver::SyntheticFilmOptions options;
  options.width = kFieldWidth;
  options.height = 2 * kFieldHeight;
  options.fields = fields;
  options.phase = 0.25;
  // The film object is a temporary that dies at the end of this statement, so the clip it returns
  // must not depend on it afterwards.
  const PClip source = frameserver::SyntheticFilm(options).Fields();
  frameserver::Environment env;
  std::vector<PVideoFrame> frames;
  for (int n = 0; n < fields; ++n) frames.push_back(frameserver::CopyFrame(*source->GetFrame(n, &env)));
  // PClip counts references and takes over the new clip.
  return PClip(new test_support::MemoryClip(source->GetVideoInfo(), std::move(frames)));
}

void BM_WriteBreaksFields(benchmark::State& state, bool sse2) {
  const int fields = 200;
  const PClip clip = FilmFieldsInMemory(fields);
  frameserver::Environment env;
  // The flag is inverted: the portable run passes false and so hides SIMD from code that asks this
  // environment.
  env.SetHideSimd(!sse2);
  // WriteBreaks is given no output path, so it runs inside a scratch directory. The current
  // directory belongs to the whole process and has to be put back afterwards.
  const std::filesystem::path previous = std::filesystem::current_path();
  const std::filesystem::path scratch = std::filesystem::temp_directory_path() / "morvane-bench-writebreaks";
  std::filesystem::create_directories(scratch);
  std::filesystem::current_path(scratch);
  for (auto _ : state) morvane::WriteBreaks(clip, &env);
  // Leave the scratch directory before deleting it, so the process is not left in a directory that
  // no longer exists.
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(scratch);
  state.SetItemsProcessed(state.iterations() * fields);
  // kIsRate divides the total by the measured time: 10 iterations are 2000 fields, which over 4
  // seconds shows as 500.
  state.counters["fields_per_second"] = benchmark::Counter(static_cast<double>(state.iterations() * fields),
                                                           benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_WriteBreaksFields, portable, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteBreaksFields, sse2, true)->Unit(benchmark::kMillisecond);

}  // namespace
