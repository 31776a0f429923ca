#include "cadence/conditioned_weave.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "averaging/weighted_average.h"
#include "cadence/cadence_model.h"
#include "frameserver/environment.h"
#include "frameserver/fields.h"
#include "frameserver/synthetic_film.h"
#include "support/material_measures.h"
#include "support/memory_clip.h"

namespace morvane {
namespace {

void ExpectSameSpan(const WeightSpan& got, const WeightSpan& want) {
  EXPECT_EQ(got.first, want.first);
  EXPECT_EQ(got.end, want.end);
  EXPECT_EQ(got.weights, want.weights);
}

TEST(FlatSpans, GivesBackEverySpanAsItWasPushed) {
  WeightSpan several(7, 11);
  several.weights = {0.25, -0.5, 1.0 / 3.0, 2.0};
  WeightSpan one(3, 4);
  one.weights = {1.0};
  WeightSpan late(1 << 30, (1 << 30) + 2);
  late.weights = {0.5, 0.5};
  const std::vector<WeightSpan> spans = {several, WeightSpan{}, one, WeightSpan(5, 5), late, several};
  FlatSpans flat;
  for (const WeightSpan& s : spans) flat.push(s);
  FlatSpans copied;
  for (size_t i = 0; i < flat.size(); ++i) copied.push(flat[i]);
  ASSERT_EQ(flat.size(), spans.size());
  ASSERT_EQ(copied.size(), spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSameSpan(flat[i].span(), spans[i]);
    ExpectSameSpan(copied[i].span(), spans[i]);
    for (int32_t f = spans[i].first; f < spans[i].end; ++f) EXPECT_EQ(flat[i].weightOf(f), spans[i].weightOf(f));
  }
}

// A recipe kept as coefficients must average to the same bytes as its
// weights: every weight the averaging keeps comes back as a weight with the
// same Q14 coefficient that the averaging keeps too, every weight it drops
// as one it drops, and only a weight that is exactly 1 as 1.
TEST(CoefficientSpans, GiveBackWeightsThatTheAveragingTakesAsTheOriginals) {
  const double q14 = 16384.0;
  std::vector<double> weights = {0.0, 1.0, -1.0, 1.0 + 1e-12, 1.0 - 1e-12, 0.5, -0.25, 2.0, -3.75,
                                 kSelectionThreshold, -kSelectionThreshold, std::nextafter(kSelectionThreshold, 1.0),
                                 std::nextafter(-kSelectionThreshold, -1.0), 32.25 / q14, -32.25 / q14, 32.5 / q14,
                                 -32.5 / q14, 31.9 / q14, 4095.5 / q14, -4095.5 / q14, -4096.5 / q14, 1e6, -1e6,
                                 std::nan("")};
  uint64_t state = 12345;
  for (int i = 0; i < 4000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    weights.push_back((static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5) * 8.0);
  }
  auto kept = [](double w) { return std::fabs(w) > kSelectionThreshold; };
  for (const double w : weights) {
    SCOPED_TRACE(w);
    const int32_t q = CoefficientSpans::coefficientOf(w);
    const double back = CoefficientSpans::weightOf(q);
    EXPECT_EQ(kept(back), kept(w));
    if (!kept(w)) {
      EXPECT_EQ(q, 0);
      continue;
    }
    EXPECT_EQ(ToQ14(back), ToQ14(w));
    // Up to where coefficients saturate, the weight itself comes back to
    // within 1/16384.
    if (std::fabs(w) < 131072.0) {
      EXPECT_LT(std::fabs(back - w), 1.0 / q14);
    }
  }
  EXPECT_EQ(CoefficientSpans::weightOf(CoefficientSpans::coefficientOf(1.0)), 1.0);
  for (const int32_t q : {INT32_MAX, INT32_MIN, 32, -31}) EXPECT_EQ(ToQ14(CoefficientSpans::weightOf(q)), q) << q;
}

// Blended film over more film frames than one solving block holds, with a
// cut, so that recipes are solved and copied across a block's edge.
class WeaveRecipes : public testing::Test {
 protected:
  static constexpr int kFields = 9000;
  WeaveRecipes()
      : model_({{0, 4001, kPeriod24, 0.37, 1.0}, {4001, kFields, kPeriod23976, 1.2, 1.0}}),
        clip_(test_support::MakeClip(test_support::Yv12Info(8, 4, kFields),
                                     [](int n, int, int, int) { return static_cast<uint8_t>(n); })) {}

