#include "cadence/segment_evidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cadence/cadence_fit.h"
#include "cadence/edit_joins.h"

namespace {

using morvane::BreakEstimate;
using morvane::CadenceSegment;
using morvane::kPeriod24;

constexpr int32_t kFields = 600;
constexpr int32_t kCutField = 372;  // the later segment's first field
constexpr double kEarlier = 0.3684;
constexpr double kOffGrid = 0.4854;  // 0.117 field after the earlier phase

// Estimates of a stretch of the cadence: every field that holds a break
// estimates it, leaning and scattering; half the other fields give junk.
struct Stretch {
  int32_t first, end;
  double phase;
  double confidence;
  double error = 0.005;
  double lean = 0.0;
};

std::vector<BreakEstimate> EstimatesOf(const std::vector<Stretch>& stretches, int32_t fields) {
  std::mt19937 random(3);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<BreakEstimate> estimates(static_cast<size_t>(fields));
  for (const Stretch& s : stretches) {
    for (int32_t a = s.first; a < s.end; ++a) {
      const double x = s.phase + std::ceil((a - s.phase) / kPeriod24) * kPeriod24;
      if (x < a + 1.0) {
        estimates[static_cast<size_t>(a)] = {x + s.lean + s.error * gauss(random), s.confidence};
      } else if (uniform(random) < 0.5) {
        estimates[static_cast<size_t>(a)] = {a + 1.2 * uniform(random), 0.3 * s.confidence};
      }
    }
  }
  return estimates;
}

// Same-parity distances D(a - 2, a) of a slow pan, wavering a little.
std::vector<double> PanDistances() {
  std::vector<double> skip(kFields);
  for (int32_t a = 0; a < kFields; ++a) skip[static_cast<size_t>(a)] = 2.5 * (1.0 + 0.08 * std::sin(0.7 * a));
  skip[0] = skip[1] = std::nan("");
  return skip;
}

// A scene cut at break x (inside field floor(x)) of size jump.
void AddSceneCut(std::vector<double>& skip, double x, double jump) {
  const size_t a = static_cast<size_t>(std::floor(x));
  const double newShare = a + 1.0 - x;
  skip[a] += newShare * jump;
  skip[a + 1] += jump;
  skip[a + 2] += (1.0 - newShare) * jump;
}

// An edit joining at boundary s: both distances across it rise.
void AddJoin(std::vector<double>& skip, int32_t s, double times) {
  skip[static_cast<size_t>(s)] *= times;
  skip[static_cast<size_t>(s) + 1] *= times;
}

CadenceSegment Segment(int32_t first, int32_t end, double phase) { return {first, end, kPeriod24, phase, 0.5}; }

// The break of the earlier grid next to the cut.
double CutBreak() { return kEarlier + std::ceil((kCutField - 1 - kEarlier) / kPeriod24) * kPeriod24; }

// A well-fitted stretch, a scene cut whose estimate lands a tenth of a
// field off the grid, then faint coded motion and a fade whose estimates
// say almost nothing, leaning towards the cut's estimate. The fit starts a
// segment at the cut; nothing after it says the cadence changed.
struct OffGridCut {
  std::vector<BreakEstimate> estimates;
  std::vector<double> skip;
  OffGridCut() {
    estimates = EstimatesOf({{0, kCutField, kEarlier, 0.4}, {kCutField, kFields, kEarlier, 0.012, 0.03, 0.1}}, kFields);
    estimates[static_cast<size_t>(kCutField) - 1] = {CutBreak() + 0.1, 0.5};
    skip = PanDistances();
    AddSceneCut(skip, CutBreak(), 60.0);
  }
};

TEST(SegmentEvidence, AnOffGridCutBeforeAStretchThatSaysNothingIsNoEdit) {
  const OffGridCut clip;
  // The cut's break lies near a field's edge, so its rise looks like a
  // join's; it lies on the earlier grid, so it is the earlier cadence's.
  ASSERT_GE(morvane::joinJump(clip.skip, kCutField - 1), 0.5);
  const std::vector<CadenceSegment> fitted = {Segment(0, kCutField, kEarlier), Segment(kCutField, kFields, kOffGrid)};
  for (const std::vector<double>& skip : {clip.skip, std::vector<double>{}}) {
    SCOPED_TRACE(skip.empty() ? "without distances" : "with distances");
    const std::vector<CadenceSegment> kept = morvane::joinUncarriedBoundaries(fitted, clip.estimates, skip);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].firstField, 0);
    EXPECT_EQ(kept[0].endField, kFields);
    EXPECT_EQ(kept[0].phase, kEarlier);
    EXPECT_EQ(kept[0].period, kPeriod24);
    EXPECT_GT(kept[0].confidence, 0.0);
    EXPECT_LE(kept[0].confidence, 1.0);
  }
}

TEST(SegmentEvidence, AShownJoinCarriesAStretchThatSaysLittle) {
  OffGridCut clip;
  clip.skip = PanDistances();
  AddJoin(clip.skip, kCutField, 3.0);
  const std::vector<CadenceSegment> fitted = {Segment(0, kCutField, kEarlier), Segment(kCutField, kFields, kOffGrid)};
  const std::vector<CadenceSegment> kept = morvane::joinUncarriedBoundaries(fitted, clip.estimates, clip.skip);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].firstField, kCutField);
  EXPECT_EQ(kept[1].phase, kOffGrid);
}

