// The film-cadence repair on clips edited after the conversion (fields
// removed), 1200 fields of the realistic synthetic film, first break 0.37,
// 0.9 and 1.6 fields into the clip, analysed on bobbed fields: edits inside slow pans,
// inside a zoom, next to a scene cut, in a fade, a hold and black, at 24 and
// 24000/1001 frames/s film, with noise and coded with MPEG-2 or x264; then
// single edits of one or two film frames (rows 40 and on, first break 1.31),
// one of them at a change of shot, and two edits with the second in a hold.
//
// BM_EditQuality prints, per condition: the film frames delivered against
// the film frames the clip shows, woven luma PSNR at offset 0 (pooled and
// worst over the inner film frames), the share of true breaks within 0.01
// field of a fitted one (breaks within two fields of a join left out),
// how many joins a segment boundary hits exactly, and the largest mean
// offset of a segment's fitted breaks from the true ones it covers
// (worst_lean, in fields), the largest median offset of a segment's
// confident estimates from the true breaks (worst_lean_estimates), and the
// choice of film rate's period_margin (period_margin.h). MORVANE_PHOTOGRAPHS (see photographs.h) makes the
// film of photographs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "cadence/cadence_model.h"
#include "cadence/motion_fill.h"
#include "frameserver/bob.h"
#include "frameserver/environment.h"
#include "frameserver/fields.h"
#include "frameserver/synthetic_film.h"
#include "support/coded_material.h"
#include "support/material_measures.h"
#include "support/memory_clip.h"
#include "period_margin.h"
#include "photographs.h"

