// How well the break chooser finds the film's breaks in the synthetic
// blended-film source. Each configuration runs once and reports, over the
// whole 25-field blocks away from the scene cut, the still stretch and the
// ends of the clip:
//   blocks_ok, breaks_ok        share of blocks with all 12 breaks, and share
//                               of breaks, within 0.02 fields of the truth;
//   blocks_ok_025, breaks_ok_025 the same within 0.025 fields. A break less
//                               than 0.025 fields from a field boundary leaves
//                               a share below noise level in its field, and the
//                               chooser then reports the clean cut next to it;
//   repeat_step_max             largest RMS step between consecutive fields of
//                               one film frame (repeats must stay <= 2.9);
//   film_step_min, _mean        RMS difference across each blended field,
//                               between its unmixed neighbours (the d of the
//                               blend geometry).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <benchmark/benchmark.h>

#include "analysis/break_chooser.h"
#include "analysis/difference_cache.h"
#include "frameserver/bob.h"
#include "frameserver/environment.h"
#include "frameserver/synthetic_film.h"

namespace {

constexpr int kFields = 600;

enum AnalysedForm { kRawFields = 0, kBobbedFields = 1 };

// Film frame k starts at field position (k - phase) * 25 / 12.
std::vector<double> TrueBreaks(double phase, int first, int end) {
  std::vector<double> breaks;
  for (int k = 0; (k - phase) * 25.0 / 12.0 <= end; ++k) {
    const double x = (k - phase) * 25.0 / 12.0;
    if (x > first) breaks.push_back(x);
  }
  return breaks;
}

// A block is judged only if no field it reads (first - 1 .. end + 1) lies
// outside the clip or shows a film frame next to the scene cut or inside the
// still stretch.
bool IsJudged(const frameserver::SyntheticFilm& film, int first, int end) {
  if (first < 1 || end + 1 >= kFields) return false;
  const int cut = film.SceneCutFilmFrame();
  const auto still = film.StillFilmFrames();
  for (int field = first - 1; field <= end + 1; ++field) {
    for (const auto& share : film.FieldWeights(field)) {
      if (share.film_frame == cut - 1 || share.film_frame == cut) return false;
      if (share.film_frame >= still.first - 1 && share.film_frame < still.second) return false;
    }
  }
  return true;
}

// The one film frame field shows, or -1 for a blend.
int UnmixedFilmFrame(const frameserver::SyntheticFilm& film, int field) {
  const auto shares = film.FieldWeights(field);
  return shares.size() == 1 ? shares[0].film_frame : -1;
}

struct Tally {
  int blocks = 0, breaks = 0;
  int blocks_ok[2] = {}, breaks_ok[2] = {};
  double worst = 0;
  double repeat_step_max = 0;
  double film_step_min = std::numeric_limits<double>::infinity(), film_step_sum = 0;
  int film_steps = 0;
};

void JudgeBlock(const morvane::BreakList& chosen, const std::vector<double>& truth, Tally& tally) {
  static constexpr double kTolerances[2] = {0.02, 0.025};
  ++tally.blocks;
  tally.breaks += static_cast<int>(truth.size());
  for (int t = 0; t < 2; ++t) {
    int good = 0;
    for (size_t k = 0; k < chosen.size() && k < truth.size(); ++k)
      if (std::fabs(chosen[k] - truth[k]) <= kTolerances[t]) ++good;
    tally.breaks_ok[t] += good;
    if (chosen.size() == truth.size() && good == static_cast<int>(truth.size())) ++tally.blocks_ok[t];
  }
  for (size_t k = 0; k < chosen.size() && k < truth.size(); ++k) {
    const double error = std::fabs(chosen[k] - truth[k]);
    if (!(error <= tally.worst)) tally.worst = error;
  }
}

void MeasureSteps(const frameserver::SyntheticFilm& film, morvane::DifferenceCache& cache, int first, int end,
                  IScriptEnvironment* env, Tally& tally) {
  for (int a = first; a < end; ++a) {
    const int before = UnmixedFilmFrame(film, a - 1), here = UnmixedFilmFrame(film, a),
              after = UnmixedFilmFrame(film, a + 1);
    if (before >= 0 && before == here)
      tally.repeat_step_max = std::max(tally.repeat_step_max, cache.difference(a - 1, a, env));
    if (here < 0 && before >= 0 && after == before + 1) {
      const double d = cache.difference(a - 1, a + 1, env);
      tally.film_step_min = std::min(tally.film_step_min, d);
      tally.film_step_sum += d;
      ++tally.film_steps;
    }
  }
}

void BM_SyntheticBreakAccuracy(benchmark::State& state) {
  frameserver::SyntheticFilmOptions options;
  options.fields = kFields;
  options.phase = static_cast<double>(state.range(0)) / 1000.0;
  options.noise_sigma = static_cast<double>(state.range(1)) / 10.0;
  const bool bobbed = state.range(2) == kBobbedFields;
  const frameserver::SyntheticFilm film(options);
  frameserver::Environment env;

  Tally tally;
  for (auto _ : state) {
    tally = Tally();
    const PClip fields = bobbed ? frameserver::BobFields(film.Fields(), frameserver::FieldOrder::TopFirst) : film.Fields();
    morvane::DifferenceCache cache(fields);
    morvane::BlendGeometry geometry(cache);
    for (int first = 0; first + morvane::kBlockFields <= kFields; first += morvane::kBlockFields) {
      const int end = first + morvane::kBlockFields;
      if (!IsJudged(film, first, end)) continue;
      const morvane::BreakList chosen =
          morvane::BreakChooser(geometry, morvane::kRepeatThreshold, morvane::kBreakCount).choose(first, end, &env);
      JudgeBlock(chosen, TrueBreaks(options.phase, first, end), tally);
      MeasureSteps(film, cache, first, end, &env, tally);
    }
  }
  auto share = [](int part, int whole) { return whole > 0 ? static_cast<double>(part) / whole : 0.0; };
  state.counters["blocks"] = tally.blocks;
  state.counters["blocks_ok"] = share(tally.blocks_ok[0], tally.blocks);
  state.counters["breaks_ok"] = share(tally.breaks_ok[0], tally.breaks);
  state.counters["blocks_ok_025"] = share(tally.blocks_ok[1], tally.blocks);
  state.counters["breaks_ok_025"] = share(tally.breaks_ok[1], tally.breaks);
  state.counters["worst_error"] = tally.worst;
  state.counters["repeat_step_max"] = tally.repeat_step_max;
  state.counters["film_step_min"] = tally.film_steps > 0 ? tally.film_step_min : 0;
  state.counters["film_step_mean"] = tally.film_steps > 0 ? tally.film_step_sum / tally.film_steps : 0;
}
// Arguments: phase in thousandths of a film frame, noise sigma in tenths of a
// code value, analysed as raw fields (0) or bobbed fields (1).
BENCHMARK(BM_SyntheticBreakAccuracy)
    ->ArgNames({"phase", "sigma", "bobbed"})
    ->ArgsProduct({{0, 250, 500, 750}, {0, 15}, {kRawFields, kBobbedFields}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// More phases, chosen so that the break nearest a field boundary leaves a
// share of 0.025, 0.023, 0.035, 0.023, 0.027 and 0.019 in its field: just
// around the tolerance, where a share the analysis misses costs the block.
BENCHMARK(BM_SyntheticBreakAccuracy)
    ->ArgNames({"phase", "sigma", "bobbed"})
    ->ArgsProduct({{12, 109, 137, 389, 613, 871}, {0, 15}, {kBobbedFields}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
