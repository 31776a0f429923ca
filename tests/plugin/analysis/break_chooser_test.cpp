#include "analysis/break_chooser.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis_fixtures.h"
#include "frameserver/environment.h"
#include "support/memory_clip.h"

namespace morvane {
namespace {

using analysis_fixtures::Levels;
using analysis_fixtures::SawtoothLevels;

// Compares break lists where a break that is not a number must stand
// exactly where one is expected.
void ExpectBreaks(const BreakList& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    if (std::isnan(expected[k])) {
      EXPECT_TRUE(std::isnan(actual[k])) << "break " << k << " is " << actual[k];
    } else {
      EXPECT_DOUBLE_EQ(actual[k], expected[k]) << "break " << k;
    }
  }
}

// Field 4 stands alone between two black fields (its neighbours are
// identical, so its cosine is exactly 1); field 11 is the 25/75 mix of
// fields 10 and 12; everything else repeats its predecessor.
std::vector<uint8_t> CutAndBlendLevels(int count) {
  std::vector<uint8_t> levels = {0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 25};
  levels.resize(static_cast<size_t>(count), 100);
  return levels;
}

struct BlendCase {
  const char* name;
  std::vector<uint8_t> levels;  // the tested field is field 2
  double cosineThreshold;
  bool blend;
};

class IsBlendTest : public ::testing::TestWithParam<BlendCase> {};

TEST_P(IsBlendTest, AcceptsPositionsAndCosinesUpToTheirLimitsInclusive) {
  const BlendCase& c = GetParam();
  frameserver::Environment env;
  DifferenceCache cache(Levels(c.levels));
  BlendGeometry geometry(cache);
  BreakClassifier classifier(geometry, c.cosineThreshold, kRepeatThreshold);
  EXPECT_EQ(classifier.isBlend(2, &env), c.blend);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, IsBlendTest,
    ::testing::Values(BlendCase{"positionAtLowLimit", {0, 0, 1, 100, 100}, 0, true},
                      BlendCase{"positionAtHighLimit", {0, 0, 99, 100, 100}, 0, true},
                      BlendCase{"positionJustBelowLowLimit", {0, 0, 1, 102, 102}, 0, false},
                      BlendCase{"positionJustAboveHighLimit", {0, 0, 101, 102, 102}, 0, false},
                      BlendCase{"cosineAtThreshold", {0, 0, 30, 100, 100}, -1, true},
                      BlendCase{"cosineAboveThreshold", {0, 0, 30, 100, 100}, -1.000001, false},
                      // Neighbours identical: the position is not a number, which passes
                      // the range test, and the cosine 1 decides.
                      BlendCase{"positionNotANumberCosineOne", {0, 0, 60, 0, 0}, 1, true},
                      BlendCase{"positionNotANumberCosineAboveThreshold", {0, 0, 60, 0, 0}, 0.99, false},
                      BlendCase{"repeatIsNeverABlend", {0, 50, 50, 90, 90}, 1, false}),
    [](const ::testing::TestParamInfo<BlendCase>& info) { return std::string(info.param.name); });

// Field 2 differs from field 1 by exactly 2.9 (one pixel of 100 off by 29).
PClip StepOfExactlyTwoPointNine() {
  const VideoInfo vi = test_support::Yv12Info(10, 10, 4);
  return test_support::MakeClip(vi, [](int n, int plane, int x, int y) {
    if (plane != PLANAR_Y) return uint8_t{128};
    if (n == 0) return uint8_t{200};
    return static_cast<uint8_t>(n == 2 && x == 0 && y == 0 ? 29 : 0);
  });
}

TEST(IsRepeat, AcceptsAStepOfExactlyTheThresholdAndNeverField0) {
  frameserver::Environment env;
  DifferenceCache cache(StepOfExactlyTwoPointNine());
  BlendGeometry geometry(cache);
  ASSERT_EQ(geometry.stepDifference(2, &env), 2.9);
  BreakClassifier classifier(geometry, 0.0, kRepeatThreshold);
  EXPECT_TRUE(classifier.isRepeat(2, &env));
  EXPECT_FALSE(BreakClassifier(geometry, 0.0, 2.89).isRepeat(2, &env));
  // Field 0 has no predecessor; the clip answers field -1 with field 0,
  // a step of 0, which must not make it a repeat.
  EXPECT_FALSE(classifier.isRepeat(0, &env));
  EXPECT_EQ(geometry.stepDifference(0, &env), 0.0);
}

TEST(BreaksIn, PutsCleanCutsOnWholeFieldsAndBlendBreaksInsideTheBlend) {
  frameserver::Environment env;
  DifferenceCache cache(Levels(CutAndBlendLevels(30)));
  BlendGeometry geometry(cache);
  // Field 11 is a 0.25 blend: its break is at 11.75, with no cut at 11 or 12.
  ExpectBreaks(BreakClassifier(geometry, 0.0, kRepeatThreshold).breaksIn(0, 25, &env), {4, 5, 11.75});
  // With the blend test switched off, field 11 is a cut on both sides.
  ExpectBreaks(BreakClassifier(geometry, std::nan(""), kRepeatThreshold).breaksIn(0, 25, &env), {4, 5, 11, 12});
  // At threshold 1 the lone field 4 counts as a blend whose break is not a
  // number; it is kept in place.
  ExpectBreaks(BreakClassifier(geometry, 1.0, kRepeatThreshold).breaksIn(0, 25, &env), {NAN, 11.75});
}

TEST(BreakChooser, TakesCandidatesFromTheBlockAndTheFieldAfterItWhenThereIsOne) {
  frameserver::Environment env;
  DifferenceCache cache(Levels(SawtoothLevels(50)));
  BlendGeometry geometry(cache);
  const BreakChooser chooser(geometry, kRepeatThreshold, kBreakCount);
  EXPECT_EQ(chooser.candidates(0, 25, &env).size(), 27u);
  EXPECT_EQ(chooser.candidates(25, 50, &env).size(), 26u);
}

TEST(BreakChooser, SortsCandidatesAscendingWithNotANumberLast) {
  frameserver::Environment env;
  DifferenceCache cache(Levels(CutAndBlendLevels(30)));
  BlendGeometry geometry(cache);
  const std::vector<double> sorted = BreakChooser(geometry, kRepeatThreshold, kBreakCount).candidates(0, 25, &env);
  ASSERT_EQ(sorted.size(), 27u);
  EXPECT_EQ(sorted[0], -1.0);  // the blend at field 11
  EXPECT_EQ(sorted[1], 0.0);
  EXPECT_EQ(sorted[2], 1.0);  // the lone field 4
  for (size_t k = 3; k < sorted.size(); ++k) EXPECT_TRUE(std::isnan(sorted[k])) << k;
}

struct ChoiceCase {
  const char* name;
  std::vector<uint8_t> levels;
  int32_t first;
  std::vector<double> breaks;
};

class ChooseTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseTest, ChoosesTheBreaksOfTheBlock) {
  const ChoiceCase& c = GetParam();
  frameserver::Environment env;
  DifferenceCache cache(Levels(c.levels));
  BlendGeometry geometry(cache);
  ExpectBreaks(BreakChooser(geometry, kRepeatThreshold, kBreakCount).choose(c.first, c.first + 25, &env), c.breaks);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, ChooseTest,
    ::testing::Values(
        // 25 cuts under every candidate: the first 12 in field order.
        ChoiceCase{"moreThanTwelveKeepsTheFirstTwelve", SawtoothLevels(60), 25,
                   {26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37}},
        // No candidate reaches 12 (3, 2 or 4 breaks): the list under threshold
        // 0 with all its breaks, not the list of the last candidate tried.
        ChoiceCase{"fewerThanTwelveUsesThresholdZero", CutAndBlendLevels(30), 0, {4, 5, 11.75}},
        ChoiceCase{"fewerThanTwelveInTheLastBlock", CutAndBlendLevels(25), 0, {4, 5, 11.75}},
        // Thresholds 0 and 1 both give 14 breaks but different lists: the
        // larger threshold wins the tie, and the two latest breaks (23, 25)
        // are dropped.
        ChoiceCase{"tieGoesToTheLargerCandidate",
                   {60, 2, 60, 60, 160, 0, 60, 60, 60, 2, 0, 2, 60, 100, 2, 0, 0, 160, 160, 100, 0, 2, 160, 60, 60, 100, 100},
                   0,
                   {NAN, 4, 5, 6, 9.0 + 1.0 / 30, NAN, 12.0 - 1.0 / 30, 12.0 + 20.0 / 49, 14.02, 17, 19.625, 21.9875}}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

TEST(BreakChooser, PropagatesAFetchErrorUnchanged) {
  frameserver::Environment env;
  DifferenceCache cache(PClip(new test_support::MemoryClip(test_support::Yv12Info(8, 4, 30), {})));
  BlendGeometry geometry(cache);
  EXPECT_THROW(BreakChooser(geometry, kRepeatThreshold, kBreakCount).choose(0, 25, &env), AvisynthError);
}

}  // namespace
}  // namespace morvane
