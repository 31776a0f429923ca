#include "cadence/field_measures.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/difference_cache.h"
#include "cadence/cadence_fit.h"
#include "cadence/parallel_distances.h"

namespace morvane {
namespace {

constexpr double kNotMeasured = std::numeric_limits<double>::quiet_NaN();
// Motion energy (squared RMS, code values^2) at which an estimate counts
// half; below kLeastMotion a field says nothing.
constexpr double kHalfConfidenceMotion = 10.0;
constexpr double kLeastMotion = 0.25;
// Motion over the opposite-parity floor at which that floor halves an
// estimate's confidence. Chosen on the realistic material's quality
// benchmark: half points at 1.4 and 2.9 placed the edited clips' breaks
// worse, and 1 left the clean edited clip's second stretch 0.02 field off.
constexpr double kClearMotionOverFloor = 2.0;
// A blend position this far outside [0, 1] is no blend of the neighbours.
constexpr double kPositionSlack = 0.2;

double squared(double x) { return x * x; }

}  // namespace

FieldMeasures measureFields(const PClip& clip, IScriptEnvironment* env, int threads) {
  const int32_t count = std::max(0, clip->GetVideoInfo().num_frames);
  const DistanceKernel kernel = fastestDistanceKernel(env->GetCPUFlags());
  FieldMeasures m;
  m.step.assign(static_cast<size_t>(count), kNotMeasured);
  m.skip.assign(static_cast<size_t>(count), kNotMeasured);
  // After m: a failed fetch drops the queued distances before m goes.
  DistanceWorkers distances(threads, kernel);
  PVideoFrame previous, beforePrevious;
  for (int32_t a = 0; a < count; ++a) {
    PVideoFrame current = clip->GetFrame(a, env);
    distances.submit(current, previous, &m.step[static_cast<size_t>(a)], beforePrevious,
                     &m.skip[static_cast<size_t>(a)]);
    beforePrevious = std::move(previous);
    previous = std::move(current);
  }
  distances.finish();
  return m;
}

std::vector<BreakEstimate> estimateBreaks(const FieldMeasures& measures, const EstimateBiases& biases) {
  const int32_t n = measures.fieldCount();
  std::vector<BreakEstimate> estimates(static_cast<size_t>(std::max(0, n)));
  for (int32_t a = 1; a + 1 < n; ++a) {
    const double b = measures.step[static_cast<size_t>(a)];
    const double c = measures.step[static_cast<size_t>(a) + 1];
    const double d = measures.skip[static_cast<size_t>(a) + 1];
    if (!std::isfinite(b) || !std::isfinite(c) || !std::isfinite(d)) continue;
    const double motion = squared(d) - biases.sameParityFloor;
    if (motion < kLeastMotion) continue;
    const double t = 0.5 + (squared(b) - squared(c) - biases.parityGain[a % 2]) / (2.0 * motion);
    if (t < -kPositionSlack || t > 1.0 + kPositionSlack) continue;
    BreakEstimate& e = estimates[static_cast<size_t>(a)];
    e.position = a + 1.0 - std::clamp(t, 0.0, 1.0);
    // The distances to the opposite parity never fall below what bobbing
    // and noise leave between two fields of one film frame, and that floor
    // wavers from field to field with the picture: t is only as good as the
    // motion is large against it. Where line-rate detail moves slowly the
    // floor dwarfs the motion, and such fields would place breaks at random.
    const double floor = std::max(std::min(squared(b), squared(c)), kLeastMotion);
    const double clarity = squared(motion / (kClearMotionOverFloor * floor));
    e.confidence = motion / (motion + kHalfConfidenceMotion) * clarity / (clarity + 1.0);
  }
  return estimates;
}

namespace {

// One field holding a break at fraction 1 - t: y = b^2 - c^2 - u * d^2 with
// u = 2t - 1 is -u * floor + gain, the gain taken with its sign by the
// field's parity. The two parities' gains are opposite: what makes b larger
// than c for an even field (its earlier neighbour bobbed from the other
// rows, or coded in another picture) makes c larger for an odd one. A gain
// common to both parities would shift every break alike, which no fit
// against the breaks could tell from the phase.
struct BiasRow {
  double u, y;
  int parity;
};

// Iteratively reweighted least squares (weights 1 / |residual|, a robust L1
// fit) of the rows [first, end). False when they do not determine the fit.
bool solveBiases(const std::vector<BiasRow>& rows, size_t first, size_t end, EstimateBiases& biases) {
  if (end - first < 12) return false;
  std::vector<double> weights(end - first, 1.0);
  auto columns = [](const BiasRow& row, double col[2]) {
    col[0] = -row.u;
    col[1] = row.parity == 0 ? 1.0 : -1.0;
  };
  for (int iteration = 0; iteration < 8; ++iteration) {
    double ata[2][2] = {}, aty[2] = {};
    for (size_t i = first; i < end; ++i) {
      double col[2];
      columns(rows[i], col);
      const double w = weights[i - first];
      for (int r = 0; r < 2; ++r) {
        aty[r] += w * col[r] * rows[i].y;
        for (int c = 0; c < 2; ++c) ata[r][c] += w * col[r] * col[c];
      }
    }
    const double det = ata[0][0] * ata[1][1] - ata[0][1] * ata[1][0];
    if (std::fabs(det) < 1e-12 * std::max(1.0, ata[0][0] * ata[1][1])) return false;
    const double floor = (aty[0] * ata[1][1] - aty[1] * ata[0][1]) / det;
    const double gain = (ata[0][0] * aty[1] - ata[1][0] * aty[0]) / det;
    biases.sameParityFloor = floor;
    biases.parityGain[0] = gain;
    biases.parityGain[1] = -gain;
    double scale = 0.0;
    std::vector<double> residuals(end - first);
    for (size_t i = first; i < end; ++i) {
      double col[2];
      columns(rows[i], col);
      residuals[i - first] = std::fabs(rows[i].y - col[0] * floor - col[1] * gain);
      scale = std::max(scale, residuals[i - first]);
    }
    const double floorResidual = 1e-6 * std::max(scale, 1.0);
    for (size_t i = 0; i < residuals.size(); ++i) weights[i] = 1.0 / std::max(residuals[i], floorResidual);
  }
  return true;
}

}  // namespace

EstimateBiases fitBiases(const FieldMeasures& measures, const std::vector<double>& breaks) {
  std::vector<BiasRow> rows;
  const int32_t n = measures.fieldCount();
  for (size_t k = 0; k < breaks.size(); ++k) {
    const double x = breaks[k];
    // A break with another close by (a cut) does not follow the model.
    if ((k > 0 && x - breaks[k - 1] < 1.5) || (k + 1 < breaks.size() && breaks[k + 1] - x < 1.5)) continue;
    const int32_t a = static_cast<int32_t>(std::floor(x));
    if (a < 1 || a + 1 >= n) continue;
    const double b = measures.step[static_cast<size_t>(a)];
    const double c = measures.step[static_cast<size_t>(a) + 1];
    const double d = measures.skip[static_cast<size_t>(a) + 1];
    if (!std::isfinite(b) || !std::isfinite(c) || !std::isfinite(d)) continue;
    const double t = a + 1.0 - x;
    const double u = 2.0 * t - 1.0;
    rows.push_back({u, squared(b) - squared(c) - u * squared(d), a % 2});
  }
  EstimateBiases biases;
  if (!solveBiases(rows, 0, rows.size(), biases)) return EstimateBiases{};
  return biases;
}

}  // namespace morvane
