#include "cadence/conditioned_weave.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "averaging/weighted_average.h"
#include "reversal/field_parity_pipeline.h"
#include "reversal/matrix.h"
#include "reversal/pseudo_inverse.h"

namespace morvane {
namespace {

// Film frames on either side of k whose fields enter k's system: the blend
// couples neighbours only, so a few are enough.
constexpr int32_t kReach = 4;
constexpr double kRcond = 1e-6;
// How much the prior counts, against one field's equation.
constexpr double kPriorWeight = 1.0;
// A picture whose weights sum below this does not show the frame.
constexpr double kLeastCoverage = 0.5;

struct ParitySystem {
  std::vector<WeightSpan> spans;  // film frames of field i of the parity
};

// The least-squares recipe of film frame k over the parity's fields, and
// with prior, over those fields plus one equation x_k = prior.
struct Solved {
  WeightSpan fields;
  double priorShare = 0.0;
};

Solved solveFrame(const ParitySystem& system, int32_t k, bool withPrior) {
  Solved out;
  const int32_t count = static_cast<int32_t>(system.spans.size());
  // Fields whose spans touch [k - reach, k + reach]; spans move forward.
  int32_t firstRow = -1, endRow = -1;
  for (int32_t i = 0; i < count; ++i) {
    const WeightSpan& s = system.spans[static_cast<size_t>(i)];
    if (s.end > k - kReach && s.first <= k + kReach) {
      if (firstRow < 0) firstRow = i;
      endRow = i + 1;
    } else if (s.first > k + kReach) {
      break;
    }
  }
  if (firstRow < 0) {
    if (!withPrior) return out;
    firstRow = endRow = 0;
  }
  int32_t firstCol = k, endCol = k + 1;
  for (int32_t i = firstRow; i < endRow; ++i) {
    firstCol = std::min(firstCol, system.spans[static_cast<size_t>(i)].first);
    endCol = std::max(endCol, system.spans[static_cast<size_t>(i)].end);
  }
  const int32_t fieldRows = endRow - firstRow;
  const int32_t cols = endCol - firstCol;
  const int32_t usedRows = fieldRows + (withPrior ? 1 : 0);
  Matrix a(std::max(usedRows, cols), cols, 0.0);
  for (int32_t i = firstRow; i < endRow; ++i) {
    const WeightSpan& s = system.spans[static_cast<size_t>(i)];
    for (int32_t f = s.first; f < s.end; ++f) a.at(i - firstRow, f - firstCol) = s.weightOf(f);
  }
  const double priorScale = std::sqrt(kPriorWeight);
  if (withPrior) a.at(fieldRows, k - firstCol) = priorScale;
  const Matrix inverse = pseudoInverse(a, kRcond);
  out.fields = WeightSpan(firstRow, endRow);
  for (int32_t i = 0; i < fieldRows; ++i) out.fields.weights[static_cast<size_t>(i)] = inverse.at(k - firstCol, i);
  if (withPrior) out.priorShare = inverse.at(k - firstCol, fieldRows) * priorScale;
  return out;
}

double squaredSum(const WeightSpan& span) {
  double s = 0.0;
  for (double w : span.weights) s += w * w;
  return s;
}

double coverage(const Solved& solved) {
  double s = solved.priorShare;
  for (double w : solved.fields.weights) s += w;
  return s;
}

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

ConditionedWeave::ConditionedWeave(PClip fields, const CadenceModel& model, IScriptEnvironment* env)
    : GenericVideoFilter(std::move(fields)) {
  fieldInfo_ = vi;
  topFieldFirst_ = !vi.IsBFF();
  const int32_t fieldCount = std::min(vi.num_frames, std::max(model.fieldCount(), 1));
  filmFrames_ = fieldCount > 0 ? model.weightOfField(fieldCount - 1).end : 0;

  ParitySystem systems[2];
  for (int32_t q = 0; q < 2; ++q) {
    parityFields_[q] = new FieldPicker(child, q, env);
    for (int32_t a = q; a < fieldCount; a += 2) systems[q].spans.push_back(model.weightOfField(a));
  }
  // Plain solutions first: the prior of one parity is the other's plain picture.
  std::vector<Solved> plain[2];
  for (int32_t q = 0; q < 2; ++q) {
    for (int32_t k = 0; k < filmFrames_; ++k) plain[q].push_back(solveFrame(systems[q], k, false));
  }
  for (int32_t q = 0; q < 2; ++q) {
    recipes_[q].resize(static_cast<size_t>(filmFrames_));
    for (int32_t k = 0; k < filmFrames_; ++k) {
      ParityRecipe& r = recipes_[q][static_cast<size_t>(k)];
      const Solved& own = plain[q][static_cast<size_t>(k)];
      const Solved& other = plain[1 - q][static_cast<size_t>(k)];
      r.own = own.fields;
      r.noiseGain = squaredSum(own.fields);
      const bool ownUnsound = r.noiseGain > kSteadyGain || coverage(own) < kLeastCoverage;
      const bool otherSound = squaredSum(other.fields) < r.noiseGain && coverage(other) >= kLeastCoverage;
      if (ownUnsound && otherSound) {
        const Solved steady = solveFrame(systems[q], k, true);
        r.own = steady.fields;
        r.other = other.fields;
        r.priorShare = steady.priorShare;
        r.steadied = true;
      }
    }
  }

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
  WeightedAverage average(parityFields_[parity], r.own, env, fieldInfo_);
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
