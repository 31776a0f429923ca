// The film-cadence repair on a PAL-sized clip of 600 fields of the realistic
// synthetic film, first break 0.37 field into the clip, analysed on bobbed
// fields: 24 and 24000/1001 frames/s film, clean and with noise, with and
// without an edit (7 fields cut out after the conversion), and coded with
// MPEG-2 and H.264 when the ffmpeg tool has the encoders.
//
// BM_CadenceQuality prints, per condition: how many true breaks the fit
// places within 0.01 field (and the worst error; breaks within two fields of
// an edit left out), the film frames delivered
// against the film frames the clip shows, and woven luma PSNR at offset 0,
// pooled and worst over the inner film frames (the clip's first and last,
// which it shows only in part, left out), for the cadence repair, for least
// squares with the exact weights, and pooled for the twelve-break repair and
// the nearest field line-doubled.
//
// BM_PeriodChoice measures only the cadence model's choice of film rate,
// on short clips: each condition at 300 and 450 fields (the edit at field
// 187 in the shorter). Both benchmarks print period_margin: by how many
// standard errors the true rate beat the other (period_margin.h).
//
// MORVANE_PHOTOGRAPHS (see photographs.h) makes the film of photographs.
//
// BM_AnalysisCost builds each repair (which analyses the whole clip) without
// pulling frames: the cadence repair against the twelve-break one, on one
// thread; BM_AnalysisCostCadenceModel is the cadence repair's part before its
// weave's recipes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <limits>
#include <memory>
#include <vector>

#include "cadence/cadence_model.h"
#include "cadence/motion_fill.h"
#include "frameserver/bob.h"
#include "frameserver/environment.h"
#include "frameserver/fields.h"
#include "frameserver/synthetic_film.h"
#include "models/twelve_break_model.h"
#include "reversal/field_parity_pipeline.h"
#include "support/coded_material.h"
#include "support/material_measures.h"
#include "support/memory_clip.h"
#include "period_margin.h"
#include "photographs.h"

namespace {

using frameserver::SyntheticFilm;

constexpr int kFields = 600;

using test_support::InMemory;

enum class Coding { None, Mpeg2, H264 };

struct Condition {
  const char* name;
  double noise;
  int rateNum, rateDen;
  bool edit;
  Coding coding = Coding::None;
};
const Condition kConditions[] = {
    {"clean 24", 0.0, 24, 1, false},
    {"noise 1.5, 24", 1.5, 24, 1, false},
    {"clean 23.976", 0.0, 24000, 1001, false},
    {"noise 1.5, 23.976", 1.5, 24000, 1001, false},
    {"clean 24, edit", 0.0, 24, 1, true},
    {"noise 1.5, 23.976, edit", 1.5, 24000, 1001, true},
    {"MPEG-2, 24", 0.0, 24, 1, false, Coding::Mpeg2},
    {"H.264, 24", 0.0, 24, 1, false, Coding::H264},
    {"MPEG-2, 23.976, edit", 0.0, 24000, 1001, true, Coding::Mpeg2},
    // Restorers' transfers: heavier noise than the rows above.
    {"noise 3, 24, edit", 3.0, 24, 1, true},
    {"noise 3, 23.976, edit", 3.0, 24000, 1001, true},
    {"noise 5, 24, edit", 5.0, 24, 1, true},
    {"noise 5, 23.976, edit", 5.0, 24000, 1001, true},
};

// The clip's fields after coding and decoding, made in a scratch folder.
PClip CodedFields(const SyntheticFilm& film, Coding coding) {
  const test_support::Codec codec = coding == Coding::Mpeg2 ? test_support::Codec::Mpeg2 : test_support::Codec::H264;
  std::string pattern = (std::filesystem::temp_directory_path() / "morvane-cadence-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch folder");
  const PClip fields = InMemory(test_support::CodedFields(film, codec, pattern));
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return fields;
}

bool CanCode(Coding coding) {
  return coding == Coding::None ||
         test_support::CanEncode(coding == Coding::Mpeg2 ? test_support::Codec::Mpeg2 : test_support::Codec::H264);
}

struct Source {
  explicit Source(const Condition& c) : film(Options(c)) {
    fields = c.coding == Coding::None ? InMemory(film.Fields()) : CodedFields(film, c.coding);
    analysis = InMemory(frameserver::BobFields(fields, frameserver::FieldOrder::TopFirst));
    truth = InMemory(film.Film());
    // The film frames the stream shows, in order: an edit hides some.
    for (int n = 0; n < kFields; ++n) {
      for (const auto& share : film.FieldWeights(n)) {
        if (share.weight > 1e-9 && (visible.empty() || share.film_frame > visible.back())) visible.push_back(share.film_frame);
      }
    }
  }
  static frameserver::SyntheticFilmOptions Options(const Condition& c) {
    frameserver::SyntheticFilmOptions o;
    o.fields = kFields;
    o.material = frameserver::FilmMaterial::Realistic;
    o.film_rate_num = c.rateNum;
    o.film_rate_den = c.rateDen;
    // First break 0.37 field into the clip: (1 - phase) * period = 0.37.
    o.phase = 1.0 - 0.37 * c.rateNum / (50.0 * c.rateDen);
    o.noise_sigma = c.noise;
    // Seven fields cut out mid-stream, off the block grid.
    if (c.edit) o.edits = {{337, 7}};
    o.photographs = cadence_bench::Photographs();
    return o;
  }
  SyntheticFilm film;
  PClip fields, analysis, truth;
  std::vector<int> visible;
};

// Only the latest source is kept: each holds its clip three times over in
// memory (fields, bobbed fields, film), over a gigabyte at 720x576, and the
// table asks for each condition once.
const Source& SourceFor(int condition) {
  static int kept = -1;
  static std::unique_ptr<Source> source;
  if (kept != condition || !source) {
    source.reset();
    source = std::make_unique<Source>(kConditions[condition]);
    kept = condition;
  }
  return *source;
}

class ExactWeightsModel : public morvane::BlendModel {
 public:
  explicit ExactWeightsModel(const SyntheticFilm& film) : film_(film) { rate = 25.0 / 12.0; }
  morvane::WeightSpan weight(int32_t n, IScriptEnvironment*) override {
    const auto shares = film_.FieldWeights(n);
    morvane::WeightSpan span(shares.front().film_frame, shares.back().film_frame + 1);
    for (const auto& share : shares) span.weightOf(share.film_frame) = share.weight;
    return span;
  }

