#include "cadence/segment_evidence.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "cadence/edit_joins.h"

namespace morvane {
namespace {

// An estimate backs a grid with its confidence times Tukey's biweight of its
// distance to the grid at this width, in fields: a few hundredths off counts
// nearly fully, and an edit's least phase step (1/12 field, two fields cut)
// already lies outside it.
constexpr double kBackingWidth = 0.05;
// The later phase is backed clearly better when it leads by at least this
// much summed confidence (what one 50-field window of motion gives a phase)
// and by at least this factor. On MPEG-2-coded photographs, a scene cut's
// estimate 0.1 field off the grid followed by a faint diagonal pan and a
// fade led by 1.6 (2.8 against 1.2); the edits of the quality benchmarks
// that their estimates carry lead by about 4 to 60, by factors of 4 and more.
constexpr double kClearLead = 2.0;
constexpr double kClearFactor = 2.0;
// The fit puts a boundary on its join or a field beside it.
constexpr int32_t kJoinReach = 1;
// A join's distances rise this many local levels above their neighbours'.
constexpr double kShownJoin = 0.5;
// A scene cut's break this close to a grid lies on it.
constexpr double kOnGrid = 0.1;
// A jump this close to a whole field may be an edit's join, and one this
// small (in local levels) is no more a scene cut than a join (edit_joins).
constexpr double kWholeField = 0.15;
constexpr double kSceneSizedRise = 6.0;
// A scene cut whose full jump rises this many levels, at least this far
// from a whole field, places the grid it lies on.
constexpr double kPlacingCutRise = 3.0;
constexpr double kInsideField = 0.25;
// An estimate this close to a fitted break confirms it.
constexpr double kConfirmed = 0.05;

bool usable(const BreakEstimate& e) { return e.confidence > 0.0 && std::isfinite(e.position); }

double tukey(double r, double c) {
  const double u = r / c;
  if (std::fabs(u) >= 1.0) return 0.0;
  const double v = 1.0 - u * u;
  return v * v;
}

// How much the estimates of fields [first, end) back the grid phase + k * period.
double backing(const std::vector<BreakEstimate>& estimates, int32_t first, int32_t end, double phase, double period) {
  double total = 0.0;
  end = std::min(end, static_cast<int32_t>(estimates.size()));
  for (int32_t a = std::max(first, 0); a < end; ++a) {
    const BreakEstimate& e = estimates[static_cast<size_t>(a)];
    if (usable(e)) total += e.confidence * tukey(gridResidual(e.position, phase, period), kBackingWidth);
  }
  return total;
}

bool estimatesCarry(const std::vector<BreakEstimate>& estimates, const CadenceSegment& earlier,
                    const CadenceSegment& later) {
  const double forLater = backing(estimates, later.firstField, later.endField, later.phase, later.period);
  const double forEarlier = backing(estimates, later.firstField, later.endField, earlier.phase, earlier.period);
  return forLater - forEarlier >= kClearLead && forLater >= kClearFactor * forEarlier;
}

// Whether the distances show an edit's join at the boundary. A scene cut
// whose break lies on the earlier grid rises alike when the break sits near
// a field's edge; that rise belongs to the earlier stretch's cadence.
//
// Unless a clear scene cut well inside a field of the later stretch lies on
// its grid and off the earlier one: then the later grid is the picture's
// own, and a small jump at the boundary's whole field (as much a join as a
// cut) is its join. (Photographs in a slow pan show an edit's join faintly,
// and it can fall beside a break of the earlier grid.)
bool cutOnLaterGridOnly(const std::vector<double>& sameParity, const CadenceSegment& earlier,
                        const CadenceSegment& later) {
  for (const SceneCut& cut : sceneCutsIn(sameParity, later.firstField + 1, later.endField - 2)) {
    if (cut.rise < kPlacingCutRise) continue;
    if (std::fabs(cut.position - std::round(cut.position)) < kInsideField) continue;
    if (std::fabs(gridResidual(cut.position, later.phase, later.period)) < kOnGrid &&
        std::fabs(gridResidual(cut.position, earlier.phase, earlier.period)) >= kOnGrid) {
      return true;
    }
  }
  return false;
}

bool joinShown(const std::vector<double>& sameParity, const CadenceSegment& earlier, const CadenceSegment& later) {
  if (sameParity.empty()) return false;
  const int32_t boundary = later.firstField;
  const bool laterGridShown = cutOnLaterGridOnly(sameParity, earlier, later);
  std::vector<int32_t> explained;
  for (const SceneCut& cut : sceneCutsIn(sameParity, boundary - kJoinReach - 2, boundary + kJoinReach + 1)) {
    const double onEarlier = std::fabs(gridResidual(cut.position, earlier.phase, earlier.period));
    const double onLater = std::fabs(gridResidual(cut.position, later.phase, later.period));
    if (onEarlier >= kOnGrid || onEarlier > onLater) continue;
    const bool asMuchAJoin =
        std::fabs(cut.position - std::round(cut.position)) < kWholeField && cut.rise < kSceneSizedRise;
    if (laterGridShown && asMuchAJoin) continue;
    const int32_t a = static_cast<int32_t>(std::floor(cut.position));
    explained.push_back(a);
    explained.push_back(a + 1);
  }
  for (int32_t s = boundary - kJoinReach; s <= boundary + kJoinReach; ++s) {
    if (std::find(explained.begin(), explained.end(), s) != explained.end()) continue;
    if (joinJump(sameParity, s) >= kShownJoin) return true;
  }
  return false;
}

// The share of the segment's breaks an estimate confirms, as the fit
// reports it.
double confirmedShare(const std::vector<BreakEstimate>& estimates, const CadenceSegment& seg) {
  const double breaks = (seg.endField - seg.firstField) / seg.period;
  if (!(breaks > 0.0)) return 0.0;
  int32_t confirmed = 0;
  const int32_t end = std::min(seg.endField, static_cast<int32_t>(estimates.size()));
  for (int32_t a = std::max(seg.firstField, 0); a < end; ++a) {
    const BreakEstimate& e = estimates[static_cast<size_t>(a)];
    if (usable(e) && std::fabs(gridResidual(e.position, seg.phase, seg.period)) <= kConfirmed) ++confirmed;
  }
  return std::min(1.0, confirmed / std::max(1.0, std::floor(breaks)));
}

}  // namespace

std::vector<CadenceSegment> joinUncarriedBoundaries(const std::vector<CadenceSegment>& segments,
                                                    const std::vector<BreakEstimate>& estimates,
                                                    const std::vector<double>& sameParity) {
  std::vector<CadenceSegment> out;
  bool grown = false;  // whether out.back() took in a later segment
  for (const CadenceSegment& seg : segments) {
    if (out.empty() || estimatesCarry(estimates, out.back(), seg) || joinShown(sameParity, out.back(), seg)) {
      if (grown) out.back().confidence = confirmedShare(estimates, out.back());
      out.push_back(seg);
      grown = false;
      continue;
    }
    out.back().endField = seg.endField;
    grown = true;
  }
  if (grown) out.back().confidence = confirmedShare(estimates, out.back());
  return out;
}

}  // namespace morvane
