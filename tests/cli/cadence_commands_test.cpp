// The tool's film-cadence repair (the default of `repair`) and `analyse`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frameserver/synthetic_film.h"
#include "tool_runner.h"

namespace {

using cli_test::ReadFile;
using cli_test::RunTool;
using cli_test::ScratchDirectory;
using cli_test::WriteInterlacedFilm;

// A blended-film clip of `fields` fields, interlaced top field first, whose
// first break lies 0.37 field in.
void WriteFilmClip(const std::filesystem::path& path, int fields) {
  frameserver::SyntheticFilmOptions options;
  options.width = 176;
  options.height = 144;
  options.fields = fields;
  // The film position moves on by 12/25 of a frame per field, so 0.37 field covers 0.1776 frame;
  // starting from 0.8224 it reaches 1.0, the first break, at field 0.37.
  options.phase = 1.0 - 0.37 * 12.0 / 25.0;
  WriteInterlacedFilm(path, options);
}

int FramesOf(const std::filesystem::path& path) {
  const std::string bytes = ReadFile(path);
  int frames = 0;
  // Each Y4M frame opens with the word FRAME, which the stream header does not contain; the search
  // goes on five bytes later, past the word just counted.
  for (size_t at = bytes.find("FRAME"); at != std::string::npos; at = bytes.find("FRAME", at + 5)) ++frames;
  return frames;
}

class CadenceCommands : public ::testing::Test {
 protected:
  void SetUp() override { WriteFilmClip(dir / "in.y4m", 150); }
  ScratchDirectory dir;
};

TEST_F(CadenceCommands, RepairUsesTheCadenceUnlessToldTwelveBreak) {
  const auto cadence = RunTool({"repair", "in.y4m", "-o", "cadence.y4m"}, dir.Path());
  // Spells out the model and period that the run above has to settle on by itself; equal bytes
  // below show that both come to the same repair.
  const auto named = RunTool({"repair", "in.y4m", "-o", "named.y4m", "--model", "cadence", "--period", "24"}, dir.Path());
  const auto twelve = RunTool({"repair", "in.y4m", "-o", "twelve.y4m", "--model=twelve-break"}, dir.Path());
  ASSERT_EQ(cadence.status, 0) << cadence.err;
  ASSERT_EQ(named.status, 0) << named.err;
  ASSERT_EQ(twelve.status, 0) << twelve.err;
  // 150 fields hold 73 film frames: a first one until field 0.37, then one
  // every 25/12 fields, the last starting at 148.29.
  EXPECT_EQ(FramesOf(dir / "cadence.y4m"), 73);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print the bytes of both clips on a
  // mismatch.
  EXPECT_TRUE(ReadFile(dir / "cadence.y4m") == ReadFile(dir / "named.y4m"));
  EXPECT_FALSE(ReadFile(dir / "cadence.y4m") == ReadFile(dir / "twelve.y4m"));
}

TEST_F(CadenceCommands, AnalysePrintsSegmentsAndWritesThePluginsJson) {
  const auto lines = RunTool({"analyse", "in.y4m"}, dir.Path());
  ASSERT_EQ(lines.status, 0) << lines.err;
  const std::string head = "segment 1: fields 0-149, 24 frames/s film (2.0833333 fields per frame), first break at field ";
  // A backward search from position 0 can match only there, so this is a prefix test. It has to be
  // an ASSERT: the next line cuts at the length of head, and stod throws when no number follows.
  ASSERT_EQ(lines.out.rfind(head, 0), 0u) << lines.out;
  EXPECT_NEAR(std::stod(lines.out.substr(head.size())), 0.37, 0.01) << lines.out;
  // The last break before field 150 is 0.37 + 71 * 25/12 = 148.29, which makes 72 breaks and one
  // film frame more.
  EXPECT_NE(lines.out.find("\n73 film frames, 72 breaks\n"), std::string::npos) << lines.out;

  const auto to_stdout = RunTool({"analyse", "in.y4m", "--json", "-"}, dir.Path());
  const auto to_file = RunTool({"analyse", "in.y4m", "--json", "cadence.json"}, dir.Path());
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  // With - the JSON takes the place of the report on standard output. The period is matched only
  // as far as 2.08, which leaves the further digits of the detected value free.
  EXPECT_EQ(to_stdout.out.rfind("{\"segments\": [{\"first_field\": 0, \"end_field\": 150, \"period\": 2.08", 0), 0u)
      << to_stdout.out;
  EXPECT_EQ(ReadFile(dir / "cadence.json"), to_stdout.out);
  EXPECT_EQ(to_file.out, lines.out);

  const auto forced = RunTool({"analyse", "in.y4m", "--period", "23.976"}, dir.Path());
  ASSERT_EQ(forced.status, 0) << forced.err;
  // Here 23.976 stands for 24000/1001: 50 * 1001 / 24000 = 2.0854167, whereas 50 / 23.976 would
  // print as 2.0854188.
  EXPECT_NE(forced.out.find("23.976 frames/s film (2.0854167 fields per frame)"), std::string::npos) << forced.out;
  const auto numeric = RunTool({"analyse", "in.y4m", "--period=2.5"}, dir.Path());
  ASSERT_EQ(numeric.status, 0) << numeric.err;
  // Other numbers are taken as fields per film frame, so 2.5 gives 50 / 2.5 = 20 frames/s.
  EXPECT_NE(numeric.out.find("20.000 frames/s film (2.5000000 fields per frame)"), std::string::npos) << numeric.out;
}

TEST(CadenceCommandsOnAPart, AnalyseCountsFieldsFromTheFirstFieldRead) {
  ScratchDirectory dir;
  WriteFilmClip(dir / "long.y4m", 400);
  const auto part = RunTool({"analyse", "long.y4m", "--start", "4", "--duration", "2"}, dir.Path());
  ASSERT_EQ(part.status, 0) << part.err;
  // At 50 fields/s, 4 s in is field 200 and 2 s more end with field 299. Reading starts at field
  // 150 and takes 200 fields, up to 349, so 50 extra fields come along on either side; the
  // 400-field clip has room for both.
  EXPECT_EQ(part.out.rfind("the part is fields 200 to 299 of the input; the reports count from field 150", 0), 0u)
      << part.out;
  // The input's breaks lie at 0.37 + k * 25/12; the one after field 150 is
  // 150.37, field 0.37 of what was read.
  const std::string head = "segment 1: fields 0-199, 24 frames/s film (2.0833333 fields per frame), first break at field ";
  const size_t at = part.out.find(head);
  ASSERT_NE(at, std::string::npos) << part.out;
  EXPECT_NEAR(std::stod(part.out.substr(at + head.size())), 0.37, 0.01) << part.out;
}

TEST_F(CadenceCommands, RefusesBadModelsPeriodsAndPlugins) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"repair", "in.y4m", "-o", "o.y4m", "--model", "blend"}, 2, "--model takes cadence or twelve-break, not 'blend'"},
      {{"repair", "in.y4m", "-o", "o.y4m", "--period", "0.5"}, 2,
       "--period takes auto, 24, 23.976 or fields per film frame from 1 to 10, not '0.5'"},
      {{"analyse", "in.y4m", "--period", "24fps"}, 2,
       "--period takes auto, 24, 23.976 or fields per film frame from 1 to 10, not '24fps'"},
      {{"compare", "in.y4m", "in.y4m", "--period", "24"}, 2, "morvane compare takes no option --period"},
      {{"repair", "in.y4m", "-o", "o.y4m", "--json", "x"}, 2, "morvane repair takes no option --json"},
      {{"analyse", "in.y4m", "--cadence-plugin", "missing.so"}, 2, "cannot open plug-in"},
  };
  for (const Case& c : cases) {
    const auto result = RunTool(c.arguments, dir.Path());
    EXPECT_EQ(result.status, c.status) << c.arguments.back();
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  // The main plug-in has no cadence functions.
  const std::string main_plugin = (std::filesystem::path(MORVANE_TOOL_PATH).parent_path() / "morvane_main.so").string();
  const auto wrong = RunTool({"repair", "in.y4m", "-o", "o.y4m", "--cadence-plugin", main_plugin}, dir.Path());
  // A plug-in that opens but lacks the needed function gives status 1, unlike the file above that
  // cannot be opened, which gives 2.
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("the plug-in has no function CadenceReversal"), std::string::npos) << wrong.err;
  // The refused repairs in the table use the same output name and directory, so this also shows
  // that none of them left a file.
  EXPECT_FALSE(std::filesystem::exists(dir / "o.y4m"));
}

}  // namespace

namespace {

TEST(CadenceDemo, PrintsBothRepairsAndTheNearestFieldSideBySide) {
  ScratchDirectory dir;
  const auto result = RunTool({"demo", "-C", "out"}, dir.Path());
  ASSERT_EQ(result.status, 0) << result.err;
  for (const char* row : {"cadence repair (default)", "twelve-break repair", "nearest field, line-doubled"}) {
    EXPECT_NE(result.out.find("  " + std::string(row)), std::string::npos) << result.out;
  }
  // Every film frame of the 600 fields, at offset 0.
  const size_t row = result.out.find("cadence repair (default)");
  // Cut down to the cadence row, so that a matching score in another row cannot satisfy the check.
  const std::string line = result.out.substr(row, result.out.find('\n', row) - row);
  // 600 fields span 600 * 12/25 = 288 film frames, and a span of that length that starts inside a
  // frame touches 289.
  EXPECT_NE(line.find(" +0   289/289"), std::string::npos) << line;
  for (const char* file : {"input.y4m", "repair.y4m", "repair-twelve-break.y4m", "truth.y4m"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / "out" / file)) << file;
  }
}

}  // namespace
