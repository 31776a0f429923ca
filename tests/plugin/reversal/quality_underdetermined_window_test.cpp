// Stretches whose blend system does not pin every output frame down: more
// output frames than child frames (the end of a clip, a spurious break), or
// child frames that repeat one mixture (spurious breaks in a still). Such
// frames must still come out, at the brightness of the pictures around them,
// while frames the system does determine keep their exact recipe.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "frameserver/environment.h"
#include "reversal/morvane_filter.h"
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
    // Square system, but two child frames repeat one mixture: rank 3 of 5.
    // The minimum-norm answer gives frames 1 and 3 two thirds of the level
    // and frame 2 four thirds.
    {"repeated mixture in a still, outer frame",
     {{{0, 1.0}}, {{1, 0.5}, {2, 0.5}}, {{2, 0.5}, {3, 0.5}}, {{2, 0.5}, {3, 0.5}}, {{4, 1.0}}},
     {120, 120, 120, 120, 120},
     1,
     120},
    {"repeated mixture in a still, middle frame",
     {{{0, 1.0}}, {{1, 0.5}, {2, 0.5}}, {{2, 0.5}, {3, 0.5}}, {{2, 0.5}, {3, 0.5}}, {{4, 1.0}}},
     {120, 120, 120, 120, 120},
     2,
     120},
};

class UnderdeterminedWindowTest : public testing::TestWithParam<Case> {
 protected:
  frameserver::Environment env;
};

TEST_P(UnderdeterminedWindowTest, DeliversTheFrameAtTheStillsBrightness) {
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

INSTANTIATE_TEST_SUITE_P(Windows, UnderdeterminedWindowTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             name += (std::isalnum(static_cast<unsigned char>(*p)) != 0) ? *p : '_';
                           }
                           return name;
                         });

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
