#include "cadence/cadence_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "cadence/edit_joins.h"

namespace morvane {
namespace {

constexpr int32_t kWindowFields = 50;
constexpr int32_t kWindowStep = 25;
// A local phase this far from the one before is a jump, not drift.
constexpr double kPhaseJump = 0.1;
// Neighbouring segments whose fitted phases are this close are one: a
// stretch can stray this far, so an edit that moves the phase less is not
// told from one.
constexpr double kSamePhase = kPhaseJump;
// Informative windows after a jump that must keep the new phase.
constexpr int kConfirmingWindows = 2;
// Kernel half-width of the density search, and its grid step, in fields.
constexpr double kSearchWidth = 0.12;
constexpr double kSearchStep = 0.004;
// A window whose density peak is below this (in summed confidence) says
// nothing about the phase: a hold, black, a cut-up stretch.
constexpr double kLeastWindowScore = 2.0;
// Windows this informative can still confirm a jump the picture shows.
constexpr double kWeakWindowScore = 1.0;
// The least RMS residual a phase fit is credited with, in fields, so a few
// estimates that happen to agree exactly do not outweigh the rest.
constexpr double kLeastScatter = 0.002;
// Stretches whose phases lie this close to the segment's median phase are
// averaged by precision. On the quality benchmark at first breaks of 0.37,
// 0.9 and 1.6 field, 0.03 places the breaks of 24 of the 27 clips within
// 0.01 field; 0.02 and 0.05 did so for 22 and 23.
constexpr double kVoteReach = 0.03;
// An estimate this close to a fitted break confirms it.
constexpr double kConfirmed = 0.05;
// An estimate this close to a cut between segments places the cut.
constexpr double kOnCut = 0.1;
// Residual beyond which an estimate adds a fixed cost when a cut is placed.
constexpr double kCutCostLimit = 0.2;
// Cuts whose cost is within this of the least explain the estimates as well.
constexpr double kCutCostTie = 0.05;
// A join's distances rise this many local levels above their neighbours'.
constexpr double kShownJoin = 0.5;

struct Range {
  int32_t first;
  int32_t end;
};

double positiveModulo(double x, double m) {
  double r = std::fmod(x, m);
  if (r < 0.0) r += m;
  if (r >= m) r -= m;
  return r;
}

double tukey(double r, double c) {
  const double u = r / c;
  if (std::fabs(u) >= 1.0) return 0.0;
  const double v = 1.0 - u * u;
  return v * v;
}

// Whether a boundary in [first, end) shows the rise of an edit's join.
bool joinShown(const std::vector<double>& sameParity, int32_t first, int32_t end) {
  for (int32_t s = first; s < end; ++s) {
    if (joinJump(sameParity, s) >= kShownJoin) return true;
  }
  return false;
}

struct PhaseScore {
  double phase = 0.0;
  double score = 0.0;
};

// The phase modulo period where the estimates of fields [first, end) are
// densest, by an Epanechnikov kernel over a grid.
PhaseScore densestPhase(const std::vector<BreakEstimate>& estimates, Range range, double period) {
  const int32_t steps = static_cast<int32_t>(std::ceil(period / kSearchStep));
  std::vector<double> density(static_cast<size_t>(steps), 0.0);
  for (int32_t a = range.first; a < range.end; ++a) {
    const BreakEstimate& e = estimates[static_cast<size_t>(a)];
    if (!(e.confidence > 0.0) || !std::isfinite(e.position)) continue;
    const double at = positiveModulo(e.position, period);
    const int32_t centre = static_cast<int32_t>(std::lround(at / kSearchStep));
    const int32_t reach = static_cast<int32_t>(std::ceil(kSearchWidth / kSearchStep));
    for (int32_t g = centre - reach; g <= centre + reach; ++g) {
      const double r = (g * kSearchStep - at) / kSearchWidth;
      if (std::fabs(r) >= 1.0) continue;
      const int32_t slot = ((g % steps) + steps) % steps;
      density[static_cast<size_t>(slot)] += e.confidence * (1.0 - r * r);
    }
  }
  PhaseScore best;
  for (int32_t g = 0; g < steps; ++g) {
    if (density[static_cast<size_t>(g)] > best.score) {
      best.score = density[static_cast<size_t>(g)];
      best.phase = g * kSearchStep;
    }
  }
  best.phase = positiveModulo(best.phase, period);
  return best;
}

struct PhaseFit {
  double phase = 0.0;
  // How sure the phase is: the inverse of its variance, the summed weight
  // over the weighted mean square residual (0 when nothing was fitted).
  double precision = 0.0;
};

// Robust least squares of the phase with the period held: the weighted mean
// of the residuals, reweighted with Tukey's biweight, first wide, then at
// 4.685 robust standard deviations of the residuals near the grid, so
// estimates of fields without a break (which can lie a few tenths of a field
// from a break) fall out whatever the estimates' own scatter.
PhaseFit refinePhase(const std::vector<BreakEstimate>& estimates, Range range, double period, double phase) {
  // Weighted sums of the residuals at a Tukey width: weight, residual,
  // squared residual.
  struct Sums {
    double weight = 0.0, residual = 0.0, squared = 0.0;
  };
  auto sums = [&](double width) {
    Sums s;
    for (int32_t a = range.first; a < range.end; ++a) {
      const BreakEstimate& e = estimates[static_cast<size_t>(a)];
      if (!(e.confidence > 0.0) || !std::isfinite(e.position)) continue;
      const double r = gridResidual(e.position, phase, period);
      const double w = e.confidence * tukey(r, width);
      s.weight += w;
      s.residual += w * r;
      s.squared += w * r * r;
    }
    return s;
  };
  auto step = [&](double width) {
    const Sums s = sums(width);
    if (s.weight > 0.0) phase = positiveModulo(phase + s.residual / s.weight, period);
    return s.weight > 0.0;
  };
  if (!step(0.25) || !step(0.12)) return {phase, 0.0};
  std::vector<double> near;
  for (int32_t a = range.first; a < range.end; ++a) {
    const BreakEstimate& e = estimates[static_cast<size_t>(a)];
    if (!(e.confidence > 0.0) || !std::isfinite(e.position)) continue;
    const double r = std::fabs(gridResidual(e.position, phase, period));
    if (r < 0.12) near.push_back(r);
  }
  if (near.empty()) return {phase, 0.0};
  std::nth_element(near.begin(), near.begin() + near.size() / 2, near.end());
  const double width = std::clamp(4.685 * 1.4826 * near[near.size() / 2], 0.03, 0.25);
  for (int i = 0; i < 4; ++i) step(width);
  const Sums s = sums(width);
  if (!(s.weight > 0.0)) return {phase, 0.0};
  const double meanSquare = s.squared / s.weight;
  return {phase, s.weight / (meanSquare + kLeastScatter * kLeastScatter)};
}

// Summed confidence of the estimates close to the grid, for comparing fits.
double agreement(const std::vector<BreakEstimate>& estimates, Range range, double period, double phase) {
  double total = 0.0;
  for (int32_t a = range.first; a < range.end; ++a) {
    const BreakEstimate& e = estimates[static_cast<size_t>(a)];
    if (!(e.confidence > 0.0) || !std::isfinite(e.position)) continue;
    total += e.confidence * tukey(gridResidual(e.position, phase, period), kConfirmed);
  }
  return total;
}

// How many estimates lie within kConfirmed of the grid.
int32_t confirmedBreaks(const std::vector<BreakEstimate>& estimates, Range range, double period, double phase) {
  int32_t count = 0;
  for (int32_t a = range.first; a < range.end; ++a) {
    const BreakEstimate& e = estimates[static_cast<size_t>(a)];
    if (!(e.confidence > 0.0) || !std::isfinite(e.position)) continue;
    if (std::fabs(gridResidual(e.position, phase, period)) <= kConfirmed) ++count;
  }
  return count;
}

double cutCost(const BreakEstimate& e, double period, double phase) {
  if (!(e.confidence > 0.0) || !std::isfinite(e.position)) return 0.0;
  const double r = std::min(std::fabs(gridResidual(e.position, phase, period)), kCutCostLimit);
  return e.confidence * r * r;
}

// The first field of the new segment inside (lo, hi): where phase a before
// and phase b after explain the estimates best. Field f's estimate lies in
// [f, f + 1], so it belongs before a cut at s exactly when f < s.
int32_t placeCut(const std::vector<BreakEstimate>& estimates, int32_t lo, int32_t hi, double period, double a,
                 double b, const CadenceFitOptions& options) {
  const std::vector<double>& joinEvidence = options.joinEvidence;
  const int32_t n = hi - lo;
  std::vector<double> before(static_cast<size_t>(n) + 1, 0.0), after(static_cast<size_t>(n) + 1, 0.0);
  for (int32_t i = 0; i < n; ++i) {
    before[static_cast<size_t>(i) + 1] = before[static_cast<size_t>(i)] + cutCost(estimates[static_cast<size_t>(lo + i)], period, a);
  }
  for (int32_t i = n - 1; i >= 0; --i) {
    after[static_cast<size_t>(i)] = after[static_cast<size_t>(i) + 1] + cutCost(estimates[static_cast<size_t>(lo + i)], period, b);
  }
  // A cut at s = lo + i: fields lo .. s - 1 take phase a, the rest phase b.
  double least = std::numeric_limits<double>::infinity();
  for (int32_t i = 1; i < n; ++i) least = std::min(least, before[static_cast<size_t>(i)] + after[static_cast<size_t>(i)]);
  // Estimates cannot tell apart cuts between the last break of one phase and
  // the first of the other: the picture's jump can, or else the middle.
  int32_t firstBest = -1, lastBest = -1, strongest = -1;
  std::vector<int32_t> ties;
  for (int32_t i = 1; i < n; ++i) {
    if (before[static_cast<size_t>(i)] + after[static_cast<size_t>(i)] > least + kCutCostTie) continue;
    const int32_t s = lo + i;
    ties.push_back(s);
    if (firstBest < 0) firstBest = s;
    lastBest = s;
    if (static_cast<size_t>(s) < joinEvidence.size() && std::isfinite(joinEvidence[static_cast<size_t>(s)]) &&
        (strongest < 0 || joinEvidence[static_cast<size_t>(s)] > joinEvidence[static_cast<size_t>(strongest)])) {
      strongest = s;
    }
  }
  if (firstBest < 0) return lo + 1;
  const int32_t join = placeJoin(options.sameParity, ties, period, a, b);
  if (join >= 0) return join;
  return strongest >= 0 ? strongest : (firstBest + lastBest) / 2;
}

// The segment's phase from the phases of its 50-field stretches, each
// refined on its own. Estimates of a stretch can share a bias (a fade, a
// zoom: pictures whose distances the blend explains less well), so the
// centre is the median of the stretches weighted by how many estimates
// agree with them, and a minority of such stretches cannot pull the whole
// segment. Near that centre, the phase is the mean of the stretches
// weighted by their precision: a stretch of slow, low-contrast motion
// through a coder has many estimates near the grid, scattered widely and
// leaning together by a few hundredths of a field (coding error the parity
// gain does not remove), while a stretch of clear motion has fewer, tight
// ones. (Taking the median by precision as well let one tight but leaning
// stretch carry a segment, and once the wrong film rate.)
double segmentPhase(const std::vector<BreakEstimate>& estimates, Range range, double period, double start) {
  const double pooled = refinePhase(estimates, range, period, start).phase;
  struct Vote {
    double offset, agreement, precision;
  };
  std::vector<Vote> votes;
  const int32_t length = range.end - range.first;
  const int32_t pieces = std::max(1, length / kWindowFields);
  for (int32_t p = 0; p < pieces; ++p) {
    // In 64 bits: p * length passes 2^31 in a segment of two hours.
    const auto at = [&](int32_t q) { return range.first + static_cast<int32_t>(int64_t{q} * length / pieces); };
    const Range piece{at(p), at(p + 1)};
    const PhaseFit local = refinePhase(estimates, piece, period, pooled);
    const double agreeing = agreement(estimates, piece, period, local.phase);
    if (agreeing > 0.0) votes.push_back({gridResidual(local.phase, pooled, period), agreeing, local.precision});
  }
  if (votes.size() < 3) return pooled;
  std::sort(votes.begin(), votes.end(), [](const Vote& a, const Vote& b) { return a.offset < b.offset; });
  double total = 0.0;
  for (const Vote& v : votes) total += v.agreement;
  double below = 0.0, centre = 0.0;
  for (const Vote& v : votes) {
    below += v.agreement;
    if (below >= 0.5 * total) {
      centre = v.offset;
      break;
    }
  }
  double sum = 0.0, weights = 0.0;
  for (const Vote& v : votes) {
    if (std::fabs(v.offset - centre) > kVoteReach) continue;
    sum += v.precision * v.offset;
    weights += v.precision;
  }
  return positiveModulo(pooled + (weights > 0.0 ? sum / weights : centre), period);
}

std::vector<CadenceSegment> segmentsFor(const std::vector<BreakEstimate>& estimates, int32_t fieldCount,
                                        double period, const CadenceFitOptions& options) {
  struct Window {
    Range range;
    PhaseScore local;
  };
  std::vector<Window> windows;
  for (int32_t first = 0; first < fieldCount; first += kWindowStep) {
    const Range range{first, std::min(fieldCount, first + kWindowFields)};
    Window w{range, densestPhase(estimates, range, period)};
    if (w.local.score >= kLeastWindowScore) w.local.phase = refinePhase(estimates, range, period, w.local.phase).phase;
    windows.push_back(w);
    if (range.end == fieldCount) break;
  }

  std::vector<int32_t> cuts;
  std::vector<double> phases;  // a rough phase per segment
  bool started = false;
  double current = 0.0;
  int32_t lastAgreeing = 0;  // first field of the last window that kept the current phase
  if (!options.segmentStarts.empty()) {
    int32_t first = 0;
    for (size_t s = 0; s <= options.segmentStarts.size(); ++s) {
      const int32_t end = s < options.segmentStarts.size() ? options.segmentStarts[s] : fieldCount;
      if (end <= first || end > fieldCount) continue;
      if (s < options.segmentStarts.size()) cuts.push_back(end);
      // The fit goes on from the phase the segment was given: a segment
      // whose evidence is thin (a fade and a cut after a small phase step)
      // can hold a denser cluster of leaning estimates elsewhere.
      const bool hinted = s < options.segmentPhases.size();
      phases.push_back(hinted ? options.segmentPhases[s] : densestPhase(estimates, {first, end}, period).phase);
      first = end;
    }
    windows.clear();
  }
  for (size_t j = 0; j < windows.size(); ++j) {
    const Window& w = windows[j];
    if (w.local.score < kLeastWindowScore) continue;
    if (!started) {
      started = true;
      current = w.local.phase;
      lastAgreeing = w.range.first;
      phases.push_back(current);
      continue;
    }
    const double jump = gridResidual(w.local.phase, current, period);
    if (std::fabs(jump) <= kPhaseJump) {
      current = w.local.phase;  // slow drift is followed
      lastAgreeing = w.range.first;
      continue;
    }
    // A jump counts when the next two informative windows keep the new
    // phase (or the clip ends first); a lone odd window or two is a cut-up
    // stretch, not an edit.
    bool confirmed = true;
    int checked = 0;
    for (size_t k = j + 1; k < windows.size() && checked < kConfirmingWindows; ++k) {
      if (windows[k].local.score < kLeastWindowScore) continue;
      ++checked;
      confirmed = confirmed && std::fabs(gridResidual(windows[k].local.phase, w.local.phase, period)) <= kPhaseJump;
    }
    // The edit lies after the last window that kept the old phase began:
    // windows between it and this one may have said nothing or strayed.
    const int32_t lo = std::max(cuts.empty() ? 0 : cuts.back() + 1, lastAgreeing);
    const int32_t hi = std::min(fieldCount, w.range.end);
    if (!confirmed) {
      // After the jump a fade or faint motion can say too little for any
      // window to be informative, while the next few, weak ones, keep the
      // new phase: with the join in the picture, that is an edit too.
      bool weaklyConfirmed = !options.sameParity.empty();
      int weak = 0;
      for (size_t k = j + 1; k < windows.size() && weak < kConfirmingWindows && weaklyConfirmed; ++k) {
        if (windows[k].local.score < kWeakWindowScore) continue;
        ++weak;
        weaklyConfirmed = std::fabs(gridResidual(windows[k].local.phase, w.local.phase, period)) <= kPhaseJump;
      }
      if (!weaklyConfirmed || weak < kConfirmingWindows || !joinShown(options.sameParity, lo, hi)) continue;
      checked = kConfirmingWindows;
    }
    // Near the clip's end fewer windows can confirm a jump, and a last
    // stretch of faint motion through a coder can lean a tenth of a field:
    // there the picture, when given, must show the join.
    if (checked < kConfirmingWindows && !options.sameParity.empty() && !joinShown(options.sameParity, lo, hi)) continue;
    if (hi - lo < 2) continue;
    const int32_t cut = placeCut(estimates, lo, hi, period, current, w.local.phase, options);
    if (cut <= (cuts.empty() ? 0 : cuts.back()) || cut >= fieldCount) continue;
    cuts.push_back(cut);
    current = w.local.phase;
    lastAgreeing = w.range.first;
    phases.push_back(current);
  }

  auto fitted = [&](int32_t firstField, int32_t endField, double start) {
    CadenceSegment seg;
    seg.firstField = firstField;
    seg.endField = endField;
    seg.period = period;
    const Range range{firstField, endField};
    // An estimate on a cut between segments is the cut, not a break of
    // either grid (breaksOf places the cut itself).
    std::vector<BreakEstimate> beside;
    for (const int32_t a : {firstField, endField - 1}) {
      if (a < 0 || a >= fieldCount) continue;
      const BreakEstimate& e = estimates[static_cast<size_t>(a)];
      const bool onCut = (firstField > 0 && std::fabs(e.position - firstField) < kOnCut) ||
                         (endField < fieldCount && std::fabs(e.position - endField) < kOnCut);
      if (!onCut || !(e.confidence > 0.0)) continue;
      if (beside.empty()) beside = estimates;
      beside[static_cast<size_t>(a)].confidence = 0.0;
    }
    seg.phase = phases.empty() ? 0.0 : segmentPhase(beside.empty() ? estimates : beside, range, period, start);
    const double breaks = (endField - firstField) / period;
    seg.confidence = breaks > 0.0 ? std::min(1.0, confirmedBreaks(estimates, range, period, seg.phase) /
                                                      std::max(1.0, std::floor(breaks)))
                                  : 0.0;
    return seg;
  };
  std::vector<CadenceSegment> segments;
  int32_t first = 0;
  for (size_t s = 0; s <= cuts.size(); ++s) {
    const CadenceSegment seg = fitted(first, s < cuts.size() ? cuts[s] : fieldCount, s < phases.size() ? phases[s] : 0.0);
    // A stretch whose local phase strayed (a fade, black, a run of cuts)
    // can look like a jump; once fitted whole, the two sides agree, and
    // they are one segment.
    if (!segments.empty() && options.segmentStarts.empty() &&
        std::fabs(gridResidual(seg.phase, segments.back().phase, period)) < kSamePhase) {
      segments.back() = fitted(segments.back().firstField, seg.endField, segments.back().phase);
    } else {
      segments.push_back(seg);
    }
    first = seg.endField;
  }
  return segments;
}

}  // namespace

double gridResidual(double x, double phase, double period) {
  const double k = std::round((x - phase) / period);
  return x - (phase + k * period);
}

std::vector<CadenceSegment> fitCadence(const std::vector<BreakEstimate>& estimates, int32_t fieldCount,
                                       const CadenceFitOptions& options) {
  if (fieldCount <= 0) return {};
  if (static_cast<int64_t>(estimates.size()) < fieldCount) return {{0, fieldCount, kPeriod24, 0.0, 0.0}};
  if (options.forcedPeriod > 0.0) return segmentsFor(estimates, fieldCount, options.forcedPeriod, options);
  // Both film rates are fitted; the one the estimates' own line is nearer
  // is the film's (periodMiss).
  std::vector<CadenceSegment> at24 = segmentsFor(estimates, fieldCount, kPeriod24, options);
  std::vector<CadenceSegment> at23976 = segmentsFor(estimates, fieldCount, kPeriod23976, options);
  const std::vector<int32_t> starts = sharedSegmentStarts(at24, at23976);
  return periodMiss(estimates, starts, kPeriod23976) < periodMiss(estimates, starts, kPeriod24) ? at23976 : at24;
}

StretchPhase fitStretchPhase(const std::vector<BreakEstimate>& estimates, int32_t first, int32_t end, double period,
                             double start) {
  first = std::max(first, 0);
  end = std::min(end, static_cast<int32_t>(estimates.size()));
  if (end <= first) return {positiveModulo(start, period), 0.0};
  const PhaseFit fit = refinePhase(estimates, {first, end}, period, positiveModulo(start, period));
  return {fit.phase, fit.precision};
}

PeriodFit fitFreePeriod(const std::vector<BreakEstimate>& estimates, const std::vector<int32_t>& segmentStarts,
                        double around) {
  const int32_t fieldCount = static_cast<int32_t>(estimates.size());
  std::vector<int32_t> bounds{0};
  for (const int32_t s : segmentStarts) {
    if (s > bounds.back() && s < fieldCount) bounds.push_back(s);
  }
  bounds.push_back(fieldCount);
  struct Point {
    size_t piece;
    double k, x, confidence;
  };
  std::vector<Point> points;
  std::vector<double> phases;  // per piece
  for (size_t b = 0; b + 1 < bounds.size(); ++b) {
    const int32_t length = bounds[b + 1] - bounds[b];
    const int32_t pieces = (length + kPeriodPieceFields - 1) / kPeriodPieceFields;
    for (int32_t q = 0; q < pieces; ++q) {
      const auto at = [&](int32_t i) { return bounds[b] + static_cast<int32_t>(int64_t{i} * length / pieces); };
      const Range piece{at(q), at(q + 1)};
      const double phase = densestPhase(estimates, piece, around).phase;
      for (int32_t a = piece.first; a < piece.end; ++a) {
        const BreakEstimate& e = estimates[static_cast<size_t>(a)];
        if (!(e.confidence > 0.0) || !std::isfinite(e.position)) continue;
        points.push_back({phases.size(), std::round((e.position - phase) / around), e.position, e.confidence});
      }
      phases.push_back(phase);
    }
  }
  // Iteratively reweighted: each piece's phase and the shared period by
  // weighted least squares within the pieces, first at a wide Tukey width,
  // then at 4.685 robust standard deviations of the residuals near the line.
  double period = around;
  const auto residual = [&](const Point& p) { return p.x - phases[p.piece] - period * p.k; };
  PeriodFit fit;
  double width = 0.25;
  for (int round = 0; round < 8; ++round) {
    if (round == 2) {
      std::vector<double> near;
      for (const Point& p : points) {
        const double r = std::fabs(residual(p));
        if (r < 0.12) near.push_back(r);
      }
      if (near.empty()) return {};
      std::nth_element(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(near.size() / 2), near.end());
      width = std::clamp(4.685 * 1.4826 * near[near.size() / 2], 0.03, 0.25);
    }
    std::vector<double> weightOf(points.size());
    std::vector<double> weight(phases.size(), 0.0), kSum(phases.size(), 0.0), xSum(phases.size(), 0.0);
    for (size_t i = 0; i < points.size(); ++i) {
      const Point& p = points[i];
      weightOf[i] = p.confidence * tukey(residual(p), width);
      weight[p.piece] += weightOf[i];
      kSum[p.piece] += weightOf[i] * p.k;
      xSum[p.piece] += weightOf[i] * p.x;
    }
    double cross = 0.0, spread = 0.0;
    for (size_t i = 0; i < points.size(); ++i) {
      const Point& p = points[i];
      if (!(weight[p.piece] > 0.0)) continue;
      const double k = p.k - kSum[p.piece] / weight[p.piece];
      cross += weightOf[i] * k * (p.x - xSum[p.piece] / weight[p.piece]);
      spread += weightOf[i] * k * k;
    }
    if (!(spread > 0.0)) return {};
    period = cross / spread;
    for (size_t q = 0; q < phases.size(); ++q) {
      if (weight[q] > 0.0) phases[q] = (xSum[q] - period * kSum[q]) / weight[q];
    }
    double squares = 0.0, total = 0.0;
    for (size_t i = 0; i < points.size(); ++i) {
      const double r = residual(points[i]);
      squares += weightOf[i] * r * r;
      total += weightOf[i];
    }
    fit = {period, spread / (squares / total + kLeastScatter * kLeastScatter)};
  }
  return fit;
}

std::vector<int32_t> sharedSegmentStarts(const std::vector<CadenceSegment>& a, const std::vector<CadenceSegment>& b) {
  std::vector<int32_t> starts;
  for (size_t s = 1; s < a.size(); ++s) {
    for (size_t o = 1; o < b.size(); ++o) {
      if (std::abs(b[o].firstField - a[s].firstField) <= kSharedJoinReach) {
        starts.push_back(a[s].firstField);
        break;
      }
    }
  }
  return starts;
}

double periodMiss(const std::vector<BreakEstimate>& estimates, const std::vector<int32_t>& segmentStarts,
                  double period) {
  const PeriodFit shown = fitFreePeriod(estimates, segmentStarts, 0.5 * (kPeriod24 + kPeriod23976));
  return shown.precision > 0.0 ? std::fabs(shown.period - period) * std::sqrt(shown.precision)
                               : std::numeric_limits<double>::infinity();
}

std::vector<double> breaksOf(const std::vector<CadenceSegment>& segments) {
  std::vector<double> breaks;
  if (segments.empty()) return breaks;
  const double clipEnd = segments.back().endField;
  for (size_t s = 0; s < segments.size(); ++s) {
    const CadenceSegment& seg = segments[s];
    const double lo = seg.firstField, hi = seg.endField;
    if (s > 0) breaks.push_back(lo);
    const double k0 = std::ceil((lo - seg.phase) / seg.period);
    for (double k = k0;; k += 1.0) {
      const double x = seg.phase + k * seg.period;
      if (x >= hi) break;
      if (x <= lo) continue;
      if (x < kEndSliver || x > clipEnd - kEndSliver) continue;
      if (x - lo < kEndSliver && s > 0) continue;
      if (hi - x < kEndSliver && s + 1 < segments.size()) continue;
      breaks.push_back(x);
    }
  }
  return breaks;
}

}  // namespace morvane
