#include "reversal/morvane_filter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "averaging/weighted_average.h"
#include "host/variant.h"
#include "reversal/matrix.h"
#include "reversal/pseudo_inverse.h"

namespace morvane {

namespace {
// Singular values below this share of the largest count as zero, so a
// nearly dependent system gives a bounded recipe rather than huge weights.
constexpr double kSolverRcond = 1e-6;
constexpr double kRateScaleLimit = 16777216.0;  // 2^24
// A frame the system pins down has a share of one in its own recipe, up to
// rounding.
constexpr double kDeterminedTolerance = 1e-6;
// Below this total share there is too little of any frame to scale up.
constexpr double kLeastGain = 1e-3;
}  // namespace

Morvane::Morvane(PClip child, BlendModel* model, IScriptEnvironment* env)
    : GenericVideoFilter(std::move(child)), model(model) {
  inputFrames = vi.num_frames;
  if constexpr (kAlternateVariant) {
    try {
      analyseModel(env);
    } catch (...) {
      env->ThrowError("Morvane: error in Morvane constructor.");
    }
  } else {
    analyseModel(env);
  }
}

Morvane::~Morvane() = default;

void Morvane::analyseModel(IScriptEnvironment* env) {
  outputFrames = model->weight(inputFrames - 1, env).end;
  if (outputFrames < 0) throw std::length_error("Morvane: the model gives a negative frame count");
  const size_t count = static_cast<size_t>(outputFrames);
  isPure.assign(count, false);
  pureSource.assign(count, 0);
  isNamed.assign(count, false);

  for (int32_t i = 0; i < inputFrames; ++i) {
    const WeightSpan span = model->weight(i, env);
    // Only marks frames inside the output: the walk checks nothing else, so
    // a model whose spans wander out of range behaves as it would without
    // this bookkeeping.
    for (int64_t l = span.first; l < span.end; ++l) {
      const size_t position = static_cast<size_t>(l - span.first);
      if (l >= 0 && l < outputFrames && position < span.weights.size() && span.weights[position] != 0.0) {
        isNamed[static_cast<size_t>(l)] = true;
      }
    }
    if (span.weights.size() == 1) {
      const int32_t f = model->weight(i, env).first;
      isPure.at(static_cast<size_t>(f)) = true;
      pureSource.at(static_cast<size_t>(f)) = i;
      isNamed.at(static_cast<size_t>(f)) = true;
    }
  }

  vi.num_frames = outputFrames;
  const double childRate = static_cast<double>(vi.fps_numerator) / static_cast<double>(vi.fps_denominator);
  setFrameRateFromReal(childRate / model->rate);
}

// Expresses x over a power of two large enough to keep 24 bits of it, then
// lets SetFPS reduce the fraction.
void Morvane::setFrameRateFromReal(double x) {
  // Beyond this range the conversion to an integer below is undefined; a
  // zero model rate or a zero child denominator lands here.
  if (!(x >= 0.0 && x < 9.0e18)) throw std::domain_error("Morvane: frame rate out of range");
  uint32_t d = 1;
  double v = x;
  while (v < kRateScaleLimit && d < 16777216u) {
    v = v + v;
    d = 2 * d;
  }
  const auto numerator = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(v + 0.5)));
  vi.SetFPS(numerator, d);
}

int32_t Morvane::shownFrame(int32_t n) const {
  if (isNamed.at(static_cast<size_t>(n))) return n;
  for (int32_t below = n - 1; below >= 0; --below) {
    if (isNamed[static_cast<size_t>(below)]) return below;
  }
  for (int32_t above = n + 1; above < outputFrames; ++above) {
    if (isNamed[static_cast<size_t>(above)]) return above;
  }
  // Nothing is named at all: there is no better picture to show.
  return n;
}

int32_t Morvane::passedCopy(int32_t n) const {
  return isPure.at(static_cast<size_t>(n)) ? pureSource[static_cast<size_t>(n)] : -1;
}

PVideoFrame Morvane::GetFrame(int n, IScriptEnvironment* env) {
  if (!vi.IsYV12()) env->ThrowError("Morvane requires YV12.");
  // The alternate variant leaves an out-of-range request to the bounds
  // checks below, so it reports the generic error instead.
  if (!kAlternateVariant && n >= vi.num_frames) env->ThrowError("Morvane: invalid frame number requested.");
  PVideoFrame frame;
  try {
    frame = produce(n, env);
  } catch (...) {
    env->ThrowError("Morvane: error in Morvane::GetFrame.");
  }
  return frame;
}

