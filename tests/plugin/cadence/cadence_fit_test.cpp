#include "cadence/cadence_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using morvane::BreakEstimate;
using morvane::CadenceSegment;
using morvane::kPeriod23976;
using morvane::kPeriod24;

// A stretch of the true cadence: breaks at phase + k * period over fields
// [first, end).
struct Stretch {
  int32_t first, end;
  double period, phase;
};

// Estimates as a field analysis gives them: each field that holds a break
// estimates it with Gaussian error; a share of the other fields give junk
// anywhere in or next to them; fields in holes say nothing.
struct EstimateMaker {
  double error = 0.03;
  double junkShare = 0.5;
  std::vector<std::pair<int32_t, int32_t>> holes;  // [first, end) without motion
  uint32_t seed = 7;

  std::vector<BreakEstimate> operator()(const std::vector<Stretch>& truth, int32_t fields) const {
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, error);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<BreakEstimate> estimates(static_cast<size_t>(fields));
    for (const Stretch& s : truth) {
      for (int32_t a = s.first; a < s.end; ++a) {
        const double k = std::ceil((a - s.phase) / s.period);
        const double x = s.phase + k * s.period;
        BreakEstimate& e = estimates[static_cast<size_t>(a)];
        if (x < a + 1.0) {
          e = {x + gauss(random), 0.8};
        } else if (uniform(random) < junkShare) {
          e = {a + 1.2 * uniform(random), 0.5};
        }
      }
    }
    for (const auto& hole : holes) {
      for (int32_t a = hole.first; a < hole.second; ++a) estimates[static_cast<size_t>(a)] = {};
    }
    return estimates;
  }
};