namespace {

using frameserver::SyntheticFilm;

struct EditCondition {
  const char* name;
  int width, height;
  double noise;
  int rateNum, rateDen;
  bool mpeg2;
  std::vector<frameserver::FieldEdit> edits;
  double firstBreak;  // in fields from the clip's start
  bool h264 = false;  // coded with x264 instead (mpeg2 false)
};
// Every condition at three first breaks: the film's phase decides which
// field each break falls in, and so how each estimate leans.
const EditCondition kEditConditions[] = {
    {"two edits: zoom 337/7, before a cut 700/3", 720, 576, 0.0, 24, 1, false, {{337, 7}, {700, 3}}, 0.37},
    {"two edits, 352x288", 352, 288, 0.0, 24, 1, false, {{337, 7}, {700, 3}}, 0.37},
    {"two edits, noise 1.5", 720, 576, 1.5, 24, 1, false, {{337, 7}, {700, 3}}, 0.37},
    {"two edits, 23.976", 720, 576, 0.0, 24000, 1001, false, {{337, 7}, {700, 3}}, 0.37},
    {"two edits, MPEG-2", 720, 576, 0.0, 24, 1, true, {{337, 7}, {700, 3}}, 0.37},
    {"slow pans: 560/5, 640/4", 720, 576, 0.0, 24, 1, false, {{560, 5}, {640, 4}}, 0.37},
    {"slow pan 150/7, zoom 337/3", 720, 576, 0.0, 24, 1, false, {{150, 7}, {337, 3}}, 0.37},
    {"fade 460/5, hold 800/6", 720, 576, 0.0, 24, 1, false, {{460, 5}, {800, 6}}, 0.37},
    {"black 515/4, fast pan 900/3", 720, 576, 0.0, 24, 1, false, {{515, 4}, {900, 3}}, 0.37},
    // Two fields removed move the phase by 1/12 field, and the slow pan's
    // jump across the join is small.
    {"pan 610/7, slow pan 1000/2", 720, 576, 0.0, 24, 1, false, {{610, 7}, {1000, 2}}, 0.37},
    {"two edits: zoom 337/7, before a cut 700/3, first break 0.9", 720, 576, 0.0, 24, 1, false, {{337, 7}, {700, 3}}, 0.9},
    {"two edits, 352x288, first break 0.9", 352, 288, 0.0, 24, 1, false, {{337, 7}, {700, 3}}, 0.9},
    {"two edits, noise 1.5, first break 0.9", 720, 576, 1.5, 24, 1, false, {{337, 7}, {700, 3}}, 0.9},
    {"two edits, 23.976, first break 0.9", 720, 576, 0.0, 24000, 1001, false, {{337, 7}, {700, 3}}, 0.9},
    {"two edits, MPEG-2, first break 0.9", 720, 576, 0.0, 24, 1, true, {{337, 7}, {700, 3}}, 0.9},
    {"slow pans: 560/5, 640/4, first break 0.9", 720, 576, 0.0, 24, 1, false, {{560, 5}, {640, 4}}, 0.9},
    {"slow pan 150/7, zoom 337/3, first break 0.9", 720, 576, 0.0, 24, 1, false, {{150, 7}, {337, 3}}, 0.9},
    {"fade 460/5, hold 800/6, first break 0.9", 720, 576, 0.0, 24, 1, false, {{460, 5}, {800, 6}}, 0.9},
    {"black 515/4, fast pan 900/3, first break 0.9", 720, 576, 0.0, 24, 1, false, {{515, 4}, {900, 3}}, 0.9},
    {"pan 610/7, slow pan 1000/2, first break 0.9", 720, 576, 0.0, 24, 1, false, {{610, 7}, {1000, 2}}, 0.9},
    {"two edits: zoom 337/7, before a cut 700/3, first break 1.6", 720, 576, 0.0, 24, 1, false, {{337, 7}, {700, 3}}, 1.6},
    {"two edits, 352x288, first break 1.6", 352, 288, 0.0, 24, 1, false, {{337, 7}, {700, 3}}, 1.6},
    {"two edits, noise 1.5, first break 1.6", 720, 576, 1.5, 24, 1, false, {{337, 7}, {700, 3}}, 1.6},
    {"two edits, 23.976, first break 1.6", 720, 576, 0.0, 24000, 1001, false, {{337, 7}, {700, 3}}, 1.6},
    {"two edits, MPEG-2, first break 1.6", 720, 576, 0.0, 24, 1, true, {{337, 7}, {700, 3}}, 1.6},
    {"slow pans: 560/5, 640/4, first break 1.6", 720, 576, 0.0, 24, 1, false, {{560, 5}, {640, 4}}, 1.6},
    {"slow pan 150/7, zoom 337/3, first break 1.6", 720, 576, 0.0, 24, 1, false, {{150, 7}, {337, 3}}, 1.6},
    {"fade 460/5, hold 800/6, first break 1.6", 720, 576, 0.0, 24, 1, false, {{460, 5}, {800, 6}}, 1.6},
    {"black 515/4, fast pan 900/3, first break 1.6", 720, 576, 0.0, 24, 1, false, {{515, 4}, {900, 3}}, 1.6},
    {"pan 610/7, slow pan 1000/2, first break 1.6", 720, 576, 0.0, 24, 1, false, {{610, 7}, {1000, 2}}, 1.6},
    // x264 leaves each field's estimate leaning by about 0.02 field even
    // where the motion is clear, and more on small, noisy pictures.
    {"two edits, H.264", 720, 576, 0.0, 24, 1, false, {{337, 7}, {700, 3}}, 0.37, true},
    {"two edits, H.264, first break 0.9", 720, 576, 0.0, 24, 1, false, {{337, 7}, {700, 3}}, 0.9, true},
    {"two edits, H.264, first break 1.6", 720, 576, 0.0, 24, 1, false, {{337, 7}, {700, 3}}, 1.6, true},
    {"two edits, 352x288, noise 1.5, H.264", 352, 288, 1.5, 24, 1, false, {{337, 7}, {700, 3}}, 0.37, true},
    {"two edits, 352x288, noise 1.5, H.264, first break 0.9", 352, 288, 1.5, 24, 1, false, {{337, 7}, {700, 3}}, 0.9, true},
    {"two edits, 352x288, noise 1.5, H.264, first break 1.6", 352, 288, 1.5, 24, 1, false, {{337, 7}, {700, 3}}, 1.6, true},
    // Heavier noise, as restorers' transfers often carry: the noise is
    // most of every distance in the slow stretches around the joins.
    {"two edits, noise 3", 720, 576, 3.0, 24, 1, false, {{337, 7}, {700, 3}}, 0.37},
    {"two edits, noise 3, 23.976, first break 0.9", 720, 576, 3.0, 24000, 1001, false, {{337, 7}, {700, 3}}, 0.9},
    {"two edits, noise 5, first break 1.6", 720, 576, 5.0, 24, 1, false, {{337, 7}, {700, 3}}, 1.6},
    {"two edits: 337/7, before a cut 700/4, noise 5, 23.976, first break 0.417", 720, 576, 5.0, 24000, 1001, false,
     {{337, 7}, {700, 4}}, 0.417},
    // One or two film frames removed (2 or 4 fields) move the grid by a
    // twelfth or a sixth of a field, in slow motion, a zoom, black and a
    // hold, away from the rows above: the join must be placed by the
    // picture, not at a scene cut nearby.
    {"one edit: slow diagonal pan 400/2", 720, 576, 0.0, 24, 1, false, {{400, 2}}, 1.3125},
    {"one edit: slow diagonal pan 400/4, 23.976", 720, 576, 0.0, 24000, 1001, false, {{400, 4}}, 1.3138},
    {"one edit: slow tilt 700/2", 720, 576, 0.0, 24, 1, false, {{700, 2}}, 1.3125},
    {"one edit: slow tilt 700/4, 23.976", 720, 576, 0.0, 24000, 1001, false, {{700, 4}}, 1.3138},
    {"one edit: zoom 340/2", 720, 576, 0.0, 24, 1, false, {{340, 2}}, 1.3125},
    {"one edit: slow diagonal pan 1000/2, 23.976", 720, 576, 0.0, 24000, 1001, false, {{1000, 2}}, 1.3138},
    {"one edit: black 500/2", 720, 576, 0.0, 24, 1, false, {{500, 2}}, 1.3125},
    {"one edit: hold 800/2", 720, 576, 0.0, 24, 1, false, {{800, 2}}, 1.3125},
    // An edit made at a change of shot, between two fields: the cut hides
    // the join, and another cut 95 fields on lies on the later grid.
    {"one edit: at a change of shot 600/2", 720, 576, 0.0, 24, 1, false, {{600, 2}}, 1.3125},
    // Two edits, the second in a hold, on noisy 23.976 frames/s film: the
    // step across the hold is judged on estimates far beyond it.
    {"two edits: zoom 337/6, hold 820/2, noise 1.5, 23.976", 720, 576, 1.5, 24000, 1001, false, {{337, 6}, {820, 2}},
     0.834},
};
constexpr int kEditFields = 1200;
// Estimates this confident (clear motion) are the ones the lean of the
// estimates is read from, in segments with at least this many.
constexpr double kConfidentEstimate = 0.7;
constexpr size_t kLeastConfidentEstimates = 5;

using test_support::InMemory;

frameserver::SyntheticFilmOptions Options(const EditCondition& c) {
  frameserver::SyntheticFilmOptions o;
  o.width = c.width;
  o.height = c.height;
  o.fields = kEditFields;
  o.material = frameserver::FilmMaterial::Realistic;
  o.film_rate_num = c.rateNum;
  o.film_rate_den = c.rateDen;
  // The first break lies at (1 - phase) * period fields, phase in [0, 1).
  const double firstFrame = c.firstBreak * c.rateNum / (50.0 * c.rateDen);
  o.phase = 1.0 - (firstFrame - std::floor(firstFrame));
  o.noise_sigma = c.noise;
  o.edits = c.edits;
  o.photographs = cadence_bench::Photographs();
  return o;
}

PClip CodedFields(const SyntheticFilm& film, test_support::Codec codec) {
  std::string pattern = (std::filesystem::temp_directory_path() / "morvane-edit-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch folder");
  const PClip fields = InMemory(test_support::CodedFields(film, codec, pattern));
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return fields;
}

using test_support::LumaSquaredError;
using test_support::Psnr;

void BM_EditQuality(benchmark::State& state) {
  const EditCondition& c = kEditConditions[state.range(0)];
  if (c.mpeg2 && !test_support::CanEncode(test_support::Codec::Mpeg2)) {
    state.SkipWithError("the ffmpeg tool cannot make MPEG-2");
    return;
  }
  if (c.h264 && !test_support::CanEncode(test_support::Codec::H264)) {
    state.SkipWithError("the ffmpeg tool cannot make H.264");
    return;
  }
  const SyntheticFilm film(Options(c));
  const PClip fields = c.mpeg2  ? CodedFields(film, test_support::Codec::Mpeg2)
                       : c.h264 ? CodedFields(film, test_support::Codec::H264)
                                : InMemory(film.Fields());
  const PClip analysis = frameserver::BobFields(fields, frameserver::FieldOrder::TopFirst);
  const PClip truth = film.Film();
  std::vector<int> visible;  // the film frames the stream shows, in order
  for (int n = 0; n < kEditFields; ++n) {
    for (const auto& share : film.FieldWeights(n)) {
      if (share.weight > 1e-9 && (visible.empty() || share.film_frame > visible.back())) {
        visible.push_back(share.film_frame);
      }
    }
  }
  frameserver::Environment env;
  for (auto _ : state) {
    const morvane::CadenceModel model(analysis, 0.0, &env);
    const PClip woven =
        frameserver::WeaveFields(morvane::weaveWithMotionFill(fields, model, &env), frameserver::FieldOrder::TopFirst);
    double total = 0.0, pixels = 0.0, worst = std::numeric_limits<double>::infinity();
    int frames = 0;
    for (size_t j = 1; j + 1 < visible.size() && static_cast<int>(j) < woven->GetVideoInfo().num_frames; ++j) {
      const PVideoFrame picture = woven->GetFrame(static_cast<int>(j), &env);
      pixels = static_cast<double>(picture->GetRowSize(PLANAR_Y)) * picture->GetHeight(PLANAR_Y);
      const double e = LumaSquaredError(*picture, *truth->GetFrame(visible[j], &env));
      total += e;
      worst = std::min(worst, Psnr(e / pixels));
      ++frames;
    }
    int counted = 0, close = 0;
    for (double x : film.TrueBreaks()) {
      bool nearJoin = false;
      for (int e : film.EditFields()) nearJoin = nearJoin || std::fabs(x - e) < 2.0;
      if (nearJoin) continue;
      double nearest = std::numeric_limits<double>::infinity();
      for (double y : model.breaks()) nearest = std::min(nearest, std::fabs(x - y));
      ++counted;
      close += nearest <= 0.01 ? 1 : 0;
    }
    // How far each segment's grid sits from the true breaks it covers, on
    // average: a segment whose estimates lean together shifts all its
    // breaks alike, which the share within 0.01 field shows only as a step.
    double worstLean = 0.0;
    for (const morvane::CadenceSegment& s : model.segments()) {
      double sum = 0.0;
      int n = 0;
      for (double x : film.TrueBreaks()) {
        bool nearJoin = false;
        for (int e : film.EditFields()) nearJoin = nearJoin || std::fabs(x - e) < 2.0;
        if (nearJoin || x < s.firstField + 2.0 || x > s.endField - 2.0) continue;
        sum -= morvane::gridResidual(x, s.phase, s.period);
        ++n;
      }
      if (n > 0) worstLean = std::max(worstLean, std::fabs(sum / n));
    }
    // The same lean in the estimates themselves: per segment, the median
    // offset from the true break of the confident estimates of the fields
    // holding one. Where it passes 0.01 field, no fit of the phase from
    // these estimates places the segment's breaks within 0.01.
    double worstEstimateLean = 0.0;
    for (const morvane::CadenceSegment& s : model.segments()) {
      std::vector<double> offsets;
      for (double x : film.TrueBreaks()) {
        bool nearJoin = false;
        for (int e : film.EditFields()) nearJoin = nearJoin || std::fabs(x - e) < 2.0;
        const size_t a = static_cast<size_t>(std::floor(x));
        if (nearJoin || x < s.firstField + 2.0 || x > s.endField - 2.0 || a >= model.estimates().size()) continue;
        const morvane::BreakEstimate& e = model.estimates()[a];
        if (e.confidence > kConfidentEstimate) offsets.push_back(e.position - x);
      }
      if (offsets.size() < kLeastConfidentEstimates) continue;
      std::nth_element(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(offsets.size() / 2), offsets.end());
      worstEstimateLean = std::max(worstEstimateLean, std::fabs(offsets[offsets.size() / 2]));
    }
    int joinsHit = 0;
    for (int e : film.EditFields()) {
      for (const morvane::CadenceSegment& s : model.segments()) joinsHit += s.firstField == e ? 1 : 0;
    }
    state.counters["frames"] = model.filmFrameCount();
    state.counters["film_frames"] = static_cast<double>(visible.size());
    state.counters["pooled_dB"] = frames > 0 ? Psnr(total / (pixels * frames)) : 0.0;
    state.counters["worst_dB"] = worst;
    state.counters["breaks_within_pct"] = counted > 0 ? 100.0 * close / counted : 0.0;
    state.counters["joins_hit"] = joinsHit;
    state.counters["worst_lean"] = worstLean;
    state.counters["worst_lean_estimates"] = worstEstimateLean;
    state.counters["joins"] = static_cast<double>(film.EditFields().size());
    state.counters["period_margin"] = cadence_bench::PeriodMargin(model, c.rateNum, c.rateDen);
    state.SetLabel(c.name + cadence_bench::MaterialNote());
  }
}
BENCHMARK(BM_EditQuality)
    ->DenseRange(0, static_cast<int>(std::size(kEditConditions)) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
