// `morvane info` on small files written here.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tool_runner.h"

namespace {

using cli_test::RunTool;
using cli_test::ScratchDirectory;

// Runs the info command on tiny 16x8 clips and checks the text it prints. Each test writes
// clip.y4m into a scratch folder of its own and runs the tool there. The first test compares the
// full report, so a changed label, padding or line order fails it; the others search for single
// lines and leave the rest free.
TEST(ToolInfo, DescribesAFile) {
  ScratchDirectory dir;
  cli_test::WriteY4mFile(dir / "clip.y4m", 16, 8, 4, "F25:1 It A1:1 C420jpeg", [](int, int, int, int) { return 16; });
  const auto result = RunTool({"info", "clip.y4m"}, dir.Path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "file:        clip.y4m\n"
            "size:        16x8\n"
            "rate:        25/1 (25 frames/s)\n"
            "frames:      4 (0.160 s)\n"
            "field order: top field first\n"
            "format:      YV12 (planar 4:2:0), C420jpeg\n");
}

TEST(ToolInfo, NamesFieldOrderFormatAndRate) {
  struct Case {
    std::string tags;
    int plane_bytes;  // of one frame of 16x8
    std::string rate, field_order, format;
  };
  // Each plane_bytes must fit its tag, or the frame would be cut short: luma takes 16 * 8 = 128
  // bytes, and the two chroma planes add 2 * 32 for 4:2:0 (192), 2 * 64 for 4:2:2 (256) and 2 *
  // 128 for 4:4:4 (384). F50:2 checks that the rate is reduced to 25/1.
  const Case cases[] = {
      {"F30000:1001 Ib C420mpeg2", 192, "30000/1001 (29.97 frames/s)", "bottom field first",
       "YV12 (planar 4:2:0), C420mpeg2"},
      {"F24:1 Ip C422", 256, "24/1 (24 frames/s)", "progressive", "YV16 (planar 4:2:2), C422"},
      {"F50:2 C444", 384, "25/1 (25 frames/s)", "progressive", "YV24 (planar 4:4:4), C444"},
      {"F25:1 It Cmono", 128, "25/1 (25 frames/s)", "top field first", "Y8 (luma only), Cmono"},
  };
  ScratchDirectory dir;
  for (const Case& c : cases) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // tool starts, and each case replaces the last one's file.
    std::ofstream(dir / "clip.y4m", std::ios::binary)
        << "YUV4MPEG2 W16 H8 " << c.tags << "\nFRAME\n" << std::string(c.plane_bytes, '\x20');
    const auto result = RunTool({"info", "clip.y4m"}, dir.Path());
    EXPECT_EQ(result.status, 0) << c.tags << ": " << result.err;
    EXPECT_NE(result.out.find("rate:        " + c.rate + "\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("field order: " + c.field_order + "\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("format:      " + c.format + "\n"), std::string::npos) << result.out;
  }
}

TEST(ToolInfo, ReadsStandardInput) {
  ScratchDirectory dir;
  cli_test::WriteY4mFile(dir / "clip.y4m", 16, 8, 3, "F25:1 It", [](int, int, int, int) { return 16; });
  // The clip's path is passed as the source of standard input, yet the report must say stdin.
  const auto result = RunTool({"info", "-"}, dir.Path(), (dir / "clip.y4m").string());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("file:        stdin\n"), std::string::npos) << result.out;
  // The blank after the 3 keeps a count such as 30 from matching.
  EXPECT_NE(result.out.find("frames:      3 "), std::string::npos) << result.out;
}

}  // namespace