// An edit in a slow pan of photographs: its join rises faintly, at a whole
// field 0.035 before a break of the earlier grid, so it looks as much like
// a small scene cut there; the estimates after it say little. A clear scene
// cut inside a field of the later stretch, on the later grid and off the
// earlier one, shows the later grid is the picture's: the join carries the
// boundary. Without that cut the rise stays the earlier cadence's.
TEST(SegmentEvidence, ALaterSceneCutOnlyOnTheLaterGridLetsAFaintJoinCarry) {
  constexpr int32_t kJoin = 367;
  constexpr double kLater = 1.2;
  constexpr double kLaterCut = kLater + 207 * kPeriod24;  // 432.45
  const std::vector<BreakEstimate> estimates =
      EstimatesOf({{0, kJoin, kEarlier, 0.4}, {kJoin, kFields, kLater, 0.01}}, kFields);
  const std::vector<CadenceSegment> fitted = {Segment(0, kJoin, kEarlier), Segment(kJoin, kFields, kLater)};
  std::vector<double> skip = PanDistances();
  AddJoin(skip, kJoin, 2.5);
  EXPECT_EQ(morvane::joinUncarriedBoundaries(fitted, estimates, skip).size(), 1u);
  AddSceneCut(skip, kLaterCut, 60.0);
  const std::vector<CadenceSegment> kept = morvane::joinUncarriedBoundaries(fitted, estimates, skip);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].firstField, kJoin);
  EXPECT_EQ(kept[1].phase, kLater);
  // A cut on both grids' breaks alike says nothing: one on the earlier grid.
  std::vector<double> onEarlier = PanDistances();
  AddJoin(onEarlier, kJoin, 2.5);
  AddSceneCut(onEarlier, kEarlier + 207 * kPeriod24, 60.0);
  EXPECT_EQ(morvane::joinUncarriedBoundaries(fitted, estimates, onEarlier).size(), 1u);
}

// Edits whose later stretch backs its own phase clearly, with no join in
// the picture: each boundary stays where it is, with its phase.
TEST(SegmentEvidence, EditsTheEstimatesCarryStay) {
  struct Case {
    std::string name;
    std::vector<Stretch> truth;
  };
  const std::vector<Case> cases = {
      {"seven_fields_cut", {{0, kCutField, kEarlier, 0.4}, {kCutField, kFields, 1.2, 0.4}}},
      // Two fields cut move the phase by 1/12 field.
      {"two_fields_cut", {{0, kCutField, kEarlier, 0.4}, {kCutField, kFields, kEarlier + 1.0 / 12.0, 0.4}}},
      {"weaker_later_stretch", {{0, kCutField, kEarlier, 0.4}, {kCutField, kFields, 1.2, 0.1, 0.02}}},
      {"two_edits", {{0, 200, kEarlier, 0.4}, {200, 420, 1.2, 0.3}, {420, kFields, 0.7, 0.3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<BreakEstimate> estimates = EstimatesOf(c.truth, kFields);
    std::vector<CadenceSegment> fitted;
    for (const Stretch& s : c.truth) fitted.push_back(Segment(s.first, s.end, s.phase));
    for (const std::vector<double>& skip : {PanDistances(), std::vector<double>{}}) {
      const std::vector<CadenceSegment> kept = morvane::joinUncarriedBoundaries(fitted, estimates, skip);
      ASSERT_EQ(kept.size(), fitted.size());
      for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].firstField, fitted[i].firstField);
        EXPECT_EQ(kept[i].endField, fitted[i].endField);
        EXPECT_EQ(kept[i].phase, fitted[i].phase);
        EXPECT_EQ(kept[i].confidence, fitted[i].confidence) << "a kept segment is left as fitted";
      }
    }
  }
}

// A middle stretch that says almost nothing, fitted off the grid, joins the
// earlier segment; the edit after it is then weighed against the earlier
// phase, which its stretch does not back.
TEST(SegmentEvidence, AJoinedStretchHandsTheEarlierPhaseOn) {
  const std::vector<BreakEstimate> estimates =
      EstimatesOf({{0, 300, kEarlier, 0.4}, {300, 450, kEarlier, 0.01, 0.03}, {450, kFields, 1.2, 0.4}}, kFields);
  const std::vector<CadenceSegment> fitted = {Segment(0, 300, kEarlier), Segment(300, 450, kOffGrid),
                                              Segment(450, kFields, 1.2)};
  const std::vector<CadenceSegment> kept = morvane::joinUncarriedBoundaries(fitted, estimates, PanDistances());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].endField, 450);
  EXPECT_EQ(kept[0].phase, kEarlier);
  EXPECT_EQ(kept[1].firstField, 450);
  EXPECT_EQ(kept[1].phase, 1.2);
}

TEST(SegmentEvidence, NothingToJoin) {
  EXPECT_TRUE(morvane::joinUncarriedBoundaries({}, {}, {}).empty());
  const std::vector<CadenceSegment> one = {Segment(0, 100, 0.4)};
  const std::vector<CadenceSegment> kept = morvane::joinUncarriedBoundaries(one, std::vector<BreakEstimate>(100), {});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].endField, 100);
  EXPECT_EQ(kept[0].confidence, 0.5) << "a lone segment is left as fitted";
}

}  // namespace
