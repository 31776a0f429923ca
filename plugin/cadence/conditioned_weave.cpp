#include "cadence/conditioned_weave.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "averaging/weighted_average.h"
#include "cadence/parallel_for.h"
#include "reversal/field_parity_pipeline.h"
#include "reversal/matrix.h"
#include "reversal/pseudo_inverse.h"

namespace morvane {
namespace {

constexpr double kRcond = 1e-6;
// How much a prior counts, against one field's equation.
constexpr double kPriorWeight = 1.0;
// A picture whose weights sum below this does not show the frame.
constexpr double kLeastCoverage = 0.5;
// How far a system reaches for a whole field on either side, in fields of
// one parity.
constexpr int32_t kMostChain = 24;

// A film frame shorter than this (in fields) shows in too little of any
// field to be solved for: an edit joined the stream just before or after a
// break. Its system gets one more equation tying it to its longer
// neighbour, which it differs from by one frame's motion.
constexpr double kSliverFrame = 0.25;
constexpr double kSliverTie = 1.0;

struct ParitySystem {
  std::vector<WeightSpan> spans;  // film frames of field i of the parity
  std::vector<int32_t> tiedTo;    // per film frame: the neighbour a sliver is tied to, or -1
};

bool isWhole(const WeightSpan& s) { return s.end - s.first == 1; }

// The least-squares recipe of film frame k over the parity's fields, and,
// with priors, over those fields plus one equation x_j = prior_j for each
// film frame j of the system that has one; the priors' part is folded into
// one recipe over the other parity's fields.
struct Solved {
  WeightSpan fields;
  WeightSpan otherFields;
  double coverage = 0.0;  // sum of all weights: 1 for a frame the system pins down
  double gain = 0.0;      // sum of squared weights over this parity's fields
};

double squaredSum(const WeightSpan& span) {
  double s = 0.0;
  for (double w : span.weights) s += w * w;
  return s;
}

// Fields from the whole field at or before the first field that shows k to
// the whole field at or after the last one: between two whole fields the
// chain of blends pins every frame down.
std::pair<int32_t, int32_t> rowsFor(const ParitySystem& system, int32_t k) {
  const auto& spans = system.spans;
  const int32_t count = static_cast<int32_t>(spans.size());
  const int32_t first = static_cast<int32_t>(
      std::partition_point(spans.begin(), spans.end(), [k](const WeightSpan& s) { return s.end <= k; }) - spans.begin());
  const int32_t end = static_cast<int32_t>(
      std::partition_point(spans.begin(), spans.end(), [k](const WeightSpan& s) { return s.first <= k; }) - spans.begin());
  if (first >= end) return {first, first};
  int32_t lo = first, hi = end - 1;
  while (lo > 0 && !isWhole(spans[static_cast<size_t>(lo)]) && first - lo < kMostChain) --lo;
  while (hi + 1 < count && !isWhole(spans[static_cast<size_t>(hi)]) && hi - (end - 1) < kMostChain) ++hi;
  return {lo, hi + 1};
}

Solved solveFrame(const ParitySystem& system, int32_t k, const std::vector<const WeightSpan*>* priors) {
  Solved out;
  const auto [firstRow, endRow] = rowsFor(system, k);
  int32_t firstCol = k, endCol = k + 1;
  for (int32_t i = firstRow; i < endRow; ++i) {
    firstCol = std::min(firstCol, system.spans[static_cast<size_t>(i)].first);
    endCol = std::max(endCol, system.spans[static_cast<size_t>(i)].end);
  }
  const int32_t fieldRows = endRow - firstRow;
  const int32_t cols = endCol - firstCol;
  std::vector<std::pair<int32_t, int32_t>> ties;
  for (int32_t j = firstCol; j < endCol; ++j) {
    const int32_t to = static_cast<size_t>(j) < system.tiedTo.size() ? system.tiedTo[static_cast<size_t>(j)] : -1;
    if (to >= firstCol && to < endCol) ties.emplace_back(j, to);
  }
  std::vector<int32_t> priorFrames;
  if (priors) {
    for (int32_t j = firstCol; j < endCol; ++j) {
      if (j >= 0 && static_cast<size_t>(j) < priors->size() && (*priors)[static_cast<size_t>(j)]) priorFrames.push_back(j);
    }
  }
  const int32_t tieRows = static_cast<int32_t>(ties.size());
  const int32_t usedRows = fieldRows + tieRows + static_cast<int32_t>(priorFrames.size());
  if (usedRows == 0) return out;
  Matrix a(std::max(usedRows, cols), cols, 0.0);
  for (int32_t i = firstRow; i < endRow; ++i) {
    const WeightSpan& s = system.spans[static_cast<size_t>(i)];
    for (int32_t f = s.first; f < s.end; ++f) a.at(i - firstRow, f - firstCol) = s.weightOf(f);
  }
  const double tieScale = std::sqrt(kSliverTie);
  for (int32_t t = 0; t < tieRows; ++t) {
    a.at(fieldRows + t, ties[static_cast<size_t>(t)].first - firstCol) = tieScale;
    a.at(fieldRows + t, ties[static_cast<size_t>(t)].second - firstCol) = -tieScale;
  }
  const int32_t priorRow = fieldRows + tieRows;
  const double priorScale = std::sqrt(kPriorWeight);
  for (size_t p = 0; p < priorFrames.size(); ++p) {
    a.at(priorRow + static_cast<int32_t>(p), priorFrames[p] - firstCol) = priorScale;
  }
  const Matrix inverse = pseudoInverse(a, kRcond);
  const int32_t row = k - firstCol;
  out.fields = WeightSpan(firstRow, endRow);
  for (int32_t i = 0; i < fieldRows; ++i) {
    out.fields.weights[static_cast<size_t>(i)] = inverse.at(row, i);
    out.coverage += inverse.at(row, i);
  }
  out.gain = squaredSum(out.fields);
  if (priorFrames.empty()) return out;
  // Sum over priors of share_j * (recipe of j over the other parity).
  int32_t otherFirst = 0, otherEnd = 0;
  bool any = false;
  for (int32_t j : priorFrames) {
    const WeightSpan& v = *(*priors)[static_cast<size_t>(j)];
    otherFirst = any ? std::min(otherFirst, v.first) : v.first;
    otherEnd = any ? std::max(otherEnd, v.end) : v.end;
    any = true;
  }
  out.otherFields = WeightSpan(otherFirst, otherEnd);
  for (size_t p = 0; p < priorFrames.size(); ++p) {
    const double share = inverse.at(row, priorRow + static_cast<int32_t>(p)) * priorScale;
    const WeightSpan& v = *(*priors)[static_cast<size_t>(priorFrames[p])];
    for (int32_t f = v.first; f < v.end; ++f) {
      out.otherFields.weightOf(f) += share * v.weightOf(f);
      out.coverage += share * v.weightOf(f);
    }
  }
  return out;
}

bool isSound(const Solved& s) { return s.gain <= kSteadyGain && s.coverage >= kLeastCoverage; }

// The frame rate of film frames shown twice (once per parity) when fields
// run at fieldRate and a film frame lasts period fields.
void setOutputRate(VideoInfo& vi, double period) {
  const uint64_t num = vi.fps_numerator, den = vi.fps_denominator;
  // 2 / period as a fraction: 24/25 for 24 frames/s, 960/1001 for 23.976.
  uint64_t ratioNum = 0, ratioDen = 1;
  if (period == kPeriod24) {
    ratioNum = 24;
    ratioDen = 25;
  } else if (period == kPeriod23976) {
    ratioNum = 960;
    ratioDen = 1001;
  } else {
    ratioNum = static_cast<uint64_t>(std::llround(2.0 / period * 100000.0));
    ratioDen = 100000;
  }
  uint64_t n = num * ratioNum, d = den * ratioDen;
  while (n > 0xffffffffu || d > 0xffffffffu) {
    n /= 2;
    d /= 2;
  }
  vi.SetFPS(static_cast<unsigned>(n), static_cast<unsigned>(std::max<uint64_t>(d, 1)));
}

}  // namespace

ConditionedWeave::ConditionedWeave(PClip fields, const CadenceModel& model, IScriptEnvironment* env, int threads)
    : GenericVideoFilter(std::move(fields)) {
  fieldInfo_ = vi;
  topFieldFirst_ = !vi.IsBFF();
  const int32_t fieldCount = std::min(vi.num_frames, std::max(model.fieldCount(), 1));
  filmFrames_ = fieldCount > 0 ? model.weightOfField(fieldCount - 1).end : 0;

  // Film frame j lasts from B(j) to B(j + 1); the clip's first and last
  // are cut by its ends, not by an edit, and are left alone.
  std::vector<int32_t> tiedTo(static_cast<size_t>(filmFrames_), -1);
  const std::vector<double>& breaks = model.breaks();
  auto length = [&](int32_t j) {
    const double start = j == 0 ? 0.0 : breaks[static_cast<size_t>(j) - 1];
    const double end = static_cast<size_t>(j) < breaks.size() ? breaks[static_cast<size_t>(j)] : fieldCount;
    return end - start;
  };
  for (int32_t j = 1; j + 1 < filmFrames_ && static_cast<size_t>(j) <= breaks.size(); ++j) {
    if (length(j) < kSliverFrame) tiedTo[static_cast<size_t>(j)] = length(j - 1) >= length(j + 1) ? j - 1 : j + 1;
  }
  ParitySystem systems[2];
  for (int32_t q = 0; q < 2; ++q) {
    parityFields_[q] = new FieldPicker(child, q, env);
    for (int32_t a = q; a < fieldCount; a += 2) systems[q].spans.push_back(model.weightOfField(a));
    systems[q].tiedTo = tiedTo;
  }
  // Plain solutions first: the priors of one parity are the other's sound
  // plain pictures. Every frame's system is solved on its own (LAPACK's
  // dgelss keeps no state between calls), so the frames are shared out over
  // the threads.
  std::vector<Solved> plain[2];
  for (std::vector<Solved>& p : plain) p.resize(static_cast<size_t>(filmFrames_));
  forEachIndex(2 * filmFrames_, threads, [&](int32_t i) {
    const int32_t q = i / filmFrames_, k = i % filmFrames_;
    plain[q][static_cast<size_t>(k)] = solveFrame(systems[q], k, nullptr);
  });
  std::vector<const WeightSpan*> soundPriors[2];
  for (int32_t q = 0; q < 2; ++q) {
    for (const Solved& s : plain[q]) soundPriors[q].push_back(isSound(s) ? &s.fields : nullptr);
  }
  for (std::vector<ParityRecipe>& r : recipes_) r.resize(static_cast<size_t>(filmFrames_));
  forEachIndex(2 * filmFrames_, threads, [&](int32_t i) {
    const int32_t q = i / filmFrames_, k = i % filmFrames_;
    ParityRecipe& r = recipes_[q][static_cast<size_t>(k)];
    const Solved& own = plain[q][static_cast<size_t>(k)];
    r.own = own.fields;
    r.noiseGain = own.gain;
    if (isSound(own)) return;
    Solved steady = solveFrame(systems[q], k, &soundPriors[1 - q]);
    if (steady.coverage < kLeastCoverage) {
      // Neither this parity nor the other's sound pictures around k pin it
      // down (a sliver at the clip's very edge): the other parity's own
      // best picture of it stands in.
      const Solved& other = plain[1 - q][static_cast<size_t>(k)];
      if (other.coverage < kLeastCoverage) return;
      steady = Solved{};
      steady.otherFields = other.fields;
    }
    r.own = steady.fields;
    r.other = steady.otherFields;
    r.priorShare = 1.0;
    r.steadied = true;
  });

  vi.num_frames = 2 * filmFrames_;
  setOutputRate(vi, model.segments().empty() ? kPeriod24 : model.segments().front().period);
}

ConditionedWeave::~ConditionedWeave() = default;

const ParityRecipe& ConditionedWeave::recipe(int32_t filmFrame, int32_t parity) const {
  return recipes_[parity & 1].at(static_cast<size_t>(filmFrame));
}

PVideoFrame ConditionedWeave::GetFrame(int n, IScriptEnvironment* env) {
  if (!fieldInfo_.IsYV12()) env->ThrowError("CadenceReversal requires YV12.");
  if (n < 0 || n >= vi.num_frames) env->ThrowError("CadenceReversal: invalid frame number requested.");
  const int32_t parity = n % 2;
  const ParityRecipe& r = recipes_[parity][static_cast<size_t>(n / 2)];
  if (r.steadied) return steadiedFrame(r, parity, env);
  // A recipe that is one field, whole, is that field.
  int32_t single = -1, used = 0;
  for (int32_t i = r.own.first; i < r.own.end; ++i) {
    const double w = r.own.weightOf(i);
    if (std::fabs(w) > kSelectionThreshold) {
      ++used;
      single = std::fabs(w - 1.0) < 1e-9 ? i : -1;
    }
  }
  if (used == 1 && single >= 0) return parityFields_[parity]->GetFrame(single, env);
  if (used == 0) {
    // Neither parity shows the frame (only at a clip's very edge): the
    // nearest field stands in.
    const int32_t nearest = std::clamp(n / 2, 0, parityFields_[parity]->GetVideoInfo().num_frames - 1);
    return parityFields_[parity]->GetFrame(std::max(nearest, 0), env);
  }
  WeightedAverage average(parityFields_[parity], r.own, env, fieldInfo_, KernelPolicy::Fastest);
  return average.GetResult();
}

PVideoFrame ConditionedWeave::steadiedFrame(const ParityRecipe& r, int32_t parity, IScriptEnvironment* env) const {
  std::vector<PVideoFrame> ownFrames, otherFrames;
  std::vector<double> ownWeights, otherWeights;
  for (int32_t i = r.own.first; i < r.own.end; ++i) {
    if (std::fabs(r.own.weightOf(i)) <= kSelectionThreshold) continue;
    ownFrames.push_back(parityFields_[parity]->GetFrame(i, env));
    ownWeights.push_back(r.own.weightOf(i));
  }
  for (int32_t i = r.other.first; i < r.other.end; ++i) {
    if (std::fabs(r.other.weightOf(i)) <= kSelectionThreshold) continue;
    otherFrames.push_back(parityFields_[1 - parity]->GetFrame(i, env));
    otherWeights.push_back(r.other.weightOf(i));
  }
  PVideoFrame out = env->NewVideoFrame(fieldInfo_, 32);
  // This parity's rows sit between the other's: above them when it is the
  // top field.
  const bool ownIsTop = (parity == 0) == topFieldFirst_;
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const int width = out->GetRowSize(plane), height = out->GetHeight(plane);
    if (width <= 0 || height <= 0) continue;
    std::vector<float> prior(static_cast<size_t>(width) * height, 0.0f);
    for (size_t f = 0; f < otherFrames.size(); ++f) {
      const float w = static_cast<float>(otherWeights[f]);
      const uint8_t* src = otherFrames[f]->GetReadPtr(plane);
      const int pitch = otherFrames[f]->GetPitch(plane);
      for (int y = 0; y < height; ++y) {
        float* row = &prior[static_cast<size_t>(y) * width];
        for (int x = 0; x < width; ++x) row[x] += w * src[static_cast<ptrdiff_t>(y) * pitch + x];
      }
    }
    std::vector<float> acc(static_cast<size_t>(width) * height, 0.0f);
    // The other parity's rows j - 1 .. j + 2 around this parity's row y,
    // with the cubic (-1 9 9 -1) / 16; j = y for a top field, y + 1 for a
    // bottom one.
    const float share = static_cast<float>(r.priorShare);
    for (int y = 0; y < height; ++y) {
      const int j = ownIsTop ? y : y + 1;
      const int taps[4] = {j - 2, j - 1, j, j + 1};
      const float weights[4] = {-1.0f / 16, 9.0f / 16, 9.0f / 16, -1.0f / 16};
      float* row = &acc[static_cast<size_t>(y) * width];
      for (int t = 0; t < 4; ++t) {
        const float* src = &prior[static_cast<size_t>(std::clamp(taps[t], 0, height - 1)) * width];
        const float w = share * weights[t];
        for (int x = 0; x < width; ++x) row[x] += w * src[x];
      }
    }
    for (size_t f = 0; f < ownFrames.size(); ++f) {
      const float w = static_cast<float>(ownWeights[f]);
      const uint8_t* src = ownFrames[f]->GetReadPtr(plane);
      const int pitch = ownFrames[f]->GetPitch(plane);
      for (int y = 0; y < height; ++y) {
        float* row = &acc[static_cast<size_t>(y) * width];
        for (int x = 0; x < width; ++x) row[x] += w * src[static_cast<ptrdiff_t>(y) * pitch + x];
      }
    }
    uint8_t* dst = out->GetWritePtr(plane);
    const int pitch = out->GetPitch(plane);
    for (int y = 0; y < height; ++y) {
      const float* row = &acc[static_cast<size_t>(y) * width];
      for (int x = 0; x < width; ++x) {
        dst[static_cast<ptrdiff_t>(y) * pitch + x] = static_cast<uint8_t>(std::clamp(std::lround(row[x]), 0L, 255L));
      }
    }
  }
  return out;
}

}  // namespace morvane
