#include "cadence/join_placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cadence/cadence_model.h"
#include "cadence/edit_joins.h"
#include "cadence/field_measures.h"
#include "cadence/phase_steps.h"
#include "frameserver/bob.h"
#include "frameserver/environment.h"
#include "frameserver/fields.h"
#include "frameserver/synthetic_film.h"
#include "support/memory_clip.h"

namespace {

using morvane::CadenceSegment;
using morvane::kPeriod23976;
using morvane::kPeriod24;

TEST(RemovedFields, TheFewestFieldsThatMoveOneGridOntoTheOther) {
  // Under 24 frames/s film m fields move the grid by m - k * 25/12.
  EXPECT_EQ(morvane::removedFields(kPeriod24, 0.5, 0.5 + 1.0 / 12.0), 2);
  EXPECT_EQ(morvane::removedFields(kPeriod24, 0.5, 0.5 + 2.0 / 12.0), 4);
  EXPECT_EQ(morvane::removedFields(kPeriod24, 0.5, 0.5 + 3.0 / 12.0), 6);
  EXPECT_EQ(morvane::removedFields(kPeriod24, 0.5, 0.5 - 1.0 / 12.0), 23);
  // Under 23.976 frames/s film six fields move it by 0.256 field; four
  // (0.171) lie within a tenth of that and must not be taken for it.
  EXPECT_EQ(morvane::removedFields(kPeriod23976, 0.5, 0.5 + 3 * kPeriod23976 - 6.0), 6);
  EXPECT_EQ(morvane::removedFields(kPeriod23976, 0.5, 0.5 + kPeriod23976 - 2.0), 2);
}

// Same-parity distances of blends of a steady motion: field x shows film
// frames by its overlap with them, and two blends c apart (in film frame
// weights) lie sqrt(floor + sum S(k) * -sum c_i c_{i+k}) apart, here with
// S(k) = 3 k^shape, wavering a little. Two fields removed at kJoin.
constexpr int32_t kFields = 400;
constexpr int32_t kJoin = 200;
constexpr double kPhase = 0.37;
constexpr int32_t kRemoved = 2;

std::vector<double> WeightsOf(double start, double phase, int64_t& first) {
  first = static_cast<int64_t>(std::floor((start - phase) / kPeriod24));
  std::vector<double> w;
  for (int64_t j = first;; ++j) {
    const double lo = phase + static_cast<double>(j) * kPeriod24;
    if (lo >= start + 1.0) break;
    w.push_back(std::max(0.0, std::min(start + 1.0, lo + kPeriod24) - std::max(start, lo)));
  }
  return w;
}

std::vector<double> SteadyMotion(int32_t join, double stillFrom = 1e9, double stillTo = -1.0, double shape = 1.5,
                                 double waver = 0.01, int32_t removed = kRemoved) {
  std::vector<double> skip(kFields, std::nan(""));
  auto shown = [&](int32_t x) { return x < join ? static_cast<double>(x) : static_cast<double>(x + removed); };
  for (int32_t x = 2; x < kFields; ++x) {
    int64_t fa = 0, fb = 0;
    const std::vector<double> a = WeightsOf(shown(x), kPhase, fa), b = WeightsOf(shown(x - 2), kPhase, fb);
    std::vector<double> c(static_cast<size_t>(fa - fb) + a.size() + 1, 0.0);
    for (size_t i = 0; i < a.size(); ++i) c[static_cast<size_t>(fa - fb) + i] += a[i];
    for (size_t i = 0; i < b.size(); ++i) c[i] -= b[i];
    const bool still = x >= stillFrom && x <= stillTo;
    double square = 0.2;
    for (size_t i = 0; i < c.size(); ++i) {
      for (size_t k = 1; i + k < c.size(); ++k) square -= (still ? 0.0 : 3.0 * std::pow(k, shape)) * c[i] * c[i + k];
    }
    skip[static_cast<size_t>(x)] = std::sqrt(square) * (1.0 + waver * std::sin(0.9 * x));
  }
  return skip;
}

TEST(JoinEvidence, ShowsAtTheJoinAndRulesItOutInSteadyMotionElsewhere) {
  const std::vector<double> skip = SteadyMotion(kJoin);
  const double after = kPhase + kPeriod24 - kRemoved;
  const morvane::JoinEvidence at = morvane::joinEvidence(skip, kJoin, kPeriod24, kPhase, after);
  EXPECT_TRUE(at.told);
  EXPECT_LT(at.misfit, 0.1);
  EXPECT_FALSE(at.ruledOut);
  for (int32_t s : {kJoin - 30, kJoin - 3, kJoin + 3, kJoin + 30}) {
    SCOPED_TRACE(s);
    const morvane::JoinEvidence elsewhere = morvane::joinEvidence(skip, s, kPeriod24, kPhase, after);
    EXPECT_GT(elsewhere.misfit, 0.5);
  }
  const morvane::JoinEvidence early = morvane::joinEvidence(skip, kJoin - 30, kPeriod24, kPhase, after);
  EXPECT_TRUE(early.ruledOut);
  // In a still picture nothing shows and nothing is ruled out.
  const std::vector<double> still = SteadyMotion(kJoin, kJoin - 40, kJoin + 40);
  const morvane::JoinEvidence inStill = morvane::joinEvidence(still, kJoin, kPeriod24, kPhase, after);
  EXPECT_TRUE(inStill.still);
  EXPECT_FALSE(inStill.ruledOut);
}

// The estimates say nothing between 120 and 280 (a slow pan); a boundary
// found there 28 fields before the join (where a scene cut drew it) moves to
// the join, which the distances show.
TEST(PlaceEditJoins, TheJoinTheDistancesShowAndNotTheBoundaryFoundFirst) {
  const std::vector<double> skip = SteadyMotion(kJoin);
  const double after = kPhase + kPeriod24 - kRemoved;
  std::vector<morvane::BreakEstimate> estimates(kFields);
  for (int k = 0;; ++k) {
    const double x = kPhase + k * kPeriod24;
    if (x >= kFields) break;
    const double shown = x >= kJoin ? x - kRemoved : x;
    if (shown < 0.0 || (shown > 120.0 && shown < 280.0)) continue;
    estimates[static_cast<size_t>(std::floor(shown))] = {shown, 0.8};
  }
  const std::vector<CadenceSegment> found{{0, kJoin - 28, kPeriod24, kPhase, 1.0},
                                          {kJoin - 28, kFields, kPeriod24, after - kPeriod24, 1.0}};
  const std::vector<CadenceSegment> placed = morvane::placeEditJoins(found, skip, estimates);
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[1].firstField, kJoin);
  // Two stretches of one grid are one.
  const std::vector<CadenceSegment> oneGrid{{0, 150, kPeriod24, kPhase, 1.0},
                                            {150, 300, kPeriod24, kPhase + 0.005, 1.0},
                                            {300, kFields, kPeriod24, after, 1.0}};
  EXPECT_EQ(morvane::placeEditJoins(oneGrid, SteadyMotion(300), estimates).size(), 2u);
}

