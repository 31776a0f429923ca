// The whole repair of a PAL-sized blended-film field stream through the
// field-parity pipeline: how fast, and how close to the truth.
//
// BM_RepairQuality runs the same pipeline with the twelve-break model and
// with a model that knows the synthetic source's exact blend weights (the
// least-squares limit of this design), and, for scale, a plain nearest-field
// pick. Output frame n is film frame n / 2 seen through the fields of parity
// n % 2, so it is compared with the rows of that parity of the film frame.
// Luma PSNR is reported pooled over the compared frames and for the worst
// one, at the constant film-frame offset within +-3 that pools best; frames
// are compared where every offset has a film frame to compare with, and a
// frame the pipeline fails to deliver is counted in failed_frames instead.
//
// BM_WovenQuality weaves output frames 2k and 2k + 1 into film frame k, as
// the tool does, so a picture that differs between the parities shows, and
// runs over several film phases; its worst_frame is a film frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "frameserver/bob.h"
#include "frameserver/environment.h"
#include "frameserver/frames.h"
#include "frameserver/synthetic_film.h"
#include "models/blend_model.h"
#include "models/twelve_break_model.h"
#include "reversal/field_parity_pipeline.h"
#include "support/memory_clip.h"

namespace {

using frameserver::SyntheticFilm;
using morvane::TwelveBreakModel;
using morvane::WeightSpan;
using morvane::WovenMorvane;

constexpr int kFields = 500;
constexpr int kMaxOffset = 3;

SyntheticFilm MakeFilm(double noiseSigma, double phase = 0.0) {
  frameserver::SyntheticFilmOptions options;
  options.phase = phase;
  options.width = 720;
  options.height = 576;
  options.fields = kFields;
  options.noise_sigma = noiseSigma;
  return SyntheticFilm(options);
}

using test_support::InMemory;

struct Source {
  explicit Source(double noiseSigma, double phase = 0.0)
      : film(MakeFilm(noiseSigma, phase)),
        fields(InMemory(film.Fields())),
        alignedFields(InMemory(frameserver::BobFields(fields, frameserver::FieldOrder::TopFirst))),
        truth(InMemory(film.Film())) {}
  SyntheticFilm film;
  PClip fields;
  PClip alignedFields;
  PClip truth;
};

const Source& SourceWithNoise(int tenthsOfSigma) {
  static const Source clean(0.0);
  static const Source noisy(1.5);
  return tenthsOfSigma == 0 ? clean : noisy;
}

// Field n is made of the film frames the synthetic source says, with their
// exact shares.
class ExactWeightsModel : public morvane::BlendModel {
 public:
  explicit ExactWeightsModel(const SyntheticFilm& film) : film_(film) { rate = 25.0 / 12.0; }

  WeightSpan weight(int32_t n, IScriptEnvironment*) override {
    const std::vector<SyntheticFilm::Share> shares = film_.FieldWeights(n);
    WeightSpan span(shares.front().film_frame, shares.back().film_frame + 1);
    for (const SyntheticFilm::Share& share : shares) span.weightOf(share.film_frame) = share.weight;
    return span;
  }

 private:
  const SyntheticFilm& film_;
};

// Sum of squared luma differences between a field-height picture and the
// rows of one parity of a film frame.
double SquaredError(const VideoFrame& picture, const VideoFrame& film, int parity) {
  const int width = picture.GetRowSize(PLANAR_Y);
  double sum = 0.0;
  for (int y = 0; y < picture.GetHeight(PLANAR_Y); ++y) {
    const uint8_t* a = picture.GetReadPtr(PLANAR_Y) + static_cast<ptrdiff_t>(y) * picture.GetPitch(PLANAR_Y);
    const uint8_t* b = film.GetReadPtr(PLANAR_Y) + static_cast<ptrdiff_t>(2 * y + parity) * film.GetPitch(PLANAR_Y);
    for (int x = 0; x < width; ++x) {
      const double d = static_cast<double>(a[x]) - b[x];
      sum += d * d;
    }
  }
  return sum;
}

double Psnr(double meanSquaredError) {
  return meanSquaredError <= 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / meanSquaredError);
}