 private:
  const SyntheticFilm& film_;
};

using test_support::LumaSquaredError;
using test_support::Psnr;

struct Quality {
  double pooled = 0.0;
  double worst = std::numeric_limits<double>::infinity();
  int worstFrame = -1;
  int frames = 0;
};

// Woven output frame j against visible film frame j (offset 0), over the
// inner film frames 1 .. F - 2. With byFilmNumber the output is numbered as
// the film is (exact weights), so visible frame j is output frame visible[j].
Quality MeasureWoven(const PClip& fieldStream, const Source& source, IScriptEnvironment* env, bool byFilmNumber = false) {
  const PClip woven = frameserver::WeaveFields(fieldStream, frameserver::FieldOrder::TopFirst);
  const int outFrames = woven->GetVideoInfo().num_frames;
  const int frames = static_cast<int>(source.visible.size());
  Quality q;
  double total = 0.0, pixels = 0.0;
  for (int j = 1; j + 1 < frames; ++j) {
    const int out = byFilmNumber ? source.visible[static_cast<size_t>(j)] : j;
    if (out >= outFrames) break;
    const PVideoFrame picture = woven->GetFrame(out, env);
    pixels = static_cast<double>(picture->GetRowSize(PLANAR_Y)) * picture->GetHeight(PLANAR_Y);
    const double e = LumaSquaredError(*picture, *source.truth->GetFrame(source.visible[static_cast<size_t>(j)], env));
    total += e;
    if (Psnr(e / pixels) < q.worst) {
      q.worst = Psnr(e / pixels);
      q.worstFrame = j;
    }
    ++q.frames;
  }
  if (q.frames > 0) q.pooled = Psnr(total / (pixels * q.frames));
  return q;
}

// The nearest field of each parity to film frame k's middle, as a field stream.
class NearestFields : public GenericVideoFilter {
 public:
  NearestFields(PClip fields, const std::vector<double>& breaks) : GenericVideoFilter(fields) {
    double start = 0.0;
    for (size_t k = 0; k <= breaks.size(); ++k) {
      const double end = k < breaks.size() ? breaks[k] : kFields;
      middles_.push_back(0.5 * (start + end));
      start = end;
    }
    vi.num_frames = 2 * static_cast<int>(middles_.size());
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    const int parity = n % 2;
    int field = static_cast<int>(std::lround((middles_[static_cast<size_t>(n / 2)] - 0.5 - parity) / 2.0)) * 2 + parity;
    field = std::clamp(field, parity, kFields - 2 + parity);
    return child->GetFrame(field, env);
  }