// More fields removed move the grid by most of a field, which the first fit
// sees; under heavy noise it put their join at a scene cut or a stretch of
// the other grid some 30 fields on. With both grids known, the distances
// place it.
TEST(PlaceEditJoins, ALargerStepIsPlacedWhereTheDistancesShowItsJoin) {
  for (int32_t removed : {3, 7}) {
    SCOPED_TRACE(removed);
    const std::vector<double> skip = SteadyMotion(kJoin, 1e9, -1.0, 1.5, 0.01, removed);
    const double after = std::fmod(kPhase + 4 * kPeriod24 - removed, kPeriod24);
    ASSERT_GT(std::fabs(morvane::gridResidual(after, kPhase, kPeriod24)), 0.7);
    std::vector<morvane::BreakEstimate> estimates(kFields);
    for (int k = 0;; ++k) {
      const double x = kPhase + k * kPeriod24;
      if (x >= kFields + removed) break;
      const double shown = x >= kJoin + removed ? x - removed : x;
      if (shown >= kJoin && shown < kJoin + removed) continue;
      if (shown < 120.0 || shown >= 280.0) estimates[static_cast<size_t>(std::floor(shown))] = {shown, 0.8};
    }
    const std::vector<CadenceSegment> found{{0, kJoin + 29, kPeriod24, kPhase, 1.0},
                                            {kJoin + 29, kFields, kPeriod24, after, 1.0}};
    const std::vector<CadenceSegment> placed = morvane::placeEditJoins(found, skip, estimates);
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[1].firstField, kJoin);
  }
}

