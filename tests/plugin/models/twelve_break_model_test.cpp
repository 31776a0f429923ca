#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "frameserver/environment.h"
#include "host/variant.h"
#include "models/twelve_break_model.h"
#include "support/memory_clip.h"
#include "support/models_break_clip.h"

namespace morvane {
namespace {

using test_support::FilmChanges;

struct Expected {
  int32_t field;
  int32_t first;
  std::vector<double> weights;
};

void ExpectSpan(const WeightSpan& got, int32_t first, const std::vector<double>& weights, int32_t field) {
  EXPECT_EQ(got.first, first) << "field " << field;
  EXPECT_EQ(got.end, first + static_cast<int32_t>(weights.size())) << "field " << field;
  EXPECT_EQ(got.weights, weights) << "field " << field;
}

test_support::MemoryClip& Recorder(const PClip& clip) { return static_cast<test_support::MemoryClip&>(*clip); }

// An ordinary block followed by three that each stray from it:
//  0: the ordinary cadence, 12 breaks with cuts and blends;
//  1: film frame 17 lasts only field 35, between two pictures that are the
//     same, so under the chosen threshold the field counts as a blend whose
//     break position is not a number (13 changes of film frame, 12 breaks);
//  2: only 10 clean cuts, so film frames 12c+10 and 12c+11 go unused;
//  3: 12 clean cuts, the last at 98, so fields 98 and 99 follow every break.
FilmChanges IrregularBlocks() {
  return FilmChanges({2, 4.25, 6.25, 8.25, 10.5, 12.5, 14.5, 16.75, 18.75, 20.75, 23, 25,               //
                      27, 29.25, 31.25, 33.25, 35, 36, 37.5, 39.5, 41.75, 43.75, 45.75, 48, 50,         //
                      52, 54, 56, 58, 61, 63, 65, 67, 69, 72,                                           //
                      76, 78, 80, 82, 84, 86, 88, 90, 92, 94, 96, 98});
}

TEST(TwelveBreakModelTest, Rate) {
  TwelveBreakModel model(test_support::LumaLevelClip(8, 4, std::vector<uint8_t>(3, 0)));
  EXPECT_EQ(model.rate, kAlternateVariant ? 1.0 : 2.0833333333333335);
}

// The walk on break lists given directly, as a chooser could return them.
// The block starts with film frame 24 (block 2), so an answer that forgets
// the block's first film frame shows.
TEST(TwelveBreakModelTest, WalkCountsEveryBreakAtOrBeforeTheFieldStart) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    BreakList breaks;
    int32_t field;
    int32_t first;
    std::vector<double> weights;
  };
  const BreakList twelve = {52, 54.25, 56.25, 58.25, 60.5, 62.5, 64.5, 66.75, 68.75, 70.75, 72, 73.5};
  const Case cases[] = {
      {"empty list", {}, 60, 24, {1.0}},
      {"before the first break", {52, 54.25}, 51, 24, {1.0}},
      {"clean cut at the field's start", {52, 54.25}, 52, 25, {1.0}},
      {"break a quarter into the field", {52, 54.25}, 54, 25, {0.25, 0.75}},
      {"break at the next field's start", {52, 55}, 54, 25, {1.0}},
      {"break in a later field ends the walk", {52, 57.5}, 54, 25, {1.0}},
      {"inside the last of twelve", twelve, 73, 35, {0.5, 0.5}},
      {"after the last of twelve", twelve, 74, 36, {1.0}},
      // Two breaks less than a field apart: each is a change of film frame.
      {"close pair, both before the field", {52.5, 53.25}, 54, 26, {1.0}},
      {"close pair inside one field, first one answers", {53.25, 53.75}, 53, 24, {0.25, 0.75}},
      {"close pair inside one field, the field after", {53.25, 53.75}, 54, 26, {1.0}},
      {"close pair across a field start, earlier field", {53.75, 54.25}, 53, 24, {0.75, 0.25}},
      {"close pair across a field start, later field", {53.75, 54.25}, 54, 25, {0.25, 0.75}},
      {"clean cut then a blend in the same field", {54, 54.5}, 54, 25, {0.5, 0.5}},
      {"equal breaks both count", {54, 54}, 54, 26, {1.0}},
      // A break that is not a number stops the walk where it stands.
      {"not a number first", {nan, 52}, 60, 24, {1.0}},
      {"not a number after a counted break", {52, nan, 56}, 58, 25, {1.0}},
      {"not a number after a blend", {52, 54.25, nan}, 54, 25, {0.25, 0.75}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectSpan(TwelveBreakModel::walkBreaks(c.breaks, c.field, 24), c.first, c.weights, c.field);
  }
}

TEST(TwelveBreakModelTest, CadenceClipFollowsTheFilmAndCountsOnPastTheBlocks) {
  const FilmChanges film = FilmChanges::Cadence(4);
  const PClip clip = film.clip(110);
  TwelveBreakModel model(clip);
  frameserver::Environment env;
  EXPECT_EQ(model.blockCount(), 4);
  for (int32_t n = 0; n < 100; ++n) {
    const FilmChanges::FieldShares truth = film.fieldShares(n);
    ExpectSpan(model.weight(n, &env), truth.first, truth.weights, n);
  }
  // Past the whole blocks two fields make a film frame, and nothing is fetched.
  Recorder(clip).ClearRequests();
  const Expected tail[] = {{100, 48, {1.0}}, {101, 48, {1.0}}, {102, 49, {1.0}},
                           {109, 52, {1.0}}, {110, 53, {1.0}}, {499, 247, {1.0}}};
  for (const Expected& e : tail) ExpectSpan(model.weight(e.field, &env), e.first, e.weights, e.field);
  EXPECT_TRUE(Recorder(clip).Requests().empty());
}

TEST(TwelveBreakModelTest, IrregularBlocksWalkTheirChosenBreaks) {
  TwelveBreakModel model(IrregularBlocks().clip(100));
  frameserver::Environment env;
  const Expected cases[] = {
      // Before the first break, at a clean cut, and inside blended fields.
      {0, 0, {1.0}},
      {1, 0, {1.0}},
      {2, 1, {1.0}},
      {4, 1, {0.25, 0.75}},
      {10, 4, {0.5, 0.5}},
      {16, 7, {0.75, 0.25}},
      {24, 11, {1.0}},
      // The break that is not a number ends the walk for the rest of block 1,
      // blends after it included.
      {25, 12, {1.0}},
      {27, 13, {1.0}},
      {29, 13, {0.25, 0.75}},
      {34, 16, {1.0}},
      {35, 16, {1.0}},
      {36, 16, {1.0}},
      {37, 16, {1.0}},
      {49, 16, {1.0}},
      // Ten breaks: film frames 34 and 35 go unused, block 3 starts at 36.
      {50, 24, {1.0}},
      {52, 25, {1.0}},
      {71, 33, {1.0}},
      {72, 34, {1.0}},
      {74, 34, {1.0}},
      // After the last of 12 breaks: 12c + 12, which the tail continues.
      {75, 36, {1.0}},
      {76, 37, {1.0}},
      {97, 47, {1.0}},
      {98, 48, {1.0}},
      {99, 48, {1.0}},
      {100, 48, {1.0}},
      {102, 49, {1.0}},
  };
  for (const Expected& e : cases) ExpectSpan(model.weight(e.field, &env), e.first, e.weights, e.field);
}

TEST(TwelveBreakModelTest, ClipsWithoutBreaksOrWholeBlocks) {
  struct Case {
    const char* what;
    int fields;
    std::vector<Expected> expected;
  };
  const Case cases[] = {
      // No whole block: every field is arithmetic, n / 2.
      {"20 fields", 20, {{0, 0, {1.0}}, {1, 0, {1.0}}, {5, 2, {1.0}}, {19, 9, {1.0}}, {30, 15, {1.0}}, {499, 249, {1.0}}}},
      // A still picture: both blocks have empty break lists.
      {"50 still fields", 50, {{0, 0, {1.0}}, {24, 0, {1.0}}, {25, 12, {1.0}}, {49, 12, {1.0}}, {50, 24, {1.0}}, {53, 25, {1.0}}}},
  };
  frameserver::Environment env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PClip clip = test_support::LumaLevelClip(8, 4, std::vector<uint8_t>(static_cast<size_t>(c.fields), 90));
    TwelveBreakModel model(clip);
    for (const Expected& e : c.expected) ExpectSpan(model.weight(e.field, &env), e.first, e.weights, e.field);
    if (c.fields < 25) {
      EXPECT_TRUE(Recorder(clip).Requests().empty());
    }
  }
}