PVideoFrame Morvane::produce(int32_t n, IScriptEnvironment* env) {
  const int32_t shown = shownFrame(n);
  if (isPure.at(static_cast<size_t>(shown))) return child->GetFrame(pureSource.at(static_cast<size_t>(shown)), env);
  const WeightSpan recipe = recipeFor(shown, env);
  PVideoFrame result;
  {
    const WeightedAverage engine(child, recipe, env, vi);
    result = engine.GetResult();
  }
  return result;
}

WeightSpan Morvane::recipeFor(int32_t n, IScriptEnvironment* env) {
  // Output frames j..i: from the nearest unmixed copy at or below n (or 0) to
  // the nearest one at or above n (or the last frame).
  int32_t j = n;
  while (j > 0 && !isPure.at(static_cast<size_t>(j))) --j;
  int32_t i = n;
  while (i < outputFrames - 1 && !isPure.at(static_cast<size_t>(i))) ++i;
  // Child frames F..L: the last unmixed copies of j and i bound the stretch,
  // since spans move forward with the frame number.
  const int32_t first = isPure.at(static_cast<size_t>(j)) ? pureSource.at(static_cast<size_t>(j)) : 0;
  const int32_t last = isPure.at(static_cast<size_t>(i)) ? pureSource.at(static_cast<size_t>(i)) : inputFrames - 1;

  // A span that names an output frame outside j..i (a model whose spans do
  // not move forward) has no column in the system and fails the bounds check.
  //
  // A stretch can hold more output frames than child frames (a spurious
  // break, or the end of the clip, leaves a frame that only one blended
  // child frame shows). Such a system has no unique solution, and the solver
  // needs at least as many rows as columns; rows of zeros add no equation,
  // so padding the system to square size gives its minimum-norm
  // least-squares solution instead of a lost frame. The padded rows get
  // columns of zeros in the pseudo-inverse, and no child frame stands for
  // them.
  const int32_t childCount = last - first + 1;
  const int32_t outputCount = i - j + 1;
  Matrix system(std::max(childCount, outputCount), outputCount, 0.0);
  for (int32_t k = first; k <= last; ++k) {
    const WeightSpan span = model->weight(k, env);
    for (int64_t l = span.first; l < span.end; ++l) {
      system.at(k - first, static_cast<int32_t>(l - j)) = span.weightOf(static_cast<int32_t>(l));
    }
  }

  const Matrix inverse = pseudoInverse(system, kSolverRcond);
  WeightSpan recipe(first, last + 1);
  for (int32_t k = first; k <= last; ++k) {
    // Row n - j of the pseudo-inverse, which the result holds in its first
    // i - j + 1 rows.
    recipe.weightOf(k) = inverse.at(n - j, k - first);
  }
  // Only a padded system leaves frames undetermined by construction; any
  // other keeps the pseudo-inverse's weights as they are, rank-deficient or
  // not.
  if (childCount < outputCount) keepBrightness(recipe, system, inverse, n - j);
  return recipe;
}

// For a padded system (more output frames than child frames: a spurious
// break, the end of the clip). The recipe rebuilds row r of X A times the
// window's true frames. When the system pins frame r down, that row is the
// unit row and nothing changes. When it does not, the minimum-norm solution
// gives the frame only part of the light there is: a still comes out
// darker, a frame seen in a single small share nearly black. Scaling the
// recipe so the shares of the window's frames add up to one keeps the
// picture's brightness; the frame then shows the nearest mixture of frames
// the system can tell apart.
void Morvane::keepBrightness(WeightSpan& recipe, const Matrix& system, const Matrix& inverse, int32_t r) {
  const int32_t childCount = static_cast<int32_t>(recipe.weights.size());
  double own = 0.0;
  double total = 0.0;
  for (int32_t c = 0; c < system.cols; ++c) {
    double share = 0.0;
    for (int32_t k = 0; k < childCount; ++k) share += inverse.at(r, k) * system.at(k, c);
    total += share;
    if (c == r) own = share;
  }
  if (std::abs(own - 1.0) <= kDeterminedTolerance || !(total > kLeastGain)) return;
  for (double& w : recipe.weights) w /= total;
}

}  // namespace morvane
