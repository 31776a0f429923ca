#include "cadence/motion_fill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cadence/cadence_model.h"
#include "cadence/conditioned_weave.h"
#include "frameserver/bob.h"
#include "frameserver/environment.h"
#include "frameserver/fields.h"
#include "frameserver/synthetic_film.h"
#include "support/material_measures.h"
#include "support/memory_clip.h"

namespace morvane {
namespace {

// Which neighbours a frame at a join is rebuilt from, on a flat clip with a
// known cadence: the frames of its own run of film, never across a join.
struct PlanCase {
  const char* name;
  std::vector<CadenceSegment> segments;
  // Whether the weave ties the short frame at the join (field 200), and the
  // steps to its references (0: no plan, the weave's picture stays).
  bool tied;
  int32_t nearStep, farStep;
};

// The phase of a segment with a break at field `at`.
double phaseFor(double at) { return std::fmod(at, kPeriod24); }

class MotionFillPlans : public testing::TestWithParam<PlanCase> {};

TEST_P(MotionFillPlans, TakeTheirReferencesFromTheShortFramesOwnRun) {
  const PlanCase& c = GetParam();
  constexpr int kFields = 400;
  frameserver::Environment env;
  const PClip clip = test_support::MakeClip(test_support::Yv12Info(8, 4, kFields),
                                            [](int n, int, int, int) { return static_cast<uint8_t>(n); });
  const CadenceModel model(c.segments);
  const ConditionedWeave weave(clip, model, &env);
  const std::vector<MotionFillPlan> plans = motionFillPlans(weave.ties(), model);
  // The short frame at the join: the film frame under half a field long
  // that starts or ends at field 200.
  const std::vector<double>& breaks = model.breaks();
  int32_t shortFrame = -1;
  for (size_t j = 1; j < breaks.size(); ++j) {
    if (breaks[j] - breaks[j - 1] < 0.5 && (breaks[j] == 200.0 || breaks[j - 1] == 200.0)) {
      shortFrame = static_cast<int32_t>(j);
    }
  }
  ASSERT_GE(shortFrame, 0);
  bool tied = false;
  for (const SliverTie& t : weave.ties()) tied = tied || t.frame == shortFrame;
  EXPECT_EQ(tied, c.tied);
  const MotionFillPlan* plan = nullptr;
  for (const MotionFillPlan& p : plans) plan = p.frame == shortFrame ? &p : plan;
  if (c.nearStep == 0) {
    EXPECT_EQ(plan, nullptr);
  } else {
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(plan->nearStep(), c.nearStep);
    EXPECT_EQ(plan->farStep(), c.farStep);
    EXPECT_FALSE(plan->between);
    EXPECT_EQ(plan->tied, c.tied);
    // Its evidence: the one field that shows it, in part.
    ASSERT_EQ(plan->shownIn.size(), 1u);
    EXPECT_LT(plan->shownIn[0].weights.weightOf(shortFrame), 0.5);
  }
  // The clip's first frame, where it is under half a field long, is tied
  // and rebuilt from the two after it.
  if (breaks.front() >= 0.5) return;
  ASSERT_FALSE(plans.empty());
  EXPECT_EQ(plans.front().frame, 0);
  EXPECT_EQ(plans.front().nearer, 1);
  EXPECT_EQ(plans.front().farther, 2);
  EXPECT_TRUE(plans.front().tied);
}

INSTANTIATE_TEST_SUITE_P(
    Joins, MotionFillPlans,
    testing::Values(
        // A sliver 0.12 field long just after the join: the next two frames.
        PlanCase{"sliver after", {{0, 200, kPeriod24, 0.2, 1.0}, {200, 400, kPeriod24, phaseFor(200.12), 1.0}}, true, 1,
                 2},
        // A sliver 0.12 field long just before it: the two before.
        PlanCase{"sliver before", {{0, 200, kPeriod24, phaseFor(199.88), 1.0}, {200, 400, kPeriod24, 1.0, 1.0}}, true,
                 -1, -2},
        // 0.4 field after the join: not tied, rebuilt all the same.
        PlanCase{"short after", {{0, 200, kPeriod24, 0.2, 1.0}, {200, 400, kPeriod24, phaseFor(200.4), 1.0}}, false, 1,
                 2},
        // After the join, a run of two frames only, then another join: no two
        // references on either side.
        PlanCase{"short run",
                 {{0, 200, kPeriod24, 0.2, 1.0}, {200, 202, kPeriod24, phaseFor(200.12), 1.0},
                  {202, 400, kPeriod24, 1.0, 1.0}},
                 true, 0, 0}),
    [](const testing::TestParamInfo<PlanCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) ch = ch == ' ' ? '_' : ch;
      return name;
    });

std::vector<uint8_t> Bytes(const PVideoFrame& frame) {
  std::vector<uint8_t> out;
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    for (int y = 0; y < frame->GetHeight(plane); ++y) {
      const uint8_t* row = frame->GetReadPtr(plane) + y * frame->GetPitch(plane);
      out.insert(out.end(), row, row + frame->GetRowSize(plane));
    }
  }
  return out;
}