  frameserver::Environment env_;
  CadenceModel model_;
  PClip clip_;
};

TEST_F(WeaveRecipes, PlainRecipesUnmixTheirParitysFieldsIntoTheirFrame) {
  const ConditionedWeave weave(clip_, model_, &env_);
  ASSERT_EQ(weave.filmFrameCount(), model_.filmFrameCount());
  ASSERT_GT(weave.filmFrameCount(), 4096 + 10);
  const int32_t cut = model_.weightOfField(4001).first;
  int plain = 0;
  for (int32_t q = 0; q < 2; ++q) {
    for (int32_t k = 0; k < weave.filmFrameCount(); ++k) {
      const ParityRecipe r = weave.recipe(k, q);
      // The slivers about the cut, and the clip's first and last film frames
      // where one field shows under half of them, are tied to their
      // neighbours, which bends the recipes of the frames their systems
      // share.
      if (r.steadied || std::abs(k - cut) < 16 || k < 16 || k + 16 >= weave.filmFrameCount()) continue;
      ++plain;
      // Sum over the recipe's fields of weight times the film frames the
      // field shows: film frame k alone.
      std::vector<double> frames(static_cast<size_t>(weave.filmFrameCount()), 0.0);
      for (int32_t i = r.own.first; i < r.own.end; ++i) {
        const WeightSpan shows = model_.weightOfField(2 * i + q);
        for (int32_t j = shows.first; j < shows.end; ++j) {
          frames[static_cast<size_t>(j)] += r.own.weightOf(i) * shows.weightOf(j);
        }
      }
      // The weights are kept as the averaging takes them: each off by less
      // than the 1/512 below which the averaging drops a weight.
      const double rounding = static_cast<double>(r.own.weights.size()) * kSelectionThreshold;
      for (int32_t j = std::max(0, k - 30); j < std::min(weave.filmFrameCount(), k + 30); ++j) {
        ASSERT_NEAR(frames[static_cast<size_t>(j)], j == k ? 1.0 : 0.0, rounding) << "parity " << q << " frame " << k;
      }
    }
  }
  EXPECT_GT(plain, weave.filmFrameCount());
}

TEST_F(WeaveRecipes, FourThreadsSolveTheRecipesOfOne) {
  const ConditionedWeave one(clip_, model_, &env_, 1);
  const ConditionedWeave four(clip_, model_, &env_, 4);
  ASSERT_EQ(four.filmFrameCount(), one.filmFrameCount());
  int steadied = 0;
  for (int32_t q = 0; q < 2; ++q) {
    for (int32_t k = 0; k < one.filmFrameCount(); ++k) {
      SCOPED_TRACE(testing::Message() << "parity " << q << " frame " << k);
      const ParityRecipe a = one.recipe(k, q), b = four.recipe(k, q);
      ASSERT_EQ(a.steadied, b.steadied);
      steadied += a.steadied ? 1 : 0;
      ExpectSameSpan(b.own, a.own);
      ExpectSameSpan(b.other, a.other);
    }
  }
  // Slivers where the film rate changes at the cut are steadied.
  EXPECT_GT(steadied, 0);
  EXPECT_THROW(one.recipe(one.filmFrameCount(), 0), std::out_of_range);
}


// The clip's first film frame shows only in the first field, and a first
// break 0.2 field in leaves it a fifth of that field: unmixing it alone
// would multiply the field's noise by five. Like a sliver at an edit it is
// tied to its neighbour, so its recipe stays as steady as the next frame's.
// At the other end the same holds for the last frame.
TEST(WeaveEnds, AFirstOrLastFrameThatOneFieldShowsAFifthOfIsTiedToItsNeighbour) {
  constexpr int kFields = 300;
  frameserver::Environment env;
  const PClip clip = test_support::MakeClip(test_support::Yv12Info(8, 4, kFields),
                                            [](int n, int, int, int) { return static_cast<uint8_t>(n); });
  auto noiseGain = [](const WeightSpan& s) {
    double sum = 0.0;
    for (double w : s.weights) sum += w * w;
    return sum;
  };
  // First breaks 0.2 field in (a short first frame) and 1.9 (a short last
  // frame, 0.18 field, at the 300th field).
  for (const double phase : {0.2, 1.9}) {
    SCOPED_TRACE(phase);
    const CadenceModel model({{0, kFields, kPeriod24, phase, 1.0}});
    const ConditionedWeave weave(clip, model, &env);
    const int32_t last = weave.filmFrameCount() - 1;
    for (const int32_t k : {0, last}) {
      const double length = k == 0 ? model.breaks().front() : kFields - model.breaks().back();
      if (length >= 0.5) continue;
      SCOPED_TRACE(k);
      const ParityRecipe r = weave.recipe(k, 0).own.weights.empty() ? weave.recipe(k, 1) : weave.recipe(k, 0);
      EXPECT_LT(noiseGain(r.own) + noiseGain(r.other), 3.0);
    }
  }
}

// Clean realistic film at 23.976 frames/s with seven fields cut out: about
// the join the blends chain on for many fields in one parity, and the weave
// steadies those frames with the other parity's picture as a prior. That
// picture, interpolated to this parity's rows, misses the detail at the line
// rate; the prior must not outweigh the fields, which on a clean clip pin
// down every frame that both parities see, so each such steadied frame
// comes out close to the film. A prior counted like a field left them at
// 36 dB.
TEST(WeaveSteadied, FramesBothParitiesSeeStayCloseToTheFilmBesideAJoin) {
  constexpr int kFields = 400;
  frameserver::SyntheticFilmOptions o;
  o.width = 352;
  o.height = 288;
  o.fields = kFields;
  o.material = frameserver::FilmMaterial::Realistic;
  o.film_rate_num = 24000;
  o.film_rate_den = 1001;
  o.phase = 0.8226;
  o.edits = {{201, 7}};
  const frameserver::SyntheticFilm film(o);
  frameserver::Environment env;
  const PClip fields = test_support::InMemory(film.Fields());
  // The true cadence, split at the join.
  const std::vector<double> breaks = film.TrueBreaks();
  const int join = film.EditFields().at(0);
  std::vector<CadenceSegment> segments = {{0, join, kPeriod23976, 0.0, 1.0}, {join, kFields, kPeriod23976, 0.0, 1.0}};
  for (CadenceSegment& segment : segments) {
    const auto inside = std::find_if(breaks.begin(), breaks.end(), [&](double x) {
      return x > segment.firstField + 0.5 && x < segment.endField - 0.5;
    });
    ASSERT_NE(inside, breaks.end());
    segment.phase = std::fmod(*inside, kPeriod23976);
  }
  const CadenceModel model(segments);
  auto* weave = new ConditionedWeave(fields, model, &env);
  const PClip woven = frameserver::WeaveFields(weave, frameserver::FieldOrder::TopFirst);
  std::vector<int> visible;
  for (int n = 0; n < kFields; ++n) {
    for (const auto& share : film.FieldWeights(n)) {
      if (share.weight > 1e-9 && (visible.empty() || share.film_frame > visible.back())) visible.push_back(share.film_frame);
    }
  }
  ASSERT_EQ(weave->filmFrameCount(), static_cast<int32_t>(visible.size()));
  const std::vector<double>& at = model.breaks();
  int measured = 0;
  double worst = 99.0;
  for (int32_t k = 2; k + 2 < weave->filmFrameCount(); ++k) {
    // Frames that last a field and a half show in fields of both parities.
    if (at[static_cast<size_t>(k)] - at[static_cast<size_t>(k) - 1] < 1.5) continue;
    if (!weave->recipe(k, 0).steadied && !weave->recipe(k, 1).steadied) continue;
    ++measured;
    worst = std::min(worst, test_support::LumaPsnr(*woven->GetFrame(k, &env),
                                                   *film.Film()->GetFrame(visible[static_cast<size_t>(k)], &env)));
  }
  ASSERT_GT(measured, 0);
  EXPECT_GT(worst, 45.0) << measured << " steadied frames";
}

}  // namespace
}  // namespace morvane
