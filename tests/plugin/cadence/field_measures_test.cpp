#include "cadence/field_measures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cadence/cadence_fit.h"

namespace {

using morvane::BreakEstimate;
using morvane::FieldMeasures;

// Field 1 as the blend (1 - t) * field 0 + t * field 2 of two film frames
// that differ by `motion` (squared RMS), every distance between opposite
// parities raised by `floor`, what bobbing detailed pictures leaves between
// fields of one film frame.
FieldMeasures BlendedField(double t, double motion, double floor) {
  FieldMeasures m;
  m.step = {NAN, std::sqrt(floor + t * t * motion), std::sqrt(floor + (1 - t) * (1 - t) * motion)};
  m.skip = {NAN, NAN, std::sqrt(motion)};
  return m;
}

TEST(BreakEstimates, TrustAFieldOnlyAsFarAsItsMotionOutweighsTheBobFloor) {
  struct Case {
    const char* name;
    double motion, floor, leastConfidence, mostConfidence;
  };
  const Case cases[] = {
      {"fast motion, sharp bob", 60.0, 2.0, 0.75, 1.0},
      {"fast motion, detailed bob", 60.0, 15.0, 0.5, 1.0},
      // A slow pan over line-rate detail: the floor wavers by more than the
      // motion, so the position is a guess, however large the motion alone.
      {"slow pan over fine detail", 12.0, 30.0, 0.0, 0.05},
      {"little motion", 1.0, 0.1, 0.0, 0.15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<BreakEstimate> e = morvane::estimateBreaks(BlendedField(0.3, c.motion, c.floor), {});
    ASSERT_EQ(e.size(), 3u);
    EXPECT_NEAR(e[1].position, 1.7, 1e-9);
    EXPECT_GE(e[1].confidence, c.leastConfidence);
    EXPECT_LE(e[1].confidence, c.mostConfidence);
  }
}

// A clip whose film frames break at phase + k * 25/12 fields, every distance
// as a blend makes it when bobbing leaves a floor e between the parities of
// one film frame (part of the pictures' own detail, so the blend carries it:
// b^2 = (1 - t) e + t^2 m, c^2 = t e + (1 - t)^2 m, d^2 = m), plus a noise
// floor in every distance and a parity gain in b^2 - c^2. Each break's
// pictures differ: a zoom over sharp detail (e 40 against m 100), a fast pan
// (31 against 287), a slow pan (6 against 40). The clip ends still, where
// only the noise floor is left.
struct CadenceClip {
  FieldMeasures measures;
  std::vector<double> breaks;
};

// With carried false the floor is added to both distances instead, as when
// coding has smoothed the frames' own detail away.
CadenceClip BlendedCadence(double phase, double noise, double gain, bool carried = true) {
  constexpr int kFields = 300, kStill = 20;
  CadenceClip clip;
  clip.measures.step.assign(kFields, std::sqrt(noise + 30.0));
  clip.measures.skip.assign(kFields, std::sqrt(noise + 30.0));
  clip.measures.step[0] = clip.measures.skip[0] = clip.measures.skip[1] = NAN;
  const double floors[] = {40.0, 31.0, 6.0}, motions[] = {100.0, 287.0, 40.0};
  for (int k = 0;; ++k) {
    const double x = phase + k * 25.0 / 12.0;
    const int a = static_cast<int>(std::floor(x));
    if (a + 2 >= kFields - kStill) break;
    if (a < 2) continue;
    clip.breaks.push_back(x);
    const double t = a + 1.0 - x, e = floors[k % 3], m = motions[k % 3];
    const double g = a % 2 == 0 ? gain : -gain;
    clip.measures.step[a] = std::sqrt(noise + (carried ? 1 - t : 1.0) * e + t * t * m + g / 2);
    clip.measures.step[a + 1] = std::sqrt(noise + (carried ? t : 1.0) * e + (1 - t) * (1 - t) * m - g / 2);
    clip.measures.skip[a + 1] = std::sqrt(noise + m);
  }
  for (int a = kFields - kStill; a < kFields; ++a) clip.measures.skip[a] = std::sqrt(noise);
  return clip;
}

// Read as if the bob floor were noise, the breaks lean towards their
// fields' middles by (e / m)(t - 1/2), up to a fifth of a field in the
// zoom; fitted against the breaks, the biases take the floor out. Where
// the distances follow b^2 - c^2 alone, the fit keeps that reading.
TEST(BreakEstimates, FittedBiasesPlaceBreaksInTheGeometryTheDistancesFollow) {
  struct Case {
    const char* name;
    double phase, noise, gain;
    bool carried;
  };
  const Case cases[] = {
      {"clean", 0.37, 0.0, 0.0, true},
      {"noise and a parity gain", 0.9, 4.5, 3.0, true},
      {"another phase", 1.6, 2.0, -1.5, true},
      {"floor not carried", 0.37, 0.0, 0.0, false},
      {"floor not carried, noise and a parity gain", 0.9, 4.5, 3.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CadenceClip clip = BlendedCadence(c.phase, c.noise, c.gain, c.carried);
    const morvane::EstimateBiases biases = morvane::fitBiases(clip.measures, clip.breaks);
    EXPECT_EQ(biases.floorCarried, c.carried);
    EXPECT_NEAR(biases.sameParityFloor, c.noise, 1e-6);
    EXPECT_NEAR(biases.parityGain[0], c.gain, 1e-6);
    const std::vector<BreakEstimate> e = morvane::estimateBreaks(clip.measures, biases);
    for (double x : clip.breaks) {
      const BreakEstimate& at = e[static_cast<size_t>(std::floor(x))];
      ASSERT_GT(at.confidence, 0.0) << x;
      EXPECT_NEAR(at.position, x, 1e-6);
    }
  }
}

// A scene cut in field 4 at t = 0.3 between two shots that barely move:
// the distances to the opposite parity follow neither shot's geometry (here
// a floor added to both), but fields 2 and 6 show the shots in field 4's
// parity, and the cut's shares of the distances to them place it.
TEST(BreakEstimates, ACutIsPlacedByTheDistancesToItsShotsInItsOwnParity) {
  const double t = 0.3, cut = 20.0, within = 1.0, floor = 30.0;
  FieldMeasures m;
  m.step.assign(9, std::sqrt(floor));
  m.skip.assign(9, within);
  m.step[0] = m.skip[0] = m.skip[1] = NAN;
  m.step[4] = std::sqrt(floor + t * t * cut * cut);
  m.step[5] = std::sqrt(floor + (1 - t) * (1 - t) * cut * cut);
  m.skip[4] = t * cut;
  m.skip[5] = cut;
  m.skip[6] = (1 - t) * cut;
  morvane::EstimateBiases carried;
  carried.floorCarried = true;
  const std::vector<BreakEstimate> e = morvane::estimateBreaks(m, carried);
  ASSERT_GT(e[4].confidence, 0.0);
  EXPECT_NEAR(e[4].position, 5.0 - t, 1e-9);
}

}  // namespace