// The last frame the weave ties inside the clip (not its first or last),
// or -1.
int32_t LastInnerTie(const ConditionedWeave& weave) {
  int32_t sliver = -1;
  for (const SliverTie& t : weave.ties()) sliver = t.frame > 0 && t.frame + 1 < weave.filmFrameCount() ? t.frame : sliver;
  return sliver;
}

// A scene cut 0.12 field after an edit's join at field 300, near which the
// film places its cut: the cut's first frame c starts at converted field
// (c - phase) * P.
struct CutAfterJoin {
  int join;
  int firstFrame() const { return static_cast<int>(std::ceil((join + 0.12) / kPeriod24)); }
  double phase() const { return firstFrame() - (join + 0.12) / kPeriod24; }
};
constexpr CutAfterJoin kCutAfterJoin{300};

// Realistic film at 352x288, first break 0.37 field in, with one edit. The
// cadence is the true one, so the frames measured are the ones the stream
// shows, in order.
class SliverFixture {
 public:
  SliverFixture(double phase, frameserver::FieldEdit edit, double noise = 0.0) : film_(Options(phase, edit, noise)) {
    fields_ = test_support::InMemory(film_.Fields());
    truth_ = film_.Film();
    for (int n = 0; n < kFields; ++n) {
      for (const auto& share : film_.FieldWeights(n)) {
        if (share.weight > 1e-9 && (visible_.empty() || share.film_frame > visible_.back())) {
          visible_.push_back(share.film_frame);
        }
      }
    }
    // Segments from the true breaks, split at the join.
    const std::vector<double> breaks = film_.TrueBreaks();
    const int join = film_.EditFields().at(0);
    std::vector<CadenceSegment> segments = {{0, join, kPeriod24, 0.0, 1.0}, {join, kFields, kPeriod24, 0.0, 1.0}};
    for (CadenceSegment& s : segments) {
      for (double x : breaks) {
        if (x > s.firstField + 0.5 && x < s.endField - 0.5) {
          s.phase = std::fmod(x, kPeriod24);
          break;
        }
      }
    }
    model_ = std::make_unique<CadenceModel>(segments);
  }

  static constexpr int kFields = 600;
  static frameserver::SyntheticFilmOptions Options(double phase, frameserver::FieldEdit edit, double noise) {
    frameserver::SyntheticFilmOptions o;
    o.width = 352;
    o.height = 288;
    o.fields = kFields;
    o.material = frameserver::FilmMaterial::Realistic;
    o.phase = phase;
    o.edits = {edit};
    o.noise_sigma = noise;
    return o;
  }

  // Luma PSNR of woven output frame k of a field-pair stream against the
  // film frame it stands for.
  double Psnr(const PClip& parityPictures, int k, IScriptEnvironment* env) const {
    const PClip woven = frameserver::WeaveFields(parityPictures, frameserver::FieldOrder::TopFirst);
    return test_support::LumaPsnr(*woven->GetFrame(k, env), *truth_->GetFrame(visible_.at(static_cast<size_t>(k)), env));
  }

  // Squared luma error of film frame 0's top-row picture (output frame 0 of
  // a parity-picture stream) against the film's top rows.
  double TopRowsError(const PClip& parityPictures, IScriptEnvironment* env) const {
    const PVideoFrame top = parityPictures->GetFrame(0, env);
    const PVideoFrame film = truth_->GetFrame(visible_.at(0), env);
    double sum = 0.0;
    for (int y = 0; y < top->GetHeight(PLANAR_Y); ++y) {
      for (int x = 0; x < top->GetRowSize(PLANAR_Y); ++x) {
        const double d = static_cast<double>(top->GetReadPtr(PLANAR_Y)[y * top->GetPitch(PLANAR_Y) + x]) -
                         film->GetReadPtr(PLANAR_Y)[2 * y * film->GetPitch(PLANAR_Y) + x];
        sum += d * d;
      }
    }
    return sum;
  }

  frameserver::SyntheticFilm film_;
  PClip fields_, truth_;
  std::vector<int> visible_;
  std::unique_ptr<CadenceModel> model_;
};

// The converted stream's breaks fall at 0.37 + k * 25/12 fields; a join at
// converted field 44 (4 fields cut at 40) lands 0.12 field before one, in
// the opening slow pan with a shape moving across it. The sliver's tie hands
// it the next frame's picture; the motion between the next two frames,
// carried one frame back, rebuilds it far better, and the clip's first
// frame, 0.37 field of one field, gains too.
TEST(MotionFillQuality, ASliverInAPanIsRebuiltFarBetterThanItsTie) {
  frameserver::Environment env;
  const SliverFixture f(1.0 - 0.37 / kPeriod24, {40, 4});
  auto* weave = new ConditionedWeave(f.fields_, *f.model_, &env);
  const PClip tied(weave);
  const PClip filled = new MotionFill(tied, f.fields_, weave->ties(), *f.model_);
  // Both sides of the join are slivers: 0.05 field before it, 0.12 after.
  std::vector<int32_t> slivers;
  for (const SliverTie& t : weave->ties()) {
    if (t.frame > 0 && t.frame + 1 < weave->filmFrameCount()) slivers.push_back(t.frame);
  }
  ASSERT_EQ(slivers.size(), 2u);
  for (int32_t k : slivers) {
    SCOPED_TRACE(k);
    const double before = f.Psnr(tied, k, &env), after = f.Psnr(filled, k, &env);
    EXPECT_GT(after, before + 6.0);
    EXPECT_GT(after, 35.0);
  }
  EXPECT_GT(f.Psnr(filled, 0, &env), f.Psnr(tied, 0, &env));
  // Frames that are not tied pass through untouched.
  for (int n : {2 * slivers[0] - 2, 2 * slivers[1] + 3}) EXPECT_EQ(Bytes(tied->GetFrame(n, &env)), Bytes(filled->GetFrame(n, &env)));
}