// Keeping a block's list must not change what the model answers or which
// frames it fetches, in any order of questions.
TEST(TwelveBreakModelTest, MemoisedAndFreshBlocksGiveTheSameSpansAndFetches) {
  std::vector<int32_t> order;
  for (int32_t n = 0; n < 110; ++n) order.push_back(n);
  for (int32_t n = 109; n >= 0; --n) order.push_back(n);
  for (int32_t n : {37, 12, 37, 80, 3, 499}) order.push_back(n);

  const FilmChanges film = IrregularBlocks();
  const PClip memoClip = film.clip(100);
  const PClip freshClip = film.clip(100);
  TwelveBreakModel memoised(memoClip, true);
  TwelveBreakModel fresh(freshClip, false);
  frameserver::Environment env;
  for (int32_t n : order) {
    const WeightSpan a = memoised.weight(n, &env);
    const WeightSpan b = fresh.weight(n, &env);
    ASSERT_EQ(a.first, b.first) << "field " << n;
    ASSERT_EQ(a.end, b.end) << "field " << n;
    ASSERT_EQ(a.weights, b.weights) << "field " << n;
  }
  EXPECT_FALSE(Recorder(memoClip).Requests().empty());
  EXPECT_EQ(Recorder(memoClip).Requests(), Recorder(freshClip).Requests());
}

// A clip that fails every fetch with a host error.
class FailingClip : public IClip {
 public:
  explicit FailingClip(int frames) : vi_(test_support::Yv12Info(8, 4, frames)) {}
  PVideoFrame GetFrame(int, IScriptEnvironment*) override { throw AvisynthError("FailingClip: no frame."); }
  bool GetParity(int) override { return false; }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

 private:
  VideoInfo vi_;
};

TEST(TwelveBreakModelTest, HostErrorsPropagateAndAreNotRemembered) {
  for (bool memoise : {true, false}) {
    TwelveBreakModel model(PClip(new FailingClip(30)), memoise);
    frameserver::Environment env;
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        model.weight(3, &env);
        ADD_FAILURE() << "no error, memoise " << memoise;
      } catch (const AvisynthError& e) {
        EXPECT_STREQ(e.msg, "FailingClip: no frame.");
      }
    }
    ExpectSpan(model.weight(27, &env), 13, {1.0}, 27);
  }
}

TEST(TwelveBreakModelTest, HoldsOneReferenceToTheClipWhileItLives) {
  const PClip clip = FilmChanges::Cadence(1).clip(30);
  const long before = clip->RefCount();
  {
    TwelveBreakModel model(clip);
    frameserver::Environment env;
    model.weight(5, &env);
    EXPECT_EQ(clip->RefCount(), before + 1);
  }
  EXPECT_EQ(clip->RefCount(), before);
}

}  // namespace
}  // namespace morvane
