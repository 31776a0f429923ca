#include "cadence/edit_joins.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "cadence/cadence_fit.h"
#include "cadence/picture_distances.h"

namespace morvane {
namespace {

// A join's two distances rise above their neighbours' by this many levels.
constexpr double kLeastJoinJump = 0.5;
// A cut's break this close to a grid lies on it.
constexpr double kOnGrid = 0.1;
// A jump this close to a whole field is a join (or a cut on a field's edge,
// which places no grid).
constexpr double kWholeField = 0.15;
// A small jump this close to a whole field whose boundary rises as a join
// does is a join: its shares place it less surely than a scene cut's.
constexpr double kNearWholeField = 0.25;
// A jump at a whole field this large is a scene cut on a field's edge: an
// edit inside a shot rises by the motion of the fields it removed, a few
// levels.
constexpr double kSceneSizedRise = 6.0;
// A scene cut whose full jump rises this many levels places a grid.
constexpr double kPlacingCutRise = 3.0;
// How far beside a cut's break a boundary may lie.
constexpr double kBeside = 0.05;

// Fields either side of a boundary whose distances give its local level.
constexpr int32_t kLevelReach = 12;
// Below this (RMS code values) a level is black or a still: the rise of a
// jump is measured against this instead.
constexpr double kLeastLevel = 0.5;
// A scene cut's full jump rises this many local levels above the level.
constexpr double kCutRise = 1.0;
// The two shares of a scene cut add up to its full jump within this part.
constexpr double kShareSlack = 0.35;

// The median distance around [s - 1, s + 2], leaving those out.
double localLevel(const std::vector<double>& d, int32_t s) {
  // Asked for every field of a clip: no allocation.
  std::array<double, 2 * kLevelReach + 2> around;
  size_t count = 0;
  for (int64_t i = static_cast<int64_t>(s) - kLevelReach; i <= static_cast<int64_t>(s) + 1 + kLevelReach; ++i) {
    if (i >= s - 1 && i <= s + 2) continue;
    if (isMeasured(d, i)) around[count++] = d[static_cast<size_t>(i)];
  }
  if (count == 0) return kLeastLevel;
  std::nth_element(around.begin(), around.begin() + count / 2, around.begin() + count);
  return std::max(around[count / 2], kLeastLevel);
}

// How far distance i rises above level (unmeasured: not at all).
double rise(const std::vector<double>& d, int64_t i, double level) {
  return isMeasured(d, i) ? d[static_cast<size_t>(i)] - level : 0.0;
}

// Whether the two distances across boundary s show a still picture.
bool standsStill(const std::vector<double>& d, int32_t s) {
  for (int64_t i : {static_cast<int64_t>(s), static_cast<int64_t>(s) + 1}) {
    if (!isMeasured(d, i) || d[static_cast<size_t>(i)] >= kLeastLevel) return false;
  }
  return true;
}

// Of boundaries a join may equally lie at, the one nearest `near` among
// those that give the film frame count most of them give. A join at s
// ends the earlier grid's breaks before s and starts the later grid's after
// it (each a sliver clear of s, as breaksOf leaves them), so the count
// changes by one only where s lies between a break of one grid and the
// next of the other.
// An edit anywhere inside a still leaves the very same fields, so no
// measure can tell these boundaries apart and the count is only a
// likelihood: the one most of them give. Four fields removed from black
// under 24 frames/s film, for one, add a frame at 2 of every 25.
int32_t likeliestCount(const std::vector<int32_t>& boundaries, double period, double before, double after,
                       int32_t near) {
  auto breaksBelow = [&](double phase, double x) { return static_cast<int64_t>(std::ceil((x - phase) / period)); };
  auto count = [&](int32_t s) {
    return breaksBelow(before, s - kEndSliver) - breaksBelow(after, s + kEndSliver);
  };
  std::vector<std::pair<int64_t, int32_t>> tally;  // count, boundaries giving it
  for (int32_t s : boundaries) {
    const int64_t c = count(s);
    auto it = std::find_if(tally.begin(), tally.end(), [&](const auto& t) { return t.first == c; });
    if (it == tally.end()) {
      tally.emplace_back(c, 1);
    } else {
      ++it->second;
    }
  }
  const int64_t likeliest =
      std::max_element(tally.begin(), tally.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
          ->first;
  int32_t best = -1;
  for (int32_t s : boundaries) {
    if (count(s) == likeliest && (best < 0 || std::abs(s - near) < std::abs(best - near))) best = s;
  }
  return best;
}

}  // namespace

std::vector<SceneCut> sceneCutsIn(const std::vector<double>& sameParity, int32_t first, int32_t end) {
  std::vector<SceneCut> cuts;
  for (int32_t a = std::max(first, 0); a < end; ++a) {
    if (!isMeasured(sameParity, static_cast<int64_t>(a) + 1)) continue;
    // The full jump must be the largest of the three, whatever the level.
    const double peak = sameParity[static_cast<size_t>(a) + 1];
    if ((isMeasured(sameParity, a) && sameParity[static_cast<size_t>(a)] > peak) ||
        (isMeasured(sameParity, static_cast<int64_t>(a) + 2) && sameParity[static_cast<size_t>(a) + 2] > peak)) {
      continue;
    }
    const double level = localLevel(sameParity, a);
    const double full = rise(sameParity, static_cast<int64_t>(a) + 1, level);
    if (full < kCutRise * level) continue;
    const double newShare = std::max(0.0, rise(sameParity, a, level));
    const double oldShare = std::max(0.0, rise(sameParity, static_cast<int64_t>(a) + 2, level));
    if (newShare > full || oldShare > full) continue;
    if (std::fabs(newShare + oldShare - full) > kShareSlack * full) continue;
    // Field a holds newShare of the new scene, so the break lies that far
    // before the field's end.
    const double position = a + oldShare / std::max(newShare + oldShare, std::numeric_limits<double>::min());
    if (!cuts.empty() && std::fabs(cuts.back().position - position) < 0.5) continue;  // one cut seen twice
    cuts.push_back({position, full / level});
  }
  return cuts;
}

double joinJump(const std::vector<double>& sameParity, int32_t s) {
  if (!isMeasured(sameParity, s) || !isMeasured(sameParity, static_cast<int64_t>(s) + 1)) return 0.0;
  // The two distances across must both exceed those beside them, whatever
  // the level: most boundaries of a clip are turned down here, before the
  // level is worked out.
  const double lower = std::min(sameParity[static_cast<size_t>(s)], sameParity[static_cast<size_t>(s) + 1]);
  for (int64_t i : {static_cast<int64_t>(s) - 1, static_cast<int64_t>(s) + 2}) {
    if (isMeasured(sameParity, i) && sameParity[static_cast<size_t>(i)] >= lower) return 0.0;
  }
  const double level = localLevel(sameParity, s);
  const double across = std::min(rise(sameParity, s, level), rise(sameParity, static_cast<int64_t>(s) + 1, level));
  const double beside =
      std::max({0.0, rise(sameParity, static_cast<int64_t>(s) - 1, level),
                rise(sameParity, static_cast<int64_t>(s) + 2, level)});
  return std::max(0.0, across - beside) / level;
}

int32_t placeJoin(const std::vector<double>& sameParity, const std::vector<int32_t>& candidates, double period,
                  double before, double after) {
  if (candidates.empty()) return -1;
  // Where the join may lie: after every scene cut on the earlier grid, at
  // or before every one on the later grid. `clear` leaves out the jumps that
  // are as much a join as a cut: two edits around a third grid can both
  // join beside a break of the earlier grid.
  struct Bounds {
    int32_t lowest = std::numeric_limits<int32_t>::min(), highest = std::numeric_limits<int32_t>::max();
  };
  Bounds all, clear;
  std::vector<int32_t> explained;  // boundaries whose distances a scene cut's jump explains
  // Boundaries where a scene cut on a field's edge lies on neither grid:
  // the join itself (an edit at a scene change), or a third grid between
  // two edits, when the picture shows joins beside it.
  // A clear scene cut well inside a field on neither grid marks a third
  // grid too (`inside`).
  struct ThirdGrid {
    int32_t boundary;
    bool inside;
  };
  std::vector<ThirdGrid> thirdGrid;
  for (const SceneCut& cut : sceneCutsIn(sameParity, candidates.front() - 2, candidates.back() + 2)) {
    const double onBefore = std::fabs(gridResidual(cut.position, before, period));
    const double onAfter = std::fabs(gridResidual(cut.position, after, period));
    const int32_t a = static_cast<int32_t>(std::floor(cut.position));
    const double fromWhole = std::fabs(cut.position - std::round(cut.position));
    const bool atWholeField = fromWhole < kWholeField;
    if (onBefore >= kOnGrid && onAfter >= kOnGrid && atWholeField && cut.rise >= kSceneSizedRise) {
      thirdGrid.push_back({static_cast<int32_t>(std::round(cut.position)), false});
    }
    // A clear scene cut well inside a field is no join, whichever grid it
    // lies on, though the two distances across its later boundary rise
    // above the new scene's share before them. On neither grid, it lies on
    // a third one, between two edits.
    if (onBefore >= kOnGrid && onAfter >= kOnGrid && fromWhole >= kNearWholeField && cut.rise >= kPlacingCutRise) {
      thirdGrid.push_back({a + 1, true});
      explained.push_back(a);
      explained.push_back(a + 1);
    }
    // The boundary may lie a sliver beside the cut's break: the boundary's
    // own break stands for it. (A join that falls on a break of the later
    // grid looks like a cut there.)
    const bool onEarlier = onBefore < kOnGrid && onBefore <= onAfter;
    if (!onEarlier && onAfter >= kOnGrid) continue;  // on neither grid: perhaps the join itself
    const bool atWhole = std::fabs(cut.position - std::round(cut.position)) < kWholeField;
    // A small jump at a whole field is as much a join as a cut; so is one a
    // little further from a whole field, where the boundary rises as a join
    // does.
    const bool nearWhole = std::fabs(cut.position - std::round(cut.position)) < kNearWholeField;
    const bool asMuchAJoin =
        cut.rise < kSceneSizedRise &&
        (atWhole || (nearWhole && joinJump(sameParity, static_cast<int32_t>(std::round(cut.position))) >= kLeastJoinJump));
    // Such a jump may be the join itself, whose shares place it up to a
    // tenth of a field or so beside its whole field: that field stays allowed.
    const int32_t whole = static_cast<int32_t>(std::round(cut.position));
    for (Bounds* b : {&all, asMuchAJoin ? nullptr : &clear}) {
      if (b == nullptr) continue;
      if (onEarlier) {
        const int32_t after = static_cast<int32_t>(std::ceil(cut.position - kBeside));
        b->lowest = std::max(b->lowest, asMuchAJoin ? std::min(after, whole) : after);
      } else {
        const int32_t before = static_cast<int32_t>(std::floor(cut.position + kBeside));
        b->highest = std::min(b->highest, asMuchAJoin ? std::max(before, whole) : before);
      }
    }
    if (asMuchAJoin) continue;
    explained.push_back(a);
    explained.push_back(a + 1);
  }
  const bool consistent = all.lowest <= all.highest;
  // The clearest join in [from, to) that no scene cut explains and that
  // the bounds allow (when they agree).
  auto clearestJoin = [&](int32_t from, int32_t to, const Bounds& bounds) {
    const bool agree = bounds.lowest <= bounds.highest;
    int32_t best = -1;
    double bestJump = kLeastJoinJump;
    for (int32_t s : candidates) {
      if (s < from || s >= to) continue;
      if (agree && (s < bounds.lowest || s > bounds.highest)) continue;
      if (std::find(explained.begin(), explained.end(), s) != explained.end()) continue;
      const double jump = joinJump(sameParity, s);
      if (jump > bestJump) {
        bestJump = jump;
        best = s;
      }
    }
    return best;
  };
  int32_t best = -1;
  // A scene cut on neither grid with joins either side lies on a third
  // grid, between two edits: one of the joins goes here, and the stretch
  // between it and the cut then takes the cut's grid (splitAtHiddenJoins).
  // Beside a cut on a field's edge, which may be the second join itself
  // (an edit at a scene change), the first join; beside a cut inside a
  // field, the clearer of the two. There the jumps that are as much a join
  // as a cut bound nothing: they are the joins.
  constexpr int32_t kNone = std::numeric_limits<int32_t>::min(), kAll = std::numeric_limits<int32_t>::max();
  for (const ThirdGrid& cut : thirdGrid) {
    const int32_t first = clearestJoin(kNone, cut.boundary, clear);
    const int32_t second = clearestJoin(cut.boundary + 1, kAll, clear);
    if (first < 0 || second < 0) continue;
    best = !cut.inside || joinJump(sameParity, first) >= joinJump(sameParity, second) ? first : second;
    break;
  }
  if (best < 0) best = clearestJoin(kNone, kAll, all);
  if (best >= 0 || !consistent) return best;
  // Nothing shows the join itself: it lies next to a scene cut that hides
  // it ...
  int32_t beside = -1;
  if (all.highest != kAll) {
    for (auto it = candidates.rbegin(); it != candidates.rend() && beside < 0; ++it) {
      if (*it <= all.highest && *it >= all.lowest) beside = *it;
    }
  }
  if (all.lowest != kNone) {
    for (auto it = candidates.begin(); it != candidates.end() && beside < 0; ++it) {
      if (*it >= all.lowest && *it <= all.highest) beside = *it;
    }
  }
  // ... or where the picture stands still (a hold, black), where an edit
  // shows nothing at all: there, as near that cut as the likeliest count
  // allows.
  std::vector<int32_t> still;
  for (int32_t s : candidates) {
    if (s >= all.lowest && s <= all.highest && standsStill(sameParity, s)) still.push_back(s);
  }
  if (still.empty()) return beside;
  return likeliestCount(still, period, before, after, beside >= 0 ? beside : (still.front() + still.back()) / 2);
}

namespace {

// A boundary this close to a scene cut's break rises with it.
constexpr double kCutReach = 3.0;
// An estimate this close to a grid supports it.
constexpr double kSupports = 0.05;
// Grids this close are one: under 24 frames/s film the least step an edit
// makes is 1/12 field.
constexpr double kSameGrid = 0.03;

double support(const std::vector<BreakEstimate>& estimates, int32_t first, int32_t end, double phase, double period) {
  double total = 0.0;
  for (int32_t a = std::max(first, 0); a < end && a < static_cast<int32_t>(estimates.size()); ++a) {
    const BreakEstimate& e = estimates[static_cast<size_t>(a)];
    if (!(e.confidence > 0.0) || !std::isfinite(e.position)) continue;
    if (std::fabs(gridResidual(e.position, phase, period)) <= kSupports) total += e.confidence;
  }
  return total;
}

double phaseThrough(double x, double period) {
  double r = std::fmod(x, period);
  if (r < 0.0) r += period;
  return r >= period ? 0.0 : r;
}

}  // namespace

std::vector<CadenceSegment> splitAtHiddenJoins(const std::vector<CadenceSegment>& segments,
                                               const std::vector<double>& sameParity,
                                               const std::vector<BreakEstimate>& estimates) {
  std::vector<CadenceSegment> out;
  auto append = [&](CadenceSegment piece) {
    if (piece.endField <= piece.firstField) return;
    // Neighbours on one grid are one stretch, whichever segments of the
    // first fit they came from: two scene cuts place a grid a few
    // hundredths apart, and no edit moves it so little.
    if (!out.empty() && out.back().period == piece.period &&
        std::fabs(gridResidual(piece.phase, out.back().phase, piece.period)) < kSameGrid &&
        out.back().endField == piece.firstField) {
      out.back().endField = piece.endField;
    } else {
      out.push_back(piece);
    }
  };
  for (const CadenceSegment& seg : segments) {
    const double period = seg.period;
    std::vector<int32_t> bounds{seg.firstField};
    std::vector<SceneCut> placing;
    for (const SceneCut& cut : sceneCutsIn(sameParity, seg.firstField + 2, seg.endField - 3)) {
      const double whole = std::round(cut.position);
      const bool offGrid = std::fabs(gridResidual(cut.position, seg.phase, period)) > kOnGrid;
      if (std::fabs(cut.position - whole) < kWholeField && cut.rise < kSceneSizedRise) {
        // As much a join as a cut: it bounds a stretch even beside a break
        // of the segment's grid, for the stretch keeps that grid unless a
        // scene cut in it places another.
        const int32_t s = static_cast<int32_t>(whole);
        if (joinJump(sameParity, s) >= kLeastJoinJump && s > bounds.back()) bounds.push_back(s);
      } else if (offGrid && cut.rise >= kPlacingCutRise) {
        placing.push_back(cut);
      }
    }
    // Joins too faint to count as cuts bound such stretches too, away from
    // the scene cuts, whose distances rise around them. (A small jump near
    // a whole field is a join, wherever its shares place it.)
    const std::vector<SceneCut> cuts = sceneCutsIn(sameParity, seg.firstField, seg.endField);
    for (int32_t s = seg.firstField + 2; s < seg.endField - 2; ++s) {
      const double jump = joinJump(sameParity, s);
      if (jump < kLeastJoinJump || jump >= kSceneSizedRise) continue;
      if (std::fabs(gridResidual(s, seg.phase, period)) <= kOnGrid) continue;
      bool besideCut = false;
      for (const SceneCut& cut : cuts) {
        besideCut = besideCut || (cut.rise >= kPlacingCutRise && std::fabs(cut.position - s) < kCutReach);
      }
      if (!besideCut) bounds.push_back(s);
    }
    // A clear scene cut on the segment's grid and off a placing cut's is a
    // film cut of the segment: the placing cut's grid ends before it (or
    // begins after it). An edit at a scene change shows so, its join on a
    // break of the later grid.
    for (const SceneCut& placer : placing) {
      for (const SceneCut& cut : cuts) {
        if (cut.rise < kPlacingCutRise || std::fabs(gridResidual(cut.position, seg.phase, period)) >= kOnGrid ||
            std::fabs(gridResidual(cut.position, phaseThrough(placer.position, period), period)) < kOnGrid) {
          continue;
        }
        const bool atWhole = std::fabs(cut.position - std::round(cut.position)) < kWholeField;
        const int32_t field = static_cast<int32_t>(std::floor(cut.position));
        const int32_t s = atWhole ? static_cast<int32_t>(std::round(cut.position))
                                  : (cut.position > placer.position ? field : field + 1);
        if (s > seg.firstField && s < seg.endField) bounds.push_back(s);
      }
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    bounds.push_back(seg.endField);
    std::vector<double> phases(bounds.size() - 1, seg.phase);
    for (const SceneCut& cut : placing) {
      const int32_t field = static_cast<int32_t>(std::floor(cut.position));
      const size_t i = static_cast<size_t>(std::upper_bound(bounds.begin(), bounds.end(), field) - bounds.begin() - 1);
      if (i + 1 >= bounds.size() || bounds.size() < 3 || phases[i] != seg.phase) continue;
      const double phase = phaseThrough(cut.position, period);
      if (support(estimates, bounds[i], bounds[i + 1], phase, period) <
          support(estimates, bounds[i], bounds[i + 1], seg.phase, period)) {
        continue;
      }
      phases[i] = phase;
    }
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
      CadenceSegment piece = seg;
      piece.firstField = bounds[i];
      piece.endField = bounds[i + 1];
      piece.phase = phases[i];
      append(piece);
    }
  }
  return out;
}

}  // namespace morvane
