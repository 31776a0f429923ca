#include "cadence/unseen_rows.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace morvane {
namespace {

constexpr int kSize = 128, kRegion = 64;

// A picture that is `base` plus, on every second row from firstRow, a
// pattern of +-amplitude that changes sign every `run` pixels.
motion::Image Patterned(float base, int firstRow, double amplitude, int run) {
  motion::Image out(kSize, kSize);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const bool patterned = (y - firstRow) % 2 == 0;
      const double sign = (x / run) % 2 == 0 ? 1.0 : -1.0;
      out.ref(x, y) = static_cast<float>(base + (patterned ? amplitude * sign : 0.0));
    }
  }
  return out;
}

// The weave's seen rows are the even ones; its odd rows miss the frame by
// +-6 (interpolation lost the fine detail).
struct UnseenCase {
  std::string name;
  double seenMiss;    // how far the motion's picture is from the weave's seen rows (pattern amplitude)
  double unseenMiss;  // and from its unseen rows, beyond the weave's own +-6
  double carryMiss;   // the motion's own mean squared error, as the carry onto the nearer reference shows
  double atLeast, atMost;
};

class UnseenRowsShare : public testing::TestWithParam<UnseenCase> {};

TEST_P(UnseenRowsShare, WeighsTheMotionAgainstTheWeavesRows) {
  const UnseenCase& c = GetParam();
  // woven: 100 on the seen rows, 100 +- 6 on the unseen ones; moved: 100
  // with its own misses on both.
  motion::Image woven = Patterned(100.0f, 1, 6.0, 2);
  motion::Image moved(kSize, kSize);
  const motion::Image seenOff = Patterned(0.0f, 0, c.seenMiss, 1);
  const motion::Image unseenOff = Patterned(0.0f, 1, c.unseenMiss, 1);
  for (size_t i = 0; i < moved.px.size(); ++i) moved.px[i] = 100.0f + seenOff.px[i] + unseenOff.px[i];
  const std::vector<double> miss(4, c.carryMiss);
  const std::vector<double> share = unseenRowsMotionShare(moved, woven, 1, miss, kRegion);
  ASSERT_EQ(share.size(), 4u);
  for (double s : share) {
    EXPECT_GE(s, c.atLeast);
    EXPECT_LE(s, c.atMost);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnseenRowsShare,
    testing::Values(
        // Motion off by +-2 everywhere, the carry shows as much: the two
        // differ by 4 + 36 on the unseen rows, of which the motion's is 4.
        UnseenCase{"motion_close_to_the_frame", 2.0, 2.0, 4.0, 0.89, 0.91},
        // The carry onto the nearer reference misses as much as the two
        // pictures differ: nothing to gain.
        UnseenCase{"carry_misses_as_much", 2.0, 2.0, 40.0, 0.0, 0.0},
        // The motion's picture misses the seen rows by as much as it
        // differs on the unseen ones (another picture than this frame's),
        // though the carry onto the nearer reference looked good.
        UnseenCase{"motion_misses_the_seen_rows_as_much", 6.3246, 2.0, 4.0, 0.0, 0.0}),
    [](const testing::TestParamInfo<UnseenCase>& info) { return info.param.name; });

// Sampled, the regions' means read every second row of the parity: a
// difference on a row between those, or of the other parity, leaves them
// alone, one on a sampled row counts for one of the region's 16 x 64.
TEST(RegionalSquaredDifference, SampledReadsEverySecondRowOfItsParity) {
  const motion::Image zero(kSize, kSize);
  struct Spot {
    int x, y;
    double inRegion0;
  };
  for (const Spot spot : {Spot{3, 6, 0.0}, Spot{2, 5, 0.0}, Spot{3, 4, 100.0 / 1024}, Spot{63, 60, 100.0 / 1024}}) {
    SCOPED_TRACE(std::to_string(spot.x) + "," + std::to_string(spot.y));
    motion::Image a(kSize, kSize);
    a.ref(spot.x, spot.y) = 10.0f;
    const std::vector<double> sampled = regionalSquaredDifference(a, zero, 0, kRegion, 2);
    ASSERT_EQ(sampled.size(), 4u);
    EXPECT_DOUBLE_EQ(sampled[0], spot.inRegion0);
    for (size_t r = 1; r < sampled.size(); ++r) EXPECT_EQ(sampled[r], 0.0);
  // Unsampled, every pixel of the parity counts.
    const std::vector<double> whole = regionalSquaredDifference(a, zero, spot.y % 2, kRegion);
    EXPECT_DOUBLE_EQ(whole[0], 100.0 / (32 * 64));
  }
}

// The means summed row by row over the whole picture, as a plain account.
std::vector<double> RowByRowMeans(const motion::Image& a, const motion::Image& b, int firstRow, int every) {
  const int columns = (a.width + kRegion - 1) / kRegion, rows = (a.height + kRegion - 1) / kRegion;
  std::vector<double> sum(static_cast<size_t>(columns * rows), 0.0), count(sum.size(), 0.0);
  for (int y = firstRow; y < a.height; y += 2 * every) {
    for (int x = 0; x < a.width; ++x) {
      const size_t r = static_cast<size_t>((y / kRegion) * columns + x / kRegion);
      const double d = static_cast<double>(a.at(x, y)) - b.at(x, y);
      sum[r] += d * d;
      count[r] += 1.0;
    }
  }
  double total = 0.0, pixels = 0.0;
  for (size_t r = 0; r < sum.size(); ++r) total += sum[r], pixels += count[r];
  for (size_t r = 0; r < sum.size(); ++r) sum[r] = count[r] > 0.0 ? sum[r] / count[r] : total / pixels;
  return sum;
}

// Summed region by region, on one thread or several, the means are the
// plain row-by-row account's to the last bit, at picture sizes that leave
// part regions at the right and the bottom, from either parity and at
// every sampling.
TEST(RegionalSquaredDifference, RegionByRegionOnThreadsGivesTheRowByRowMeans) {
  LoopThreads loops(4);
  std::mt19937 random(12);
  std::uniform_real_distribution<float> value(0.0f, 255.0f);
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{720, 576}, Size{353, 289}, Size{64, 3}, Size{100, 200}}) {
    motion::Image a(size.width, size.height), b(size.width, size.height);
    for (float& v : a.px) v = value(random);
    for (float& v : b.px) v = value(random);
    for (int firstRow : {0, 1}) {
      for (int every : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " from " +
                     std::to_string(firstRow) + " every " + std::to_string(every));
        const std::vector<double> plain = RowByRowMeans(a, b, firstRow, every);
        const std::vector<double> one = regionalSquaredDifference(a, b, firstRow, kRegion, every);
        const std::vector<double> threaded = regionalSquaredDifference(a, b, firstRow, kRegion, every, &loops);
        ASSERT_EQ(one.size(), plain.size());
        ASSERT_EQ(threaded.size(), plain.size());
        for (size_t r = 0; r < plain.size(); ++r) {
          EXPECT_EQ(one[r], plain[r]) << "region " << r;
          EXPECT_EQ(threaded[r], plain[r]) << "region " << r;
        }
      }
    }
  }
}

}  // namespace
}  // namespace morvane
