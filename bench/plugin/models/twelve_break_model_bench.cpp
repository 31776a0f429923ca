// The twelve-break model over every field of a PAL-sized field stream, with
// and without the per-block break memo, and how closely its spans follow the
// exact weights of the synthetic film.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "frameserver/bob.h"
#include "frameserver/environment.h"
#include "frameserver/synthetic_film.h"
#include "models/twelve_break_model.h"
#include "support/memory_clip.h"

namespace {

using morvane::TwelveBreakModel;
using morvane::WeightSpan;

constexpr int kFields = 500;

frameserver::SyntheticFilm MakeFilm(double noiseSigma) {
  frameserver::SyntheticFilmOptions options;
  options.width = 720;
  options.height = 576;
  options.fields = kFields;
  options.noise_sigma = noiseSigma;
  return frameserver::SyntheticFilm(options);
}

// The fields rendered once and held in memory, so rendering stays out of the
// timings.
PClip InMemoryFields() {
  static const PClip clip = [] {
    frameserver::Environment env;
    const PClip source = MakeFilm(0.0).Fields();
    std::vector<PVideoFrame> frames;
    for (int n = 0; n < kFields; ++n) frames.push_back(source->GetFrame(n, &env));
    return PClip(new test_support::MemoryClip(source->GetVideoInfo(), std::move(frames)));
  }();
  return clip;
}

void QueryEveryField(TwelveBreakModel& model, IScriptEnvironment* env) {
  for (int32_t n = 0; n < kFields; ++n) benchmark::DoNotOptimize(model.weight(n, env));
}

// A fresh model each time: every field pair is measured once, the chooser
// runs per field (or per block with the memo).
void BM_WeightFirstPass(benchmark::State& state) {
  const bool memoise = state.range(0) != 0;
  const PClip clip = InMemoryFields();
  frameserver::Environment env;
  for (auto _ : state) {
    TwelveBreakModel model(clip, memoise);
    QueryEveryField(model, &env);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_WeightFirstPass)->ArgName("memo")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The model already asked about every field once: all differences are memo
// look-ups, which is what a reversal that asks about each field again sees.
void BM_WeightRepeatedPass(benchmark::State& state) {
  const bool memoise = state.range(0) != 0;
  frameserver::Environment env;
  TwelveBreakModel model(InMemoryFields(), memoise);
  QueryEveryField(model, &env);
  for (auto _ : state) QueryEveryField(model, &env);
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_WeightRepeatedPass)->ArgName("memo")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What the model is asked to analyse. The source's fields alternate in
// parity, so neighbouring fields of one film frame differ by the picture's
// vertical detail; the other kinds show how much of the disagreement that is.
enum AnalysisKind : int {
  kFieldsAsDelivered = 0,
  // Each field bobbed to full height, so both parities line up: the
  // analysis clip the tool uses.
  kFieldsAligned = 1,
  // Each field's exact blend of full-height film frames, plus this program's
  // own seeded noise: an analysis clip free of parity altogether.
  kFullHeightBlends = 2,
};

uint8_t Clamp8(double v) { return static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, v)))); }

