#include "cadence/edit_joins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cadence/cadence_fit.h"

namespace {

using morvane::BreakEstimate;
using morvane::CadenceSegment;
using morvane::kPeriod24;

constexpr int32_t kFields = 800;
constexpr double kLevel = 2.5;  // a slow pan's same-parity distance

// Same-parity distances D(a - 2, a) of a slow pan, wavering a little, with
// scene cuts and edit joins laid over it.
struct Distances {
  std::vector<double> skip;
  std::vector<double> step;  // opposite parity: the bob floor, for the fallback

  Distances() : skip(kFields), step(kFields) {
    for (int32_t a = 0; a < kFields; ++a) {
      skip[static_cast<size_t>(a)] = kLevel * (1.0 + 0.08 * std::sin(0.7 * a));
      step[static_cast<size_t>(a)] = 7.0 + 0.3 * std::sin(1.3 * a);
    }
    skip[0] = skip[1] = step[0] = std::nan("");
  }
  // A scene cut at break x (inside field floor(x)) of size jump.
  Distances& cut(double x, double jump) {
    const int32_t a = static_cast<int32_t>(std::floor(x));
    const double newShare = a + 1.0 - x;
    skip[static_cast<size_t>(a)] += newShare * jump;
    skip[static_cast<size_t>(a) + 1] += jump;
    skip[static_cast<size_t>(a) + 2] += (1.0 - newShare) * jump;
    step[static_cast<size_t>(a)] += newShare * jump;
    step[static_cast<size_t>(a) + 1] += (1.0 - newShare) * jump;
    return *this;
  }
  // A hold (or black) over fields [first, end): no field differs from
  // the one two before.
  Distances& hold(int32_t first, int32_t end) {
    for (int32_t a = first; a < end; ++a) skip[static_cast<size_t>(a)] = 0.0;
    return *this;
  }
  // An edit joining at boundary s: both distances across it span the
  // removed fields' motion, `times` the pan's level.
  Distances& join(int32_t s, double times) {
    skip[static_cast<size_t>(s)] *= times;
    skip[static_cast<size_t>(s) + 1] *= times;
    step[static_cast<size_t>(s)] *= 1.0 + 0.3 * (times - 1.0);
    return *this;
  }
};

TEST(SceneCuts, ShareOfEachSceneInTheBlendedFieldPlacesTheBreak) {
  for (double x : {120.2, 240.5, 360.83}) {
    SCOPED_TRACE(x);
    const std::vector<morvane::SceneCut> cuts = morvane::sceneCutsIn(Distances().cut(x, 40.0).skip, 0, kFields - 2);
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_NEAR(cuts[0].position, x, 0.01);
  }
  // An edit's join is a jump at a whole field: its position is the boundary.
  const std::vector<morvane::SceneCut> joins = morvane::sceneCutsIn(Distances().join(300, 3.0).skip, 0, kFields - 2);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_NEAR(joins[0].position, 300.0, 0.05);
}

TEST(JoinJump, RisesAtAJoinNotBesideItNorAtAScenesCut) {
  const std::vector<double> skip = Distances().join(300, 3.0).cut(500.5, 60.0).skip;
  EXPECT_GT(morvane::joinJump(skip, 300), 1.5);
  for (int32_t s : {298, 299, 301, 302, 500, 501, 502}) {
    SCOPED_TRACE(s);
    EXPECT_LT(morvane::joinJump(skip, s), 0.5);
  }
}

// Stretch A: breaks at 0.37 + k * period; stretch B: at 1.2 + k * period.
constexpr double kPhaseA = 0.37, kPhaseB = 1.2;
double breakOf(double phase, int k) { return phase + k * kPeriod24; }
// A scene cut 0.6 field into field 350: on neither grid (0.23 field after a
// break of A's), on the grid of phase 0.6.
constexpr double kThirdGridCut = 350.6, kThirdGridPhase = 0.6;

std::vector<int32_t> range(int32_t first, int32_t end) {
  std::vector<int32_t> r;
  for (int32_t s = first; s < end; ++s) r.push_back(s);
  return r;
}

struct PlaceCase {
  std::string name;
  Distances distances;
  int32_t expected;  // -1: the picture says nothing
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class PlaceJoinTable : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlaceJoinTable, BoundaryBetweenTheTwoGrids) {
  const PlaceCase& c = GetParam();
  EXPECT_EQ(morvane::placeJoin(c.distances.skip, range(260, 460), kPeriod24, kPhaseA, kPhaseB), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    SlowPans, PlaceJoinTable,
    ::testing::Values(
        PlaceCase{"nothing_to_see", Distances(), -1},
        PlaceCase{"join_alone", Distances().join(331, 2.5), 331},
        // 0.03 field before a break of the later grid, the join looks like
        // a cut on it.
        PlaceCase{"join_on_a_break_of_the_later_grid", Distances().join(397, 2.5), 397},
        // A far larger cut out of black on the later grid, after the join:
        // the largest step would take it.
        PlaceCase{"join_before_a_big_cut", Distances().join(331, 2.5).cut(breakOf(kPhaseB, 175), 120.0), 331},
        PlaceCase{"join_after_a_cut_on_the_earlier_grid", Distances().cut(breakOf(kPhaseA, 140), 80.0).join(331, 2.0),
                  331},
        // The edit removed fields right before a scene cut of the later
        // stretch: nothing shows the join, which lies next to that cut.
        PlaceCase{"hidden_before_a_cut_of_the_later_grid",
                  Distances().cut(breakOf(kPhaseA, 140), 80.0).cut(breakOf(kPhaseB, 160), 40.0),
                  static_cast<int32_t>(std::floor(breakOf(kPhaseB, 160)))},
        PlaceCase{"hidden_after_a_cut_of_the_earlier_grid", Distances().cut(breakOf(kPhaseA, 150), 40.0),
                  static_cast<int32_t>(std::floor(breakOf(kPhaseA, 150))) + 1},
        // Where the picture stands still, an edit shows nothing at all:
        // the join lies in the hold rather than next to that cut, as near it
        // as the count most boundaries of the hold give allows (380 lies
        // between a break of the earlier grid and the next of the later
        // one, and would add a film frame).
        PlaceCase{"hidden_in_a_hold_after_a_cut_of_the_earlier_grid",
                  Distances().cut(breakOf(kPhaseA, 150), 40.0).hold(380, 420), 381},
        // A small join whose shares place it 0.2 field before its boundary,
        // beside a break of the earlier grid, is a join, not a cut there.
        PlaceCase{"join_its_shares_place_off_its_boundary",
                  Distances().cut(312.76, 4.0).cut(breakOf(kPhaseB, 175), 120.0), 313},
        // A small join whose shares place it 0.09 field after its boundary,
        // beside a break of the earlier grid (317.03): the boundary itself,
        // not the one after it.
        PlaceCase{"join_its_shares_place_beside_a_break_of_the_earlier_grid", Distances().cut(317.09, 4.0), 317},
        // A scene cut on a field's edge on neither grid is the join itself
        // (an edit at a scene change) ...
        PlaceCase{"scene_change_on_neither_grid", Distances().cut(350.02, 80.0), 350},
        // ... unless joins either side of it show two edits around a third
        // grid: the first of them ends the earlier stretch.
        PlaceCase{"third_grid_between_two_joins", Distances().join(300, 2.5).cut(350.02, 80.0).join(400, 2.5), 300},
        // A scene cut well inside a field is no join, though the distances
        // across its later boundary rise above the new scene's share before
        // them more than a join's do. On neither grid, it lies on a third
        // one ...
        PlaceCase{"third_grid_through_a_cut_inside_a_field",
                  Distances().join(300, 2.5).cut(kThirdGridCut, 80.0).join(400, 2.5), 300},
        // ... and with a join on one side only, that join is the edit.
        PlaceCase{"join_before_a_cut_inside_a_field_on_neither_grid",
                  Distances().join(331, 2.5).cut(kThirdGridCut, 80.0), 331}),
    [](const ::testing::TestParamInfo<PlaceCase>& info) { return info.param.name; });

// Break estimates where the motion is large enough: stretch A's grid on
// [100, 250), stretch B's on [500, 700); the slow pans between say nothing.
std::vector<BreakEstimate> EstimatesAroundAGap() {
  std::vector<BreakEstimate> estimates(kFields);
  auto fill = [&](int32_t first, int32_t end, double phase) {
    for (int k = 0;; ++k) {
      const double x = breakOf(phase, k);
      if (x >= end) break;
      if (x >= first) estimates[static_cast<size_t>(std::floor(x))] = {x, 0.8};
    }
  };
  fill(100, 250, kPhaseA);
  fill(500, 700, kPhaseB);
  return estimates;
}

TEST(EditInASlowPan, TheJoinAndNotTheLargestStepStartsTheSegment) {
  const Distances d = Distances().join(331, 2.5).cut(breakOf(kPhaseB, 175), 120.0);
  morvane::CadenceFitOptions options;
  options.forcedPeriod = kPeriod24;
  options.joinEvidence = d.step;
  const std::vector<CadenceSegment> without = morvane::fitCadence(EstimatesAroundAGap(), kFields, options);
  ASSERT_EQ(without.size(), 2u);
  EXPECT_NE(without[1].firstField, 331);  // the fault: the cut's step wins
  options.sameParity = d.skip;
  const std::vector<CadenceSegment> with = morvane::fitCadence(EstimatesAroundAGap(), kFields, options);
  ASSERT_EQ(with.size(), 2u);
  EXPECT_EQ(with[1].firstField, 331);
  EXPECT_NEAR(morvane::gridResidual(with[0].phase, kPhaseA, kPeriod24), 0.0, 1e-6);
  EXPECT_NEAR(morvane::gridResidual(with[1].phase, kPhaseB, kPeriod24), 0.0, 1e-6);
}

// Photographs show an edit's join in a slow pan faintly; a film scene cut
// between two edits, on the grid of neither stretch the estimates see,
// rises far more at the boundary after it. The fit must end stretch A at
// the first join, and the stretch up to the second join takes the cut's
// grid.
TEST(EditInASlowPan, TwoEditsAroundACutOfAThirdGrid) {
  const Distances d = Distances().join(300, 2.5).cut(kThirdGridCut, 80.0).join(400, 2.5);
  morvane::CadenceFitOptions options;
  options.forcedPeriod = kPeriod24;
  options.joinEvidence = d.step;
  options.sameParity = d.skip;
  const std::vector<BreakEstimate> estimates = EstimatesAroundAGap();
  const std::vector<CadenceSegment> fitted = morvane::fitCadence(estimates, kFields, options);
  ASSERT_EQ(fitted.size(), 2u);
  EXPECT_EQ(fitted[1].firstField, 300);
  const std::vector<CadenceSegment> split = morvane::splitAtHiddenJoins(fitted, d.skip, estimates);
  const std::vector<std::pair<int32_t, double>> expected{{0, kPhaseA}, {300, kThirdGridPhase}, {400, kPhaseB}};
  ASSERT_EQ(split.size(), expected.size());
  for (size_t i = 0; i < split.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(split[i].firstField, expected[i].first);
    EXPECT_NEAR(morvane::gridResidual(split[i].phase, expected[i].second, kPeriod24), 0.0, 0.02);
  }
}

TEST(EditInASlowPan, GivenSegmentStartsAreKeptAndOnlyPhasesFitted) {
  morvane::CadenceFitOptions options;
  options.forcedPeriod = kPeriod24;
  options.segmentStarts = {400};
  const std::vector<CadenceSegment> fitted = morvane::fitCadence(EstimatesAroundAGap(), kFields, options);
  ASSERT_EQ(fitted.size(), 2u);
  EXPECT_EQ(fitted[1].firstField, 400);
  EXPECT_NEAR(morvane::gridResidual(fitted[1].phase, kPhaseB, kPeriod24), 0.0, 1e-6);
}

// One segment at stretch A's grid, fitted where the estimates are
// ([100, 250)); the slow pan after it hides a join and a scene cut.
struct HiddenCase {
  std::string name;
  Distances distances;
  std::vector<std::pair<int32_t, double>> expected;  // (first field, phase)
};

void PrintTo(const HiddenCase& c, std::ostream* os) { *os << c.name; }

class HiddenJoinTable : public ::testing::TestWithParam<HiddenCase> {};

TEST_P(HiddenJoinTable, StretchOnAnotherGridBecomesASegment) {
  const HiddenCase& c = GetParam();
  std::vector<BreakEstimate> estimates = EstimatesAroundAGap();
  for (size_t a = 500; a < estimates.size(); ++a) estimates[a] = {};
  const CadenceSegment whole{0, kFields, kPeriod24, kPhaseA, 0.5};
  const std::vector<CadenceSegment> split = morvane::splitAtHiddenJoins({whole}, c.distances.skip, estimates);
  ASSERT_EQ(split.size(), c.expected.size());
  EXPECT_EQ(split.back().endField, kFields);
  for (size_t i = 0; i < split.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(split[i].firstField, c.expected[i].first);
    EXPECT_NEAR(morvane::gridResidual(split[i].phase, c.expected[i].second, kPeriod24), 0.0, 0.02);
  }
}

INSTANTIATE_TEST_SUITE_P(
    SlowPans, HiddenJoinTable,
    ::testing::Values(
        HiddenCase{"join_then_cut_of_another_grid", Distances().join(560, 2.5).cut(breakOf(kPhaseB, 288), 60.0),
                   {{0, kPhaseA}, {560, kPhaseB}}},
        HiddenCase{"cut_on_the_segments_grid", Distances().join(560, 2.5).cut(breakOf(kPhaseA, 288), 60.0),
                   {{0, kPhaseA}}},
        // A scene cut 0.05 field before a field's end jumps as a join does,
        // but by a scene's worth.
        HiddenCase{"cut_on_a_fields_edge", Distances().join(560, 2.5).cut(breakOf(kPhaseB, 285), 80.0),
                   {{0, kPhaseA}, {560, kPhaseB}}},
        HiddenCase{"off_grid_cut_without_a_join", Distances().cut(breakOf(kPhaseB, 288), 60.0), {{0, kPhaseA}}},
        HiddenCase{"stretch_between_two_joins",
                   Distances().join(560, 2.5).cut(breakOf(kPhaseB, 288), 60.0).join(645, 2.5),
                   {{0, kPhaseA}, {560, kPhaseB}, {645, kPhaseA}}},
        // An edit at a scene change whose join falls on a break of the
        // segment's grid (642.03): the cut is the segment's, and the
        // stretch on the other grid ends there.
        HiddenCase{"stretch_ended_by_a_cut_of_the_segments_grid",
                   Distances().join(560, 2.5).cut(breakOf(kPhaseB, 288), 60.0).cut(breakOf(kPhaseA, 308), 80.0),
                   {{0, kPhaseA}, {560, kPhaseB}, {642, kPhaseA}}},
        // The second join rises too little to count as a cut.
        HiddenCase{"stretch_ended_by_a_faint_join",
                   Distances().join(560, 2.5).cut(breakOf(kPhaseB, 288), 60.0).join(645, 1.8),
                   {{0, kPhaseA}, {560, kPhaseB}, {645, kPhaseA}}}),
    [](const ::testing::TestParamInfo<HiddenCase>& info) { return info.param.name; });

// Stretches of two segments of the first fit whose scene cuts place grids
// a few hundredths apart are one stretch: no boundary between them.
TEST(HiddenJoins, NeighboursOnOneGridFromTwoSegmentsAreOne) {
  const Distances d = Distances()
                          .join(560, 2.5)
                          .cut(breakOf(kPhaseB, 280), 60.0)
                          .cut(breakOf(kPhaseB, 300) + 0.015, 60.0)
                          .join(700, 2.5);
  std::vector<BreakEstimate> estimates = EstimatesAroundAGap();
  for (size_t a = 500; a < estimates.size(); ++a) estimates[a] = {};
  const std::vector<CadenceSegment> fitted{{0, 600, kPeriod24, kPhaseA, 0.5}, {600, kFields, kPeriod24, 1.7, 0.5}};
  const std::vector<CadenceSegment> split = morvane::splitAtHiddenJoins(fitted, d.skip, estimates);
  const std::vector<std::pair<int32_t, double>> expected{{0, kPhaseA}, {560, kPhaseB}, {700, 1.7}};
  ASSERT_EQ(split.size(), expected.size());
  for (size_t i = 0; i < split.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(split[i].firstField, expected[i].first);
    EXPECT_NEAR(morvane::gridResidual(split[i].phase, expected[i].second, kPeriod24), 0.0, 0.02);
  }
}

}  // namespace
