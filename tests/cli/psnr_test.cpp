// The PSNR maths the compare command and the demo report.
#include <gtest/gtest.h>

#if __has_include("psnr.h")
#include <cmath>
#include <vector>

#include "psnr.h"

namespace {

using cli::PlaneSquaredError;
using cli::SquaredError;

TEST(Psnr, FollowsTheDefinition) {
  struct Case {
    double mse;
    double psnr;
  };
  // PSNR here is 10 * log10(255^2 / MSE), so an MSE of 4 gives 10 * log10(65025 / 4) = 42.11, and
  // 65025, the largest 8-bit error, gives 0.
  const Case cases[] = {{1.0, 48.1308036}, {4.0, 42.1102037}, {65025.0, 0.0}, {0.25, 54.1514035}};
  for (const Case& c : cases) EXPECT_NEAR(SquaredError::PsnrFromMse(c.mse), c.psnr, 1e-6) << c.mse;
  // Identical pictures have no finite PSNR, and the formatter must print that as "inf".
  EXPECT_TRUE(std::isinf(SquaredError::PsnrFromMse(0.0)));
  EXPECT_EQ(cli::FormatPsnr(SquaredError::PsnrFromMse(0.0)), "inf");
  EXPECT_EQ(cli::FormatPsnr(42.11020), "42.11");
}

TEST(Psnr, PlaneErrorReadsOnlyThePictureOfEachRow) {
  // Rows of 3 bytes in rows of pitch 5; the padding differs wildly and must not count.
  const std::vector<uint8_t> a = {10, 20, 30, 0, 0, 40, 50, 60, 0, 0};
  const std::vector<uint8_t> b = {11, 18, 30, 255, 255, 40, 50, 63, 255, 255};
  // Pitch 5, width 3, height 2: the differences 1, 2, 0 and 0, 0, 3 square to 14 in all.
  const SquaredError error = PlaneSquaredError(a.data(), 5, b.data(), 5, 3, 2);
  EXPECT_EQ(error.Sum(), 1u + 4u + 9u);
  EXPECT_EQ(error.Samples(), 6u);
}

TEST(Psnr, PoolsSamplesNotDecibels) {
  SquaredError pooled;
  pooled.AddSamples(1 * 100, 100);    // MSE 1
  pooled.AddSamples(9 * 300, 300);    // MSE 9
  // 2800 / 400 = 7; averaging the two MSEs unweighted would give 5.
  EXPECT_DOUBLE_EQ(pooled.Mse(), (100.0 + 2700.0) / 400.0);
  // With no samples the mean is 0, not 0 / 0.
  EXPECT_EQ(SquaredError().Mse(), 0.0);
}

TEST(Psnr, LargestDifferencesDoNotOverflow) {
  const std::vector<uint8_t> zeros(16384, 0), full(16384, 255);
  SquaredError error;
  // Each row adds 16384 * 65025, about 1.07e9, so a 32-bit sum would overflow at the fifth row.
  for (int i = 0; i < 4096; ++i) error.Add(PlaneSquaredError(zeros.data(), 16384, full.data(), 16384, 16384, 1));
  EXPECT_DOUBLE_EQ(error.Mse(), 65025.0);
  EXPECT_NEAR(error.Psnr(), 0.0, 1e-12);
}

}  // namespace
#else
TEST(Psnr, NeedsTheUnitLinkedIn) {
  GTEST_SKIP() << "cli/psnr.cpp is not linked into test_cli yet";
}
#endif
