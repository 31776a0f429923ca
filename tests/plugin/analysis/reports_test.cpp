/*
 * Checks the text reports that WriteBreaks and Quorlish leave in the current directory, byte for
 * byte, together with the script functions that create them. A test enters a ScratchDirectory
 * before it creates a report, because the report names are relative and would otherwise land in,
 * or be read from, the directory the tests were started in. Clips are built from known levels, so
 * the expected text can be derived by hand. The last tests cover refusal of other pixel formats
 * and reports that cannot be opened.
 */
#include "analysis/reports.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis_fixtures.h"
#include "frameserver/environment.h"
#include "host/create_functions.h"
#include "support/memory_clip.h"

namespace morvane {
namespace {

using analysis_fixtures::FileExists;
using analysis_fixtures::Levels;
using analysis_fixtures::ReadFile;
using analysis_fixtures::SawtoothLevels;
using analysis_fixtures::ScratchDirectory;

// The create functions take their arguments as an array value, as a script call passes them, so
// even a single clip has to be wrapped.
AVSValue OneClip(const PClip& clip) { return AVSValue(std::vector<AVSValue>{AVSValue(clip)}); }

// Gives the message of the error raised by the create function, or an empty string if it succeeds.
// The text is copied into the returned string while the exception still exists. Exceptions of
// other types pass through and fail the test.
std::string ErrorOf(AVSValue (*create)(AVSValue, void*, IScriptEnvironment*), const PClip& clip) {
  frameserver::Environment env;
  try {
    create(OneClip(clip), nullptr, &env);
  } catch (const AvisynthError& error) {
    return error.msg;
  }
  return "";
}

// The clip holds no frames: the format check has to refuse it before a frame is needed, or a
// different error message would appear.
PClip Yuy2Clip() {
  VideoInfo vi = test_support::Yv12Info(8, 4, 30);
  vi.pixel_type = VideoInfo::CS_YUY2;
  return PClip(new test_support::MemoryClip(vi, {}));
}

// Expected text of one block. First field 0 with the breaks 4, 5 and 11.75 gives "0 block:", "3
// breaks chosen:" and then one line per break, each led by a tab.
std::string BlockText(int first, const std::vector<std::string>& breaks) {
  std::string text = std::to_string(first) + " block:\n" + std::to_string(breaks.size()) + " breaks chosen:\n";
  for (const std::string& x : breaks) text += "\t" + x + "\n";
  return text;
}

// In the sawtooth each field ends a film frame, so field 0 gives break 1 and field 25 gives break
// 26. Each block has more than twelve breaks and keeps its first twelve.
TEST(WriteBreaks, ReportsEveryWholeBlockAndReturnsZero) {
  ScratchDirectory scratch;
  frameserver::Environment env;
  const AVSValue result = Create_WriteBreaks(OneClip(Levels(SawtoothLevels(60))), nullptr, &env);
  EXPECT_TRUE(result.IsInt());
  EXPECT_EQ(result.AsInt(), 0);
  // Fields 50 to 59 make no whole block and are not reported.
  EXPECT_EQ(ReadFile("breaks.txt"),
            BlockText(0, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}) +
                BlockText(25, {"26", "27", "28", "29", "30", "31", "32", "33", "34", "35", "36", "37"}));
}

TEST(WriteBreaks, WritesFractionalBreaksAndShortCountsInDefaultFormat) {
  ScratchDirectory scratch;
  frameserver::Environment env;
  std::vector<uint8_t> levels = {0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 25};
  levels.resize(25, 100);
  // The report must be complete on disk when this statement ends, since the next one reads it
  // back.
  WriteBreaks(Levels(levels), &env);
  EXPECT_EQ(ReadFile("breaks.txt"), BlockText(0, {"4", "5", "11.75"}));
}

// With 24 fields there is no whole block, yet the file must still be created, so an old report
// cannot be mistaken for the new result.
TEST(WriteBreaks, LeavesTheFileEmptyForAClipShorterThanABlock) {
  ScratchDirectory scratch;
  frameserver::Environment env;
  WriteBreaks(Levels(SawtoothLevels(24)), &env);
  EXPECT_TRUE(FileExists("breaks.txt"));
  EXPECT_EQ(ReadFile("breaks.txt"), "");
}

// Fields: 10, 11 (a near-repeat), 81 (the 70/30 mix of 11 and 111), 111,
// 112 (a near-repeat), then a sawtooth with steps of 8 and 16 whose fields
// never lie between their neighbours.
std::vector<uint8_t> MarkedLevels() {
  std::vector<uint8_t> levels = {10, 11, 81, 111, 112};
  // Ten rounds add two levels each and bring the 5 given ones to 25. The highest is 141 + 72 =
  // 213, so nothing wraps around in a byte.
  for (int m = 0; levels.size() < 25; ++m) {
    levels.push_back(static_cast<uint8_t>(141 + 8 * m));
    levels.push_back(static_cast<uint8_t>(133 + 8 * m));
  }
  levels.resize(25);
  return levels;
}

TEST(Quorlish, WritesTheTableOfMarksAndTheLogOfDifferences) {
  ScratchDirectory scratch;
  frameserver::Environment env;
  // The expected cells are empty for field 0, "<" for the near-repeats 1 and 4, 0.7 for the mix at
  // 2 and ">" for 3, the field before a near-repeat. The 20 sawtooth fields get empty cells.
  const std::vector<uint8_t> levels = MarkedLevels();
  const AVSValue result = Create_Quorlish(OneClip(Levels(levels)), nullptr, &env);
  EXPECT_EQ(result.AsInt(), 0);

  // Field 1's position 1/71 and field 3's 30/31 lie outside (0.05, 0.95),
  // field 4's 1/30 too; field 2's 0.7 is written.
  EXPECT_EQ(ReadFile("quorlish.txt"), "\t<\t0.7\t>\t<\t" + std::string(20, '\t') + "\n");

  std::string log;
  // Each line holds the field, its distance to the predecessor and its distance to the field
  // before that; field 2 gives 2, 70 and 71. The tab after the second column is written even when
  // the value is absent, so the columns keep their places.
  for (int i = 0; i < 25; ++i) {
    log += std::to_string(i) + "\t";
    if (i > 0) log += std::to_string(std::abs(levels[i] - levels[i - 1]));
    log += "\t";
    if (i > 1) log += std::to_string(std::abs(levels[i] - levels[i - 2]));
    log += "\n";
  }
  EXPECT_EQ(ReadFile("blend log.txt"), log);
}

TEST(Quorlish, WritesOneCellAndNoLineEndForASingleField) {
  ScratchDirectory scratch;
  frameserver::Environment env;
  Quorlish(Levels({50}), &env);
  EXPECT_EQ(ReadFile("quorlish.txt"), "\t");
  EXPECT_EQ(ReadFile("blend log.txt"), "0\t\t\n");
}

// 60 fields make two full lines and a rest of 10 cells, which gets no line end.
TEST(Quorlish, BreaksTheTableAfterEvery25FieldsOnly) {
  ScratchDirectory scratch;
  frameserver::Environment env;
  Quorlish(Levels(SawtoothLevels(60)), &env);
  const std::string table = ReadFile("quorlish.txt");
  const std::string line(25, '\t');
  EXPECT_EQ(table, line + "\n" + line + "\n" + std::string(10, '\t'));
}

// The comparison in the table is strict, unlike BreakClassifier::isRepeat, which accepts a step
// equal to the threshold. One pixel of 29 among 100 gives sqrt(841 / 100) = 2.9.
TEST(Quorlish, MarksNoStepOfExactly2Point9) {
  // Field 1 is black but for one pixel in 100 at 29, so it differs from its
  // black neighbours by exactly 2.9.
  ScratchDirectory scratch;
  frameserver::Environment env;
  const PClip clip = test_support::MakeClip(test_support::Yv12Info(10, 10, 3), [](int n, int plane, int x, int y) {
    if (plane != PLANAR_Y) return uint8_t{128};
    return static_cast<uint8_t>(n == 1 && x == 3 && y == 4 ? 29 : 0);
  });
  Quorlish(clip, &env);
  EXPECT_EQ(ReadFile("quorlish.txt"), "\t\t\t");
  EXPECT_EQ(ReadFile("blend log.txt"), "0\t\t\n1\t2.9\t\n2\t2.9\t0\n");
}

TEST(Reports, RefuseAClipThatIsNotYv12BeforeTouchingAnyFile) {
  ScratchDirectory scratch;
  {
    // The inner scope closes the stream, so the old text is on disk before the functions run.
    // Opening the report ahead of the format check would truncate it.
    std::ofstream old("breaks.txt");
    old << "old";
  }
  EXPECT_EQ(ErrorOf(Create_WriteBreaks, Yuy2Clip()), "WriteBreaks function requires YV12.");
  EXPECT_EQ(ErrorOf(Create_Quorlish, Yuy2Clip()), "Quorlish requires YV12.");
  EXPECT_EQ(ReadFile("breaks.txt"), "old");
  EXPECT_FALSE(FileExists("quorlish.txt"));
  EXPECT_FALSE(FileExists("blend log.txt"));
}

// I420 has the same luma layout as YV12 and differs in the order of its chroma planes, which the
// reports do not compare. 25 fields make one whole block, and the top level 24 * 9 = 216 fits a
// byte.
TEST(Reports, AcceptI420) {
  ScratchDirectory scratch;
  VideoInfo vi = test_support::Yv12Info(8, 4, 25);
  vi.pixel_type = VideoInfo::CS_I420;
  const PClip clip = test_support::MakeClip(vi, [](int n, int, int, int) { return static_cast<uint8_t>(n * 9); });
  EXPECT_EQ(ErrorOf(Create_WriteBreaks, clip), "");
  EXPECT_EQ(ErrorOf(Create_Quorlish, clip), "");
}

struct UnwritableCase {
  const char* blocked;  // a directory stands where this report goes
  AVSValue (*create)(AVSValue, void*, IScriptEnvironment*);
  const char* message;
};

TEST(Reports, RaiseAnErrorNamingAReportThatCannotBeWritten) {
  const UnwritableCase cases[] = {
      {"breaks.txt", Create_WriteBreaks, "WriteBreaks: cannot write breaks.txt."},
      {"quorlish.txt", Create_Quorlish, "Quorlish: cannot write quorlish.txt."},
      {"blend log.txt", Create_Quorlish, "Quorlish: cannot write blend log.txt."},
  };
  for (const UnwritableCase& c : cases) {
    // A new directory per case keeps the blocked name of one case from disturbing the next.
    ScratchDirectory scratch;
    // A directory under the report's name makes opening it fail even for a privileged user, whom
    // file permissions would not stop.
    ASSERT_EQ(mkdir(c.blocked, 0755), 0);
    EXPECT_EQ(ErrorOf(c.create, Levels(SawtoothLevels(30))), c.message) << c.blocked;
  }
}

}  // namespace
}  // namespace morvane