struct FitCase {
  std::string name;
  std::vector<Stretch> truth;
  EstimateMaker maker;
  double forcedPeriod = 0.0;
  // Expected segments as (first field, period, phase); a cut may land
  // within cutSlack fields of the truth.
  int32_t cutSlack = 3;
  double leastConfidence = 0.5;
  double phaseTolerance = 0.01;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class CadenceFitTable : public ::testing::TestWithParam<FitCase> {};

TEST_P(CadenceFitTable, FindsPeriodPhaseAndSegments) {
  const FitCase& c = GetParam();
  const int32_t fields = c.truth.back().end;
  morvane::CadenceFitOptions options;
  options.forcedPeriod = c.forcedPeriod;
  const std::vector<CadenceSegment> fitted = morvane::fitCadence(c.maker(c.truth, fields), fields, options);
  ASSERT_EQ(fitted.size(), c.truth.size());
  EXPECT_EQ(fitted.front().firstField, 0);
  EXPECT_EQ(fitted.back().endField, fields);
  for (size_t i = 0; i < fitted.size(); ++i) {
    const Stretch& t = c.truth[i];
    SCOPED_TRACE("segment " + std::to_string(i));
    EXPECT_EQ(fitted[i].period, t.period);
    if (i > 0) {
      EXPECT_NEAR(fitted[i].firstField, t.first, c.cutSlack);
    }
    // Phases compare as grids: the same breaks, whatever k they start at.
    EXPECT_NEAR(morvane::gridResidual(t.phase, fitted[i].phase, t.period), 0.0, c.phaseTolerance);
    EXPECT_GE(fitted[i].phase, 0.0);
    EXPECT_LT(fitted[i].phase, fitted[i].period);
    EXPECT_GT(fitted[i].confidence, c.leastConfidence);
  }
}

EstimateMaker Noisier() {
  EstimateMaker m;
  m.error = 0.08;
  m.junkShare = 0.9;
  return m;
}

EstimateMaker WithHold() {
  EstimateMaker m;
  m.holes = {{200, 260}, {400, 420}};
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    KnownBreakLists, CadenceFitTable,
    ::testing::Values(FitCase{"film24_phase037", {{0, 600, kPeriod24, 0.37}}, {}},
                      FitCase{"film24_phase0", {{0, 600, kPeriod24, 0.0}}, {}},
                      FitCase{"film23976", {{0, 600, kPeriod23976, 1.21}}, {}},
                      FitCase{"film23976_long", {{0, 3000, kPeriod23976, 0.5}}, {}},
                      FitCase{"scattered_estimates_and_junk", {{0, 600, kPeriod24, 1.9}}, Noisier(), 0.0, 3, 0.3, 0.02},
                      FitCase{"holds_say_nothing", {{0, 600, kPeriod24, 0.8}}, WithHold()},
                      FitCase{"edit_at_300", {{0, 300, kPeriod24, 0.37}, {300, 600, kPeriod24, 1.2}}, {}},
                      FitCase{"two_edits", {{0, 180, kPeriod24, 0.1}, {180, 390, kPeriod24, 1.0}, {390, 600, kPeriod24, 0.55}}, {}},
                      FitCase{"edit_23976", {{0, 330, kPeriod23976, 0.3}, {330, 600, kPeriod23976, 1.5}}, {}},
                      FitCase{"forced_24", {{0, 600, kPeriod24, 0.6}}, {}, kPeriod24},
                      FitCase{"forced_other_period", {{0, 600, 2.5, 0.6}}, {}, 2.5}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return info.param.name; });

TEST(CadenceFit, NothingToFitGivesOneSegmentAtPhaseZero) {
  const std::vector<CadenceSegment> fitted =
      morvane::fitCadence(std::vector<BreakEstimate>(100), 100, morvane::CadenceFitOptions{});
  ASSERT_EQ(fitted.size(), 1u);
  EXPECT_EQ(fitted[0].firstField, 0);
  EXPECT_EQ(fitted[0].endField, 100);
  EXPECT_EQ(fitted[0].confidence, 0.0);
  EXPECT_TRUE(morvane::fitCadence({}, 0, morvane::CadenceFitOptions{}).empty());
}

// Coded pictures in slow, low-contrast motion give many confident estimates
// that scatter widely and lean together; clear motion gives fewer, tight
// ones. The lean must not carry the segment's phase by sheer number.
TEST(CadenceFit, TightStretchesOutweighManyScatteredLeaningOnes) {
  const double phase = 0.37;
  std::mt19937 random(11);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<BreakEstimate> estimates(300);
  for (int32_t a = 0; a < 300; ++a) {
    const double k = std::ceil((a - phase) / kPeriod24);
    const double x = phase + k * kPeriod24;
    if (x >= a + 1.0) continue;
    const bool tight = a < 100;
    estimates[static_cast<size_t>(a)] =
        tight ? BreakEstimate{x + 0.002 * gauss(random), 0.3} : BreakEstimate{x + 0.02 + 0.03 * gauss(random), 0.9};
  }
  morvane::CadenceFitOptions options;
  options.forcedPeriod = kPeriod24;
  const std::vector<CadenceSegment> fitted = morvane::fitCadence(estimates, 300, options);
  ASSERT_EQ(fitted.size(), 1u);
  EXPECT_NEAR(morvane::gridResidual(phase, fitted[0].phase, kPeriod24), 0.0, 0.005);
}

// A short segment between two edits' joins whose only break estimate away
// from them is one clear one: the estimates on the joins (fields 100 and
// 174, 0.04 field before a break of its grid) place the cuts, not its grid.
TEST(CadenceFit, EstimatesOnTheCutsBetweenSegmentsLeaveTheirPhasesAlone) {
  const double phases[] = {0.5, std::fmod(100.04, kPeriod24), 1.3};
  const int32_t starts[] = {0, 100, 175, 300};
  std::vector<BreakEstimate> estimates(300);
  for (int s = 0; s < 3; ++s) {
    for (int32_t a = starts[s]; a < starts[s + 1]; ++a) {
      const double x = phases[s] + std::ceil((a - phases[s]) / kPeriod24) * kPeriod24;
      if (x < a + 1.0 && (s != 1 || a == 135)) estimates[static_cast<size_t>(a)] = {x, 0.9};
    }
  }
  estimates[100] = {100.0, 0.5};
  estimates[174] = {175.0, 0.5};
  morvane::CadenceFitOptions options;
  options.forcedPeriod = kPeriod24;
  options.segmentStarts = {100, 175};
  options.segmentPhases = {phases[0], phases[1], phases[2]};
  const std::vector<CadenceSegment> fitted = morvane::fitCadence(estimates, 300, options);
  ASSERT_EQ(fitted.size(), 3u);
  for (int s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    EXPECT_NEAR(morvane::gridResidual(phases[s], fitted[static_cast<size_t>(s)].phase, kPeriod24), 0.0, 0.002);
  }
}

// Two and a half hours without an edit: one segment, so every sum over
// its stretches spans 450,000 fields.
TEST(CadenceFit, ASegmentOfHoursIsFittedWhole) {
  constexpr int32_t kFields = 450000;
  EstimateMaker maker;
  const std::vector<BreakEstimate> estimates = maker({{0, kFields, kPeriod24, 0.9}}, kFields);
  morvane::CadenceFitOptions options;
  options.forcedPeriod = kPeriod24;
  const std::vector<CadenceSegment> fitted = morvane::fitCadence(estimates, kFields, options);
  ASSERT_EQ(fitted.size(), 1u);
  EXPECT_EQ(fitted[0].endField, kFields);
  EXPECT_NEAR(morvane::gridResidual(0.9, fitted[0].phase, kPeriod24), 0.0, 0.005);
}

// A last stretch too short for the windows after it to confirm its phase
// is a new segment only when the picture shows a join where it begins.
TEST(CadenceFit, AJumpNearTheEndNeedsAJoinInThePicture) {
  EstimateMaker maker;
  maker.error = 0.01;
  const std::vector<BreakEstimate> estimates = maker({{0, 540, kPeriod24, 0.4}, {540, 600, kPeriod24, 0.53}}, 600);
  morvane::CadenceFitOptions options;
  options.forcedPeriod = kPeriod24;
  options.sameParity.assign(600, 5.0);
  EXPECT_EQ(morvane::fitCadence(estimates, 600, options).size(), 1u) << "no join: one segment";
  options.sameParity[540] = options.sameParity[541] = 10.0;
  const std::vector<CadenceSegment> joined = morvane::fitCadence(estimates, 600, options);
  ASSERT_EQ(joined.size(), 2u) << "a join: the jump is an edit";
  EXPECT_NEAR(joined[1].firstField, 540, 3);
}

// A stretch between two edits whose motion says little after its first
// fifty fields (a fade): no informative window after the jump keeps its
// phase, the weak ones do. With its first join in the picture it is a
// segment.
TEST(CadenceFit, AJumpOnlyWeakWindowsKeepNeedsAJoinInThePicture) {
  EstimateMaker maker;
  maker.error = 0.01;
  maker.junkShare = 0.0;
  std::vector<BreakEstimate> estimates =
      maker({{0, 300, kPeriod24, 0.4}, {300, 600, kPeriod24, 1.2}, {600, 900, kPeriod24, 0.7}}, 900);
  for (int32_t a = 350; a < 600; ++a) estimates[static_cast<size_t>(a)].confidence *= 0.075;
  morvane::CadenceFitOptions options;
  options.forcedPeriod = kPeriod24;
  options.sameParity.assign(900, 5.0);
  options.sameParity[600] = options.sameParity[601] = 10.0;
  EXPECT_EQ(morvane::fitCadence(estimates, 900, options).size(), 2u) << "no join: the fade's phase is lost";
  options.sameParity[300] = options.sameParity[301] = 10.0;
  const std::vector<CadenceSegment> joined = morvane::fitCadence(estimates, 900, options);
  ASSERT_EQ(joined.size(), 3u) << "a join: the jump is an edit";
  EXPECT_NEAR(joined[1].firstField, 300, 3);
  EXPECT_NEAR(joined[2].firstField, 600, 3);
  EXPECT_NEAR(morvane::gridResidual(joined[1].phase, 1.2, kPeriod24), 0.0, 0.01);
  EXPECT_NEAR(morvane::gridResidual(joined[2].phase, 0.7, kPeriod24), 0.0, 0.01);
}

TEST(CadenceFit, ForcedPeriodIsKeptEvenWhereAnotherFitsBetter) {
  EstimateMaker maker;
  const std::vector<BreakEstimate> estimates = maker({{0, 600, kPeriod23976, 0.4}}, 600);
  morvane::CadenceFitOptions forced;
  forced.forcedPeriod = kPeriod24;
  for (const CadenceSegment& s : morvane::fitCadence(estimates, 600, forced)) EXPECT_EQ(s.period, kPeriod24);
  EXPECT_EQ(morvane::fitCadence(estimates, 600, {}).front().period, kPeriod23976);
}

// The period the estimates show, held to neither film rate: near the
// film's own, many standard errors from the other, whatever the phase jumps
// of the edits given, and over hours (k read piece by piece).
TEST(CadenceFreePeriod, ShowsTheFilmsRateFarFromTheOther) {
  struct Case {
    std::string name;
    std::vector<Stretch> truth;
    EstimateMaker maker;
    std::vector<int32_t> starts;
  };
  const Case cases[] = {
      {"24", {{0, 600, kPeriod24, 0.37}}, EstimateMaker(), {}},
      {"23976", {{0, 600, kPeriod23976, 1.21}}, EstimateMaker(), {}},
      {"23976_scattered_with_junk", {{0, 600, kPeriod23976, 0.5}}, Noisier(), {}},
      {"24_holds", {{0, 600, kPeriod24, 0.8}}, WithHold(), {}},
      {"23976_two_edits", {{0, 180, kPeriod23976, 0.1}, {180, 390, kPeriod23976, 1.0}, {390, 600, kPeriod23976, 0.55}},
       EstimateMaker(), {180, 390}},
      {"24_hours", {{0, 200000, kPeriod24, 0.9}}, EstimateMaker(), {}},
      {"23976_hours", {{0, 200000, kPeriod23976, 0.9}}, EstimateMaker(), {}},
  };
  const double apart = kPeriod23976 - kPeriod24;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double period = c.truth.front().period;
    const double other = period == kPeriod24 ? kPeriod23976 : kPeriod24;
    const morvane::PeriodFit fit =
        morvane::fitFreePeriod(c.maker(c.truth, c.truth.back().end), c.starts, 0.5 * (kPeriod24 + kPeriod23976));
    EXPECT_NEAR(fit.period, period, 0.1 * apart);
    EXPECT_GT(std::fabs(fit.period - other) * std::sqrt(fit.precision), 10.0);
  }
}

