#include "cadence/field_measures.h"

#include <gtest/gtest.h>

#include <cmath>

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

}  // namespace