// With the film phase at 0.7 the clip's first frame lasts 0.63 field: the
// weave does not tie it, but only the first field's parity sees it, and the
// other parity can lend it nothing but interpolated rows. It takes the
// motion's on those, and keeps the rows its field gives: on this clean clip
// the weave's rows carry no noise for the motion's picture to even out, so
// they stay within a small fraction of a code value.
TEST(MotionFillQuality, AFirstFrameOneParityDoesNotSeeKeepsTheOthersRows) {
  frameserver::Environment env;
  const SliverFixture f(0.7, {40, 4});
  ASSERT_GT(f.model_->breaks().front(), 0.5);
  ASSERT_LT(f.model_->breaks().front(), 1.0);
  auto* weave = new ConditionedWeave(f.fields_, *f.model_, &env);
  const PClip tied(weave);
  const PClip filled = new MotionFill(tied, f.fields_, weave->ties(), *f.model_);
  EXPECT_LE(f.TopRowsError(filled, &env), 1.02 * f.TopRowsError(tied, &env));
  EXPECT_NE(Bytes(tied->GetFrame(1, &env)), Bytes(filled->GetFrame(1, &env)));
  EXPECT_GT(f.Psnr(filled, 0, &env), f.Psnr(tied, 0, &env) + 3.0);
}

// The same frame with noise: the rows its one field gives carry that
// field's noise scaled by 1 / 0.63, and the motion's picture, carried back
// from two frames shown whole, evens much of it out.
TEST(MotionFillQuality, ANoisyFrameOneParitySeesLittleOfTakesTheMotionsPictureOnItsRowsToo) {
  frameserver::Environment env;
  const SliverFixture f(0.7, {40, 4}, 2.0);
  auto* weave = new ConditionedWeave(f.fields_, *f.model_, &env);
  const PClip tied(weave);
  const PClip filled = new MotionFill(tied, f.fields_, weave->ties(), *f.model_);
  EXPECT_LT(f.TopRowsError(filled, &env), 0.8 * f.TopRowsError(tied, &env));
}

// In the slow pan after black (0.2 px per film frame), a join 0.52 field
// into a field leaves the frame before it in that field alone: the other
// parity sees none of it. The frame one motion step away, unmoved, explains
// its seen rows almost as well as the motion's picture does, so the
// agreement alone grants the motion nothing; weighed against the weave's
// rows solved from the other parity, whose fine vertical detail is lost,
// the motion's picture takes those rows.
TEST(MotionFillQuality, AFrameOneParityDoesNotSeeInASlowPanTakesTheMotionsPictureOnThoseRows) {
  frameserver::Environment env;
  const SliverFixture f(1.0 - 1.6 / kPeriod24, {545, 4});
  auto* weave = new ConditionedWeave(f.fields_, *f.model_, &env);
  const PClip tied(weave);
  auto* fill = new MotionFill(tied, f.fields_, weave->ties(), *f.model_);
  const PClip filled(fill);
  int checked = 0;
  for (const MotionFillPlan& plan : fill->plans()) {
    if (plan.tied || plan.keepsParity[0] == plan.keepsParity[1]) continue;
    if (plan.frame == 0 || plan.frame + 1 >= weave->filmFrameCount()) continue;
    SCOPED_TRACE(plan.frame);
    const double before = f.Psnr(tied, plan.frame, &env), after = f.Psnr(filled, plan.frame, &env);
    EXPECT_GT(after, before + 8.0);
    EXPECT_GT(after, 42.0);
    ++checked;
  }
  EXPECT_EQ(checked, 1);
}

// Seven fields cut at 337 under noise of sigma 3: the frame before the join
// is shown for 0.27 of one field, so the weave's rows of that parity carry
// the field's noise fourteen times over (its recipe's gain), and even
// smoothed they stand further from the motion's picture than a still's
// difference would. Taken for disagreement, that noise kept the weave's
// picture on the rows no field shows.
TEST(MotionFillQuality, AHeavilyNoisyFrameShownInPartTakesTheMotionsPictureWhereOnlyTheNoiseDisagrees) {
  frameserver::Environment env;
  const SliverFixture f(0.37, {337, 7}, 3.0);
  auto* weave = new ConditionedWeave(f.fields_, *f.model_, &env);
  const PClip tied(weave);
  const PClip filled = new MotionFill(tied, f.fields_, weave->ties(), *f.model_);
  int32_t before = -1;
  for (size_t j = 0; j < f.model_->breaks().size(); ++j) {
    if (f.model_->breaks()[j] < 337.0) before = static_cast<int32_t>(j) + 1;
  }
  ASSERT_GT(before, 0);
  ASSERT_NEAR(337.0 - f.model_->breaks()[static_cast<size_t>(before) - 1], 0.27, 0.01);
  // 16.1 dB against the tie's 16.0 before; the extrapolation into the
  // zoom across the edit leaves the rest.
  EXPECT_GT(f.Psnr(filled, before, &env), f.Psnr(tied, before, &env) + 1.5);
}