 private:
  std::vector<double> middles_;
};

struct BreakAccuracy {
  double within = 0.0;  // share of true breaks within 0.01 field of a fitted one
  double worst = 0.0;
};

// True breaks away from the edits (two fields either side), each against
// the nearest fitted break.
BreakAccuracy Accuracy(const std::vector<double>& truth, const std::vector<double>& fitted,
                       const std::vector<int>& edits) {
  BreakAccuracy a;
  int counted = 0, close = 0;
  for (double x : truth) {
    bool nearEdit = false;
    for (int e : edits) nearEdit = nearEdit || std::fabs(x - e) < 2.0;
    if (nearEdit) continue;
    double nearest = std::numeric_limits<double>::infinity();
    for (double y : fitted) nearest = std::min(nearest, std::fabs(x - y));
    ++counted;
    if (nearest <= 0.01) ++close;
    a.worst = std::max(a.worst, nearest);
  }
  a.within = counted > 0 ? 100.0 * close / counted : 0.0;
  return a;
}

void BM_CadenceQuality(benchmark::State& state) {
  if (!CanCode(kConditions[state.range(0)].coding)) {
    state.SkipWithError("the ffmpeg tool cannot make this coding");
    return;
  }
  const Source& source = SourceFor(static_cast<int>(state.range(0)));
  frameserver::Environment env;
  for (auto _ : state) {
    const morvane::CadenceModel model(source.analysis, 0.0, &env);
    const PClip cadence = morvane::weaveWithMotionFill(source.fields, model, &env);
    const BreakAccuracy accuracy = Accuracy(source.film.TrueBreaks(), model.breaks(), source.film.EditFields());
    const Quality mine = MeasureWoven(cadence, source, &env);

    ExactWeightsModel exact(source.film);
    const PClip exactRepair = new morvane::WovenMorvane(source.fields, &exact, &env);
    const Quality exactQ = MeasureWoven(exactRepair, source, &env, true);
    const PClip twelve = new morvane::WovenMorvane(
        source.fields, std::make_unique<morvane::TwelveBreakModel>(source.analysis), &env);
    const Quality twelveQ = MeasureWoven(twelve, source, &env);
    const Quality nearestQ = MeasureWoven(new NearestFields(source.fields, source.film.TrueBreaks()), source, &env);

    state.counters["breaks_within_pct"] = accuracy.within;
    state.counters["worst_break_err"] = accuracy.worst;
    state.counters["frames"] = model.filmFrameCount();
    state.counters["film_frames"] = static_cast<double>(source.visible.size());
    state.counters["cadence_dB"] = mine.pooled;
    state.counters["cadence_worst_dB"] = mine.worst;
    state.counters["cadence_worst_frame"] = mine.worstFrame;
    state.counters["exact_dB"] = exactQ.pooled;
    state.counters["exact_worst_dB"] = exactQ.worst;
    state.counters["twelve_dB"] = twelveQ.pooled;
    state.counters["nearest_dB"] = nearestQ.pooled;
    const Condition& c = kConditions[state.range(0)];
    state.counters["period_margin"] = cadence_bench::PeriodMargin(model, c.rateNum, c.rateDen);
    state.SetLabel(kConditions[state.range(0)].name + cadence_bench::MaterialNote());
  }
}
BENCHMARK(BM_CadenceQuality)->DenseRange(0, static_cast<int>(std::size(kConditions)) - 1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PeriodChoice(benchmark::State& state) {
  const Condition& c = kConditions[state.range(0)];
  if (!CanCode(c.coding)) {
    state.SkipWithError("the ffmpeg tool cannot make this coding");
    return;
  }
  frameserver::SyntheticFilmOptions o = Source::Options(c);
  o.fields = static_cast<int>(state.range(1));
  if (c.edit && o.fields < 450) o.edits = {{187, 7}};
  const SyntheticFilm film(o);
  const PClip fields = c.coding == Coding::None ? InMemory(film.Fields()) : CodedFields(film, c.coding);
  const PClip analysis = InMemory(frameserver::BobFields(fields, frameserver::FieldOrder::TopFirst));
  frameserver::Environment env;
  for (auto _ : state) {
    const morvane::CadenceModel model(analysis, 0.0, &env);
    state.counters["period_margin"] = cadence_bench::PeriodMargin(model, c.rateNum, c.rateDen);
    state.counters["miss24"] = model.periodChoice().miss24;
    state.counters["miss23976"] = model.periodChoice().miss23976;
    state.SetLabel(c.name + cadence_bench::MaterialNote());
  }
}
BENCHMARK(BM_PeriodChoice)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(std::size(kConditions)) - 1, 1), {300, 450}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Arg 0: cadence repair, 1: twelve-break repair; building the filter runs
// the whole analysis.
void BM_AnalysisCost(benchmark::State& state) {
  const Source& source = SourceFor(0);
  frameserver::Environment env;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      const morvane::CadenceModel model(source.analysis, 0.0, &env);
      const PClip repair = morvane::weaveWithMotionFill(source.fields, model, &env);
      benchmark::DoNotOptimize(repair.get());
    } else {
      const PClip repair = new morvane::WovenMorvane(
          source.fields, std::make_unique<morvane::TwelveBreakModel>(source.analysis), &env);
      benchmark::DoNotOptimize(repair.get());
    }
  }
}
BENCHMARK(BM_AnalysisCost)->ArgName("twelve_break")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The cadence repair's cost split: the model alone (the field measures and
// the fit), without the weave's recipes.
void BM_AnalysisCostCadenceModel(benchmark::State& state) {
  const Source& source = SourceFor(0);
  frameserver::Environment env;
  for (auto _ : state) {
    const morvane::CadenceModel model(source.analysis, 0.0, &env);
    benchmark::DoNotOptimize(model.filmFrameCount());
  }
}
BENCHMARK(BM_AnalysisCostCadenceModel)->Unit(benchmark::kMillisecond);

}  // namespace
