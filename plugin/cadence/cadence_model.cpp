#include "cadence/cadence_model.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "cadence/edit_joins.h"
#include "cadence/join_placement.h"
#include "cadence/phase_steps.h"
#include "cadence/picture_distances.h"
#include "cadence/segment_evidence.h"

namespace morvane {
namespace {

// Rounds of re-estimating the biases against the fit and fitting again.
constexpr int kRefinements = 3;
// ... after a split the refined estimates show: their biases are settled,
// and one round fits the new piece (three moved no break by a ten-thousandth
// of a field more, and cost the wrong film rate's fit, which such splits
// often cut up, half a millisecond on 600 fields).
constexpr int kStepRefinements = 1;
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

// What one film rate's fit carries from its first stage to its second.
struct CadenceModel::RateFit {
  CadenceFitOptions options;
  std::vector<double> pictureSkip;
  std::vector<BreakEstimate> estimates;
  std::vector<CadenceSegment> segments;

  // The segments the refined fit keeps to.
  void keepTo(const std::vector<CadenceSegment>& kept) {
    options.segmentStarts.clear();
    options.segmentPhases.clear();
    for (size_t s = 0; s < kept.size(); ++s) {
      if (s > 0) options.segmentStarts.push_back(kept[s].firstField);
      options.segmentPhases.push_back(kept[s].phase);
    }
    segments = kept;
  }
  void refine(const FieldMeasures& measures, int rounds) {
    for (int round = 0; round < rounds && !segments.empty(); ++round) {
      const std::vector<double> breaks = breaksOf(segments);
      estimates = ownBreaksOnly(estimateBreaks(measures, fitBiases(measures, breaks)), breaks);
      segments = fitCadence(estimates, measures.fieldCount(), options);
    }
  }
};

void CadenceModel::fit(const FieldMeasures& measures, double forcedPeriod) {
  // Joins and scene cuts are told by the picture's motion, not the noise.
  const std::vector<double> pictureSkip = withoutNoiseFloor(measures.skip, sameParityNoiseFloor(measures.skip));
  if (forcedPeriod > 0.0) {
    RateFit only = fitGrids(measures, pictureSkip, forcedPeriod);
    settleJoins(measures, only);
    estimates_ = std::move(only.estimates);
    adopt(std::move(only.segments));
    return;
  }
  // Both film rates are fitted through, and each fit's refined estimates
  // are asked which period they show, held to neither rate (periodMiss):
  // the film's rate is the one its own fit's estimates confirm. Under the
  // wrong rate the estimates still measure the film's breaks, and over a
  // few hundred fields their line parts from the wrong grid by many
  // standard errors. (Summed agreement with each fit's grid, which a wrong
  // rate's joins of its own cost little, once chose by 20.9 against 20.4,
  // and chose wrong on 300 fields of coded 23.976 film.) Only the rate
  // kept has its joins settled: the wrong rate's grids, which those steps
  // cut up most, were a fifth of the fit's time.
  std::vector<RateFit> fits;
  for (double period : {kPeriod24, kPeriod23976}) fits.push_back(fitGrids(measures, pictureSkip, period));
  const std::vector<int32_t> starts = sharedSegmentStarts(fits[0].segments, fits[1].segments);
  const double miss24 = periodMiss(fits[0].estimates, starts, kPeriod24);
  const double miss23976 = periodMiss(fits[1].estimates, starts, kPeriod23976);
  // With nothing shown either way, film at 24 frames/s.
  const size_t chosen = miss23976 < miss24 ? 1 : 0;
  if (std::isfinite(miss24) || std::isfinite(miss23976)) periodChoice_ = {miss24, miss23976};
  settleJoins(measures, fits[chosen]);
  estimates_ = std::move(fits[chosen].estimates);
  adopt(std::move(fits[chosen].segments));
}

CadenceModel::RateFit CadenceModel::fitGrids(const FieldMeasures& measures, const std::vector<double>& pictureSkip,
                                             double period) const {
  const int32_t n = measures.fieldCount();
  RateFit rate;
  rate.options.forcedPeriod = period;
  rate.options.joinEvidence = measures.step;
  rate.pictureSkip = pictureSkip;
  rate.options.sameParity = pictureSkip;
  std::vector<BreakEstimate> estimates = estimateBreaks(measures, EstimateBiases{});
  std::vector<CadenceSegment> segments = fitCadence(estimates, n, rate.options);
  // The segments are found on the first estimates. The refined ones keep
  // only fields next to a fitted break, so a stretch the first fit put on
  // the wrong grid loses the very estimates that would move its boundary.
  segments = splitAtHiddenJoins(segments, pictureSkip, estimates);
  // A boundary is an edit only where the later stretch shows it is one.
  // (The phase steps below are edits of their own, with their own evidence.)
  segments = joinUncarriedBoundaries(segments, estimates, pictureSkip);
  segments = splitAtPhaseSteps(segments, pictureSkip, estimates);
  rate.estimates = std::move(estimates);
  rate.keepTo(segments);
  rate.refine(measures, kRefinements);
  return rate;
}

void CadenceModel::settleJoins(const FieldMeasures& measures, RateFit& rate) const {
  // The phase steps are looked for again on estimates whose biases were
  // fitted against the cadence: under noise, a step across black near the
  // clip's end, with 90 fields after it, reached only 2.6 standard errors
  // on the first estimates.
  if (!rate.segments.empty()) {
    const std::vector<CadenceSegment> stepped = splitAtPhaseSteps(
        rate.segments, rate.pictureSkip, estimateBreaks(measures, fitBiases(measures, breaksOf(rate.segments))));
    if (starts(stepped) != starts(rate.segments)) {
      rate.keepTo(stepped);
      rate.refine(measures, kStepRefinements);
    }
  }
  // With both grids of an edit fitted, the join is placed again: an edit
  // that moves the grid a little, or any edit under heavy noise, is found
  // above at a boundary that merely looks like a join.
  const std::vector<CadenceSegment> placed = placeEditJoins(rate.segments, rate.pictureSkip, rate.estimates);
  if (starts(placed) != starts(rate.segments)) {
    rate.keepTo(placed);
    rate.refine(measures, kRefinements);
  }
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