// The same edit at full size, the cadence fitted: there the weave's rows of
// the frame before the join come from a recipe that also carries its
// neighbour's noise, several times what 0.27 field of one field alone
// would (the recipe's gain), and the motion's picture must take that much
// more of them.
TEST(MotionFillQuality, TheKeptRowsOfAFrameShownInPartWeighTheirRecipesWholeNoise) {
  frameserver::SyntheticFilmOptions o;
  o.width = 720;
  o.height = 576;
  o.fields = 600;
  o.material = frameserver::FilmMaterial::Realistic;
  o.phase = 0.37;
  o.noise_sigma = 3.0;
  o.edits = {{337, 7}};
  const frameserver::SyntheticFilm film(o);
  frameserver::Environment env;
  const PClip fields = test_support::InMemory(film.Fields());
  const CadenceModel model(frameserver::BobFields(fields, frameserver::FieldOrder::TopFirst), 0.0, &env);
  int32_t before = -1;
  for (size_t j = 0; j < model.breaks().size(); ++j) {
    if (model.breaks()[j] < 337.0) before = static_cast<int32_t>(j) + 1;
  }
  ASSERT_GT(before, 0);
  ASSERT_NEAR(337.0 - model.breaks()[static_cast<size_t>(before) - 1], 0.27, 0.01);
  const PClip woven =
      frameserver::WeaveFields(morvane::weaveWithMotionFill(fields, model, &env), frameserver::FieldOrder::TopFirst);
  // 24.8 dB when the rows were weighed by 1 / 0.27^2 of the field's noise.
  EXPECT_GT(test_support::LumaPsnr(*woven->GetFrame(before, &env), *film.Film()->GetFrame(before, &env)), 26.0);
}

// A join just before a scene cut: the sliver is the old shot's last frame,
// and the two frames after it in its own run are the new shot's. The
// motion between those cannot rebuild it; its own field shows that the
// picture that motion offers explains it no better than the tie, so it
// never leaves the sliver worse than the tie.
TEST(MotionFillQuality, ASceneCutAtTheJoinTakesNothingFromTheNewShot) {
  frameserver::Environment env;
  const int c = kCutAfterJoin.firstFrame();
  const double phase = kCutAfterJoin.phase();
  const SliverFixture f(phase, {kCutAfterJoin.join - 4, 4});
  ASSERT_EQ(f.film_.SceneCutFilmFrame(), c);
  auto* weave = new ConditionedWeave(f.fields_, *f.model_, &env);
  const PClip tied(weave);
  const PClip filled = new MotionFill(tied, f.fields_, weave->ties(), *f.model_);
  const int32_t sliver = LastInnerTie(*weave);
  ASSERT_GT(sliver, 0);
  ASSERT_EQ(f.visible_.at(static_cast<size_t>(sliver)), c - 1);
  EXPECT_GE(f.Psnr(filled, sliver, &env), f.Psnr(tied, sliver, &env) - 0.05);
}

// The same join with the old shot going on across it: the sliver's own run
// is the new shot, but the frames before the join are of its shot, and the
// motion between them, carried on over the join (and over the film frames
// the edit removed), rebuilds it where the tie hands it the new shot.
TEST(MotionFillQuality, ASceneCutAtTheJoinTakesTheSliverFromTheFramesBeforeTheJoin) {
  frameserver::Environment env;
  const int c = kCutAfterJoin.firstFrame();
  const double phase = kCutAfterJoin.phase();
  const SliverFixture f(phase, {kCutAfterJoin.join - 4, 4});
  auto* weave = new ConditionedWeave(f.fields_, *f.model_, &env);
  const PClip tied(weave);
  const MotionFill* fill = new MotionFill(tied, f.fields_, weave->ties(), *f.model_);
  const PClip filled(const_cast<MotionFill*>(fill));
  const int32_t sliver = LastInnerTie(*weave);
  ASSERT_GT(sliver, 0);
  const MotionFillPlan* plan = nullptr;
  for (const MotionFillPlan& p : fill->plans()) plan = p.frame == sliver ? &p : plan;
  ASSERT_NE(plan, nullptr);
  ASSERT_TRUE(plan->hasAcross);
  EXPECT_LT(plan->across.nearer, sliver);
  // The steps count the film frames between, as the film numbers them.
  EXPECT_EQ(plan->across.nearStep, f.visible_.at(static_cast<size_t>(plan->across.nearer)) - (c - 1));
  EXPECT_EQ(plan->across.farStep, f.visible_.at(static_cast<size_t>(plan->across.farther)) - (c - 1));
  const double before = f.Psnr(tied, sliver, &env), after = f.Psnr(filled, sliver, &env);
  // The old shot's last frames are a fast pan: carried two frames on, the
  // picture gives up the strip the pan brings in at the edge.
  EXPECT_GT(after, before + 6.0);
  EXPECT_GT(after, 30.0);
}