// But where the estimates place a larger step's join a few fields from
// where the distances seem to show one (coding or a cut can make them), the
// estimates place it: they see a step of most of a field on their own.
TEST(PlaceEditJoins, ALargerStepStaysWhereTheEstimatesPlaceIt) {
  constexpr int32_t kRemovedMany = 7, kEstimatesJoin = kJoin + 6;
  const std::vector<double> skip = SteadyMotion(kJoin, 1e9, -1.0, 1.5, 0.01, kRemovedMany);
  const double after = std::fmod(kPhase + 4 * kPeriod24 - kRemovedMany, kPeriod24);
  std::vector<morvane::BreakEstimate> estimates(kFields);
  for (int k = 0;; ++k) {
    const double x = kPhase + k * kPeriod24;
    if (x >= kFields + kRemovedMany) break;
    const double shown = x >= kEstimatesJoin + kRemovedMany ? x - kRemovedMany : x;
    if (shown >= kEstimatesJoin && shown < kEstimatesJoin + kRemovedMany) continue;
    if (shown < kFields) estimates[static_cast<size_t>(std::floor(shown))] = {shown, 0.8};
  }
  ASSERT_LT(morvane::joinEvidence(skip, kJoin, kPeriod24, kPhase, after).misfit, 0.25);
  const std::vector<CadenceSegment> found{{0, kEstimatesJoin, kPeriod24, kPhase, 1.0},
                                          {kEstimatesJoin, kFields, kPeriod24, after, 1.0}};
  const std::vector<CadenceSegment> placed = morvane::placeEditJoins(found, skip, estimates);
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_NEAR(placed[1].firstField, kEstimatesJoin, 2);
}

// The edit was made at a change of shot, between two fields: the cut's jump
// hides the join's own rise, and a film cut on the later grid 50 fields on
// looks as much like a join to the distances, and the estimates between
// them say nothing. The film's cuts fall on its breaks, so the cut on
// neither grid is the join.
TEST(PlaceEditJoins, AChangeOfShotOnNeitherGridIsTheJoin) {
  std::vector<double> skip = SteadyMotion(kJoin);
  const double after = kPhase + kPeriod24 - kRemoved;
  constexpr double kCutJump = 30.0;
  skip[kJoin] = kCutJump;
  skip[kJoin + 1] = 0.97 * kCutJump;
  // The film's cut at the later grid's break inside field 250.
  const double filmCut = after + 120 * kPeriod24;
  const int32_t inField = static_cast<int32_t>(std::floor(filmCut));
  ASSERT_EQ(inField, 250);
  const double level = skip[static_cast<size_t>(inField) + 1], oldShare = filmCut - inField;
  skip[static_cast<size_t>(inField) + 1] = kCutJump;
  skip[inField] = level + (1.0 - oldShare) * (kCutJump - level);
  skip[static_cast<size_t>(inField) + 2] = level + oldShare * (kCutJump - level);
  const std::vector<morvane::SceneCut> cuts = morvane::sceneCutsIn(skip, kJoin - 10, inField + 10);
  ASSERT_EQ(cuts.size(), 2u);
  ASSERT_NEAR(cuts[0].position, kJoin, 0.01);
  ASSERT_NEAR(cuts[1].position, filmCut, 0.05);
  std::vector<morvane::BreakEstimate> estimates(kFields);
  for (int k = 0;; ++k) {
    const double x = kPhase + k * kPeriod24;
    if (x >= kFields + kRemoved) break;
    const double shown = x >= kJoin + kRemoved ? x - kRemoved : x;
    if (shown < 120.0 || shown >= 280.0) estimates[static_cast<size_t>(std::floor(shown))] = {shown, 0.8};
  }
  const std::vector<CadenceSegment> found{{0, inField, kPeriod24, kPhase, 1.0},
                                          {inField, kFields, kPeriod24, after - kPeriod24, 1.0}};
  const std::vector<CadenceSegment> placed = morvane::placeEditJoins(found, skip, estimates);
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[1].firstField, kJoin);
}