struct Quality {
  double pooled = 0.0;
  double worst = std::numeric_limits<double>::infinity();
  int worstFrame = -1;
  int offset = 0;
  int frames = 0;
  int failed = 0;
};

// Pooled PSNR, worst frame and frame count of one offset's row of squared
// errors (-1: not compared).
Quality Summarise(const std::vector<double>& row, double pixels, int offset) {
  Quality q;
  q.offset = offset;
  double total = 0.0;
  for (size_t n = 0; n < row.size(); ++n) {
    if (row[n] < 0.0) continue;
    total += row[n];
    ++q.frames;
    const double psnr = Psnr(row[n] / pixels);
    if (psnr < q.worst) {
      q.worst = psnr;
      q.worstFrame = static_cast<int>(n);
    }
  }
  if (q.frames > 0) q.pooled = Psnr(total / (pixels * q.frames));
  return q;
}

// Errors of every output frame against film frames n / 2 + offset, then the
// offset that pools best.
template <typename PictureOf>
Quality Measure(int outputFrames, const Source& source, PictureOf pictureOf, IScriptEnvironment* env) {
  const int filmFrames = source.truth->GetVideoInfo().num_frames;
  const int offsets = 2 * kMaxOffset + 1;
  std::vector<std::vector<double>> error(static_cast<size_t>(offsets),
                                         std::vector<double>(static_cast<size_t>(outputFrames), -1.0));
  double pixels = 0.0;
  int failures = 0;
  for (int n = 0; n < outputFrames; ++n) {
    PVideoFrame picture;
    try {
      picture = pictureOf(n);
    } catch (const AvisynthError&) {
      // A frame the pipeline cannot build is lost, and counted.
      ++failures;
      continue;
    }
    pixels = static_cast<double>(picture->GetRowSize(PLANAR_Y)) * picture->GetHeight(PLANAR_Y);
    // Only frames that every offset can compare, so the offsets are judged
    // on the same frames.
    if (n / 2 - kMaxOffset < 0 || n / 2 + kMaxOffset >= filmFrames) continue;
    for (int o = -kMaxOffset; o <= kMaxOffset; ++o) {
      const int k = n / 2 + o;
      error[static_cast<size_t>(o + kMaxOffset)][static_cast<size_t>(n)] =
          SquaredError(*picture, *source.truth->GetFrame(k, env), n % 2);
    }
  }
  Quality best;
  best.pooled = -1.0;
  for (int o = -kMaxOffset; o <= kMaxOffset; ++o) {
    const Quality q = Summarise(error[static_cast<size_t>(o + kMaxOffset)], pixels, o);
    if (q.frames > 0 && q.pooled > best.pooled) best = q;
  }
  best.failed = failures;
  return best;
}

void Report(benchmark::State& state, const Quality& q) {
  state.counters["pooled_dB"] = q.pooled;
  state.counters["worst_dB"] = q.worst;
  state.counters["worst_frame"] = q.worstFrame;
  state.counters["offset"] = q.offset;
  state.counters["frames"] = q.frames;
  state.counters["failed_frames"] = q.failed;
}

enum ModelKind { kTwelveBreak = 0, kExactWeights = 1, kNearestField = 2, kTwelveBreakAligned = 3 };

// The plain frame-rate conversion to compare with: film frame k covers fields
// [k * 25/12, (k + 1) * 25/12); take the field of the wanted parity whose
// middle lies nearest its middle. n counts output fields, 2k + parity.
PVideoFrame NearestField(const Source& source, int n, IScriptEnvironment* env) {
  const double middle = (n / 2 + 0.5) * 25.0 / 12.0;
  const int parity = n % 2;
  int field = static_cast<int>(std::lround((middle - 0.5 - parity) / 2.0)) * 2 + parity;
  field = std::clamp(field, parity, kFields - 2 + parity);
  return source.fields->GetFrame(field, env);
}