// The new shot's first frame shares the sliver's field with it. The tie
// makes the weave read that field's sliver share as this frame's; with the
// sliver rebuilt from the frames across the join, this frame takes only
// its own share of the field, and the sliver's picture accounts for the rest.
TEST(MotionFillQuality, TheFrameBesideARebuiltSliverTakesOnlyItsShareOfTheSliversField) {
  frameserver::Environment env;
  const double phase = kCutAfterJoin.phase();
  const SliverFixture f(phase, {kCutAfterJoin.join - 4, 4});
  auto* weave = new ConditionedWeave(f.fields_, *f.model_, &env);
  const PClip tied(weave);
  const int32_t sliver = LastInnerTie(*weave);
  ASSERT_GT(sliver, 0);
  // The frame after the sliver, in the parity of the sliver's field, is
  // given a recipe with the sliver's picture: less the sliver's share of
  // that field, over what is left of it.
  const KnownSliverRecipe* beside = nullptr;
  for (const KnownSliverRecipe& r : weave->knownSliverRecipes()) {
    beside = r.frame == sliver + 1 && r.sliver == sliver ? &r : beside;
  }
  ASSERT_NE(beside, nullptr);
  const int join = f.film_.EditFields().at(0);
  const WeightSpan shown = f.model_->weightOfField(join);
  ASSERT_EQ(beside->parity, join % 2);
  EXPECT_NEAR(beside->sliverShare, -shown.weightOf(sliver) / shown.weightOf(sliver + 1), 0.02);
  const PClip without = new MotionFill(tied, f.fields_, weave->ties(), *f.model_);
  const PClip with = new MotionFill(tied, f.fields_, weave->ties(), *f.model_, 1, weave->knownSliverRecipes());
  const double before = f.Psnr(without, sliver + 1, &env), after = f.Psnr(with, sliver + 1, &env);
  EXPECT_GT(after, before + 6.0);
}

// The clip's first frame, 0.37 field of one field, is tied to the next and
// rebuilt from it and the one after: from the very rows its tie spoils, so
// those rows stay as the weave made them.
TEST(MotionFillQuality, ASliverCarriedFromItsNeighbourLeavesTheNeighboursRecipe) {
  frameserver::Environment env;
  const SliverFixture f(1.0 - 0.37 / kPeriod24, {40, 4});
  auto* weave = new ConditionedWeave(f.fields_, *f.model_, &env);
  const PClip tied(weave);
  ASSERT_FALSE(weave->ties().empty());
  ASSERT_EQ(weave->ties().front().frame, 0);
  bool recipeBeside = false;
  for (const KnownSliverRecipe& r : weave->knownSliverRecipes()) recipeBeside = recipeBeside || r.sliver == 0;
  ASSERT_TRUE(recipeBeside);
  const PClip with = new MotionFill(tied, f.fields_, weave->ties(), *f.model_, 1, weave->knownSliverRecipes());
  for (int n : {2, 3}) EXPECT_EQ(Bytes(with->GetFrame(n, &env)), Bytes(tied->GetFrame(n, &env))) << n;
}

// Three fields removed instead of four: the frame before the join lasts
// 1.05 field, one field whole and a twentieth of the one before, so it is
// rebuilt here too (its thin parity's rows by motion). It is still the
// sliver's nearest frame of its shot, one film frame before it; taken as
// rebuilt, it carries the sliver one frame where the two after it would
// carry it two.
TEST(MotionFillQuality, ASliverTakesTheRebuiltFrameRightAcrossTheJoin) {
  frameserver::Environment env;
  const int c = kCutAfterJoin.firstFrame();
  const double phase = kCutAfterJoin.phase();
  const SliverFixture f(phase, {kCutAfterJoin.join - 3, 3});
  auto* weave = new ConditionedWeave(f.fields_, *f.model_, &env);
  const PClip tied(weave);
  const MotionFill* fill = new MotionFill(tied, f.fields_, weave->ties(), *f.model_, 1, weave->knownSliverRecipes());
  const PClip filled(const_cast<MotionFill*>(fill));
  const int32_t sliver = LastInnerTie(*weave);
  ASSERT_GT(sliver, 0);
  ASSERT_EQ(f.visible_.at(static_cast<size_t>(sliver)), c - 1);
  const MotionFillPlan* plan = nullptr;
  const MotionFillPlan* before = nullptr;
  for (const MotionFillPlan& p : fill->plans()) {
    plan = p.frame == sliver ? &p : plan;
    before = p.frame == sliver - 1 ? &p : before;
  }
  ASSERT_NE(plan, nullptr);
  ASSERT_NE(before, nullptr);
  EXPECT_FALSE(before->tied);
  ASSERT_TRUE(plan->hasAcross);
  EXPECT_EQ(plan->across.nearer, sliver - 1);
  EXPECT_EQ(plan->across.nearStep, -1);
  // Carried two frames from the two before it, it scored 31.4 dB; with the
  // tie's picture (the new shot's) where the references disagree, 36.7 dB.
  EXPECT_GT(f.Psnr(filled, sliver, &env), 37.5);
}

