// `--threads`: the repair writes the same bytes at every thread count, with
// the vector paths and without.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frameserver/synthetic_film.h"
#include "support/ffmpeg_fixture.h"
#include "tool_runner.h"

namespace {

using cli_test::ReadFile;
using cli_test::RunTool;
using cli_test::ScratchDirectory;
using cli_test::WriteInterlacedFilm;

// Holds what the built tool writes on one thread against what it writes at other thread counts,
// for a synthetic interlaced film in y4m and an MPEG-2 program stream. The comparing tests make
// both inputs in their own scratch directory, and RunTool starts the tool there, so the bare file
// names on the command lines resolve to them. The one-thread results are checked for success and
// plausible content before anything is compared with them. The last test needs no inputs, as it
// only checks which thread counts are refused.
void WriteFilmClip(const std::filesystem::path& path) {
  frameserver::SyntheticFilmOptions options;
  options.width = 176;
  options.height = 144;
  options.fields = 120;
  options.phase = 0.37;
  options.noise_sigma = 1.0;
  WriteInterlacedFilm(path, options);
}

// The same film as y4m, and an interlaced MPEG-2 program stream.
void WriteInputs(const ScratchDirectory& dir) {
  WriteFilmClip(dir / "in.y4m");
  ffmpeg_fixture::VideoSpec spec;
  spec.container = "mpeg";
  spec.frames = 50;
  spec.interlaced_tff = true;
  ffmpeg_fixture::WriteVideo((dir / "in.vob").string(), spec);
}

// The y4m reader and the FFmpeg source both serve the analysis fields read
// ahead on several threads.
TEST(ToolThreads, RepairWritesTheSameBytesAtEveryThreadCountAndWithoutSimd) {
  ScratchDirectory dir;
  WriteInputs(dir);
  for (const std::string input : {"in.y4m", "in.vob"}) {
    SCOPED_TRACE(input);
    const auto one = RunTool({"repair", input, "-o", "one.y4m", "--threads", "1"}, dir.Path());
    ASSERT_EQ(one.status, 0) << one.err;
    const std::string expected = ReadFile(dir / "one.y4m");
    // ReadFile gives an empty string for a file it cannot open, so without this floor two missing
    // outputs would compare equal.
    ASSERT_GT(expected.size(), 1000u);
    // The empty row leaves the thread count to the tool's default. The last row differs from the
    // reference run in --no-simd alone, so a mismatch there points to the vector paths and not to
    // threading.
    const std::vector<std::vector<std::string>> runs = {{"--threads", "2"},
                                                        {"--threads", "4"},
                                                        {"--threads=8"},
                                                        {},
                                                        {"--threads", "4", "--no-simd"},
                                                        {"--no-simd", "--threads", "1"}};
    for (const std::vector<std::string>& extra : runs) {
      std::vector<std::string> arguments = {"repair", input, "-o", "out.y4m"};
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      const auto run = RunTool(arguments, dir.Path());
      // A failed run ends the test here, before the comparison could read an out.y4m left by the
      // previous round.
      ASSERT_EQ(run.status, 0) << run.err;
      // EXPECT_EQ would print both videos on a mismatch; this prints only the arguments of the run
      // that differed.
      EXPECT_TRUE(ReadFile(dir / "out.y4m") == expected) << testing::PrintToString(extra);
    }
  }
}

// The cadence plug-in measures the analysis on the tool's threads: analyse's
// report, and a part's repair (which reads the report to cut the part), are
// the one-thread ones.
TEST(ToolThreads, AnalyseAndPartRepairsGiveTheSameResultsAtEveryThreadCount) {
  ScratchDirectory dir;
  WriteInputs(dir);
  for (const std::string input : {"in.y4m", "in.vob"}) {
    SCOPED_TRACE(input);
    const auto one = RunTool({"analyse", input, "--json", "-", "--threads", "1"}, dir.Path());
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_NE(one.out.find("\"breaks\""), std::string::npos) << one.out;
    const auto part = RunTool({"repair", input, "-o", "part1.y4m", "--start", "0.4", "--duration", "0.8", "--threads", "1"},
                              dir.Path());
    ASSERT_EQ(part.status, 0) << part.err;
    const std::string expected_part = ReadFile(dir / "part1.y4m");
    ASSERT_GT(expected_part.size(), 1000u);
    // The vector type is spelled out because a range-for cannot deduce one from nested braces; the
    // temporary lives until the loop ends.
    for (const std::vector<std::string>& extra :
         std::vector<std::vector<std::string>>{{"--threads", "2"}, {"--threads", "8"}, {}}) {
      SCOPED_TRACE(testing::PrintToString(extra));
      std::vector<std::string> analyse = {"analyse", input, "--json", "-"};
      analyse.insert(analyse.end(), extra.begin(), extra.end());
      const auto run = RunTool(analyse, dir.Path());
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, one.out);
      std::vector<std::string> repair = {"repair", input, "-o", "part.y4m", "--start", "0.4", "--duration", "0.8"};
      repair.insert(repair.end(), extra.begin(), extra.end());
      const auto repaired = RunTool(repair, dir.Path());
      ASSERT_EQ(repaired.status, 0) << repaired.err;
      EXPECT_TRUE(ReadFile(dir / "part.y4m") == expected_part);
    }
  }
}

TEST(ToolThreads, RefusesACountThatIsNotAWholeNumberFromOneTo256) {
  ScratchDirectory dir;
  // 0 and 257 sit just outside the two ends of the range, and 2.5 must be refused, not cut to 2.
  for (const std::string value : {"0", "257", "-2", "two", "2.5"}) {
    const auto run = RunTool({"functions", "--threads=" + value}, dir.Path());
    EXPECT_EQ(run.status, 2) << value;
    EXPECT_NE(run.err.find("--threads takes a whole number from 1 to 256, not '" + value + "'"), std::string::npos)
        << run.err;
  }
}

}  // namespace