// The model a kind stands for; twelve holds a twelve-break model built here.
morvane::BlendModel* ModelOfKind(ModelKind kind, const Source& source, morvane::BlendModel* exact,
                                 std::unique_ptr<TwelveBreakModel>& twelve) {
  if (kind != kTwelveBreak && kind != kTwelveBreakAligned) return exact;
  twelve = std::make_unique<TwelveBreakModel>(kind == kTwelveBreak ? source.fields : source.alignedFields);
  return twelve.get();
}

// Args: model kind, noise sigma in tenths.
void BM_RepairQuality(benchmark::State& state) {
  const auto kind = static_cast<ModelKind>(state.range(0));
  const Source& source = SourceWithNoise(static_cast<int>(state.range(1)));
  frameserver::Environment env;
  for (auto _ : state) {
    Quality q;
    if (kind == kNearestField) {
      const int frames = 2 * source.truth->GetVideoInfo().num_frames;
      q = Measure(frames, source, [&](int n) { return NearestField(source, n, &env); }, &env);
    } else {
      ExactWeightsModel exact(source.film);
      std::unique_ptr<TwelveBreakModel> twelve;
      WovenMorvane woven(source.fields, ModelOfKind(kind, source, &exact, twelve), &env);
      q = Measure(woven.GetVideoInfo().num_frames, source, [&](int n) { return woven.GetFrame(n, &env); }, &env);
    }
    Report(state, q);
  }
}
BENCHMARK(BM_RepairQuality)
    ->ArgNames({"model", "noise10"})
    ->ArgsProduct({{kTwelveBreak, kTwelveBreakAligned, kExactWeights, kNearestField}, {0, 15}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One source per noise level and film phase, rendered on first use.
const Source& SourceWith(int tenthsOfSigma, int hundredthsOfPhase) {
  static std::map<std::pair<int, int>, std::unique_ptr<Source>> sources;
  std::unique_ptr<Source>& source = sources[{tenthsOfSigma, hundredthsOfPhase}];
  if (!source) source = std::make_unique<Source>(tenthsOfSigma / 10.0, hundredthsOfPhase / 100.0);
  return *source;
}

// Sum of squared luma differences between the two parities' pictures woven
// into one frame and a film frame: what a viewer of the woven result sees,
// so a picture that differs between the parities counts here.
double WovenSquaredError(const VideoFrame& even, const VideoFrame& odd, const VideoFrame& film) {
  return SquaredError(even, film, 0) + SquaredError(odd, film, 1);
}

// Woven film frame k is output frames 2k and 2k + 1, compared with film frame
// k + offset. The offset within +-3 is the one that pools best on the film
// frames every offset can compare; the figures are then taken over every
// frame that offset can compare, so the clip's first and last frames count.
template <typename PictureOf>
Quality MeasureWoven(int outputFrames, const Source& source, PictureOf pictureOf, IScriptEnvironment* env) {
  const int filmFrames = source.truth->GetVideoInfo().num_frames;
  const int woven = outputFrames / 2;
  const int offsets = 2 * kMaxOffset + 1;
  std::vector<std::vector<double>> error(static_cast<size_t>(offsets),
                                         std::vector<double>(static_cast<size_t>(woven), -1.0));
  double pixels = 0.0;
  int failures = 0;
  for (int k = 0; k < woven; ++k) {
    PVideoFrame even;
    PVideoFrame odd;
    try {
      even = pictureOf(2 * k);
      odd = pictureOf(2 * k + 1);
    } catch (const AvisynthError&) {
      ++failures;
      continue;
    }
    pixels = 2.0 * even->GetRowSize(PLANAR_Y) * even->GetHeight(PLANAR_Y);
    for (int o = -kMaxOffset; o <= kMaxOffset; ++o) {
      if (k + o < 0 || k + o >= filmFrames) continue;
      error[static_cast<size_t>(o + kMaxOffset)][static_cast<size_t>(k)] =
          WovenSquaredError(*even, *odd, *source.truth->GetFrame(k + o, env));
    }
  }
  const auto commonFrame = [&](int k) { return k - kMaxOffset >= 0 && k + kMaxOffset < filmFrames; };
  int bestOffset = 0;
  double bestTotal = std::numeric_limits<double>::infinity();
  for (int o = -kMaxOffset; o <= kMaxOffset; ++o) {
    double total = 0.0;
    for (int k = 0; k < woven; ++k) {
      const double e = error[static_cast<size_t>(o + kMaxOffset)][static_cast<size_t>(k)];
      if (commonFrame(k) && e >= 0.0) total += e;
    }
    if (total < bestTotal) {
      bestTotal = total;
      bestOffset = o;
    }
  }
  Quality q = Summarise(error[static_cast<size_t>(bestOffset + kMaxOffset)], pixels, bestOffset);
  q.failed = failures;
  return q;
}

// Woven full frames, as the tool weaves and compares them, over film phases.
// Args: model kind, noise sigma in tenths, phase in hundredths of a film
// frame. worst_frame is a film frame number.
void BM_WovenQuality(benchmark::State& state) {
  const auto kind = static_cast<ModelKind>(state.range(0));
  const Source& source = SourceWith(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  frameserver::Environment env;
  for (auto _ : state) {
    Quality q;
    if (kind == kNearestField) {
      const int frames = 2 * source.truth->GetVideoInfo().num_frames;
      q = MeasureWoven(frames, source, [&](int n) { return NearestField(source, n, &env); }, &env);
    } else {
      ExactWeightsModel exact(source.film);
      std::unique_ptr<TwelveBreakModel> twelve;
      morvane::BlendModel* model = ModelOfKind(kind, source, &exact, twelve);
      WovenMorvane woven(source.fields, model, &env);
      q = MeasureWoven(woven.GetVideoInfo().num_frames, source, [&](int n) { return woven.GetFrame(n, &env); },
                       &env);
    }
    Report(state, q);
  }
}
BENCHMARK(BM_WovenQuality)
    ->ArgNames({"model", "noise10", "phase100"})
    ->ArgsProduct({{kTwelveBreakAligned, kExactWeights, kNearestField}, {0, 15}, {0, 30, 50, 77}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The repair as a host would run it: build the pipeline (which analyses the
// whole clip through the twelve-break model) and pull every output frame.
// With the exact-weights model every frame is delivered, so it shows the
// cost of the reversal itself. Arg: model kind.
void BM_WholeRepair(benchmark::State& state) {
  const auto kind = static_cast<ModelKind>(state.range(0));
  const Source& source = SourceWithNoise(0);
  frameserver::Environment env;
  double analysisSeconds = 0.0;
  double frameSeconds = 0.0;
  int failed = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ExactWeightsModel exact(source.film);
    std::unique_ptr<WovenMorvane> pipeline;
    if (kind == kExactWeights) {
      pipeline = std::make_unique<WovenMorvane>(source.fields, &exact, &env);
    } else {
      pipeline = std::make_unique<WovenMorvane>(source.fields, std::make_unique<TwelveBreakModel>(source.fields), &env);
    }
    WovenMorvane& woven = *pipeline;
    const auto built = std::chrono::steady_clock::now();
    for (int n = 0; n < woven.GetVideoInfo().num_frames; ++n) {
      try {
        benchmark::DoNotOptimize(woven.GetFrame(n, &env));
      } catch (const AvisynthError&) {
        ++failed;
      }
    }
    const auto done = std::chrono::steady_clock::now();
    analysisSeconds += std::chrono::duration<double>(built - start).count();
    frameSeconds += std::chrono::duration<double>(done - built).count();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["analysis_s"] = analysisSeconds / runs;
  state.counters["frames_s"] = frameSeconds / runs;
  state.counters["failed_frames"] = failed / runs;
  state.counters["fields_per_s"] = benchmark::Counter(static_cast<double>(kFields) * runs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WholeRepair)->ArgName("model")->Arg(kTwelveBreak)->Arg(kExactWeights)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
