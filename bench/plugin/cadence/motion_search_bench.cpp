// The motion fill's kernels on one realistic 720x576 frame pair, single
// threaded: the block motion search (whole-pixel levels and sub-pixel
// refinement), the per-block trust, and the Lanczos samples of a moved
// picture, one per luma pixel. A repair runs them once per sliver.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "cadence/motion_search.h"
#include "frameserver/environment.h"
#include "frameserver/synthetic_film.h"

namespace {

using morvane::motion::Image;

struct FramePair {
  Image first, second;
};

Image LumaOf(const VideoFrame& frame) {
  Image out(frame.GetRowSize(PLANAR_Y), frame.GetHeight(PLANAR_Y));
  for (int y = 0; y < out.height; ++y) {
    const uint8_t* row = frame.GetReadPtr(PLANAR_Y) + static_cast<ptrdiff_t>(y) * frame.GetPitch(PLANAR_Y);
    for (int x = 0; x < out.width; ++x) out.ref(x, y) = row[x];
  }
  return out;
}

// Two consecutive film frames of the opening pan of the realistic script.
const FramePair& Pair() {
  static const FramePair pair = [] {
    frameserver::SyntheticFilmOptions options;
    options.fields = 100;
    options.material = frameserver::FilmMaterial::Realistic;
    const frameserver::SyntheticFilm film(options);
    const PClip frames = film.Film();
    frameserver::Environment env;
    return FramePair{LumaOf(*frames->GetFrame(10, &env)), LumaOf(*frames->GetFrame(11, &env))};
  }();
  return pair;
}

void BM_MotionSearch(benchmark::State& state) {
  const FramePair& pair = Pair();
  morvane::LoopThreads loops(1);
  for (auto _ : state) {
    const auto field = morvane::motion::estimateMotion(pair.first, pair.second, 1, 2, loops);
    benchmark::DoNotOptimize(field.v.data());
  }
}
BENCHMARK(BM_MotionSearch)->Unit(benchmark::kMillisecond);

void BM_MotionTrust(benchmark::State& state) {
  const FramePair& pair = Pair();
  morvane::LoopThreads loops(1);
  const auto field = morvane::motion::estimateMotion(pair.first, pair.second, 1, 2, loops);
  for (auto _ : state) {
    const auto trust = morvane::motion::motionTrust(pair.first, pair.second, 1, 2, field, loops);
    benchmark::DoNotOptimize(trust.data());
  }
}
BENCHMARK(BM_MotionTrust)->Unit(benchmark::kMillisecond);

void BM_LanczosPicture(benchmark::State& state) {
  const Image& img = Pair().first;
  std::vector<float> out(img.px.size());
  for (auto _ : state) {
    for (int y = 0; y < img.height; ++y) {
      for (int x = 0; x < img.width; ++x) {
        // A slow zoom: every pixel its own sub-pixel move.
        const double mx = 0.37 + 0.002 * x, my = -0.21 + 0.0015 * y;
        out[static_cast<size_t>(y) * static_cast<size_t>(img.width) + static_cast<size_t>(x)] =
            morvane::motion::lanczosSample(img, x + mx, y + my);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(img.px.size()));
}
BENCHMARK(BM_LanczosPicture)->Unit(benchmark::kMillisecond);

}  // namespace
