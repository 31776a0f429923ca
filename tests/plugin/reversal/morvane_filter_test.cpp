#include "reversal/morvane_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include "frameserver/environment.h"
#include "host/variant.h"
#include "reversal_test_models.h"
#include "reversal_test_support.h"
#include "support/memory_clip.h"

namespace morvane {
namespace {

using reversal_test::HostErrorOf;
using reversal_test::Share;
using reversal_test::TableModel;
using test_support::LumaLevelClip;
using test_support::MemoryClip;
using test_support::PlaneBytes;

// Output frames 0, 1, 2 at luma 100, 140, 180; child frames: copy of 0, the
// even mix of 0 and 1, the even mix of 1 and 2, copy of 2.
const std::vector<std::vector<Share>> kThreeFrameBlend = {
    {{0, 1.0}}, {{0, 0.5}, {1, 0.5}}, {{1, 0.5}, {2, 0.5}}, {{2, 1.0}}};
const std::vector<uint8_t> kThreeFrameLevels = {100, 120, 160, 180};

class MorvaneTest : public testing::Test {
 protected:
  frameserver::Environment env;

  static MemoryClip* Memory(const PClip& clip) { return static_cast<MemoryClip*>(clip.get()); }
};

TEST_F(MorvaneTest, PassesUnmixedCopiesThroughAndRebuildsTheMixedFrame) {
  TableModel model(kThreeFrameBlend);
  const PClip child = LumaLevelClip(16, 8, kThreeFrameLevels);
  Morvane filter(child, &model, &env);

  EXPECT_EQ(filter.GetVideoInfo().num_frames, 3);
  EXPECT_EQ(filter.GetFrame(0, &env).get(), child->GetFrame(0, &env).get()) << "the child's frame object itself";
  EXPECT_EQ(filter.GetFrame(2, &env).get(), child->GetFrame(3, &env).get());

  const WeightSpan recipe = filter.recipeFor(1, &env);
  EXPECT_EQ(recipe.first, 0);
  EXPECT_EQ(recipe.end, 4);
  const std::vector<double> expected = {-0.5, 1.0, 1.0, -0.5};
  ASSERT_EQ(recipe.weights.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(recipe.weights[k], expected[k], 1e-12) << k;

  Memory(child)->ClearRequests();
  const PVideoFrame rebuilt = filter.GetFrame(1, &env);
  for (uint8_t luma : PlaneBytes(rebuilt, PLANAR_Y)) ASSERT_NEAR(luma, 140, 1);
  for (uint8_t chroma : PlaneBytes(rebuilt, PLANAR_U)) ASSERT_NEAR(chroma, 128, 1);
  const std::vector<int> fetched(Memory(child)->Requests().begin(), Memory(child)->Requests().begin() + 4);
  EXPECT_EQ(fetched, (std::vector<int>{0, 1, 2, 3}));
}

struct WindowCase {
  std::string name;
  std::vector<std::vector<Share>> table;
  int32_t frame;
  int32_t first, end;
  std::vector<double> weights;
};

// Cases print by name rather than as raw bytes.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class MorvaneWindowTest : public MorvaneTest, public testing::WithParamInterface<WindowCase> {};

TEST_P(MorvaneWindowTest, SolvesTheStretchBetweenUnmixedCopies) {
  const WindowCase& c = GetParam();
  TableModel model(c.table);
  Morvane filter(LumaLevelClip(8, 4, std::vector<uint8_t>(c.table.size(), 50)), &model, &env);
  const WeightSpan recipe = filter.recipeFor(c.frame, &env);
  EXPECT_EQ(recipe.first, c.first);
  EXPECT_EQ(recipe.end, c.end);
  ASSERT_EQ(recipe.weights.size(), c.weights.size());
  for (size_t k = 0; k < c.weights.size(); ++k) EXPECT_NEAR(recipe.weights[k], c.weights[k], 1e-12) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Windows, MorvaneWindowTest,
    testing::Values(
        // Child frames 0 and 1 both copy output 0: the later one bounds the
        // window, so child 0 takes no part.
        WindowCase{"latest_copy_bounds_the_window",
                   {{{0, 1.0}}, {{0, 1.0}}, {{0, 0.5}, {1, 0.5}}, {{1, 0.5}, {2, 0.5}}, {{2, 1.0}}},
                   1, 1, 5, {-0.5, 1.0, 1.0, -0.5}},
        // No copy below: the window starts at output 0 and child 0.
        // A = [[.5 .5], [0 1]], inverse row 0 = (2, -1).
        WindowCase{"before_the_first_copy", {{{0, 0.5}, {1, 0.5}}, {{1, 1.0}}}, 0, 0, 2, {2.0, -1.0}},
        // No copy above: the window ends at the last output and child.
        // A = [[1 0], [.5 .5]], inverse row 1 = (-1, 2).
        WindowCase{"after_the_last_copy", {{{0, 1.0}}, {{0, 0.5}, {1, 0.5}}}, 1, 0, 2, {-1.0, 2.0}}),
    [](const testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

TEST_F(MorvaneTest, SingleWeightMarksACopyWhateverItsValue) {
  TableModel model({{{0, 0.5}}, {{0, 0.5}, {1, 0.5}}, {{1, 1.0}}});
  const PClip child = LumaLevelClip(8, 4, {60, 70, 80});
  Morvane filter(child, &model, &env);
  EXPECT_EQ(filter.GetFrame(0, &env).get(), child->GetFrame(0, &env).get()) << "passed through, not scaled";
}

// A block with too few breaks leaves output frames that no child frame names
// (here output 1, and output 3, named only with a zero weight). Their rebuilt
// picture would be an all-zero sum; the nearest named frame below is shown
// instead, or the nearest above at the start.
TEST_F(MorvaneTest, UnnamedFramesShowTheNearestNamedFrame) {
  TableModel model({{{1, 1.0}}, {{2, 1.0}}, {{2, 0.5}, {3, 0.0}, {4, 0.5}}, {{4, 1.0}}});
  const PClip child = LumaLevelClip(8, 4, {30, 60, 90, 120});
  Morvane filter(child, &model, &env);
  ASSERT_EQ(filter.GetVideoInfo().num_frames, 5);

  const struct {
    int32_t frame;
    int32_t shown;
    int childFrame;
  } cases[] = {{0, 1, 0}, {1, 1, 0}, {2, 2, 1}, {3, 2, 1}, {4, 4, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(filter.shownFrame(c.frame), c.shown) << "frame " << c.frame;
    EXPECT_EQ(filter.GetFrame(c.frame, &env).get(), child->GetFrame(c.childFrame, &env).get()) << "frame " << c.frame;
  }
}

TEST_F(MorvaneTest, UnnamedFrameInsideAWindowShowsTheRebuiltFrameBelow) {
  // Output 2 is never named; output 1 is rebuilt from children 0..2.
  TableModel model({{{0, 1.0}}, {{0, 0.5}, {1, 0.5}}, {{1, 0.5}, {2, 0.0}, {3, 0.5}}, {{3, 1.0}}});
  Morvane filter(LumaLevelClip(8, 4, {100, 120, 160, 180}), &model, &env);
  const PVideoFrame shown = filter.GetFrame(2, &env);
  const PVideoFrame below = filter.GetFrame(1, &env);
  EXPECT_EQ(PlaneBytes(shown, PLANAR_Y), PlaneBytes(below, PLANAR_Y));
  EXPECT_NE(PlaneBytes(shown, PLANAR_Y).front(), 16) << "not the unwritten black frame";
}

struct RateCase {
  unsigned numerator, denominator;
  double modelRate;
  unsigned expectedNumerator, expectedDenominator;
};

TEST_F(MorvaneTest, DividesTheFrameRateByTheModelRate) {
  const RateCase cases[] = {
      {25, 1, 25.0 / 24.0, 24, 1},
      {50, 1, 25.0 / 24.0, 48, 1},
      {25, 1, 0.5, 50, 1},
      {25, 1, 1.0, 25, 1},
      {24000, 1001, 1.0, 0, 0},  // no exact binary fraction: checked below
      {30000, 1001, 25.0 / 24.0, 0, 0},
      {1, 3, 1.0, 0, 0},
  };
  for (const RateCase& c : cases) {
    TableModel model({{{0, 1.0}}}, c.modelRate);
    const PClip child = test_support::MakeClip(test_support::Yv12Info(8, 4, 1, c.numerator, c.denominator),
                                               [](int, int, int, int) { return uint8_t{10}; });
    Morvane filter(child, &model, &env);
    const VideoInfo& vi = filter.GetVideoInfo();
    const double wanted = static_cast<double>(c.numerator) / c.denominator / c.modelRate;
    SCOPED_TRACE(std::to_string(c.numerator) + "/" + std::to_string(c.denominator));
    if (c.expectedDenominator != 0) {
      EXPECT_EQ(vi.fps_numerator, c.expectedNumerator);
      EXPECT_EQ(vi.fps_denominator, c.expectedDenominator);
    }
    EXPECT_EQ(vi.fps_denominator & (vi.fps_denominator - 1), 0u) << "a power of two";
    EXPECT_NEAR(static_cast<double>(vi.fps_numerator) / vi.fps_denominator, wanted, 1.0 / vi.fps_denominator);
    EXPECT_EQ(vi.width, 8);
    EXPECT_EQ(vi.pixel_type, VideoInfo::CS_YV12);
  }
}

TEST_F(MorvaneTest, RejectsRequestsInTheRightOrder) {
  TableModel model(kThreeFrameBlend);
  const std::string outOfRange =
      kAlternateVariant ? "Morvane: error in Morvane::GetFrame." : "Morvane: invalid frame number requested.";
  {
    Morvane filter(LumaLevelClip(8, 4, kThreeFrameLevels), &model, &env);
    EXPECT_EQ(HostErrorOf([&] { filter.GetFrame(3, &env); }), outOfRange);
    EXPECT_EQ(HostErrorOf([&] { filter.GetFrame(1000, &env); }), outOfRange);
    EXPECT_EQ(HostErrorOf([&] { filter.GetFrame(-1, &env); }), "Morvane: error in Morvane::GetFrame.");
  }
  {
    // Accepted at construction; every request fails, out of range or not.
    VideoInfo yuy2 = test_support::Yv12Info(8, 4, 4);
    yuy2.pixel_type = VideoInfo::CS_YUY2;
    const PClip child = new MemoryClip(yuy2, {});
    Morvane filter(child, &model, &env);
    for (int n : {0, 1, 3, -1}) {
      EXPECT_EQ(HostErrorOf([&] { filter.GetFrame(n, &env); }), "Morvane requires YV12.") << n;
    }
  }
  {
    VideoInfo i420 = test_support::Yv12Info(8, 4, 4);
    i420.pixel_type = VideoInfo::CS_I420;
    Morvane filter(new MemoryClip(i420, {test_support::UniformFrame(i420, 10)}), &model, &env);
    EXPECT_EQ(HostErrorOf([&] { filter.GetFrame(0, &env); }), "(no error)") << "I420 counts as YV12";
  }
}

TEST_F(MorvaneTest, ReportsFailuresWhileBuildingAFrameAsItsOwnError) {
  // A system with more unknowns than equations is solved, not refused: see
  // quality_underdetermined_window_test.cpp.
  {
    TableModel model(kThreeFrameBlend);
    Morvane filter(LumaLevelClip(8, 4, kThreeFrameLevels), &model, &env);
    model.failFrom = 0;
    EXPECT_EQ(HostErrorOf([&] { filter.GetFrame(1, &env); }), "Morvane: error in Morvane::GetFrame.");
  }
  {
    // A model that does not move forward names an output frame outside the
    // window: no column for it.
    // window: outputs 1..3, children 1..3; child 2 names output 0.
    TableModel model({{{0, 1.0}}, {{1, 1.0}}, {{0, 0.5}, {1, 0.0}, {2, 0.5}}, {{3, 1.0}}});
    Morvane filter(LumaLevelClip(8, 4, {1, 2, 3, 4}), &model, &env);
    EXPECT_EQ(HostErrorOf([&] { filter.GetFrame(2, &env); }), "Morvane: error in Morvane::GetFrame.");
  }
  {
    // The child's own error is replaced too.
    TableModel model(kThreeFrameBlend);
    VideoInfo vi = test_support::Yv12Info(8, 4, 4);
    Morvane filter(new MemoryClip(vi, {}), &model, &env);
    EXPECT_EQ(HostErrorOf([&] { filter.GetFrame(0, &env); }), "Morvane: error in Morvane::GetFrame.");
  }
}

TEST_F(MorvaneTest, ConstructionFailuresPropagate) {
  // A model that fails, and a copy of an output frame past the frame count.
  TableModel failing(kThreeFrameBlend);
  failing.failFrom = 2;
  TableModel outOfRange({{{5, 1.0}}, {{0, 0.5}, {1, 0.5}}});
  for (TableModel* model : {&failing, &outOfRange}) {
    const PClip child = LumaLevelClip(8, 4, {1, 2, 3, 4});
    if (kAlternateVariant) {
      EXPECT_EQ(HostErrorOf([&] { Morvane filter(child, model, &env); }), "Morvane: error in Morvane constructor.");
    } else {
      EXPECT_THROW(Morvane(child, model, &env), std::out_of_range);
    }
  }
}

TEST_F(MorvaneTest, AsksTheModelAboutEveryChildFrameOnceMoreForEachCopy) {
  TableModel model(kThreeFrameBlend);
  Morvane filter(LumaLevelClip(8, 4, kThreeFrameLevels), &model, &env);
  // The last frame for the count, each frame once, each copy again.
  EXPECT_EQ(model.queries, 1 + 4 + 2);
  EXPECT_EQ(filter.inputFrameCount(), 4);
  EXPECT_EQ(filter.outputFrameCount(), 3);
}

}  // namespace
}  // namespace morvane
