// The commands that run the plug-in's script functions. Functions the
// plug-in does not register yet are skipped.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frameserver/synthetic_film.h"
#include "tool_runner.h"

namespace {

using cli_test::ReadFile;
using cli_test::RunTool;
using cli_test::ScratchDirectory;
using cli_test::WriteInterlacedFilm;

const std::vector<std::pair<std::string, std::string>> kFunctionTable = {
    {"WriteBreaks", "c"}, {"Quorlish", "c"}, {"Show12Breaks", "cc"}, {"ExperimentalReversalAlpha", "cc"}, {"Test", "c"}};

const char* const kVariants[] = {"main", "alternate"};

// name -> parameters, as `morvane functions` lists them, in order.
std::vector<std::pair<std::string, std::string>> ListedFunctions(const std::string& variant) {
  ScratchDirectory dir;
  const auto result = RunTool({"functions", "--variant", variant}, dir.Path());
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::pair<std::string, std::string>> listed;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  ", 0) != 0) continue;
    std::istringstream words(line);
    std::string name, params;
    words >> name >> params;
    listed.emplace_back(name, params.size() >= 2 ? params.substr(1, params.size() - 2) : params);
  }
  return listed;
}

bool Registered(const std::string& function, const std::string& variant = "main") {
  for (const auto& [name, params] : ListedFunctions(variant)) {
    if (name == function) return true;
  }
  return false;
}

#define SKIP_UNLESS_REGISTERED(function, variant) \
  if (!Registered(function, variant)) GTEST_SKIP() << function << " is not registered yet"

// A short blended-film clip, interlaced top field first.
void WriteFilmClip(const std::filesystem::path& path, int fields) {
  frameserver::SyntheticFilmOptions options;
  options.width = 176;
  options.height = 144;
  options.fields = fields;
  WriteInterlacedFilm(path, options);
}

std::string HeaderOf(const std::filesystem::path& path) {
  const std::string bytes = ReadFile(path);
  return bytes.substr(0, bytes.find('\n'));
}

// Frames of a 4:2:0 file without frame parameters, from its size; -1 when
// the size is not a whole number of frames.
int FramesOf(const std::filesystem::path& path, int width, int height) {
  const size_t header = HeaderOf(path).size() + 1;
  const size_t frame = 6 + static_cast<size_t>(width) * height * 3 / 2;
  const size_t size = std::filesystem::file_size(path);
  return (size - header) % frame == 0 ? static_cast<int>((size - header) / frame) : -1;
}