PClip AnalysisClip(const frameserver::SyntheticFilm& film, AnalysisKind kind) {
  frameserver::Environment env;
  const int fields = film.Options().fields;
  if (kind == kFieldsAsDelivered) return film.Fields();
  if (kind == kFieldsAligned) {
    return frameserver::BobFields(film.Fields(), frameserver::FieldOrder::TopFirst);
  }
  std::vector<PVideoFrame> frames;
  const PClip filmFrames = film.Film();
  VideoInfo vi = filmFrames->GetVideoInfo();
  vi.num_frames = fields;
  std::mt19937 random(film.Options().seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  const double sigma = film.Options().noise_sigma;
  for (int n = 0; n < fields; ++n) {
    std::vector<std::pair<std::vector<uint8_t>, double>> parts;
    for (const auto& share : film.FieldWeights(n)) {
      parts.emplace_back(test_support::PlaneBytes(filmFrames->GetFrame(share.film_frame, &env), PLANAR_Y), share.weight);
    }
    frames.push_back(test_support::MakeFrame(vi, [&](int plane, int x, int y) -> uint8_t {
      if (plane != PLANAR_Y) return 128;
      double v = sigma * noise(random);
      for (const auto& [luma, weight] : parts) v += weight * luma[static_cast<size_t>(y * vi.width + x)];
      return Clamp8(v);
    }));
  }
  return PClip(new test_support::MemoryClip(vi, std::move(frames)));
}

// Agreement of the model with the film's exact weights over the fields of the
// whole blocks. The two number film frames from different origins, so the
// offset between them is taken as the most common difference of the first
// film frames. A field matches when, over the film frames of either span,
// every weight is within 0.02 of the other (a frame missing from one counts
// as weight 0); "strict" also asks for the very same film frames.
void BM_ModelAgreement(benchmark::State& state) {
  const auto kind = static_cast<AnalysisKind>(state.range(0));
  const frameserver::SyntheticFilm film = MakeFilm(static_cast<double>(state.range(1)) / 10.0);
  const PClip analysis = AnalysisClip(film, kind);
  frameserver::Environment env;
  double matching = 0, strict = 0, fields = 0, awayMatching = 0, awayFields = 0;
  for (auto _ : state) {
    TwelveBreakModel model(analysis);
    const int32_t analysed = 25 * model.blockCount();
    std::vector<WeightSpan> spans;
    std::map<int, int> offsets;
    for (int32_t n = 0; n < analysed; ++n) {
      spans.push_back(model.weight(n, &env));
      ++offsets[film.FieldWeights(n).front().film_frame - spans.back().first];
    }
    int offset = 0, votes = -1;
    for (const auto& [candidate, count] : offsets) {
      if (count > votes) offset = candidate, votes = count;
    }
    // Blocks that show the scene cut or the still stretch, where the cadence
    // cannot be seen, are also reported apart.
    const auto [stillFirst, stillEnd] = film.StillFilmFrames();
    auto ordinaryBlock = [&](int32_t block) {
      for (int32_t n = 25 * block; n < 25 * block + 25; ++n) {
        for (const auto& share : film.FieldWeights(n)) {
          const int k = share.film_frame;
          if (k == film.SceneCutFilmFrame() || k == film.SceneCutFilmFrame() - 1) return false;
          if (k >= stillFirst - 1 && k <= stillEnd) return false;
        }
      }
      return true;
    };
    matching = strict = awayMatching = awayFields = 0;
    for (int32_t n = 0; n < analysed; ++n) {
      std::map<int, std::pair<double, double>> weights;  // film frame -> (model, exact)
      const WeightSpan& span = spans[static_cast<size_t>(n)];
      for (int32_t i = span.first; i < span.end; ++i) weights[i + offset].first = span.weightOf(i);
      bool sameFrames = true;
      for (const auto& share : film.FieldWeights(n)) {
        sameFrames = sameFrames && weights.count(share.film_frame) != 0;
        weights[share.film_frame].second = share.weight;
      }
      sameFrames = sameFrames && weights.size() == static_cast<size_t>(span.end - span.first);
      bool close = true;
      for (const auto& entry : weights) close = close && std::fabs(entry.second.first - entry.second.second) <= 0.02;
      matching += close;
      strict += close && sameFrames;
      if (ordinaryBlock(n / 25)) {
        ++awayFields;
        awayMatching += close && sameFrames;
      }
    }
    fields = analysed;
  }
  state.counters["fields"] = fields;
  state.counters["match_share"] = fields > 0 ? matching / fields : 0.0;
  state.counters["strict_share"] = fields > 0 ? strict / fields : 0.0;
  state.counters["ordinary_fields"] = awayFields;
  state.counters["ordinary_share"] = awayFields > 0 ? awayMatching / awayFields : 0.0;
}
BENCHMARK(BM_ModelAgreement)
    ->ArgNames({"analysis", "sigma_x10"})
    ->ArgsProduct({{kFieldsAsDelivered, kFieldsAligned, kFullHeightBlends}, {0, 15}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
