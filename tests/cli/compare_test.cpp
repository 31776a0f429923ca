// `morvane compare`: the PSNR figures, their pooling and the offset search,
// on files whose errors are known exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

using cli_test::RunTool;
using cli_test::ScratchDirectory;

double PsnrOfMse(double mse) { return 10.0 * std::log10(255.0 * 255.0 / mse); }

std::string TwoDecimals(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// The words of the output line that starts with prefix.
std::vector<std::string> LineWords(const std::string& out, const std::string& prefix) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream words(line.substr(prefix.size()));
    std::vector<std::string> result;
    for (std::string word; words >> word;) result.push_back(word);
    return result;
  }
  return {};
}

// Frame n of A: a ramp that differs from frame to frame, so a shifted clip
// matches only at its true offset.
uint8_t Ramp(int n, int plane, int x, int y) { return static_cast<uint8_t>(plane == 0 ? 20 + 9 * n + x + y : 100 + n); }

TEST(ToolCompare, PoolsSquaredErrorsNotDecibels) {
  ScratchDirectory dir;
  // Luma differs by 1 in frame 0 and by 3 in frame 1; chroma by 2 everywhere.
  const int luma_delta[] = {1, 3};
  cli_test::WriteY4mFile(dir / "a.y4m", 16, 8, 2, "F25:1 Ip", Ramp);
  cli_test::WriteY4mFile(dir / "b.y4m", 16, 8, 2, "F25:1 Ip", [&](int n, int plane, int x, int y) {
    return static_cast<uint8_t>(Ramp(n, plane, x, y) + (plane == 0 ? luma_delta[n] : 2));
  });
  const auto result = RunTool({"compare", "a.y4m", "b.y4m"}, dir.Path());
  ASSERT_EQ(result.status, 0) << result.err;

  EXPECT_EQ(LineWords(result.out, "       0"), (std::vector<std::string>{"0", TwoDecimals(PsnrOfMse(1)), TwoDecimals(PsnrOfMse(4))}));
  EXPECT_EQ(LineWords(result.out, "       1"), (std::vector<std::string>{"1", TwoDecimals(PsnrOfMse(9)), TwoDecimals(PsnrOfMse(4))}));
  // Pooled: MSE (1 + 9) / 2 = 5, not the mean of the two frames' decibels.
  const auto luma = LineWords(result.out, "Y PSNR:");
  ASSERT_GE(luma.size(), 6u) << result.out;
  EXPECT_EQ(luma[0], TwoDecimals(PsnrOfMse(5)));
  EXPECT_EQ(luma[5], TwoDecimals(PsnrOfMse(9)));  // the worst frame
  EXPECT_EQ(LineWords(result.out, "UV PSNR:").at(0), TwoDecimals(PsnrOfMse(4)));
}

TEST(ToolCompare, IdenticalClipsAreInfinite) {
  ScratchDirectory dir;
  cli_test::WriteY4mFile(dir / "a.y4m", 16, 8, 3, "F25:1 It", Ramp);
  const auto result = RunTool({"compare", "a.y4m", "a.y4m"}, dir.Path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(LineWords(result.out, "       2"), (std::vector<std::string>{"2", "inf", "inf"}));
  EXPECT_EQ(LineWords(result.out, "Y PSNR:").at(0), "inf");
}

TEST(ToolCompare, FindsTheFrameOffsetWithinThree) {
  struct Case {
    int b_starts_at;  // B frame j is A frame j + b_starts_at
    int offset;       // expected: A frame i against B frame i + offset
    int compared;
  };
  const Case cases[] = {{0, 0, 10}, {2, -2, 8}, {-3, 3, 7}, {1, -1, 9}};
  ScratchDirectory dir;
  cli_test::WriteY4mFile(dir / "a.y4m", 16, 8, 10, "F25:1 Ip", Ramp);
  for (const Case& c : cases) {
    cli_test::WriteY4mFile(dir / "b.y4m", 16, 8, 10, "F25:1 Ip",
                           [&](int n, int plane, int x, int y) { return Ramp(n + c.b_starts_at, plane, x, y); });
    const auto result = RunTool({"compare", "a.y4m", "b.y4m", "--summary"}, dir.Path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(LineWords(result.out, "best offset:").at(0), (c.offset >= 0 ? "+" : "") + std::to_string(c.offset))
        << result.out;
    EXPECT_EQ(LineWords(result.out, "frames compared:").at(0), std::to_string(c.compared));
    EXPECT_EQ(LineWords(result.out, "Y PSNR:").at(0), "inf") << result.out;
    // --summary leaves out the per-frame table.
    EXPECT_EQ(result.out.find("frame A"), std::string::npos);
  }
}

TEST(ToolCompare, RefusesClipsOfDifferentSizes) {
  ScratchDirectory dir;
  cli_test::WriteY4mFile(dir / "a.y4m", 16, 8, 2, "F25:1 Ip", Ramp);
  cli_test::WriteY4mFile(dir / "b.y4m", 32, 8, 2, "F25:1 Ip", Ramp);
  const auto result = RunTool({"compare", "a.y4m", "b.y4m"}, dir.Path());
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("16x8"), std::string::npos) << result.err;
}

}  // namespace