// Three hundred fields of widely scattered estimates, nine fields in ten
// without a break giving junk, and a hold: the local phase's creep and the
// summed agreement with each rate's grid chose the wrong rate for each of
// these; the line through the estimates does not.
TEST(CadenceFit, AShortScatteredClipWithAHoldGetsItsOwnRate) {
  struct Case {
    double period, error;
    uint32_t seed;
  };
  const Case cases[] = {{kPeriod24, 0.08, 10}, {kPeriod24, 0.1, 2}, {kPeriod23976, 0.08, 11}, {kPeriod23976, 0.1, 19}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.period) + " seed " + std::to_string(c.seed));
    EstimateMaker maker;
    maker.error = c.error;
    maker.junkShare = 0.9;
    maker.seed = c.seed;
    maker.holes = {{100, 160}};
    const std::vector<CadenceSegment> fitted = morvane::fitCadence(maker({{0, 300, c.period, 0.37}}, 300), 300, {});
    for (const CadenceSegment& s : fitted) EXPECT_EQ(s.period, c.period);
  }
}

TEST(CadenceFreePeriod, NothingToFitShowsNoPeriod) {
  EXPECT_EQ(morvane::fitFreePeriod(std::vector<BreakEstimate>(300), {}, kPeriod24).precision, 0.0);
  EXPECT_EQ(morvane::fitFreePeriod({}, {}, kPeriod24).precision, 0.0);
}

