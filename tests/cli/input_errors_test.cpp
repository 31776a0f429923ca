// Bad input files: every command that reads one refuses it with exit status
// 2, one line naming the file, and no output file.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

using cli_test::RunTool;
using cli_test::ScratchDirectory;

// Gives the tool malformed, missing and unsuitable input and checks how it refuses. The main test
// crosses kBadFiles with the command lines from CommandsReading, and WriteGoodFile supplies the
// sound partner for commands that take two files, so the bad one is the only cause of failure. A
// final listing of the folder shows that no run left anything behind. The remaining tests cover a
// file that does not exist and readable clips whose frames cannot be separated into fields.
struct BadFile {
  std::string name;
  std::string content;
};

// Each entry breaks at a different point: the signature, a missing width, the frame data, the
// frame size, and no data at all. The truncated clip holds 100 bytes where a 16x8 4:2:0 frame
// needs 128 + 64 = 192.
const BadFile kBadFiles[] = {
    {"not-y4m.y4m", "P5\n16 8\n255\n"},
    {"no-width.y4m", "YUV4MPEG2 H8 F25:1 It\nFRAME\n"},
    {"truncated.y4m", "YUV4MPEG2 W16 H8 F25:1 It C420jpeg\nFRAME\n" + std::string(100, '\x10')},
    {"odd-width.y4m", "YUV4MPEG2 W15 H8 F25:1 It C420jpeg\n"},
    {"empty.y4m", ""},
};

// Every command that reads a file, with the file as its input and (where it
// writes one) an output it must not leave behind.
std::vector<std::vector<std::string>> CommandsReading(const std::string& file, const std::string& good) {
  // Where a command takes two files, the bad one is tried in each place, so a check on the first
  // input alone would not pass.
  return {{"info", file},
          {"compare", file, good},
          {"compare", good, file},
          {"repair", file, "-o", "out.y4m"},
          {"repair", good, "--analysis", file, "-o", "out.y4m"},
          {"show-breaks", file, "-o", "out.y4m"},
          {"show-breaks", good, "--shown", file, "-o", "out.y4m"},
          {"breaks", file},
          {"quorlish", file},
          {"dump-model", file}};
}

void WriteGoodFile(const std::filesystem::path& path) {
  // Height 8 and the It tag let this clip be split into fields, so it gives no command a reason to
  // refuse. Samples run from 16 to 16 + 3 + 15 = 34.
  cli_test::WriteY4mFile(path, 16, 8, 4, "F25:1 It C420jpeg", [](int n, int, int x, int) { return 16 + n + x; });
}

TEST(ToolInputErrors, MalformedFilesAreRefusedByEveryCommand) {
  ScratchDirectory dir;
  WriteGoodFile(dir / "good.y4m");
  for (const BadFile& bad : kBadFiles) {
    std::ofstream(dir / bad.name, std::ios::binary) << bad.content;
    for (const auto& arguments : CommandsReading(bad.name, "good.y4m")) {
      const auto result = RunTool(arguments, dir.Path());
      const std::string what = arguments[0] + " on " + bad.name;
      EXPECT_EQ(result.status, 2) << what << ": " << result.err;
      // ASSERT leaves the whole test at once, so the commands and files after a failure here are
      // not tried.
      ASSERT_EQ(result.ErrorLines().size(), 1u) << what << ": " << result.err;
      EXPECT_NE(result.err.find(bad.name), std::string::npos) << what << ": " << result.err;
      // Nothing may reach standard output, not even the start of a report.
      EXPECT_EQ(result.out, "") << what;
    }
    // The bad file must go, or the listing below would find it.
    std::filesystem::remove(dir / bad.name);
  }
  // Nothing was written: neither an output nor a report nor a temporary file.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"good.y4m"});
}

TEST(ToolInputErrors, MissingFileIsBadInput) {
  ScratchDirectory dir;
  const auto result = RunTool({"info", "nowhere.y4m"}, dir.Path());
  EXPECT_EQ(result.status, 2);
  ASSERT_EQ(result.ErrorLines().size(), 1u) << result.err;
  EXPECT_NE(result.err.find("nowhere.y4m"), std::string::npos);
}

TEST(ToolInputErrors, FramesWithoutAKnownFieldOrderNeedOneToBeSeparated) {
  ScratchDirectory dir;
  // Ip marks the clip as progressive, so it is readable but gives no field order. Only commands
  // that separate fields are listed, and their error must point to the option that supplies the
  // order.
  cli_test::WriteY4mFile(dir / "progressive.y4m", 16, 8, 4, "F25:1 Ip", [](int, int, int, int) { return 16; });
  const std::vector<std::vector<std::string>> cases = {
      {"repair", "progressive.y4m", "-o", "out.y4m"},
      {"show-breaks", "progressive.y4m", "-o", "out.y4m"},
      {"breaks", "progressive.y4m"},
  };
  for (const auto& arguments : cases) {
    const auto result = RunTool(arguments, dir.Path());
    EXPECT_EQ(result.status, 2) << arguments[0];
    EXPECT_NE(result.err.find("progressive.y4m"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--field-order"), std::string::npos) << result.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out.y4m"));
}

TEST(ToolInputErrors, FramesThatCannotBeSplitIntoFieldsAreBadInput) {
  ScratchDirectory dir;
  // 4:2:0 fields need a frame height that is a multiple of 4.
  cli_test::WriteY4mFile(dir / "short.y4m", 16, 6, 2, "F25:1 It C420jpeg", [](int, int, int, int) { return 16; });
  // Six lines give fields of three, which 4:2:0 chroma cannot halve. The It tag supplies a field
  // order, so the refusal is about the height alone.
  const auto result = RunTool({"repair", "short.y4m", "-o", "out.y4m"}, dir.Path());
  EXPECT_EQ(result.status, 2);
  ASSERT_EQ(result.ErrorLines().size(), 1u) << result.err;
  EXPECT_NE(result.err.find("short.y4m: cannot split into fields"), std::string::npos) << result.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "out.y4m"));
}

}  // namespace
