#include "cadence/cadence_model.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "cadence/edit_joins.h"
#include "cadence/join_placement.h"
#include "cadence/phase_steps.h"
#include "cadence/segment_evidence.h"

namespace morvane {
namespace {

// Rounds of re-estimating the biases against the fit and fitting again.
constexpr int kRefinements = 3;
// A field keeps its estimate for the refined fit only when a fitted break
// lies in or this close to it: other fields' estimates say where a blend
// would be if there were one.
constexpr double kOwnBreakReach = 0.1;
// Overlaps shorter than this (in fields) are rounding, not film.
constexpr double kLeastShare = 1e-3;

// Estimates of fields that hold no fitted break take no part.
std::vector<BreakEstimate> ownBreaksOnly(std::vector<BreakEstimate> estimates, const std::vector<double>& breaks) {
  size_t next = 0;
  for (size_t a = 0; a < estimates.size(); ++a) {
    const double lo = static_cast<double>(a) - kOwnBreakReach, hi = static_cast<double>(a) + 1.0 + kOwnBreakReach;
    while (next < breaks.size() && breaks[next] < lo) ++next;
    if (next >= breaks.size() || breaks[next] > hi) estimates[a].confidence = 0.0;
  }
  return estimates;
}

std::vector<int32_t> starts(const std::vector<CadenceSegment>& segments) {
  std::vector<int32_t> out;
  for (const CadenceSegment& s : segments) out.push_back(s.firstField);
  return out;
}

}  // namespace

CadenceModel::CadenceModel(const PClip& analysis, double forcedPeriod, IScriptEnvironment* env, int threads) {
  fit(measureFields(analysis, env, threads), forcedPeriod);
}

CadenceModel::CadenceModel(const FieldMeasures& measures, double forcedPeriod) { fit(measures, forcedPeriod); }

CadenceModel::CadenceModel(std::vector<CadenceSegment> segments) { adopt(std::move(segments)); }

void CadenceModel::fit(const FieldMeasures& measures, double forcedPeriod) {
  if (forcedPeriod > 0.0) {
    fitWithPeriod(measures, forcedPeriod);
    return;
  }
  // Both film rates are fitted through; the one whose refined estimates
  // confirm their fit best is the film's. (The first, rough fit alone can
  // be fooled: a wrong period in a few segments follows the drift nearly
  // as well.)
  double bestScore = -1.0;
  std::vector<CadenceSegment> bestSegments;
  std::vector<BreakEstimate> bestEstimates;
  for (double period : {kPeriod24, kPeriod23976}) {
    fitWithPeriod(measures, period);
    const double score = cadenceAgreement(estimates_, segments_);
    if (score > bestScore) {
      bestScore = score;
      bestSegments = segments_;
      bestEstimates = estimates_;
    }
  }
  estimates_ = std::move(bestEstimates);
  adopt(std::move(bestSegments));
}

void CadenceModel::fitWithPeriod(const FieldMeasures& measures, double period) {
  const int32_t n = measures.fieldCount();
  CadenceFitOptions options;
  options.forcedPeriod = period;
  options.joinEvidence = measures.step;
  options.sameParity = measures.skip;
  std::vector<BreakEstimate> estimates = estimateBreaks(measures, EstimateBiases{});
  std::vector<CadenceSegment> segments = fitCadence(estimates, n, options);
  // The segments are found on the first estimates. The refined ones keep
  // only fields next to a fitted break, so a stretch the first fit put on
  // the wrong grid loses the very estimates that would move its boundary.
  segments = splitAtHiddenJoins(segments, measures.skip, estimates);
  // A boundary is an edit only where the later stretch shows it is one.
  // (The phase steps below are edits of their own, with their own evidence.)
  segments = joinUncarriedBoundaries(segments, estimates, measures.skip);
  segments = splitAtPhaseSteps(segments, measures.skip, estimates);
  for (size_t s = 0; s < segments.size(); ++s) {
    if (s > 0) options.segmentStarts.push_back(segments[s].firstField);
    options.segmentPhases.push_back(segments[s].phase);
  }
  auto refine = [&] {
    for (int round = 0; round < kRefinements && !segments.empty(); ++round) {
      const std::vector<double> breaks = breaksOf(segments);
      estimates = ownBreaksOnly(estimateBreaks(measures, fitBiases(measures, breaks)), breaks);
      segments = fitCadence(estimates, n, options);
    }
  };
  refine();
  // With both grids of an edit fitted, the join is placed again: an edit
  // that moves the grid a little is found above at a boundary that merely
  // looks like a join.
  const std::vector<CadenceSegment> placed = placeEditJoins(segments, measures.skip, estimates);
  if (starts(placed) != starts(segments)) {
    options.segmentStarts.clear();
    options.segmentPhases.clear();
    for (size_t s = 0; s < placed.size(); ++s) {
      if (s > 0) options.segmentStarts.push_back(placed[s].firstField);
      options.segmentPhases.push_back(placed[s].phase);
    }
    segments = placed;
    refine();
  }
  estimates_ = std::move(estimates);
  adopt(std::move(segments));
}

void CadenceModel::adopt(std::vector<CadenceSegment> segments) {
  segments_ = std::move(segments);
  fieldCount_ = segments_.empty() ? 0 : segments_.back().endField;
  breaks_ = breaksOf(segments_);
  rate = segments_.empty() ? kPeriod24 : segments_.front().period;
}

WeightSpan CadenceModel::weight(int32_t n, IScriptEnvironment*) { return weightOfField(n); }

WeightSpan CadenceModel::weightOfField(int32_t n) const {
  if (fieldCount_ <= 0) {
    WeightSpan only(0, 1);
    only.weights[0] = 1.0;
    return only;
  }
  n = std::clamp(n, 0, fieldCount_ - 1);
  const double lo = n, hi = n + 1.0;
  // Film frame j covers [B(j), B(j + 1)) with B(j) = breaks_[j - 1].
  const auto firstAfter = std::upper_bound(breaks_.begin(), breaks_.end(), lo);
  int32_t j = static_cast<int32_t>(firstAfter - breaks_.begin());
  std::vector<std::pair<int32_t, double>> shares;
  for (;; ++j) {
    const double start = j == 0 ? 0.0 : breaks_[static_cast<size_t>(j) - 1];
    if (start >= hi) break;
    const double end = static_cast<size_t>(j) < breaks_.size() ? breaks_[static_cast<size_t>(j)] : fieldCount_;
    const double overlap = std::min(hi, end) - std::max(lo, start);
    if (overlap > kLeastShare) shares.emplace_back(j, overlap);
    if (static_cast<size_t>(j) >= breaks_.size()) break;
  }
  if (shares.empty()) shares.emplace_back(std::max(0, j - 1), 1.0);
  double total = 0.0;
  for (const auto& s : shares) total += s.second;
  WeightSpan span(shares.front().first, shares.back().first + 1);
  for (const auto& s : shares) span.weightOf(s.first) = s.second / total;
  return span;
}

}  // namespace morvane
