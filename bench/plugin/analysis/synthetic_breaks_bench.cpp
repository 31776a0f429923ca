// How well the break chooser finds the film's breaks in the synthetic
// blended-film source. Each configuration runs once and reports, over the
// whole 25-field blocks away from the scene cut, the still stretch and the
// ends of the clip, the share of blocks whose 12 breaks all lie within
// 0.02 fields of the true ones, and the share of such breaks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <random>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "analysis/break_chooser.h"
#include "analysis/difference_cache.h"
#include "frameserver/environment.h"
#include "frameserver/frames.h"
#include "frameserver/synthetic_film.h"

namespace {

constexpr double kTolerance = 0.02;
constexpr int kFields = 1000;

// Each field brought back to full frame height with the missing rows
// interpolated from the rows above and below, as a script would bob a clip
// before analysing it. Raw fields of alternate parity differ by their
// vertical detail far more than by motion, which hides the blends.
class BobbedFields : public GenericVideoFilter {
 public:
  explicit BobbedFields(PClip fields) : GenericVideoFilter(std::move(fields)) {
    vi.height *= 2;
    vi.image_type = 0;
  }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    for (const auto& [field, frame] : recent_) {
      if (field == n) return frame;
    }
    const PVideoFrame source = child->GetFrame(n, env);
    PVideoFrame frame = frameserver::AllocateFrame(vi, 32);
    const int parity = ((n % 2) + 2) % 2;
    for (const int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
      const int rows = source->GetHeight(plane), width = source->GetRowSize(plane);
      const uint8_t* in = source->GetReadPtr(plane);
      uint8_t* out = frame->GetWritePtr(plane);
      const int inPitch = source->GetPitch(plane), outPitch = frame->GetPitch(plane);
      for (int y = 0; y < 2 * rows; ++y) {
        uint8_t* row = out + y * outPitch;
        const int own = (y - parity) / 2;  // the field row at or above y
        if ((y - parity) % 2 == 0 && y >= parity) {
          std::copy(in + own * inPitch, in + own * inPitch + width, row);
          continue;
        }
        const int above = std::clamp(y < parity ? 0 : own, 0, rows - 1);
        const int below = std::clamp(y < parity ? 0 : own + 1, 0, rows - 1);
        for (int x = 0; x < width; ++x) {
          row[x] = static_cast<uint8_t>((in[above * inPitch + x] + in[below * inPitch + x] + 1) / 2);
        }
      }
    }
    recent_.emplace_back(n, frame);
    if (recent_.size() > 6) recent_.pop_front();
    return frame;
  }

 private:
  std::deque<std::pair<int, PVideoFrame>> recent_;
};

// Fields blended from whole film frames with the source's exact weights,
// without the parity offset of real fields: the case the geometry models
// directly. Noise is added per field from a seed of its own.
class ProgressiveBlends : public IClip {
 public:
  ProgressiveBlends(const frameserver::SyntheticFilm& film, double sigma)
      : film_(film), frames_(film.Film()), sigma_(sigma), vi_(frames_->GetVideoInfo()) {
    vi_.num_frames = film.Options().fields;
    vi_.SetFPS(50, 1);
  }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    n = std::clamp(n, 0, vi_.num_frames - 1);
    PVideoFrame frame = frameserver::AllocateFrame(vi_, 32);
    const int width = frame->GetRowSize(), height = frame->GetHeight();
    std::vector<double> sum(static_cast<size_t>(width) * height, 0.0);
    for (const auto& share : film_.FieldWeights(n)) {
      const PVideoFrame source = frames_->GetFrame(share.film_frame, env);
      for (int y = 0; y < height; ++y) {
        const uint8_t* row = source->GetReadPtr() + y * source->GetPitch();
        for (int x = 0; x < width; ++x) sum[static_cast<size_t>(y) * width + x] += share.weight * row[x];
      }
    }
    std::mt19937 random(static_cast<uint32_t>(n) * 2654435761u + 17);
    std::normal_distribution<double> noise(0.0, sigma_ > 0 ? sigma_ : 1.0);
    uint8_t* out = frame->GetWritePtr();
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const double value = sum[static_cast<size_t>(y) * width + x] + (sigma_ > 0 ? noise(random) : 0.0);
        out[y * frame->GetPitch() + x] = static_cast<uint8_t>(std::clamp(std::floor(value + 0.5), 0.0, 255.0));
      }
    }
    return frame;
  }
  bool GetParity(int) override { return false; }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

 private:
  const frameserver::SyntheticFilm& film_;
  PClip frames_;
  double sigma_;
  VideoInfo vi_;
};