// A scene cut one frame before a sliver that ends its run 0.07 field before
// a join (4 fields cut), the new shot going on across the join:
// EditQuality's slow tilt at 23.976 frames/s, here at the zoom's first
// frames. The sliver's own pair straddles the cut, and the pair across the
// join carries it two frames on; the frames on either side of it, one
// before and two after, are one shot through the motion, and between them
// it is rebuilt. (Before, it scored 31.1 dB, its tie's picture.)
TEST(MotionFillQuality, ASliverBetweenACutAndAJoinIsRebuiltBetweenTheFramesAroundIt) {
  frameserver::Environment env;
  // Frame c + 1 starts 0.07 field before the cut fields, at field j. (The
  // film places its cut by its length, which the phase moves by a frame.)
  auto joinFor = [](int cut) { return static_cast<int>(std::ceil((cut + 0.5) * kPeriod24)); };
  auto phaseFor = [&](int cut) { return cut + 1 - (joinFor(cut) - 0.07) / kPeriod24; };
  int c = SliverFixture(0.0, {40, 4}).film_.SceneCutFilmFrame();
  c = SliverFixture(phaseFor(c), {joinFor(c), 4}).film_.SceneCutFilmFrame();
  const double phase = phaseFor(c);
  ASSERT_GE(phase, 0.0);
  ASSERT_LT(phase, 1.0);
  const SliverFixture f(phase, {joinFor(c), 4});
  ASSERT_EQ(f.film_.SceneCutFilmFrame(), c);
  auto* weave = new ConditionedWeave(f.fields_, *f.model_, &env);
  const PClip tied(weave);
  const PClip filled = new MotionFill(tied, f.fields_, weave->ties(), *f.model_, 1, weave->knownSliverRecipes());
  // The next frame, 0.1 field after the join, is a sliver too.
  const int32_t sliver = LastInnerTie(*weave) - 1;
  ASSERT_GT(sliver, 0);
  ASSERT_EQ(f.visible_.at(static_cast<size_t>(sliver)), c + 1);
  EXPECT_GT(f.Psnr(filled, sliver, &env), 42.0) << f.Psnr(tied, sliver, &env);
}

// A join inside the fade to black, 0.12 field after a break: the sliver
// before the join is tied to the frame before it, a step of the fade away.
// Carried from the two frames before it, at the rate they darken, it is
// rebuilt where the motion alone, which does not darken, was refused.
TEST(MotionFillQuality, ASliverInAFadeIsCarriedAtTheFadesRate) {
  frameserver::Environment env;
  const SliverFixture probe(0.0, {40, 4});
  int fadeFrame = -1;
  for (const auto& e : probe.film_.Events()) fadeFrame = e.kind == "fade" ? (e.first_film_frame + e.end_film_frame) / 2 : fadeFrame;
  ASSERT_GT(fadeFrame, 0);
  // Frame fadeFrame + 1 starts at converted field (fadeFrame + 1 - phase) P;
  // the join, 4 fields cut, lands 0.06 field after it.
  const int join = static_cast<int>(std::ceil((fadeFrame + 0.5) * kPeriod24));
  const double phase = fadeFrame + 1 - (join - 0.06) / kPeriod24;
  ASSERT_GE(phase, 0.0);
  ASSERT_LT(phase, 1.0);
  const SliverFixture f(phase, {join, 4});
  auto* weave = new ConditionedWeave(f.fields_, *f.model_, &env);
  const PClip tied(weave);
  const PClip filled = new MotionFill(tied, f.fields_, weave->ties(), *f.model_, 1, weave->knownSliverRecipes());
  const int32_t sliver = LastInnerTie(*weave);
  ASSERT_GT(sliver, 0);
  // Without the fade's rate the motion's picture was refused: 36.0 dB, the tie's.
  EXPECT_GT(f.Psnr(filled, sliver, &env), f.Psnr(tied, sliver, &env) + 6.0);
}

