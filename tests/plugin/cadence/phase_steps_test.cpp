#include "cadence/phase_steps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cadence/cadence_fit.h"
#include "cadence/edit_joins.h"

namespace {

using morvane::BreakEstimate;
using morvane::CadenceSegment;
using morvane::kPeriod24;

constexpr int32_t kFields = 800;
constexpr int32_t kJoin = 400;
constexpr double kPhase = 0.37;
// Two fields removed move the grid by 2 - 25/12 field.
constexpr double kTwoFieldsStep = kPeriod24 - 2.0;

// Same-parity distances of a slow pan, wavering a little; a join raises the
// two distances across it by `times`.
std::vector<double> SlowPan(double times) {
  std::vector<double> skip(kFields);
  for (int32_t a = 0; a < kFields; ++a) skip[static_cast<size_t>(a)] = 2.5 * (1.0 + 0.08 * std::sin(0.7 * a));
  skip[0] = skip[1] = std::nan("");
  skip[kJoin] *= times;
  skip[kJoin + 1] *= times;
  return skip;
}

// One estimate per break, scattered by a few thousandths of a field: on
// kPhase before the join and on kPhase + step after it.
std::vector<BreakEstimate> Estimates(double step) {
  std::vector<BreakEstimate> estimates(kFields);
  for (int k = 0;; ++k) {
    const double x = kPhase + k * kPeriod24;
    if (x >= kFields) break;
    const double shifted = x >= kJoin ? x + step : x;
    const size_t a = static_cast<size_t>(std::floor(shifted));
    if (a < estimates.size()) estimates[a] = {shifted + 0.004 * std::sin(1.7 * k), 0.8};
  }
  return estimates;
}

struct StepCase {
  std::string name;
  double joinTimes;  // 1: no join in the picture
  double step;
  bool split;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class PhaseStepTable : public ::testing::TestWithParam<StepCase> {};

TEST_P(PhaseStepTable, SplitsOnlyWhereAFaintJoinMovesThePhase) {
  const StepCase& c = GetParam();
  const CadenceSegment whole{0, kFields, kPeriod24, kPhase, 0.5};
  const std::vector<CadenceSegment> split = morvane::splitAtPhaseSteps({whole}, SlowPan(c.joinTimes), Estimates(c.step));
  ASSERT_EQ(split.size(), c.split ? 2u : 1u);
  EXPECT_EQ(split.front().firstField, 0);
  EXPECT_EQ(split.back().endField, kFields);
  EXPECT_DOUBLE_EQ(split.front().phase, kPhase);
  if (c.split) {
    EXPECT_EQ(split[0].endField, kJoin);
    EXPECT_EQ(split[1].firstField, kJoin);
    EXPECT_NEAR(morvane::gridResidual(split[1].phase, kPhase + c.step, kPeriod24), 0.0, 0.005);
  }
}

TEST(PhaseSteps, TheTablesJoinIsTooFaintForTheJoinSearch) {
  const double jump = morvane::joinJump(SlowPan(1.4), kJoin);
  EXPECT_GT(jump, 0.2);
  EXPECT_LT(jump, 0.5);
}

// A join whose second distance rises most, with a little rise after it,
// passes for a small scene cut a tenth of a field into the join's field,
// off the segment's grid: that is the join, not a cut that explains it.
TEST(PhaseSteps, AJoinThatPassesForASmallCutOffTheGridStillSplits) {
  std::vector<double> skip = SlowPan(1.0);
  skip[kJoin] *= 1.9;
  skip[kJoin + 1] *= 2.3;
  skip[kJoin + 2] *= 1.2;
  const std::vector<morvane::SceneCut> cuts = morvane::sceneCutsIn(skip, kJoin - 5, kJoin + 5);
  ASSERT_EQ(cuts.size(), 1u);
  ASSERT_NEAR(cuts[0].position, kJoin, 0.15);
  ASSERT_GT(std::fabs(morvane::gridResidual(cuts[0].position, kPhase, kPeriod24)), 0.1);
  const CadenceSegment whole{0, kFields, kPeriod24, kPhase, 0.5};
  const std::vector<CadenceSegment> split = morvane::splitAtPhaseSteps({whole}, skip, Estimates(kTwoFieldsStep));
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[1].firstField, kJoin);
  EXPECT_NEAR(morvane::gridResidual(split[1].phase, kPhase + kTwoFieldsStep, kPeriod24), 0.0, 0.005);
}

// Two fields removed in the middle of black, in a clip twice as long: the
// 300 fields either side of the black are a slow stretch whose estimates
// say nothing, so only estimates further than 250 fields from the join
// tell its two phases apart.
TEST(PhaseSteps, AStepAcrossBlackIsJudgedOnTheEstimatesBeyondTheSlowStretchBesideIt) {
  constexpr int32_t kLongFields = 2 * kFields, kBlackJoin = kFields;
  constexpr int32_t kBlackFrom = kBlackJoin - 40, kBlackTo = kBlackJoin + 40;
  constexpr int32_t kSaysNothingFrom = kBlackJoin - 300, kSaysNothingTo = kBlackJoin + 300;
  std::vector<double> skip(kLongFields);
  for (int32_t a = 0; a < kLongFields; ++a) {
    const bool black = a >= kBlackFrom && a < kBlackTo;
    skip[static_cast<size_t>(a)] = black ? 0.05 : 2.5 * (1.0 + 0.08 * std::sin(0.7 * a));
  }
  skip[0] = skip[1] = std::nan("");
  std::vector<BreakEstimate> estimates(kLongFields);
  for (int k = 0;; ++k) {
    const double x = kPhase + k * kPeriod24;
    if (x >= kLongFields) break;
    const double shifted = x >= kBlackJoin ? x + kTwoFieldsStep : x;
    const int32_t a = static_cast<int32_t>(std::floor(shifted));
    if (a >= kLongFields || (a >= kSaysNothingFrom && a < kSaysNothingTo)) continue;
    estimates[static_cast<size_t>(a)] = {shifted + 0.004 * std::sin(1.7 * k), 0.8};
  }
  const CadenceSegment whole{0, kLongFields, kPeriod24, kPhase, 0.5};
  const std::vector<CadenceSegment> split = morvane::splitAtPhaseSteps({whole}, skip, estimates);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_GE(split[1].firstField, kBlackFrom);
  EXPECT_LE(split[1].firstField, kBlackTo);
  EXPECT_NEAR(morvane::gridResidual(split[1].phase, kPhase + kTwoFieldsStep, kPeriod24), 0.0, 0.005);
}

INSTANTIATE_TEST_SUITE_P(
    SlowPan, PhaseStepTable,
    ::testing::Values(StepCase{"two_fields_removed", 1.4, kTwoFieldsStep, true},
                      StepCase{"twenty_three_fields_removed", 1.4, -kTwoFieldsStep, true},
                      StepCase{"no_join_in_the_picture", 1.0, kTwoFieldsStep, false},
                      StepCase{"join_without_a_step", 1.4, 0.0, false},
                      // Faint or coded motion leans this much.
                      StepCase{"step_of_a_lean", 1.4, 0.02, false},
                      // Significant, but no whole number of fields removed
                      // from 24 frames/s film moves the grid by 0.05 field.
                      StepCase{"step_no_edit_can_make", 1.4, 0.05, false}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return info.param.name; });

}  // namespace
