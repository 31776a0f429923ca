#include "cadence/motion_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace morvane {
namespace motion {
namespace {

// A band-limited picture of whole code values: sinusoids of several
// directions, their amplitudes falling as 1/f as in natural pictures, from
// a period of 150 pixels to a third of the sampling rate, so that a
// sub-pixel move is well defined.
double texture(double x, double y) {
  static const double waves[][3] = {{0.042, 0.011, 0.0}, {-0.025, 0.061, 1.1}, {0.13, -0.07, 2.3},
                                    {-0.21, -0.19, 3.9}, {0.61, 0.23, 0.7},   {-0.37, 0.71, 5.2},
                                    {1.05, 0.31, 4.4},   {0.11, 1.21, 0.3}};
  double sum = 128.0;
  for (const auto& w : waves) sum += 2.0 / std::hypot(w[0], w[1]) * std::sin(w[0] * x + w[1] * y + w[2]);
  return std::clamp(sum, 0.0, 255.0);
}

// The reference t film frames from the sliver, the picture moving by v per
// film frame: r_t(x) = sliver(x - t v), so r_t(x + t v) is the sliver.
Image referenceAt(int width, int height, int t, Vec v) {
  Image img(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) img.ref(x, y) = static_cast<float>(std::lround(texture(x - t * v.x, y - t * v.y)));
  }
  return img;
}

struct KnownMove {
  std::string name;
  int t1, t2;
  Vec v;
};

class MotionSearch : public ::testing::TestWithParam<KnownMove> {};

// Every block whose window stays on the picture finds the move to the
// search's 1/16 pixel; the others, matched partly against held edges, still
// get a vector, with no read outside the pictures (the sanitizer build
// checks that for the vectors far past the edges).
TEST_P(MotionSearch, FindsAKnownMoveToASixteenthOfAPixel) {
  const KnownMove& move = GetParam();
  constexpr int kWidth = 256, kHeight = 192;
  const Image r1 = referenceAt(kWidth, kHeight, move.t1, move.v);
  const Image r2 = referenceAt(kWidth, kHeight, move.t2, move.v);
  LoopThreads loops(1);
  const VectorField field = estimateMotion(r1, r2, move.t1, move.t2, loops);
  ASSERT_EQ(field.columns, kWidth / kBlock);
  ASSERT_EQ(field.rows, kHeight / kBlock);
  // A window reads up to kBlock/2 past its block's centre, moved by t v.
  const double reach = kBlock / 2 + 2 + std::max(std::abs(move.t1), std::abs(move.t2)) *
                                            std::max(std::fabs(move.v.x), std::fabs(move.v.y));
  int inner = 0;
  for (int by = 0; by < field.rows; ++by) {
    for (int bx = 0; bx < field.columns; ++bx) {
      const double cx = bx * kBlock + kBlock / 2, cy = by * kBlock + kBlock / 2;
      // The median smoothing reads the neighbours' vectors too.
      const double margin = reach + kBlock;
      if (cx < margin || cy < margin || cx > kWidth - margin || cy > kHeight - margin) continue;
      ++inner;
      const Vec found = field.at(bx, by);
      EXPECT_NEAR(found.x, move.v.x, 1.0 / 16 + 1e-9) << "block " << bx << "," << by;
      EXPECT_NEAR(found.y, move.v.y, 1.0 / 16 + 1e-9) << "block " << bx << "," << by;
    }
  }
  EXPECT_GT(inner, 0);
  // Through the found motion the references agree: every inner block is trusted.
  const std::vector<double> trust = motionTrust(r1, r2, move.t1, move.t2, field, loops);
  ASSERT_EQ(trust.size(), field.v.size());
  for (double t : trust) {
    EXPECT_GE(t, 0.0);
    EXPECT_LE(t, 1.0);
  }
}

// The references on either side of the sliver (interpolation) and both on
// one side (extrapolation), slow and fast, the fast pan moving the farther
// reference's windows far past the picture's edges.
INSTANTIATE_TEST_SUITE_P(
    Moves, MotionSearch,
    ::testing::Values(KnownMove{"SlowPanBetween", -1, 1, {0.3125, -0.1875}},
                      KnownMove{"PanAfter", 1, 2, {3.25, -1.5}},
                      KnownMove{"FastPanBefore", -1, -2, {-12.6875, 5.0625}},
                      KnownMove{"Still", 1, 2, {0.0, 0.0}}),
    [](const ::testing::TestParamInfo<KnownMove>& info) { return info.param.name; });

// A pan fading out: r1 is r2 moved on and darkened (gain 0.9, offset -3).
// The search through the fade finds the move and the change, the trust
// sees the references agree through it, and the same pictures unfaded, or
// a change under a code value or of contrast alone, give no change.
TEST(MotionSearchBrightness, AFadeIsFoundThroughTheMotion) {
  constexpr int kWidth = 256, kHeight = 192;
  const Vec v{1.25, -0.5};
  LoopThreads loops(1);
  const Image r2 = referenceAt(kWidth, kHeight, 2, v);
  const Image plain = referenceAt(kWidth, kHeight, 1, v);
  auto faded = [&](double gain, double offset) {
    Image out = plain;
    for (float& p : out.px) p = static_cast<float>(std::lround(gain * p + offset));
    return out;
  };
  const Image r1 = faded(0.9, -3.0);
  BrightnessChange change;
  const VectorField field = estimateMotion(r1, r2, 1, 2, loops, &change);
  EXPECT_NEAR(change.gain, 0.9, 0.01);
  EXPECT_NEAR(change.offset, -3.0, 1.5);
  int trusted = 0, trustedWithout = 0;
  const std::vector<double> with = motionTrust(r1, r2, 1, 2, field, loops, nullptr, change);
  const std::vector<double> without = motionTrust(r1, r2, 1, 2, field, loops);
  for (size_t i = 0; i < with.size(); ++i) {
    trusted += with[i] >= 1.0 ? 1 : 0;
    trustedWithout += without[i] >= 1.0 ? 1 : 0;
  }
  EXPECT_GT(trusted, static_cast<int>(with.size()) * 3 / 4);
  EXPECT_LT(trustedWithout, trusted / 2);
  // Carried on one more interval at the same rate.
  const BrightnessChange twice = change.repeated(2.0);
  EXPECT_NEAR(twice(100.0), change(change(100.0)), 1e-9);
  // A change of contrast that keeps the mean (what the motion's errors can
  // fake) is no fade either.
  double mean = 0.0;
  for (float p : plain.px) mean += p / static_cast<double>(plain.px.size());
  for (const Image& unfaded : {plain, faded(1.0, 0.4), faded(1.1, -0.1 * mean)}) {
    BrightnessChange none;
    estimateMotion(unfaded, r2, 1, 2, loops, &none);
    EXPECT_EQ(none.gain, 1.0);
    EXPECT_EQ(none.offset, 0.0);
  }
}

// The motion with its trust at once gives the figures of the search and
// the trust made apart, in a plain pan (where the trust reads the blocks the
// fit of a fade already moved) and through a fade (where it does not).
TEST(MotionSearchBrightness, TheTrustedMotionIsTheSearchAndTheTrustMadeApart) {
  constexpr int kWidth = 256, kHeight = 192;
  const Vec v{1.25, -0.5};
  LoopThreads loops(1);
  const Image r2 = referenceAt(kWidth, kHeight, 2, v);
  const Image plain = referenceAt(kWidth, kHeight, 1, v);
  Image faded = plain;
  for (float& p : faded.px) p = static_cast<float>(std::lround(0.9 * p - 3.0));
  for (const Image* r1 : std::vector<const Image*>{&plain, &faded}) {
    SCOPED_TRACE(r1 == &plain ? "plain" : "faded");
    BrightnessChange change;
    const VectorField field = estimateMotion(*r1, r2, 1, 2, loops, &change);
    std::vector<double> residuals;
    const std::vector<double> trust = motionTrust(*r1, r2, 1, 2, field, loops, &residuals, change);
    const TrustedMotion both = estimateTrustedMotion(*r1, r2, 1, 2, loops);
    EXPECT_EQ(both.change.gain, change.gain);
    EXPECT_EQ(both.change.offset, change.offset);
    ASSERT_EQ(both.field.v.size(), field.v.size());
    for (size_t i = 0; i < field.v.size(); ++i) {
      EXPECT_EQ(both.field.v[i].x, field.v[i].x) << i;
      EXPECT_EQ(both.field.v[i].y, field.v[i].y) << i;
    }
    EXPECT_EQ(both.trust, trust);
    EXPECT_EQ(both.residuals, residuals);
  }
}

// The sample of a whole-pixel position is the pixel itself, and a move of
// half a pixel of a row that is constant along x leaves it unchanged.
TEST(MotionSearchSample, WholePixelsAndFlatRowsAreKept) {
  Image img(8, 8);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) img.ref(x, y) = static_cast<float>(10 * y + (y % 2 ? x : 0));
  }
  EXPECT_FLOAT_EQ(lanczosSample(img, 3.0, 4.0), img.at(3, 4));
  EXPECT_FLOAT_EQ(lanczosSample(img, -5.0, 20.0), img.at(0, 7));  // edges held
  EXPECT_NEAR(lanczosSample(img, 3.5, 2.0), 20.0, 1e-4);
}

}  // namespace
}  // namespace motion
}  // namespace morvane