// 23.976 frames/s film, first break 0.9 field in, seven fields cut at 337:
// for a dozen frames before the join the even fields are all blends, and
// the join's last frame is 0.35 of one of them. The weave steadies that
// frame's even rows with the odd rows interpolated, and on this clean clip
// that prior costs it the detail at the line rate (34.9 dB, both parities
// alike, with its odd rows carried from the frames before). Its fields
// alone pin it down: their recipe scales the rounding of the fields by a
// gain of 70, far less than the prior misses.
TEST(MotionFillQuality, AFrameOnlyBlendsShowKeepsItsFieldsOwnRows) {
  frameserver::Environment env;
  frameserver::SyntheticFilmOptions o;
  o.fields = 600;
  o.material = frameserver::FilmMaterial::Realistic;
  o.film_rate_num = 24000;
  o.film_rate_den = 1001;
  const double firstFrame = 0.9 / kPeriod23976;
  o.phase = 1.0 - (firstFrame - std::floor(firstFrame));
  o.edits = {{337, 7}};
  const frameserver::SyntheticFilm film(o);
  const PClip fields = test_support::InMemory(film.Fields());
  const int join = film.EditFields().at(0);
  std::vector<CadenceSegment> segments = {{0, join, kPeriod23976, 0.0, 1.0}, {join, o.fields, kPeriod23976, 0.0, 1.0}};
  for (CadenceSegment& s : segments) {
    for (double x : film.TrueBreaks()) {
      if (x > s.firstField + 0.5 && x < s.endField - 0.5) {
        s.phase = std::fmod(x, kPeriod23976);
        break;
      }
    }
  }
  const CadenceModel model(segments);
  // The frame that ends at the join, and the film frame it shows.
  const std::vector<double>& breaks = model.breaks();
  int32_t frame = -1;
  for (size_t j = 1; j < breaks.size(); ++j) frame = breaks[j] == join ? static_cast<int32_t>(j) : frame;
  ASSERT_GT(frame, 0);
  ASSERT_LT(breaks[static_cast<size_t>(frame)] - breaks[static_cast<size_t>(frame) - 1], 0.5);
  int filmFrame = -1;
  for (const auto& share : film.FieldWeights(join - 1)) filmFrame = std::max(filmFrame, share.film_frame);
  auto* weave = new ConditionedWeave(fields, model, &env);
  const PClip tied(weave);
  ASSERT_TRUE(weave->recipe(frame, (join - 1) % 2).steadied);
  const PClip without = new MotionFill(tied, fields, weave->ties(), model, 1, weave->knownSliverRecipes());
  const PClip with = weaveWithMotionFill(fields, model, &env);
  auto psnr = [&](const PClip& parityPictures) {
    const PClip woven = frameserver::WeaveFields(parityPictures, frameserver::FieldOrder::TopFirst);
    return test_support::LumaPsnr(*woven->GetFrame(frame, &env), *film.Film()->GetFrame(filmFrame, &env));
  };
  const double before = psnr(without), after = psnr(with);
  EXPECT_GT(after, before + 1.0);
  EXPECT_GT(after, 36.0);
}

// Two edits, noise of sigma 1.5, first break 1.6 field in; three fields cut
// at 700 join the stream at 693, and the frame after the join is 0.68 of
// field 693, its even rows the odd ones' interpolated. Carried from the two
// frames before the join, its picture differs from the weave's odd rows by
// about what a hold's noise does, and as much as the frame before, unmoved:
// where that difference crossed the hold's bound, the frame fell from 36.2
// to 32.8 dB on a change of 0.005 field in the breaks before the join. The
// segments are the ones the analysis fits; the fields are made as they are
// asked for.
TEST(MotionFillQuality, ANoisyFrameAfterAJoinHoldsItsPictureAsTheBreaksMoveByFiveThousandths) {
  frameserver::Environment env;
  frameserver::SyntheticFilmOptions o;
  o.fields = 1200;
  o.material = frameserver::FilmMaterial::Realistic;
  o.noise_sigma = 1.5;
  const double firstFrame = 1.6 / kPeriod24;
  o.phase = 1.0 - (firstFrame - std::floor(firstFrame));
  o.edits = {{337, 7}, {700, 3}};
  const frameserver::SyntheticFilm film(o);
  ASSERT_EQ(film.EditFields(), (std::vector<int>{337, 693}));
  const PClip fields = film.Fields();
  std::vector<int> visible;
  for (int n = 0; n < o.fields; ++n) {
    for (const auto& share : film.FieldWeights(n)) {
      if (share.weight > 1e-9 && (visible.empty() || share.film_frame > visible.back())) visible.push_back(share.film_frame);
    }
  }
  std::vector<double> scores;
  for (const double shift : {-0.005, 0.0, 0.005}) {
    SCOPED_TRACE(shift);
    const CadenceModel model({{0, 337, kPeriod24, 1.60162, 1.0},
                              {337, 693, kPeriod24, 0.84894 + shift, 1.0},
                              {693, 1200, kPeriod24, 2.01477, 1.0}});
    int32_t frame = -1;
    for (size_t j = 1; j < model.breaks().size(); ++j) frame = model.breaks()[j - 1] == 693.0 ? static_cast<int32_t>(j) : frame;
    ASSERT_GT(frame, 0);
    const PClip woven = frameserver::WeaveFields(weaveWithMotionFill(fields, model, &env), frameserver::FieldOrder::TopFirst);
    scores.push_back(test_support::LumaPsnr(*woven->GetFrame(frame, &env),
                                            *film.Film()->GetFrame(visible.at(static_cast<size_t>(frame)), &env)));
    EXPECT_GT(scores.back(), 35.5);
  }
  EXPECT_LT(*std::max_element(scores.begin(), scores.end()) - *std::min_element(scores.begin(), scores.end()), 0.5);
}

