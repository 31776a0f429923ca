#include "cadence/join_placement.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "cadence/edit_joins.h"
#include "cadence/picture_distances.h"

namespace morvane {
namespace {

// Fields either side of a boundary whose distances the join must explain.
constexpr int32_t kWindow = 16;
// Fewest distances a window needs in all, and before and after the join.
constexpr int32_t kLeastDistances = 12;
constexpr int32_t kLeastEachSide = 2;
// A grid moved within this of another by whole fields is that grid; within
// the first surely so.
constexpr double kCloseGrid = 0.04;
constexpr double kGridSlack = 0.1;
// More fields than this removed are not looked for: a join's distances span
// them, and beyond a few film frames the pictures no longer change steadily.
constexpr int32_t kMostRemoved = 60;
// Lags of film frames beyond those a join spans, and the most fitted.
constexpr int32_t kExtraLags = 2;
constexpr int32_t kMostLags = 8;
// Shapes of S(k) tried between 0 and 2.
constexpr int kShapeSteps = 4;
// Below this mean squared distance the picture stands still.
constexpr double kStillSquare = 0.25;
// A jump this close to a whole field and this small (in local levels) is
// as much a join as a scene cut (edit_joins).
constexpr double kWholeField = 0.15;
constexpr double kSceneSizedRise = 6.0;
// The grids running through miss a join's two distances by this many times
// the fit's typical squared misfit of the others.
constexpr double kSignificantMiss = 4.0;
// A join that misses its two distances this many times worse than the grids
// running through is ruled out there.
constexpr double kRuledOut = 2.0;
// A join leaving at most this share of the distances unexplained shows.
constexpr double kClearJoin = 0.25;
// Grids closer than this are one: an edit moves a grid by a twelfth of a
// field or more, and two stretches of one grid fit a few thousandths apart.
constexpr double kSameGrid = 0.02;
// A step under 24 frames/s film further than this from a whole number of
// twelfths of a field is a lean, not an edit.
constexpr double kTwelfthSlack = 0.03;
// Steps of up to this much (six fields removed under 24 frames/s film move
// the grid by a quarter of a field) are small.
constexpr double kLargestSmallStep = 0.3;
// Fields kept between a boundary and its segments' other ends.
constexpr int32_t kMargin = 3;
// A boundary is placed as well as the best by the estimates when it costs
// at most this share of one fully confident estimate on either grid more.
constexpr double kTieShare = 1.5;
// Where the picture does not place the join, the boundary stays unless the
// estimates place it this many times worse than the best.
constexpr double kKeepShare = 4.0;
// A scene cut this far off both grids is no cut of their film.
constexpr double kOffGridCut = 0.2;
// Residual beyond which an estimate adds a fixed cost (as cadence_fit does).
constexpr double kCostLimit = 0.2;

// Film frame weights of one field: frame j spans [phase + j * period,
// phase + (j + 1) * period), the field [start, start + 1).
struct FieldWeights {
  int64_t first = 0;  // film frame of weights[0]
  int count = 0;
  std::array<double, 3> weights{};
};
FieldWeights weightsOf(double start, double phase, double period) {
  FieldWeights w;
  w.first = static_cast<int64_t>(std::floor((start - phase) / period));
  for (int64_t j = w.first; w.count < 3; ++j) {
    const double lo = phase + static_cast<double>(j) * period;
    if (lo >= start + 1.0) break;
    const double overlap = std::min(start + 1.0, lo + period) - std::max(start, lo);
    w.weights[static_cast<size_t>(w.count++)] = std::max(0.0, overlap);
  }
  return w;
}

// One way the fields of a window map onto film frames: fields before
// `join` on the earlier grid, the rest on the later one, `removed` fields
// on (a join beyond the window is no join in it).
struct Hypothesis {
  int32_t join;
  int32_t removed;
  double before, after;  // phases, the later one moved onto the earlier's numbering
};

FieldWeights fieldOn(const Hypothesis& h, int32_t x, double period) {
  return x < h.join ? weightsOf(x, h.before, period) : weightsOf(static_cast<double>(x) + h.removed, h.after, period);
}

// Distance x (D(x - 2, x)) under h: its squared value and, per lag k of
// film frames, -sum_i c_i c_{i+k}; false where it spans too many.
struct Row {
  std::array<double, kMostLags + 1> lag{};
  double square = 0.0;
};
bool rowOf(const std::vector<double>& sameParity, int32_t x, const Hypothesis& h, double period, int lags, Row& row) {
  if (!isMeasured(sameParity, x)) return false;
  const FieldWeights a = fieldOn(h, x, period), b = fieldOn(h, x - 2, period);
  // c = a - b over the film frames either touches.
  const int64_t base = std::min(a.first, b.first);
  const int64_t span = std::max(a.first + a.count, b.first + b.count) - base;
  if (span > kMostLags + 1) return false;
  std::array<double, kMostLags + 1> c{};
  for (int i = 0; i < a.count; ++i) c[static_cast<size_t>(a.first - base + i)] += a.weights[static_cast<size_t>(i)];
  for (int i = 0; i < b.count; ++i) c[static_cast<size_t>(b.first - base + i)] -= b.weights[static_cast<size_t>(i)];
  row = Row{};
  for (int64_t i = 0; i < span; ++i) {
    for (int64_t k = 1; i + k < span && k <= lags; ++k) {
      row.lag[static_cast<size_t>(k)] -= c[static_cast<size_t>(i)] * c[static_cast<size_t>(i + k)];
    }
  }
  const double d = sameParity[static_cast<size_t>(x)];
  row.square = d * d;
  return true;
}

// D^2 = floor + S(1) * sum_k lag_k * k^shape: S(k) = S(1) * k^shape for a
// shape between 0 (film frames that share no detail) and 2 (a steady
// motion of smooth pictures), S(1) >= 0, the shape fitted too. (With one free S(k) per lag, the
// few distances across a join, the only ones that span the longer lags,
// would fit whatever they were.)
struct Change {
  double floor = 0.0, scale = 0.0;
  double misfit = std::numeric_limits<double>::infinity();  // summed squares
};
// k^shape for the shapes tried (step / kShapeSteps * 2) and every lag.
using Powers = std::array<std::array<double, kMostLags + 1>, kShapeSteps + 1>;
const Powers& powers() {
  static const Powers table = [] {
    Powers t{};
    for (int step = 0; step <= kShapeSteps; ++step) {
      for (int k = 0; k <= kMostLags; ++k) {
        t[static_cast<size_t>(step)][static_cast<size_t>(k)] =
            std::pow(static_cast<double>(k), 2.0 * step / kShapeSteps);
      }
    }
    return t;
  }();
  return table;
}
double spread(const Row& row, int shapeStep, int lags) {
  const auto& power = powers()[static_cast<size_t>(shapeStep)];
  double u = 0.0;
  for (int k = 1; k <= lags; ++k) u += row.lag[static_cast<size_t>(k)] * power[static_cast<size_t>(k)];
  return u;
}
// The least summed squared misfit of the rows over the shapes tried.
double leastMisfit(const std::vector<Row>& rows, int lags) {
  const double n = static_cast<double>(rows.size());
  double least = std::numeric_limits<double>::infinity();
  for (int step = 0; step <= kShapeSteps; ++step) {
    double su = 0.0, sy = 0.0, suu = 0.0, suy = 0.0;
    for (const Row& row : rows) {
      const double u = spread(row, step, lags);
      su += u;
      sy += row.square;
      suu += u * u;
      suy += u * row.square;
    }
    const double vu = suu - su * su / n, cuy = suy - su * sy / n;
    Change change;
    change.scale = vu > 0.0 && cuy > 0.0 ? cuy / vu : 0.0;
    change.floor = (sy - change.scale * su) / n;
    change.misfit = 0.0;
    for (const Row& row : rows) {
      const double e = row.square - change.floor - change.scale * spread(row, step, lags);
      change.misfit += e * e;
    }
    least = std::min(least, change.misfit);
  }
  return least;
}

double costOf(const BreakEstimate& e, double phase, double period) {
  if (!(e.confidence > 0.0) || !std::isfinite(e.position)) return 0.0;
  const double r = std::min(std::fabs(gridResidual(e.position, phase, period)), kCostLimit);
  return e.confidence * r * r;
}

// Whether two neighbouring grids are one that leaned: closer than any edit
// moves a grid, or, under 24 frames/s film, where every edit moves it by
// whole twelfths of a field, a small step far from all but none.
bool oneGrid(const CadenceSegment& a, const CadenceSegment& b) {
  if (a.period != b.period || a.endField != b.firstField) return false;
  const double step = std::fabs(gridResidual(b.phase, a.phase, a.period));
  if (step < kSameGrid) return true;
  const double twelfths = step * 12.0, whole = std::round(twelfths);
  return a.period == kPeriod24 && step <= kLargestSmallStep &&
         (whole == 0.0 || std::fabs(twelfths - whole) / 12.0 > kTwelfthSlack);
}

// Neighbours on one grid joined.
std::vector<CadenceSegment> oneSegmentPerGrid(const std::vector<CadenceSegment>& segments) {
  std::vector<CadenceSegment> out;
  for (const CadenceSegment& seg : segments) {
    if (!out.empty() && oneGrid(out.back(), seg)) {
      out.back().endField = seg.endField;
    } else {
      out.push_back(seg);
    }
  }
  return out;
}

// The boundary in (first, end) of a scene cut on a field's edge that lies
// off both grids, among those the estimates place at most `within` (cost[s
// - first], as placeEditJoins adds them up): the cheapest of them, -1 when
// there is none.
int32_t cutOffBothGrids(const std::vector<SceneCut>& cuts, const std::vector<double>& cost, int32_t first,
                        int32_t end, double within, double period, double before, double after) {
  int32_t best = -1;
  for (const SceneCut& cut : cuts) {
    const int32_t whole = static_cast<int32_t>(std::lround(cut.position));
    if (std::fabs(cut.position - whole) >= kWholeField || cut.rise < kSceneSizedRise) continue;
    if (whole <= first || whole >= end || cost[static_cast<size_t>(whole - first)] > within) continue;
    if (std::fabs(gridResidual(cut.position, before, period)) < kOffGridCut ||
        std::fabs(gridResidual(cut.position, after, period)) < kOffGridCut) {
      continue;
    }
    if (best < 0 || cost[static_cast<size_t>(whole - first)] < cost[static_cast<size_t>(best - first)]) best = whole;
  }
  return best;
}

}  // namespace

int32_t removedFields(double period, double before, double after) {
  // Under 23.976 frames/s film 25 fields more move the grid by only 0.025
  // field: the fewest fields that fit closely, else the closest fit.
  int32_t closest = 0;
  double least = kGridSlack;
  for (int32_t m = 1; m <= kMostRemoved; ++m) {
    const double miss = std::fabs(gridResidual(before - m, after, period));
    if (miss <= kCloseGrid) return m;
    if (miss <= least) {
      least = miss;
      closest = m;
    }
  }
  return closest;
}

std::vector<SceneCut> cutsAround(const std::vector<double>& sameParity, int32_t first, int32_t end) {
  return sceneCutsIn(sameParity, first - kWindow - 2, end + kWindow + 2);
}

JoinEvidence joinEvidence(const std::vector<double>& sameParity, int32_t s, double period, double before,
                          double after) {
  return joinEvidence(sameParity, cutsAround(sameParity, s, s + 1), s, period, before, after);
}

JoinEvidence joinEvidence(const std::vector<double>& sameParity, const std::vector<SceneCut>& cuts, int32_t s,
                          double period, double before, double after) {
  const int32_t removed = removedFields(period, before, after);
  if (removed <= 0) return {};
  // The window ends at the scene cuts either side; where the join's own
  // distances span one, nothing tells its jump from the join's.
  int32_t lo = s - kWindow, hi = s + kWindow;
  for (const SceneCut& cut : cuts) {
    if (cut.position < lo - 2 || cut.position >= hi + 2) continue;
    if (std::fabs(cut.position - std::round(cut.position)) < kWholeField && cut.rise < kSceneSizedRise) continue;
    const int32_t a = static_cast<int32_t>(std::floor(cut.position));  // spans distances a .. a + 2
    if (a + 2 >= s && a <= s + 1) {
      JoinEvidence hidden;
      hidden.behindCut = true;
      return hidden;
    }
    if (a < s) {
      lo = std::max(lo, a + 3);
    } else {
      hi = std::min(hi, a);
    }
  }
  // The later grid in the earlier one's numbering of film frames.
  const double moved = after + removed;
  const double later = moved - std::round((moved - before) / period) * period;
  const int lags = std::min(kMostLags, static_cast<int>(std::ceil((removed + 2.0) / period)) + kExtraLags);
  const Hypothesis joined{s, removed, before, later};
  constexpr int32_t kNever = std::numeric_limits<int32_t>::max();
  const Hypothesis earlierOnly{kNever, 0, before, before}, laterOnly{lo - 2, 0, after, after};
  // Each way is fitted on all the distances of the window, the two across
  // the join included.
  std::vector<Row> onJoin, onEarlier, onLater;
  int32_t beforeJoin = 0, afterJoin = 0;
  double squares = 0.0;
  for (int32_t x = lo; x < hi; ++x) {
    Row j, e, l;
    if (!isMeasured(sameParity, static_cast<int64_t>(x) - 2) || !rowOf(sameParity, x, joined, period, lags, j) ||
        !rowOf(sameParity, x, earlierOnly, period, lags, e) || !rowOf(sameParity, x, laterOnly, period, lags, l)) {
      if (x == s || x == s + 1) return {};
      continue;
    }
    onJoin.push_back(j);
    onEarlier.push_back(e);
    onLater.push_back(l);
    beforeJoin += x < s ? 1 : 0;
    afterJoin += x > s + 1 ? 1 : 0;
    squares += j.square;
  }
  const int32_t count = static_cast<int32_t>(onJoin.size());
  // Right after a scene cut (or before one) the distances on one side
  // alone give the picture's change.
  if (count < kLeastDistances ||
      (std::min(beforeJoin, afterJoin) < kLeastEachSide && std::max(beforeJoin, afterJoin) < kLeastDistances)) {
    return {};
  }
  JoinEvidence evidence;
  evidence.told = true;
  if (squares / count < kStillSquare) {
    evidence.still = true;
    return evidence;
  }
  const double withJoin = leastMisfit(onJoin, lags);
  const double through = std::min(leastMisfit(onEarlier, lags), leastMisfit(onLater, lags));
  // The join must explain clearly more than the fit's typical misfit of a
  // distance, twice over (it changes two).
  const double typical = withJoin / std::max(1, count - 3);
  if (through - withJoin > kSignificantMiss * 2 * typical) evidence.misfit = std::min(1.0, withJoin / through);
  // A join here would have shown.
  const double typicalThrough = through / std::max(1, count - 3);
  evidence.ruledOut = withJoin - through > kSignificantMiss * 2 * typicalThrough && withJoin > kRuledOut * through;
  return evidence;
}

std::vector<CadenceSegment> placeEditJoins(const std::vector<CadenceSegment>& segments,
                                           const std::vector<double>& sameParity,
                                           const std::vector<BreakEstimate>& estimates) {
  std::vector<CadenceSegment> out = oneSegmentPerGrid(segments);
  for (size_t i = 1; i < out.size(); ++i) {
    CadenceSegment& earlier = out[i - 1];
    CadenceSegment& later = out[i];
    if (earlier.period != later.period) continue;
    const double period = later.period;
    // Larger steps are placed again too: the first fit sees their jump,
    // but under heavy noise it puts their join where a scene cut or a
    // stretch of another grid drew it, dozens of fields away.
    const int32_t first = earlier.firstField + kMargin, end = later.endField - kMargin;
    if (end - first < 2 || end > static_cast<int32_t>(estimates.size())) continue;
    // cost[s - first]: fields first .. s - 1 on the earlier grid, the rest
    // on the later one.
    std::vector<double> cost(static_cast<size_t>(end - first) + 1, 0.0);
    for (int32_t f = first; f < end; ++f) cost[0] += costOf(estimates[static_cast<size_t>(f)], later.phase, period);
    for (int32_t f = first; f < end; ++f) {
      const BreakEstimate& e = estimates[static_cast<size_t>(f)];
      cost[static_cast<size_t>(f - first) + 1] =
          cost[static_cast<size_t>(f - first)] + costOf(e, earlier.phase, period) - costOf(e, later.phase, period);
    }
    const double step = std::min(std::fabs(gridResidual(later.phase, earlier.phase, period)), kCostLimit);
    const double tie = kTieShare * step * step;
    double least = std::numeric_limits<double>::infinity();
    for (int32_t s = first + 1; s < end; ++s) least = std::min(least, cost[static_cast<size_t>(s - first)]);
    std::vector<int32_t> ties;
    for (int32_t s = first + 1; s < end; ++s) {
      if (cost[static_cast<size_t>(s - first)] <= least + tie) ties.push_back(s);
    }
    if (ties.empty()) continue;
    const int32_t was = later.firstField;
    int32_t placed = -1;
    double clearest = kClearJoin;
    std::vector<int32_t> open;   // ties where the picture tells and does not rule a join out
    std::vector<int32_t> still;  // those where the picture stands still
    const std::vector<SceneCut> cuts = cutsAround(sameParity, first, end);
    auto evidenceAt = [&](int32_t s) { return joinEvidence(sameParity, cuts, s, period, earlier.phase, later.phase); };
    const bool wasBehindCut = evidenceAt(was).behindCut;
    // The boundary was placed by a scene cut's jump or by the estimates
    // before: it stays among the boundaries the estimates place best, or
    // right beside them where they place it nearly as well.
    const double nearlyAsWell = least + kKeepShare / kTieShare * tie;
    bool keep = std::find(ties.begin(), ties.end(), was) != ties.end() ||
                (cost[static_cast<size_t>(std::clamp(was, first, end) - first)] <= nearlyAsWell &&
                 std::abs(was - ties.front()) <= kMargin + 1);
    for (int32_t s : ties) {
      const JoinEvidence evidence = evidenceAt(s);
      if (s == was && evidence.ruledOut) keep = false;
      if (evidence.told && !evidence.ruledOut) open.push_back(s);
      if (evidence.still) still.push_back(s);
      if (evidence.misfit < clearest) {
        clearest = evidence.misfit;
        placed = s;
      }
    }
    // Estimates of a slow pan can lean together for dozens of fields: a
    // join the picture shows clearly may lie where they place it somewhat
    // worse. Not so a step of most of a field, which the estimates place
    // on their own: a join the distances seem to show further out is a
    // coding artefact's or a scene cut's.
    const bool shownAmongTies = placed >= 0;
    const bool smallStep = std::fabs(gridResidual(later.phase, earlier.phase, period)) <= kLargestSmallStep;
    for (int32_t s = first + 1; s < end && !shownAmongTies && smallStep; ++s) {
      if (cost[static_cast<size_t>(s - first)] > nearlyAsWell) continue;
      if (std::find(ties.begin(), ties.end(), s) != ties.end()) continue;
      const JoinEvidence evidence = evidenceAt(s);
      if (evidence.misfit < clearest) {
        clearest = evidence.misfit;
        placed = s;
      }
    }
    // The film's own scene cuts fall on its breaks, so a change of shot
    // between two fields that lies on neither grid is the edit itself,
    // made where editors cut. Its jump hides the join from the distances
    // and places it better than the estimates or another cut.
    if (placed < 0) placed = cutOffBothGrids(cuts, cost, first, end, nearlyAsWell, period, earlier.phase, later.phase);
    // A join in a still picture shows nothing at all; one in motion would
    // show a little, however faintly, and showed nothing clearly. A join
    // behind a scene cut shows nothing either, and the cut placed it.
    if (placed < 0 && keep && wasBehindCut) placed = was;
    if (placed < 0 && !still.empty()) placed = placeJoin(sameParity, still, period, earlier.phase, later.phase);
    if (placed < 0 && keep) placed = was;
    if (placed < 0 && !open.empty()) placed = placeJoin(sameParity, open, period, earlier.phase, later.phase);
    if (placed < 0) {
      const std::vector<int32_t>& near = open.empty() ? ties : open;
      placed = *std::min_element(near.begin(), near.end(),
                                 [&](int32_t a, int32_t b) { return std::abs(a - was) < std::abs(b - was); });
    }
    earlier.endField = placed;
    later.firstField = placed;
  }
  return out;
}

}  // namespace morvane
