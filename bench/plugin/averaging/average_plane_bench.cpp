// The plane kernels on 720x576 YV12 frames, portable against vector, beside
// a plain read of the same input bytes (the floor any kernel is held to).
// The 16-bit kernels average with equal weights; the wide kernels and the
// portable one get the same weights with one coefficient beyond 16 bits
// (their speed does not depend on the values). The AVX2 kernels are skipped
// on a processor without AVX2.
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "averaging/average_plane.h"
#include "averaging/weighted_average.h"
#include "frameserver/environment.h"
#include "frameserver/frames.h"
#include "support/memory_clip.h"

namespace {

constexpr int kWidth = 720, kHeight = 576;
constexpr int kPlanes[] = {PLANAR_Y, PLANAR_U, PLANAR_V};

struct Inputs {
  std::vector<PVideoFrame> frames;
  std::vector<int32_t> coefficients;
  PVideoFrame destination;
  int64_t bytesPerFrame = 0;

  Inputs(int count, bool wide) {
    const VideoInfo vi = test_support::Yv12Info(kWidth, kHeight, count);
    std::mt19937 random(static_cast<uint32_t>(count));
    for (int i = 0; i < count; ++i) {
      frames.push_back(test_support::MakeFrame(vi, [&](int, int, int) { return static_cast<uint8_t>(random()); }));
      coefficients.push_back(16384 / count);
    }
    if (wide) {
      coefficients[0] += 40000;
      coefficients[1] -= 40000;
    }
    destination = frameserver::AllocateFrame(vi, 32);
    for (int plane : kPlanes) {
      bytesPerFrame += static_cast<int64_t>(frames[0]->GetRowSize(plane)) * frames[0]->GetHeight(plane);
    }
  }
};

void BM_AveragePlane(benchmark::State& state, morvane::PlaneKernel kernel) {
  using morvane::PlaneKernel;
  if ((kernel == PlaneKernel::Avx2 || kernel == PlaneKernel::Avx2Wide) && !morvane::processorHasAvx2()) {
    state.SkipWithError("this processor has no AVX2");
    return;
  }
  const bool words = kernel == PlaneKernel::Sse2 || kernel == PlaneKernel::Avx2;
  const Inputs inputs(static_cast<int>(state.range(0)), !words);
  if (!morvane::kernelAccepts(kernel, inputs.coefficients.data(), static_cast<int>(inputs.coefficients.size()))) {
    state.SkipWithError("coefficients outside the kernel's range");
    return;
  }
  std::vector<const uint8_t*> rows(inputs.frames.size());
  std::vector<int> pitches(inputs.frames.size());
  for (auto _ : state) {
    for (int plane : kPlanes) {
      for (size_t i = 0; i < inputs.frames.size(); ++i) {
        rows[i] = inputs.frames[i]->GetReadPtr(plane);
        pitches[i] = inputs.frames[i]->GetPitch(plane);
      }
      morvane::PlaneJob job;
      job.width = inputs.frames[0]->GetRowSize(plane);
      job.height = inputs.frames[0]->GetHeight(plane);
      job.sources = rows.data();
      job.sourcePitches = pitches.data();
      job.coefficients = inputs.coefficients.data();
      job.count = static_cast<int>(inputs.frames.size());
      job.destination = inputs.destination->GetWritePtr(plane);
      job.destinationPitch = inputs.destination->GetPitch(plane);
      morvane::runPlaneKernel(kernel, job);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * inputs.bytesPerFrame);
}
BENCHMARK_CAPTURE(BM_AveragePlane, portable, morvane::PlaneKernel::Portable)->Arg(2)->Arg(4)->Arg(8)->Arg(32);
BENCHMARK_CAPTURE(BM_AveragePlane, sse2, morvane::PlaneKernel::Sse2)->Arg(2)->Arg(4)->Arg(8)->Arg(32);
BENCHMARK_CAPTURE(BM_AveragePlane, sse2wide, morvane::PlaneKernel::Sse2Wide)->Arg(2)->Arg(4)->Arg(8)->Arg(32);
BENCHMARK_CAPTURE(BM_AveragePlane, avx2, morvane::PlaneKernel::Avx2)->Arg(2)->Arg(4)->Arg(8)->Arg(32);
BENCHMARK_CAPTURE(BM_AveragePlane, avx2wide, morvane::PlaneKernel::Avx2Wide)->Arg(2)->Arg(4)->Arg(8)->Arg(32);

// The whole engine on a recipe of N frames with one weight beyond 16 bits (as
// least squares makes them), as the reversal filter runs it: by the planner's
// choice (the portable kernel for such a recipe) or by the fastest kernel.
void BM_WeightedAverage(benchmark::State& state, morvane::KernelPolicy policy) {
  const int count = static_cast<int>(state.range(0));
  const VideoInfo vi = test_support::Yv12Info(kWidth, kHeight, count);
  std::mt19937 random(static_cast<uint32_t>(count));
  const PClip clip = test_support::MakeClip(vi, [&](int, int, int, int) { return static_cast<uint8_t>(random()); });
  morvane::WeightSpan span(0, count);
  span.weights.assign(static_cast<size_t>(count), 1.0 / count);
  span.weights[0] += 2.5;
  span.weights[1] -= 2.5;
  frameserver::Environment env;
  for (auto _ : state) {
    const morvane::WeightedAverage engine(clip, span, &env, vi, policy);
    benchmark::DoNotOptimize(engine.GetResult()->GetReadPtr());
  }
}
BENCHMARK_CAPTURE(BM_WeightedAverage, planned, morvane::KernelPolicy::Planned)->Arg(2)->Arg(4)->Arg(8);
BENCHMARK_CAPTURE(BM_WeightedAverage, fastest, morvane::KernelPolicy::Fastest)->Arg(2)->Arg(4)->Arg(8);

// One pass over the same input bytes, summing them: what reading alone costs.
void BM_ReadInputs(benchmark::State& state) {
  const Inputs inputs(static_cast<int>(state.range(0)), false);
  for (auto _ : state) {
    uint32_t sum = 0;
    for (const PVideoFrame& frame : inputs.frames) {
      for (int plane : kPlanes) {
        const uint8_t* row = frame->GetReadPtr(plane);
        const int width = frame->GetRowSize(plane), pitch = frame->GetPitch(plane);
        for (int y = 0; y < frame->GetHeight(plane); ++y, row += pitch) {
          for (int x = 0; x < width; ++x) sum += row[x];
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * inputs.bytesPerFrame);
}
BENCHMARK(BM_ReadInputs)->Arg(2)->Arg(4)->Arg(8)->Arg(32);

}  // namespace