TEST(CadenceBreaks, ListEveryBreakOnceWithCutsAndNoSliversAtTheEnds) {
  struct Case {
    std::string name;
    std::vector<CadenceSegment> segments;
    std::vector<double> expected;
  };
  const double p = 2.0;
  const std::vector<Case> cases = {
      {"plain", {{0, 7, p, 0.5, 1}}, {0.5, 2.5, 4.5, 6.5}},
      {"break_on_clip_start_is_no_break", {{0, 5, p, 0.0, 1}}, {2.0, 4.0}},
      {"sliver_at_start_dropped", {{0, 5, p, 0.01, 1}}, {2.01, 4.01}},
      {"sliver_at_end_dropped", {{0, 5, p, 0.99, 1}}, {0.99, 2.99}},
      {"cut_between_segments", {{0, 4, p, 0.5, 1}, {4, 8, p, 1.0, 1}}, {0.5, 2.5, 4.0, 5.0, 7.0}},
      {"break_on_cut_counted_once", {{0, 4, p, 0.5, 1}, {4, 8, p, 0.0, 1}}, {0.5, 2.5, 4.0, 6.0}},
      {"break_just_after_cut_dropped", {{0, 4, p, 0.5, 1}, {4, 8, p, 0.01, 1}}, {0.5, 2.5, 4.0, 6.01}},
  };
  for (const Case& c : cases) {
    const std::vector<double> breaks = morvane::breaksOf(c.segments);
    ASSERT_EQ(breaks.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < breaks.size(); ++i) EXPECT_NEAR(breaks[i], c.expected[i], 1e-12) << c.name << " " << i;
  }
}

}  // namespace