// How many film frames lie between the frames either side of a join, from
// the two segments' grids: the edit's removed fields, whatever their count,
// shift the later grid by a whole number of fields.
TEST(MotionFillPlans, CountTheFilmFramesAnEditRemoved) {
  int checked = 0;
  for (const int removed : {1, 2, 3, 4, 5, 7, 9, 12, 17, 24}) {
    for (const double firstBreak : {0.05, 0.37, 0.9, 1.6, 2.0}) {
      SCOPED_TRACE(testing::Message() << removed << " fields removed, first break " << firstBreak);
      frameserver::SyntheticFilmOptions o = SliverFixture::Options(1.0 - firstBreak / kPeriod24, {200, removed}, 0.0);
      o.phase -= std::floor(o.phase);
      const frameserver::SyntheticFilm film(o);
      const int join = film.EditFields().at(0);
      std::vector<double> breaks = film.TrueBreaks();
      std::vector<CadenceSegment> segments = {{0, join, kPeriod24, 0.0, 1.0},
                                              {join, SliverFixture::kFields, kPeriod24, 0.0, 1.0}};
      for (CadenceSegment& s : segments) {
        for (double x : breaks) {
          if (x > s.firstField + 0.5 && x < s.endField - 0.5) {
            s.phase = std::fmod(x, kPeriod24);
            break;
          }
        }
      }
      const CadenceModel model(segments);
      // The film frames shown just before and just after the join.
      int last = -1, next = -1;
      for (const auto& share : film.FieldWeights(join - 1)) last = share.weight > 1e-9 ? std::max(last, share.film_frame) : last;
      for (const auto& share : film.FieldWeights(join)) {
        if (share.weight > 1e-9 && (next < 0 || share.film_frame < next)) next = share.film_frame;
      }
      ASSERT_GE(last, 0);
      if (next == last) continue;  // one film frame on both sides: no step to count
      EXPECT_EQ(filmStepAcrossJoin(model, 1), next - last);
      ++checked;
    }
  }
  EXPECT_GE(checked, 40);
}

// Several threads asking for the rebuilt frames at once, each frame's
// motion searched on four threads, get the bytes one thread gets.
TEST(MotionFillThreads, FourThreadsGetTheBytesOfOne) {
  frameserver::Environment env;
  const SliverFixture f(1.0 - 0.37 / kPeriod24, {40, 4});
  auto* weave = new ConditionedWeave(f.fields_, *f.model_, &env);
  const PClip tied(weave);
  const std::vector<SliverTie> ties = weave->ties();
  std::vector<int> outputs;
  for (const SliverTie& t : ties) outputs.insert(outputs.end(), {2 * t.frame, 2 * t.frame + 1});
  ASSERT_GE(outputs.size(), 4u);
  std::vector<std::vector<uint8_t>> one;
  {
    const PClip filled = new MotionFill(tied, f.fields_, ties, *f.model_);
    for (int n : outputs) one.push_back(Bytes(filled->GetFrame(n, &env)));
  }
  const PClip filled = new MotionFill(tied, f.fields_, ties, *f.model_, 4);
  std::vector<std::vector<std::vector<uint8_t>>> got(4, std::vector<std::vector<uint8_t>>(outputs.size()));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks the frames from its own starting point, so that
      // requests for one frame's two parities meet and cross.
      for (size_t i = 0; i < outputs.size(); ++i) {
        const size_t at = (i + t) % outputs.size();
        got[t][at] = Bytes(filled->GetFrame(outputs[at], &env));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t], one) << "thread " << t;
}

// The clip's first frame, shown 0.63 field and by one parity only, with
// noise: its rebuild carries the motion onto its nearer reference as well
// (to judge the motion's miss), weighs the kept rows' recipes and sums the
// regions' evidence, all split over the rebuild's threads. Every frame the
// repair hands on, at an even and an odd count, has the bytes of one
// thread's.
TEST(MotionFillThreads, AFrameShownInPartGetsTheBytesOfOneThreadAtAnyCount) {
  frameserver::Environment env;
  const SliverFixture f(0.7, {40, 4}, 1.5);
  std::vector<std::vector<uint8_t>> one;
  const PClip single = weaveWithMotionFill(f.fields_, *f.model_, &env, 1);
  const auto* fill = dynamic_cast<const MotionFill*>(single.get());
  ASSERT_NE(fill, nullptr);
  ASSERT_FALSE(fill->plans().empty());
  EXPECT_FALSE(fill->plans().front().tied);
  EXPECT_EQ(fill->plans().front().frame, 0);
  const int frames = single->GetVideoInfo().num_frames;
  for (int n = 0; n < frames; ++n) one.push_back(Bytes(single->GetFrame(n, &env)));
  for (const int threads : {3, 4}) {
    SCOPED_TRACE(threads);
    const PClip several = weaveWithMotionFill(f.fields_, *f.model_, &env, threads);
    for (int n = 0; n < frames; ++n) {
      ASSERT_EQ(Bytes(several->GetFrame(n, &env)), one[static_cast<size_t>(n)]) << "frame " << n;
    }
  }
}

}  // namespace
}  // namespace morvane