// Where the rise across the join is too faint to count as one (detail that
// film frames share little of, a picture that wavers), the phase step is
// still split at the join the blend weights show.
TEST(PlaceEditJoins, AStepOnlyTheBlendWeightsShowIsSplit) {
  const std::vector<double> skip = SteadyMotion(kJoin, 1e9, -1.0, 1.0, 0.05);
  const double after = kPhase + kPeriod24 - kRemoved;
  ASSERT_LT(morvane::joinJump(skip, kJoin), 0.2);
  std::vector<morvane::BreakEstimate> estimates(kFields);
  for (int k = 0;; ++k) {
    const double x = kPhase + k * kPeriod24;
    if (x >= kFields + kRemoved) break;
    const double shown = x >= kJoin + kRemoved ? x - kRemoved : x;
    if (shown >= kJoin && shown < kJoin + kRemoved) continue;
    if (shown < kFields) estimates[static_cast<size_t>(std::floor(shown))] = {shown + 0.004 * std::sin(1.7 * k), 0.8};
  }
  const std::vector<CadenceSegment> split =
      morvane::splitAtPhaseSteps({{0, kFields, kPeriod24, kPhase, 1.0}}, skip, estimates);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[1].firstField, kJoin);
  EXPECT_NEAR(morvane::gridResidual(split[1].phase, after, kPeriod24), 0.0, 0.01);
}

// Two fields removed from realistic film (a twelfth of a field's step): the
// first fit found the step but put its join at a scene cut tens of fields
// away, or split the clip at two cuts and miscounted the film frames.
struct RealisticCase {
  std::string name;
  frameserver::FieldEdit edit;
  int32_t firstJoin, lastJoin;  // where the join may lie (a hold, black: anywhere in it)
  double noise = 0.0;
};

void PrintTo(const RealisticCase& c, std::ostream* os) { *os << c.name; }

class OneFilmFrameRemoved : public ::testing::TestWithParam<RealisticCase> {};

TEST_P(OneFilmFrameRemoved, JoinsAtTheEditWithEveryFilmFrameCounted) {
  const RealisticCase& c = GetParam();
  frameserver::SyntheticFilmOptions o;
  o.width = 352;
  o.height = 288;
  o.fields = 1200;
  o.material = frameserver::FilmMaterial::Realistic;
  o.phase = 0.37;
  o.noise_sigma = c.noise;
  o.edits = {c.edit};
  const frameserver::SyntheticFilm film(o);
  frameserver::Environment env;
  const PClip analysis =
      frameserver::BobFields(test_support::InMemory(film.Fields()), frameserver::FieldOrder::TopFirst);
  const morvane::CadenceModel model(morvane::measureFields(analysis, &env), 0.0);
  std::vector<int> shown;
  for (int n = 0; n < o.fields; ++n) {
    for (const auto& share : film.FieldWeights(n)) {
      if (share.weight > 1e-9 && (shown.empty() || share.film_frame > shown.back())) shown.push_back(share.film_frame);
    }
  }
  EXPECT_EQ(model.filmFrameCount(), static_cast<int32_t>(shown.size()));
  ASSERT_EQ(model.segments().size(), 2u);
  EXPECT_GE(model.segments()[1].firstField, c.firstJoin);
  EXPECT_LE(model.segments()[1].firstField, c.lastJoin);
}

INSTANTIATE_TEST_SUITE_P(JoinPlacement, OneFilmFrameRemoved,
                         ::testing::Values(RealisticCase{"slow_tilt", {700, 2}, 700, 700},
                                           RealisticCase{"hold", {800, 2}, 780, 834},
                                           RealisticCase{"black", {500, 2}, 492, 528},
                                           // 90 fields after the black, under noise: the
                                           // first estimates place the step at 2.6
                                           // standard errors.
                                           RealisticCase{"black_near_the_end_under_noise", {1100, 2}, 1097, 1128, 1.5}),
                         [](const ::testing::TestParamInfo<RealisticCase>& info) { return info.param.name; });

}  // namespace