enum AnalysedForm { kRawFields = 0, kBobbedFields = 1, kProgressiveBlends = 2 };

// Film frame k starts at field position (k - phase) * 50 / 24.
std::vector<double> TrueBreaks(double phase, int first, int end) {
  std::vector<double> breaks;
  for (int k = 0; (k - phase) * 50.0 / 24.0 <= end; ++k) {
    const double x = (k - phase) * 50.0 / 24.0;
    if (x > first) breaks.push_back(x);
  }
  return breaks;
}

// A block is judged only if no field it reads (first - 1 .. end) shows a
// film frame next to the scene cut or inside the still stretch.
bool IsJudged(const frameserver::SyntheticFilm& film, int first, int end) {
  if (first < 1 || end + 1 > kFields) return false;
  const int cut = film.SceneCutFilmFrame();
  const auto still = film.StillFilmFrames();
  for (int field = first - 1; field <= end; ++field) {
    for (const auto& share : film.FieldWeights(field)) {
      if (share.film_frame == cut - 1 || share.film_frame == cut) return false;
      if (share.film_frame >= still.first - 1 && share.film_frame < still.second) return false;
    }
  }
  return true;
}

void BM_SyntheticBreakAccuracy(benchmark::State& state) {
  frameserver::SyntheticFilmOptions options;
  options.fields = kFields;
  options.phase = static_cast<double>(state.range(0)) / 100.0;
  options.noise_sigma = static_cast<double>(state.range(1)) / 10.0;
  const int form = static_cast<int>(state.range(2));
  const frameserver::SyntheticFilm film(options);
  frameserver::Environment env;

  int blocks = 0, goodBlocks = 0, breaks = 0, goodBreaks = 0;
  double worst = 0;
  for (auto _ : state) {
    const PClip fields = form == kRawFields      ? film.Fields()
                         : form == kBobbedFields ? PClip(new BobbedFields(film.Fields()))
                                                 : PClip(new ProgressiveBlends(film, options.noise_sigma));
    morvane::DifferenceCache cache(fields);
    morvane::BlendGeometry geometry(cache);
    for (int first = 0; first + 25 <= kFields; first += 25) {
      if (!IsJudged(film, first, first + 25)) continue;
      const morvane::BreakList chosen =
          morvane::BreakChooser(geometry, morvane::kRepeatThreshold, morvane::kBreakCount).choose(first, first + 25, &env);
      const std::vector<double> truth = TrueBreaks(options.phase, first, first + 25);
      int good = 0;
      for (size_t k = 0; k < chosen.size() && k < truth.size(); ++k) {
        const double error = std::fabs(chosen[k] - truth[k]);
        if (error <= kTolerance) ++good;
        if (!(error <= worst)) worst = error;
      }
      ++blocks;
      breaks += static_cast<int>(truth.size());
      goodBreaks += good;
      if (chosen.size() == truth.size() && good == static_cast<int>(truth.size())) ++goodBlocks;
    }
  }
  state.counters["blocks"] = blocks;
  state.counters["blocks_ok"] = blocks > 0 ? static_cast<double>(goodBlocks) / blocks : 0;
  state.counters["breaks_ok"] = breaks > 0 ? static_cast<double>(goodBreaks) / breaks : 0;
  state.counters["worst_error"] = worst;
}
// Arguments: phase in hundredths of a film frame, noise sigma in tenths,
// analysed as raw fields (0), bobbed fields (1) or progressive blends (2).
BENCHMARK(BM_SyntheticBreakAccuracy)
    ->ArgsProduct({{0, 25, 50, 75}, {0, 15}, {kRawFields, kBobbedFields, kProgressiveBlends}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
