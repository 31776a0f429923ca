// The command line as a user meets it: help texts and refused usage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

using cli_test::RunTool;
using cli_test::ScratchDirectory;

// Checks the tool's help texts, its refusals and its handling of the -C directory by running the
// built binary and looking at exit status, standard output and standard error. The two help tests
// that loop over this list cover just the commands named in it, so a new command has to be added
// here to be checked. Refused command lines and a missing plug-in must exit with 2, while a
// directory that cannot be made exits with 1. Messages are matched by the part that matters, so
// their other wording may change.
const std::vector<std::string> kCommands = {"functions", "info",       "breaks", "quorlish", "show-breaks",
                                            "dump-model", "repair",     "compare", "demo",  "analyse"};

TEST(ToolHelp, GeneralHelpListsEveryCommandAndTheExitStatuses) {
  ScratchDirectory dir;
  for (const char* flag : {"--help", "-h"}) {
    const auto result = RunTool({flag}, dir.Path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // The two spaces before the name and the one after keep a longer name from standing in for a
    // shorter one: "  show-breaks " does not contain "  breaks ".
    for (const std::string& command : kCommands) EXPECT_NE(result.out.find("  " + command + " "), std::string::npos) << command;
    EXPECT_NE(result.out.find("Exit status:"), std::string::npos);
  }
}

TEST(ToolHelp, EveryCommandHasItsOwnHelp) {
  ScratchDirectory dir;
  for (const std::string& command : kCommands) {
    // Help wins over missing inputs and does no work: no plug-in is needed.
    const auto result = RunTool({command, "--help", "--plugin", "missing.so"}, dir.Path());
    EXPECT_EQ(result.status, 0) << command;
    // rfind with position 0 can match only at the very start, so this asks that the help begins
    // with the usage line of this command.
    EXPECT_EQ(result.out.rfind("Usage: morvane " + command, 0), 0u) << result.out;
    EXPECT_NE(result.out.find("--variant main|alternate"), std::string::npos) << command;
    EXPECT_NE(result.out.find("Exit status:"), std::string::npos) << command;
  }
  // RunTool keeps its capture files beside the directory, so anything found inside would have been
  // left by the tool.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(ToolHelp, CommandHelpNamesItsOwnOptions) {
  struct Case {
    std::string command;
    std::string option;
  };
  const Case cases[] = {{"repair", "--analysis FILE"}, {"repair", "-o OUT"}, {"show-breaks", "--shown OTHER"},
                        {"compare", "--summary"},      {"demo", "-C DIR"},
                        {"repair", "--model cadence|twelve-break"}, {"repair", "--period auto|24|23.976|P"},
                        {"analyse", "--json FILE"},    {"analyse", "--cadence-plugin PATH"}};
  ScratchDirectory dir;
  for (const Case& c : cases) {
    const auto result = RunTool({c.command, "--help"}, dir.Path());
    EXPECT_NE(result.out.find(c.option), std::string::npos) << c.command << " " << c.option;
  }
}

TEST(ToolUsage, RefusedCommandLinesExitWithTwoAndOneLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;  // part of the one line on standard error
  };
  // None of the files named here exists, so a row passes only if the usage error is reported ahead
  // of a missing input. The two repair rows tell a missing -o from an -o that ends the line
  // without its value.
  const Case cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"info", "--frobnicate", "a.y4m"}, "unknown option '--frobnicate'"},
      {{"info"}, "takes one input"},
      {{"info", "a.y4m", "b.y4m"}, "takes one input"},
      {{"compare", "a.y4m"}, "takes 2 inputs"},
      {{"demo", "extra"}, "takes no input"},
      {{"repair", "a.y4m"}, "needs -o OUT"},
      {{"repair", "a.y4m", "-o"}, "option -o needs a value"},
      {{"compare", "a.y4m", "b.y4m", "-o", "c.y4m"}, "compare takes no option -o"},
      {{"info", "a.y4m", "--summary"}, "info takes no option --summary"},
      {{"functions", "--variant", "other"}, "--variant takes main or alternate"},
      {{"breaks", "a.y4m", "--field-order=top"}, "--field-order takes tff or bff"},
      {{"functions", "--no-simd=yes"}, "--no-simd takes no value"},
  };
  ScratchDirectory dir;
  for (const Case& c : cases) {
    const auto result = RunTool(c.arguments, dir.Path());
    EXPECT_EQ(result.status, 2) << c.message;
    // ErrorLines does not count the final line end as another line, so one terminated message
    // gives 1 and a silent refusal gives 0.
    ASSERT_EQ(result.ErrorLines().size(), 1u) << result.err;
    EXPECT_EQ(result.err.rfind("morvane: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

TEST(ToolUsage, MissingPluginIsAClearErrorNamingTheFile) {
  ScratchDirectory dir;
  const auto result = RunTool({"functions", "--plugin", "no-such-plugin.so"}, dir.Path());
  EXPECT_EQ(result.status, 2);
  ASSERT_EQ(result.ErrorLines().size(), 1u) << result.err;
  EXPECT_NE(result.err.find("no-such-plugin.so"), std::string::npos) << result.err;
}

TEST(ToolWorkingDirectory, PathsStayRelativeToWhereTheToolStarted) {
  ScratchDirectory dir;
  cli_test::WriteY4mFile(dir / "clip.y4m", 16, 8, 2, "F25:1 It", [](int, int, int, int) { return 16; });
  // The clip is named relative to the starting directory. Looked up after a move into deeper/still
  // it would not be found, and the status would not be 0. Comparing the clip with itself leaves no
  // difference that could affect the result.
  const auto result = RunTool({"compare", "clip.y4m", "clip.y4m", "--summary", "-C", "deeper/still"}, dir.Path());
  EXPECT_EQ(result.status, 0) << result.err;
  // Neither level existed before the run, so the tool has to create parent directories too.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "deeper" / "still"));
}

TEST(ToolWorkingDirectory, ADirectoryThatCannotBeMadeIsAFailure) {
  ScratchDirectory dir;
  cli_test::WriteY4mFile(dir / "clip.y4m", 16, 8, 2, "F25:1 It", [](int, int, int, int) { return 16; });
  // clip.y4m is a regular file, so no directory can be made beneath it, whatever permissions the
  // test runs with.
  const auto result = RunTool({"info", "clip.y4m", "-C", "clip.y4m/sub"}, dir.Path());
  EXPECT_EQ(result.status, 1);
  ASSERT_EQ(result.ErrorLines().size(), 1u) << result.err;
  EXPECT_NE(result.err.find("clip.y4m/sub"), std::string::npos) << result.err;
}

}  // namespace
