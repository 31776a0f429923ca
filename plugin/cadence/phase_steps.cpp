#include "cadence/phase_steps.h"

#include <algorithm>
#include <cmath>

#include "cadence/edit_joins.h"
#include "cadence/join_placement.h"

namespace morvane {
namespace {

// A boundary whose distances rise this many local levels above their
// neighbours' may be a join. An edit in a slow pan rises by a third of a
// level; in a still or black it does not rise at all, and is not found.
constexpr double kFaintJoin = 0.2;
// Fields either side of a candidate whose estimates give its two phases.
// Slow stretches of photographs place their phase no closer than a few
// hundredths of a field over 250 fields, and an edit in a hold or black
// leaves the still itself without estimates: 250 fields either side of
// one left its step at 2-3 standard errors, 400 at 4.9-15.
constexpr int32_t kSideFields = 400;
// A step must be this many combined standard errors ...
constexpr double kSignificantStep = 4.0;
// ... and this large: stretches of faint or coded motion lean by up to a
// few hundredths of a field.
constexpr double kLeastStep = 0.04;
// Steps this large the fit's windows see (kPhaseJump there).
constexpr double kLargestStep = 0.15;
// Under 24 frames/s film, m fields removed move the grid by m - k * 25/12
// field, a whole number of twelfths: a small step is one twelfth, and a
// measured step further from it than this is a lean.
constexpr double kTwelfthSlack = 0.03;
// An estimate this close to a grid confirms it.
constexpr double kConfirms = 0.03;
// Candidates whose steps are nearly as significant as the best explain the
// estimates as well; the clearest join among them is the edit.
constexpr double kNearlyAsSignificant = 0.8;
// Each side of a join spans at least this many fields: a shorter stretch
// next to an edit says too little, and leans with whatever it shows.
constexpr int32_t kLeastPiece = 50;
// Estimates this close to a join or a segment's end blend across it.
constexpr int32_t kJoinReach = 3;
// A scene cut's jump this close to a whole field and this small (in local
// levels) is as much an edit's join as a cut (edit_joins).
constexpr double kWholeField = 0.15;
constexpr double kSceneSizedRise = 6.0;
// A scene cut's break this close to a grid lies on it.
constexpr double kOnGrid = 0.1;
// The fields the commonest edit removes: one film frame, near enough.
constexpr int32_t kLeastRemoved = 2;
// A join of that edit whose misfit of the distances (join_placement.h) is
// this small shows.
constexpr double kClearBlendJoin = 0.25;
// A scene cut this far off the segment's grid is no cut of its film.
constexpr double kOffGridCut = 0.2;
// Same-parity distances below this show a still picture (a hold, black).
constexpr double kStillDistance = 0.5;
// How clear a join that nothing could show counts, against those the blend
// weights show (1 - their misfit).
constexpr double kHiddenJoin = 0.5;

double confirmedWeight(const std::vector<BreakEstimate>& estimates, int32_t first, int32_t end, double phase,
                       double period) {
  double total = 0.0;
  for (int32_t a = std::max(first, 0); a < end && a < static_cast<int32_t>(estimates.size()); ++a) {
    const BreakEstimate& e = estimates[static_cast<size_t>(a)];
    if (!(e.confidence > 0.0) || !std::isfinite(e.position)) continue;
    if (std::fabs(gridResidual(e.position, phase, period)) <= kConfirms) total += e.confidence;
  }
  return total;
}

// The boundaries of a segment that may be joins, found once for it and
// its pieces: those the picture shows as a join, however faint, that no
// scene cut's jump explains (a and a + 1 around its break).
struct FaintJoin {
  int32_t at;
  double jump;
};
std::vector<FaintJoin> faintJoins(const std::vector<double>& sameParity, const CadenceSegment& seg, int32_t first,
                                  int32_t end) {
  std::vector<int32_t> explained;
  for (const SceneCut& cut : sceneCutsIn(sameParity, first - 2, end + 2)) {
    // A small jump at a whole field off the segment's grid is no film cut of
    // it: it is the join's own rise, and explains nothing.
    if (std::fabs(cut.position - std::round(cut.position)) < kWholeField && cut.rise < kSceneSizedRise &&
        std::fabs(gridResidual(cut.position, seg.phase, seg.period)) >= kOnGrid) {
      continue;
    }
    const int32_t a = static_cast<int32_t>(std::floor(cut.position));
    explained.push_back(a);
    explained.push_back(a + 1);
  }
  std::vector<FaintJoin> out;
  for (int32_t s = first; s < end; ++s) {
    const double jump = joinJump(sameParity, s);
    if (jump < kFaintJoin || std::find(explained.begin(), explained.end(), s) != explained.end()) continue;
    out.push_back({s, jump});
  }
  return out;
}

struct Step {
  int32_t at = -1;
  double after = 0.0;  // the phase after the join
};

// The most significant phase step inside seg, at a boundary the picture
// shows as a join; at < 0 when there is none.
Step strongestStep(const CadenceSegment& seg, const std::vector<FaintJoin>& joins,
                   const std::vector<BreakEstimate>& estimates) {
  const double period = seg.period;
  struct Candidate {
    int32_t at;
    double significance, step, after, jump;
  };
  std::vector<Candidate> candidates;
  for (const FaintJoin& join : joins) {
    const int32_t s = join.at;
    const double jump = join.jump;
    if (s < seg.firstField + kLeastPiece || s + kLeastPiece > seg.endField) continue;
    const int32_t beforeFirst = std::max(seg.firstField + kJoinReach, s - kSideFields), beforeEnd = s - kJoinReach;
    const int32_t afterFirst = s + kJoinReach, afterEnd = std::min(seg.endField - kJoinReach, s + kSideFields);
    const StretchPhase before = fitStretchPhase(estimates, beforeFirst, beforeEnd, period, seg.phase);
    const StretchPhase after = fitStretchPhase(estimates, afterFirst, afterEnd, period, seg.phase);
    if (!(before.precision > 0.0) || !(after.precision > 0.0)) continue;
    const double step = gridResidual(after.phase, before.phase, period);
    const double significance = std::fabs(step) / std::sqrt(1.0 / before.precision + 1.0 / after.precision);
    if (std::fabs(step) < kLeastStep || std::fabs(step) > kLargestStep || significance < kSignificantStep) continue;
    if (period == kPeriod24 && std::fabs(std::fabs(step) - 1.0 / 12.0) > kTwelfthSlack) continue;
    // The estimates after the join must confirm the new grid better than
    // the old one, and those before it the old one.
    if (confirmedWeight(estimates, afterFirst, afterEnd, after.phase, period) <=
            confirmedWeight(estimates, afterFirst, afterEnd, before.phase, period) ||
        confirmedWeight(estimates, beforeFirst, beforeEnd, before.phase, period) <=
            confirmedWeight(estimates, beforeFirst, beforeEnd, after.phase, period)) {
      continue;
    }
    candidates.push_back({s, significance, step, after.phase, jump});
  }
  if (candidates.empty()) return {};
  double most = 0.0;
  for (const Candidate& c : candidates) most = std::max(most, c.significance);
  const Candidate* best = nullptr;
  for (const Candidate& c : candidates) {
    if (c.significance < kNearlyAsSignificant * most) continue;
    // (Joins that nothing could show count alike: the most significant.)
    if (best == nullptr || c.jump > best->jump || (c.jump == best->jump && c.significance > best->significance)) {
      best = &c;
    }
  }
  return {best->at, best->after};
}

// Boundaries where two fields removed (the commonest edit after a
// conversion) explain the same-parity distances clearly, though their rise
// alone is too faint to count (join_placement.h): in slow motion of
// photographs, or beside the cadence's own rise and fall. Only boundaries
// whose two distances across exceed both beside them are asked, a distance
// beside that spans a scene cut (right before or after the join) aside.
std::vector<FaintJoin> joinsTheBlendsShow(const std::vector<double>& sameParity, const CadenceSegment& seg,
                                          int32_t first, int32_t end) {
  std::vector<FaintJoin> out;
  const double after = seg.phase + seg.period - kLeastRemoved;
  auto at = [&](int32_t i) {
    return i >= 0 && i < static_cast<int32_t>(sameParity.size()) ? sameParity[static_cast<size_t>(i)] : std::nan("");
  };
  const std::vector<SceneCut> cuts = cutsAround(sameParity, first, end);
  // Whether distance i spans a scene cut (one in field a spans a .. a + 2).
  auto spansCut = [&](int32_t i) {
    for (const SceneCut& cut : cuts) {
      const int32_t a = static_cast<int32_t>(std::floor(cut.position));
      if (i >= a && i <= a + 2) return true;
    }
    return false;
  };
  int32_t stillFrom = -1;  // first boundary of the current run of still ones
  for (int32_t s = std::max(first, 1); s < end; ++s) {
    const double lower = std::min(at(s), at(s + 1));
    const bool still = lower < kStillDistance && at(s - 1) < kStillDistance && at(s + 2) < kStillDistance;
    // A still picture hides a join wherever it lies in it: its middle
    // stands for all of it (placeEditJoins places it among them).
    if (still && stillFrom < 0) stillFrom = s;
    if (!still && stillFrom >= 0) {
      out.push_back({(stillFrom + s) / 2, kHiddenJoin});
      stillFrom = -1;
    }
    if (still || !(lower > at(s - 1) || spansCut(s - 1)) || !(lower > at(s + 2) || spansCut(s + 2))) continue;
    const JoinEvidence evidence = joinEvidence(sameParity, cuts, s, seg.period, seg.phase, after);
    if (evidence.misfit < kClearBlendJoin) out.push_back({s, 1.0 - evidence.misfit});
  }
  if (stillFrom >= 0) out.push_back({(stillFrom + end) / 2, kHiddenJoin});
  // So does a scene cut on a field's edge off the grid, which may be the
  // join itself (the film's own cuts lie on its grid, or a twelfth of a
  // field off it when the segment took the grid after the edit).
  for (const SceneCut& cut : cuts) {
    if (cut.position < first - 1 || cut.position >= end - 1) continue;
    const int32_t whole = static_cast<int32_t>(std::round(cut.position));
    if (std::fabs(cut.position - whole) < kWholeField && whole >= first && whole < end &&
        std::fabs(gridResidual(cut.position, seg.phase, seg.period)) >= kOffGridCut) {
      out.push_back({whole, kHiddenJoin});
    }
  }
  std::sort(out.begin(), out.end(), [](const FaintJoin& a, const FaintJoin& b) { return a.at < b.at; });
  return out;
}

void splitInto(const CadenceSegment& seg, const std::vector<FaintJoin>& joins,
               const std::vector<BreakEstimate>& estimates, int depth, std::vector<CadenceSegment>& out) {
  const Step step = depth > 0 ? strongestStep(seg, joins, estimates) : Step{};
  if (step.at < 0) {
    out.push_back(seg);
    return;
  }
  CadenceSegment before = seg, after = seg;
  before.endField = step.at;
  after.firstField = step.at;
  after.phase = step.after;
  splitInto(before, joins, estimates, depth - 1, out);
  splitInto(after, joins, estimates, depth - 1, out);
}

// Splits of one segment, at most 2^kDepth - 1 of them.
constexpr int kDepth = 3;

}  // namespace

std::vector<CadenceSegment> splitAtPhaseSteps(const std::vector<CadenceSegment>& segments,
                                              const std::vector<double>& sameParity,
                                              const std::vector<BreakEstimate>& estimates) {
  std::vector<CadenceSegment> out;
  for (const CadenceSegment& seg : segments) {
    const int32_t first = seg.firstField + kLeastPiece, end = seg.endField - kLeastPiece + 1;
    std::vector<CadenceSegment> pieces;
    splitInto(seg, faintJoins(sameParity, seg, first, end), estimates, kDepth, pieces);
    // Where no rise shows a step, the blend weights may.
    if (pieces.size() == 1) {
      pieces.clear();
      splitInto(seg, joinsTheBlendsShow(sameParity, seg, first, end), estimates, 1, pieces);
    }
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
  return out;
}

}  // namespace morvane
