// Two ways a wrong blend model shows in the repair: a run of unmixed copies
// whose last member lies past a break the model missed, and a break the
// chooser invents when the block's last one is out of sight. The filter and
// the model follow their rules as they stand (the highest copy is passed
// through, every chosen break counts); these tests pin that down.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "analysis/break_chooser.h"
#include "analysis/difference_cache.h"
#include "frameserver/bob.h"
#include "frameserver/environment.h"
#include "frameserver/synthetic_film.h"
#include "models/twelve_break_model.h"
#include "reversal/morvane_filter.h"
#include "reversal_test_models.h"
#include "support/memory_clip.h"

namespace morvane {
namespace {

using reversal_test::Share;
using reversal_test::TableModel;

// Child frames 0..4 copy output frame 0 (a run of five, as a block whose
// breaks were missed gives), 5..6 copy output frame 1, 7 copies output
// frame 2. Child frame 4 stands for the field past the missed break: it
// differs from the rest of its run, and is still the one passed through.
TEST(Quality2PassThroughTest, PassesTheHighestCopyOfARun) {
  const std::vector<uint8_t> levels = {50, 50, 50, 50, 200, 90, 90, 130};
  TableModel model({{{0, 1.0}}, {{0, 1.0}}, {{0, 1.0}}, {{0, 1.0}}, {{0, 1.0}}, {{1, 1.0}}, {{1, 1.0}}, {{2, 1.0}}});
  frameserver::Environment env;
  Morvane filter(test_support::LumaLevelClip(8, 4, levels), &model, &env);
  ASSERT_EQ(filter.outputFrameCount(), 3);
  struct Case {
    int32_t output;
    int32_t passed;  // the child frame passed through
  };
  const Case cases[] = {{0, 4}, {1, 6}, {2, 7}};
  for (const Case& c : cases) {
    EXPECT_EQ(filter.passedCopy(c.output), c.passed) << "output " << c.output;
    const std::vector<uint8_t> luma = test_support::PlaneBytes(filter.GetFrame(c.output, &env), PLANAR_Y);
    EXPECT_EQ(luma.front(), levels[static_cast<size_t>(c.passed)]) << "output " << c.output;
  }
}

// An output frame nobody names shows the copy its nearest named frame
// passes, the highest of that frame's run.
TEST(Quality2PassThroughTest, UnnamedFramesShowTheHighestCopy) {
  const std::vector<uint8_t> levels = {60, 60, 60, 210, 120};
  // Output frames 1 and 2 are named by no child frame.
  TableModel model({{{0, 1.0}}, {{0, 1.0}}, {{0, 1.0}}, {{0, 1.0}}, {{3, 1.0}}});
  frameserver::Environment env;
  Morvane filter(test_support::LumaLevelClip(8, 4, levels), &model, &env);
  ASSERT_EQ(filter.outputFrameCount(), 4);
  for (int32_t n = 0; n < 3; ++n) {
    EXPECT_EQ(test_support::PlaneBytes(filter.GetFrame(n, &env), PLANAR_Y).front(), 210) << "output " << n;
  }
  EXPECT_EQ(filter.passedCopy(1), -1);
}

// A clip that ends exactly with its last whole block, with a film change at
// the clip's end: that block's final break lies where no field follows, so
// the chooser cannot see it and places one of its own less than a field
// after a true one. The model counts it like any other break: the fields
// before the pair show their true film frames, every field after it is
// numbered one film frame on, and the model ends one film frame past the
// film.
TEST(Quality2TwelveBreakTest, LastBlockEndingAtTheClipEndCountsTheInventedBreak) {
  frameserver::SyntheticFilmOptions options;
  // The default length: its content (and so what the analysis finds)
  // depends on it. Only the last two blocks are asked about.
  options.fields = 500;
  const frameserver::SyntheticFilm film(options);
  const PClip fields = frameserver::BobFields(film.Fields(), frameserver::FieldOrder::TopFirst);
  frameserver::Environment env;

  DifferenceCache differences(fields);
  BlendGeometry geometry(differences);
  const int32_t lastBlock = options.fields - kBlockFields;
  const BreakList breaks =
      BreakChooser(geometry, kRepeatThreshold, kBreakCount).choose(lastBlock, options.fields, &env);
  size_t pair = 0;
  while (pair + 1 < breaks.size() && !(breaks[pair + 1] - breaks[pair] < 1.0)) ++pair;
  ASSERT_LT(pair + 1, breaks.size()) << "the last block has no breaks less than a field apart";

  TwelveBreakModel model(fields);
  // Every frame the model gives a real share, less the shift, must be one
  // the field shows. (The chooser may call a field with a sliver of a frame
  // unmixed, which shifts nothing.)
  const auto shows = [](const std::vector<frameserver::SyntheticFilm::Share>& truth, int32_t frame) {
    for (const frameserver::SyntheticFilm::Share& share : truth) {
      if (share.film_frame == frame) return true;
    }
    return false;
  };
  for (int32_t n = options.fields - 50; n < options.fields; ++n) {
    const bool beforePair = n + 1 <= breaks[pair];
    const bool afterPair = n >= breaks[pair + 1];
    if (!beforePair && !afterPair) continue;
    const int32_t shift = afterPair ? 1 : 0;
    const std::vector<frameserver::SyntheticFilm::Share> truth = film.FieldWeights(n);
    const WeightSpan got = model.weight(n, &env);
    for (int32_t frame = got.first; frame < got.end; ++frame) {
      if (got.weightOf(frame) > 0.1) {
        EXPECT_TRUE(shows(truth, frame - shift)) << "field " << n << ", film frame " << frame;
      }
    }
  }
  EXPECT_EQ(model.weight(options.fields - 1, &env).end, film.FilmFrameCount() + 1);
}

}  // namespace
}  // namespace morvane