TEST(ToolFunctions, ListsTheRegisteredFunctionsInTableOrder) {
  for (const char* variant : kVariants) {
    ScratchDirectory dir;
    const auto result = RunTool({"functions", "--variant", variant}, dir.Path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("description: Quorlish plugin\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(std::string("morvane_") + variant + ".so"), std::string::npos) << result.out;

    // Rows join the table one by one, in its fixed order: what is listed is
    // a subsequence of the table, each with its parameters.
    size_t next = 0;
    for (const auto& [name, params] : ListedFunctions(variant)) {
      while (next < kFunctionTable.size() && kFunctionTable[next].first != name) ++next;
      ASSERT_LT(next, kFunctionTable.size()) << name << " is unknown or out of order";
      EXPECT_EQ(params, kFunctionTable[next].second) << name;
      ++next;
    }
  }
}

TEST(ToolRepair, PortableAndVectorPathsWriteTheSameBytes) {
  SKIP_UNLESS_REGISTERED("ExperimentalReversalAlpha", "main");
  ScratchDirectory dir;
  WriteFilmClip(dir / "in.y4m", 150);
  const auto vector = RunTool({"repair", "in.y4m", "-o", "vector.y4m"}, dir.Path());
  const auto portable = RunTool({"repair", "in.y4m", "-o", "portable.y4m", "--no-simd"}, dir.Path());
  ASSERT_EQ(vector.status, 0) << vector.err;
  ASSERT_EQ(portable.status, 0) << portable.err;
  EXPECT_TRUE(ReadFile(dir / "vector.y4m") == ReadFile(dir / "portable.y4m"));
}

TEST(ToolRepair, WritesProgressiveFilmFramesLastingAsLongAsTheInput) {
  SKIP_UNLESS_REGISTERED("ExperimentalReversalAlpha", "main");
  ScratchDirectory dir;
  WriteFilmClip(dir / "in.y4m", 150);  // 75 frames, 3 s
  std::filesystem::create_directory(dir / "elsewhere");
  // -C moves the tool, but the paths stay relative to where it was started.
  const auto result = RunTool({"repair", "in.y4m", "-o", "out.y4m", "-C", "elsewhere"}, dir.Path());
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string header = HeaderOf(dir / "out.y4m");
  EXPECT_NE(header.find(" W176 H144 "), std::string::npos) << header;
  EXPECT_NE(header.find(" F24:1 "), std::string::npos) << header;
  EXPECT_NE(header.find(" Ip"), std::string::npos) << header;
  // 3 s at 24 frames/s, within a frame: the last unpaired field may drop
  // one, and a film frame that starts in the last fields adds one.
  const int frames = FramesOf(dir / "out.y4m", 176, 144);
  EXPECT_GE(frames, 71);
  EXPECT_LE(frames, 73);
}

TEST(ToolRepair, WritesToStandardOutput) {
  SKIP_UNLESS_REGISTERED("ExperimentalReversalAlpha", "main");
  ScratchDirectory dir;
  WriteFilmClip(dir / "in.y4m", 60);
  const auto to_file = RunTool({"repair", "in.y4m", "-o", "out.y4m", "--progress"}, dir.Path());
  const auto to_stdout = RunTool({"repair", "-", "-o", "-"}, dir.Path(), (dir / "in.y4m").string());
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_TRUE(to_stdout.out == ReadFile(dir / "out.y4m"));

  // Standard error is not a terminal here: progress only when asked for.
  EXPECT_NE(to_file.err.find("analysing..."), std::string::npos) << to_file.err;
  EXPECT_NE(to_file.err.find("fields/s"), std::string::npos) << to_file.err;
  EXPECT_EQ(to_stdout.err.find("analysing..."), std::string::npos) << to_stdout.err;
}

TEST(ToolReports, WriteTheirFilesIntoTheWorkingDirectory) {
  struct Case {
    std::string command, function;
    std::vector<std::string> files;
  };
  const Case cases[] = {{"breaks", "WriteBreaks", {"breaks.txt"}},
                        {"quorlish", "Quorlish", {"quorlish.txt", "blend log.txt"}},
                        {"dump-model", "Test", {"test output.txt"}}};
  ScratchDirectory dir;
  WriteFilmClip(dir / "in.y4m", 60);
  int ran = 0;
  for (const Case& c : cases) {
    if (!Registered(c.function)) continue;
    ++ran;
    const auto result = RunTool({c.command, "in.y4m", "-C", "reports/" + c.command}, dir.Path());
    ASSERT_EQ(result.status, 0) << result.err;
    for (const std::string& file : c.files) {
      const auto path = dir / "reports" / c.command / file;
      EXPECT_TRUE(std::filesystem::exists(path)) << path;
      EXPECT_NE(result.out.find(file), std::string::npos) << result.out;  // says where it wrote
    }
  }
  if (ran == 0) GTEST_SKIP() << "no report function is registered yet";
}

TEST(ToolReports, PluginErrorsExitWithOne) {
  SKIP_UNLESS_REGISTERED("Quorlish", "main");
  ScratchDirectory dir;
  // 4:4:4 fields: the report refuses anything but YV12.
  std::ofstream(dir / "in.y4m", std::ios::binary)
      << "YUV4MPEG2 W16 H8 F25:1 It C444\nFRAME\n" << std::string(16 * 8 * 3, '\x40');
  const auto result = RunTool({"quorlish", "in.y4m"}, dir.Path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "morvane: Quorlish requires YV12.\n");
}

TEST(ToolShowBreaks, WeavesTheMarkedFieldsBackUnlessGivenFields) {
  SKIP_UNLESS_REGISTERED("Show12Breaks", "main");
  ScratchDirectory dir;
  WriteFilmClip(dir / "in.y4m", 100);  // 4 whole blocks of 25 fields
  const auto woven = RunTool({"show-breaks", "in.y4m", "-o", "woven.y4m"}, dir.Path());
  ASSERT_EQ(woven.status, 0) << woven.err;
  EXPECT_NE(HeaderOf(dir / "woven.y4m").find(" H144 F25:1 It"), std::string::npos) << HeaderOf(dir / "woven.y4m");
  EXPECT_EQ(FramesOf(dir / "woven.y4m", 176, 144), 50);

  // The input's frames taken as fields: 50 of them make two whole blocks,
  // written one field per frame.
  const auto fields = RunTool({"show-breaks", "in.y4m", "--fields", "-o", "fields.y4m"}, dir.Path());
  ASSERT_EQ(fields.status, 0) << fields.err;
  EXPECT_NE(HeaderOf(dir / "fields.y4m").find(" H144 F25:1 Ip"), std::string::npos) << HeaderOf(dir / "fields.y4m");
  EXPECT_EQ(FramesOf(dir / "fields.y4m", 176, 144), 50);
}

}  // namespace
