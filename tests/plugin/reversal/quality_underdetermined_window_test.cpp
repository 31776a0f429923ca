// Stretches whose blend system does not pin every output frame down. A
// padded system (more output frames than child frames: the end of a clip, a
// spurious break) is solved at minimum norm and its undetermined frames are
// brought to the brightness of the pictures around them. Any other system,
// square or tall, rank-deficient or cut down by the solver's rcond, keeps
// the pseudo-inverse's weights exactly: child frames that repeat one mixture
// (spurious breaks in a still) then come out at the minimum-norm level.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "frameserver/environment.h"
#include "reversal/matrix.h"
#include "reversal/morvane_filter.h"
#include "reversal/pseudo_inverse.h"
#include "reversal_test_models.h"
#include "reversal_test_support.h"
#include "support/memory_clip.h"

namespace morvane {
namespace {

using reversal_test::HostErrorOf;
using reversal_test::Share;
using reversal_test::TableModel;
using test_support::LumaLevelClip;
using test_support::PlaneBytes;

struct Case {
  const char* name;
  std::vector<std::vector<Share>> spans;  // child frame -> output frames it mixes
  std::vector<uint8_t> childLevels;
  int32_t frame;
  uint8_t expectedLevel;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string TestName(const char* what) {
  std::string name;
  for (const char* p = what; *p != '\0'; ++p) name += (std::isalnum(static_cast<unsigned char>(*p)) != 0) ? *p : '_';
  return name;
}

// Every picture of a still is the same, so whatever the system cannot tell
// apart, the right answer is that level.
const Case kCases[] = {
    // The clip ends on a frame that one child frame shows at a share of 0.1:
    // two equations, three unknowns. The minimum-norm answer alone would
    // give frame 2 about an eighth of its brightness.
    {"frame seen in one small share at the end", {{{0, 1.0}}, {{1, 0.9}, {2, 0.1}}}, {150, 150}, 2, 150},
    {"its neighbour in the same window", {{{0, 1.0}}, {{1, 0.9}, {2, 0.1}}}, {150, 150}, 1, 150},
    // Two mixed child frames, three unknowns, nothing unmixed.
    {"chain of even mixes with no copy", {{{0, 0.5}, {1, 0.5}}, {{1, 0.5}, {2, 0.5}}}, {80, 80}, 1, 80},
};

class PaddedWindowTest : public testing::TestWithParam<Case> {
 protected:
  frameserver::Environment env;
};

TEST_P(PaddedWindowTest, DeliversTheFrameAtTheStillsBrightness) {
  const Case& c = GetParam();
  TableModel model(c.spans);
  Morvane filter(LumaLevelClip(8, 4, c.childLevels), &model, &env);
  PVideoFrame frame;
  ASSERT_EQ(HostErrorOf([&] { frame = filter.GetFrame(c.frame, &env); }), "(no error)");
  for (const uint8_t level : PlaneBytes(frame, PLANAR_Y)) EXPECT_NEAR(level, c.expectedLevel, 1);

  // Brightness kept means the recipe's weights add up to one here, since
  // every child frame's shares do.
  const WeightSpan recipe = filter.recipeFor(c.frame, &env);
  EXPECT_NEAR(std::accumulate(recipe.weights.begin(), recipe.weights.end(), 0.0), 1.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Windows, PaddedWindowTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return TestName(info.param.name); });

// Square and tall systems, none of them padded. Each child frame's shares
// add up to one, so a recipe's weights add up to the share of light the
// minimum-norm solution gives its frame, which is what a still shows.
struct UnpaddedCase {
  const char* name;
  std::vector<std::vector<Share>> spans;  // child frame -> output frames it mixes
  int32_t frame;
  double weightSum;
};

void PrintTo(const UnpaddedCase& c, std::ostream* os) { *os << c.name; }

// Child frames 2 and 3 repeat one mixture: rank 3 of 4, null vector
// (1, -1, 1, 1), so frames 0, 2 and 3 get half the light and frame 1 one
// and a half.
const std::vector<std::vector<Share>> kRankThreeOfFour = {
    {{0, 0.5}, {1, 0.5}}, {{1, 0.5}, {2, 0.5}}, {{1, 0.5}, {2, 0.25}, {3, 0.25}}, {{1, 0.5}, {2, 0.25}, {3, 0.25}}};

std::vector<std::vector<Share>> WithExtraRow(std::vector<std::vector<Share>> spans, std::vector<Share> row) {
  spans.push_back(std::move(row));
  return spans;
}

const UnpaddedCase kUnpaddedCases[] = {
    {"square rank deficient probe", kRankThreeOfFour, 0, 0.5},
    {"square rank deficient probe, frame with more light", kRankThreeOfFour, 1, 1.5},
    {"tall rank deficient", WithExtraRow(kRankThreeOfFour, {{1, 0.5}, {2, 0.25}, {3, 0.25}}), 0, 0.5},
    // Nearly the probe: a singular value about 1e-9 of the largest, which
    // rcond 1e-6 drops. Kept, it would pin frame 0 down (a sum of one).
    {"square, truncated by rcond",
     {{{0, 0.5}, {1, 0.5}}, {{1, 0.5}, {2, 0.5}}, {{1, 0.5}, {2, 0.25}, {3, 0.25}}, {{1, 0.5}, {2, 0.25 + 1e-9}, {3, 0.25 - 1e-9}}},
     0,
     0.5},
    // Rank 3 of 5 between two unmixed copies: two thirds of the light for
    // frames 1 and 3, four thirds for frame 2.
    {"repeated mixture in a still, outer frame",
     {{{0, 1.0}}, {{1, 0.5}, {2, 0.5}}, {{2, 0.5}, {3, 0.5}}, {{2, 0.5}, {3, 0.5}}, {{4, 1.0}}},
     1,
     2.0 / 3.0},
    {"repeated mixture in a still, middle frame",
     {{{0, 1.0}}, {{1, 0.5}, {2, 0.5}}, {{2, 0.5}, {3, 0.5}}, {{2, 0.5}, {3, 0.5}}, {{4, 1.0}}},
     2,
     4.0 / 3.0},
};

class UnpaddedWindowTest : public testing::TestWithParam<UnpaddedCase> {
 protected:
  frameserver::Environment env;
};

// Every case's window is the whole table (from output frame 0 to the last,
// child frame 0 to the last), so the system is the table itself.
TEST_P(UnpaddedWindowTest, KeepsThePseudoInverseRowExactly) {
  const UnpaddedCase& c = GetParam();
  TableModel model(c.spans);
  const int32_t children = static_cast<int32_t>(c.spans.size());
  Morvane filter(LumaLevelClip(8, 4, std::vector<uint8_t>(static_cast<size_t>(children), 120)), &model, &env);
  const int32_t outputs = filter.outputFrameCount();
  ASSERT_LE(outputs, children);

  Matrix system(children, outputs, 0.0);
  for (int32_t k = 0; k < children; ++k) {
    for (const Share& share : c.spans[static_cast<size_t>(k)]) system.at(k, share.frame) = share.weight;
  }
  const Matrix inverse = pseudoInverse(system, 1e-6);

  const WeightSpan recipe = filter.recipeFor(c.frame, &env);
  ASSERT_EQ(recipe.first, 0);
  ASSERT_EQ(recipe.end, children);
  for (int32_t k = 0; k < children; ++k) {
    EXPECT_EQ(recipe.weightOf(k), inverse.at(c.frame, k)) << "child frame " << k;
  }
  EXPECT_NEAR(std::accumulate(recipe.weights.begin(), recipe.weights.end(), 0.0), c.weightSum, 1e-6);

  PVideoFrame frame;
  ASSERT_EQ(HostErrorOf([&] { frame = filter.GetFrame(c.frame, &env); }), "(no error)");
  for (const uint8_t level : PlaneBytes(frame, PLANAR_Y)) EXPECT_NEAR(level, 120 * c.weightSum, 1);
}

INSTANTIATE_TEST_SUITE_P(Windows, UnpaddedWindowTest, testing::ValuesIn(kUnpaddedCases),
                         [](const testing::TestParamInfo<UnpaddedCase>& info) { return TestName(info.param.name); });

TEST(DeterminedWindowTest, KeepsTheExactRecipeEvenWhenSharesDoNotAddUpToOne) {
  // Frame 1 is determined (child 1 minus child 0), yet child 1's shares add
  // up to two: the recipe is the pseudo-inverse row, not rescaled.
  frameserver::Environment env;
  TableModel model({{{0, 1.0}}, {{0, 1.0}, {1, 1.0}}, {{2, 1.0}}});
  Morvane filter(LumaLevelClip(8, 4, {40, 100, 70}), &model, &env);
  const WeightSpan recipe = filter.recipeFor(1, &env);
  ASSERT_EQ(recipe.first, 0);
  ASSERT_EQ(recipe.weights.size(), 3u);
  EXPECT_NEAR(recipe.weights[0], -1.0, 1e-9);
  EXPECT_NEAR(recipe.weights[1], 1.0, 1e-9);
  EXPECT_NEAR(recipe.weights[2], 0.0, 1e-9);
  for (const uint8_t level : PlaneBytes(filter.GetFrame(1, &env), PLANAR_Y)) EXPECT_NEAR(level, 60, 1);
}

}  // namespace
}  // namespace morvane
