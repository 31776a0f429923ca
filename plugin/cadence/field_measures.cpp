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
// A scene cut: the pictures across a field differ this many times more
// than within either shot; and the least share of a two-field distance the
// cut must take for the same-parity distances to place it (cutFraction).
constexpr double kCutContrast = 10.0;
constexpr double kCutEdge = 0.1;
// The share of same-parity distances taken as still, for the noise floor.
constexpr double kStillQuantile = 0.02;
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

namespace {

// The blend fraction u = 2t - 1 of a field between two film frames, from
// y = b^2 - c^2 and s = b^2 + c^2 (noise floor and parity gain taken off)
// and the motion m = d^2 between its neighbours. Bobbing leaves a floor e
// between the two parities of one film frame, and it is part of the frame's
// own detail, so a blend carries it along with the motion:
//   b^2 = (1 - t) e + t^2 m,   c^2 = t e + (1 - t)^2 m,
// hence y = u (m - e) and s = e + (1 + u^2) m / 2. Reading u as y / m, as
// if e were not there, leans every break towards its field's middle by
// (e / m)(t - 1/2): up to a fifth of a field in a zoom over sharp detail, a
// few hundredths in a fast pan. Eliminating e leaves
// g(u) = u ((3 + u^2) m / 2 - s) - y = 0, which rises monotonically, so has
// one root, where 3m/2 > s, that is where e is below m/2. Past that the floor
// swamps the motion and g can have three roots: NaN.
double blendFraction(double y, double s, double m) {
  const double slope = 1.5 * m - s;
  if (!(slope > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  const auto g = [&](double u) { return u * (0.5 * m * u * u + slope) - y; };
  // Bisection on a range wider than any position estimateBreaks accepts.
  double lo = -2.0, hi = 2.0;
  if (g(lo) > 0.0 || g(hi) < 0.0) return std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < 50; ++i) {
    const double mid = 0.5 * (lo + hi);
    (g(mid) < 0.0 ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// At a scene cut the two shots are unlike, and the bob floor the blend
// carries follows neither geometry; but fields a - 2 and a + 2 show the
// shots on either side in field a's own parity, so the same-parity
// distances place the cut with no bob floor at all: a - (a - 2) is t times
// the cut's difference and (a + 2) - a the rest, give or take the shots' own
// motion over two fields. A cut is where the pictures across field a differ
// kCutContrast times more than within either shot; where the cut takes less
// than kCutEdge of either distance, the shots' motion swamps it. NaN where
// this does not apply.
double cutFraction(const FieldMeasures& measures, int32_t a, double noiseFloor) {
  const auto skip = [&](int32_t i) {
    return i >= 0 && i < measures.fieldCount() ? measures.skip[static_cast<size_t>(i)]
                                               : std::numeric_limits<double>::quiet_NaN();
  };
  for (int32_t i = a - 1; i <= a + 3; ++i) {
    if (!std::isfinite(skip(i))) return std::numeric_limits<double>::quiet_NaN();
  }
  const double across = squared(skip(a + 1)) - noiseFloor;
  const double within = std::max(squared(skip(a - 1)), squared(skip(a + 3))) - noiseFloor;
  const double before = std::sqrt(std::max(0.0, squared(skip(a)) - noiseFloor));
  const double after = std::sqrt(std::max(0.0, squared(skip(a + 2)) - noiseFloor));
  if (!(across > kCutContrast * std::max(within, kLeastMotion)) || !(before + after > 0.0)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (std::min(before, after) < kCutEdge * (before + after)) return std::numeric_limits<double>::quiet_NaN();
  return before / (before + after);
}

}  // namespace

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
    const double y = squared(b) - squared(c) - biases.parityGain[a % 2];
    // Unless the fit against the breaks found the floor carried, t is read
    // from the difference alone.
    double u = biases.floorCarried
                   ? blendFraction(y, squared(b) + squared(c) - 2.0 * biases.sameParityFloor, motion)
                   : std::numeric_limits<double>::quiet_NaN();
    // Where the floor swamps the motion the difference alone is what is
    // left; the confidence below counts such a field for little.
    if (!std::isfinite(u)) u = y / motion;
    double t = 0.5 * (1.0 + u);
    if (biases.floorCarried) {
      const double cut = cutFraction(measures, a, biases.sameParityFloor);
      if (std::isfinite(cut)) t = cut;
    }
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

// One field holding a break at fraction 1 - t, u = 2t - 1, with a noise
// floor f in every distance (b^2, c^2 and d^2 each carry it) and a gain in
// b^2 - c^2 by the field's parity, as a row residual = column * f + gain
// (the gain taken with its sign by the parity). Read from the difference
// alone, y - u d^2 = -u f + gain; with the bob floor carried (blendFraction),
// y - u ((3 + u^2) d^2 / 2 - s) = u (1 - u^2) / 2 * f + gain, whatever that
// floor. The two parities' gains are opposite: what makes b larger than c
// for an even field (its earlier neighbour bobbed from the other rows, or
// coded in another picture) makes c larger for an odd one. A gain common to
// both parities would shift every break alike, which no fit against the
// breaks could tell from the phase.
struct BiasRow {
  double floorColumn;
  double residual;
  int parity;
};

// Iteratively reweighted least squares (weights 1 / |residual|, a robust L1
// fit) of the rows [first, end). False when they do not determine the fit.
bool solveBiases(const std::vector<BiasRow>& rows, size_t first, size_t end, EstimateBiases& biases) {
  if (end - first < 12) return false;
  std::vector<double> weights(end - first, 1.0);
  auto columns = [](const BiasRow& row, double col[2]) {
    col[0] = row.floorColumn;
    col[1] = row.parity == 0 ? 1.0 : -1.0;
  };
  for (int iteration = 0; iteration < 8; ++iteration) {
    double ata[2][2] = {}, aty[2] = {};
    for (size_t i = first; i < end; ++i) {
      double col[2];
      columns(rows[i], col);
      const double w = weights[i - first];
      for (int r = 0; r < 2; ++r) {
        aty[r] += w * col[r] * rows[i].residual;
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
      residuals[i - first] = std::fabs(rows[i].residual - col[0] * floor - col[1] * gain);
      scale = std::max(scale, residuals[i - first]);
    }
    const double floorResidual = 1e-6 * std::max(scale, 1.0);
    for (size_t i = 0; i < residuals.size(); ++i) weights[i] = 1.0 / std::max(residuals[i], floorResidual);
  }
  return true;
}

}  // namespace

EstimateBiases fitBiases(const FieldMeasures& measures, const std::vector<double>& breaks) {
  // Each break's field in both geometries: read from b^2 - c^2 alone,
  // y - u d^2 = -u f + gain (linear), and with the bob floor carried
  // (carried, only where the motion outweighs that floor: in a hold or
  // black b and c are the floor alone); and the linear row of each carried
  // one, to compare the two on the same fields.
  std::vector<BiasRow> linear, carried, linearOfCarried;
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
    const double y = squared(b) - squared(c), s = squared(b) + squared(c);
    const BiasRow row{-u, y - u * squared(d), a % 2};
    linear.push_back(row);
    if (!(1.5 * squared(d) > s)) continue;
    carried.push_back({u * (1.0 - u * u) / 2.0, y - u * ((3.0 + u * u) / 2.0 * squared(d) - s), a % 2});
    linearOfCarried.push_back(row);
  }
  EstimateBiases read;
  if (!solveBiases(linear, 0, linear.size(), read)) read = EstimateBiases{};
  if (carried.size() < 12) return read;
  EstimateBiases withFloor;
  withFloor.floorCarried = true;
  // The noise floor barely moves the carried rows (its column peaks at
  // 0.19), so a fit of it drifts to whatever the leaning breaks ask for (on
  // sharp painted pictures, a hundred times the noise). It is what two
  // fields of one parity differ by where nothing moves: the low end of the
  // same-parity distances (holds, black, still shots).
  std::vector<double> still;
  for (double d : measures.skip) {
    if (std::isfinite(d)) still.push_back(squared(d));
  }
  if (!still.empty()) {
    const size_t at = static_cast<size_t>(kStillQuantile * static_cast<double>(still.size() - 1));
    std::nth_element(still.begin(), still.begin() + static_cast<std::ptrdiff_t>(at), still.end());
    withFloor.sameParityFloor = still[at];
  }
  // The parity gain: the median of what the floor leaves, signed by parity
  // (a robust L1 fit of one constant).
  std::vector<double> gains;
  for (const BiasRow& row : carried) {
    const double left = row.residual - row.floorColumn * withFloor.sameParityFloor;
    gains.push_back(row.parity == 0 ? left : -left);
  }
  std::nth_element(gains.begin(), gains.begin() + static_cast<std::ptrdiff_t>(gains.size() / 2), gains.end());
  withFloor.parityGain[0] = gains[gains.size() / 2];
  withFloor.parityGain[1] = -withFloor.parityGain[0];
  // The geometry that explains the distances at the breaks better: on
  // sharp pictures the floor the blend carries, while coding that smooths
  // the detail away (H.264) can leave the difference alone the better
  // reading.
  const auto medianMiss = [](const std::vector<BiasRow>& rows, const EstimateBiases& fit) {
    std::vector<double> misses;
    for (const BiasRow& row : rows) {
      misses.push_back(std::fabs(row.residual - row.floorColumn * fit.sameParityFloor - fit.parityGain[row.parity]));
    }
    std::nth_element(misses.begin(), misses.begin() + static_cast<std::ptrdiff_t>(misses.size() / 2), misses.end());
    return misses[misses.size() / 2];
  };
  return medianMiss(carried, withFloor) < medianMiss(linearOfCarried, read) ? withFloor : read;
}

}  // namespace morvane
