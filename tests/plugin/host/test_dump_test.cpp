#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "frameserver/environment.h"
#include "host/create_functions.h"
#include "host/test_dump.h"
#include "host/variant.h"
#include "support/memory_clip.h"
#include "support/models_break_clip.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test_support::FilmChanges;

const char kDumpFile[] = "test output.txt";

// Runs a test inside a fresh empty directory, since the dump writes to the
// current one.
class ScratchDirectory {
 public:
  ScratchDirectory() : previous_(fs::current_path()) {
    std::string pattern = (fs::temp_directory_path() / "morvane-dump-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch directory");
    path_ = pattern;
    fs::current_path(path_);
  }
  ~ScratchDirectory() {
    fs::current_path(previous_);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

 private:
  fs::path previous_;
  fs::path path_;
};

std::string ReadDump() {
  std::ifstream in(kDumpFile, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The line the dump should write for a field shown as the given shares,
// spelled out independently of the span's own text form.
std::string ExpectedLine(int lineNumber, int first, const std::vector<double>& weights) {
  std::ostringstream line;
  line << lineNumber << "\t";
  if (!kAlternateVariant) line << "[" << first << "," << first + static_cast<int>(weights.size()) << ")\t";
  for (size_t i = 0; i < weights.size(); ++i) line << "[" << first + static_cast<int>(i) << "]=" << weights[i] << "\t";
  return line.str();
}

int DumpedLines() { return kAlternateVariant ? 200 : 500; }
// The field a dump line shows: the alternate variant dumps the parity-0 fields.
int FieldOfLine(int line) { return kAlternateVariant ? 2 * line : line; }

TEST(TestDumpTest, CadenceClipOfFourBlocksAndATail) {
  ScratchDirectory scratch;
  const FilmChanges film = FilmChanges::Cadence(4);
  frameserver::Environment env;
  RunTestDump(film.clip(110), &env);

  std::string expected;
  for (int line = 0; line < DumpedLines(); ++line) {
    const int field = FieldOfLine(line);
    if (field < 100) {
      const FilmChanges::FieldShares truth = film.fieldShares(field);
      expected += ExpectedLine(line, truth.first, truth.weights) + "\n";
    } else {
      expected += ExpectedLine(line, (field - 100) / 2 + 48, {1.0}) + "\n";
    }
  }
  expected += "\n";
  const std::string text = ReadDump();
  EXPECT_EQ(text, expected);

  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), static_cast<size_t>(DumpedLines() + 1));
  EXPECT_EQ(lines.back(), "");
  if constexpr (kAlternateVariant) {
    EXPECT_EQ(lines[0], "0\t[0]=1\t");
    EXPECT_EQ(lines[2], "2\t[1]=0.25\t[2]=0.75\t");  // field 4
    EXPECT_EQ(lines[50], "50\t[48]=1\t");
    EXPECT_EQ(lines[51], "51\t[49]=1\t");
  } else {
    EXPECT_EQ(lines[0], "0\t[0,1)\t[0]=1\t");
    EXPECT_EQ(lines[4], "4\t[1,3)\t[1]=0.25\t[2]=0.75\t");
    EXPECT_EQ(lines[100], "100\t[48,49)\t[48]=1\t");
    EXPECT_EQ(lines[101], "101\t[48,49)\t[48]=1\t");
    EXPECT_EQ(lines[102], "102\t[49,50)\t[49]=1\t");
    EXPECT_EQ(lines[499], "499\t[247,248)\t[247]=1\t");
  }
}

TEST(TestDumpTest, ClipShorterThanABlockIsTwoFieldsPerFilmFrame) {
  ScratchDirectory scratch;
  frameserver::Environment env;
  const PClip clip = test_support::LumaLevelClip(8, 4, {10, 200, 30, 90, 140});
  RunTestDump(clip, &env);
  const std::vector<std::string> lines = Lines(ReadDump());
  ASSERT_EQ(lines.size(), static_cast<size_t>(DumpedLines() + 1));
  EXPECT_EQ(lines.back(), "");
  if constexpr (kAlternateVariant) {
    EXPECT_EQ(lines[5], "5\t[5]=1\t");
    EXPECT_EQ(lines[199], "199\t[199]=1\t");
  } else {
    EXPECT_EQ(lines[5], "5\t[2,3)\t[2]=1\t");
    EXPECT_EQ(lines[499], "499\t[249,250)\t[249]=1\t");
  }
  EXPECT_TRUE(static_cast<test_support::MemoryClip&>(*clip).Requests().empty());
}

TEST(TestDumpTest, SecondCallReplacesTheFirstFile) {
  ScratchDirectory scratch;
  frameserver::Environment env;
  const PClip shortClip = test_support::LumaLevelClip(8, 4, {10, 200});
  RunTestDump(shortClip, &env);
  const std::string shortText = ReadDump();
  // The cadence dump is longer (blended fields have two entries), so a file
  // that is not truncated would keep its tail.
  RunTestDump(FilmChanges::Cadence(4).clip(110), &env);
  ASSERT_GT(ReadDump().size(), shortText.size());
  RunTestDump(shortClip, &env);
  EXPECT_EQ(ReadDump(), shortText);
}

TEST(TestDumpTest, UnwritableFileIsAHostError) {
  struct Case {
    const char* what;
    void (*prepare)();
  };
  const Case cases[] = {
      {"cannot be created", [] { fs::create_directory(kDumpFile); }},
      {"cannot be written", [] { fs::create_symlink("/dev/full", kDumpFile); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory scratch;
    c.prepare();
    frameserver::Environment env;
    try {
      RunTestDump(FilmChanges::Cadence(1).clip(30), &env);
      ADD_FAILURE() << "no error";
    } catch (const AvisynthError& e) {
      EXPECT_STREQ(e.msg, "Test: cannot write test output.txt.");
    }
  }
}

TEST(TestDumpTest, CreateFunctionDumpsAndReturnsZeroKeepingNothing) {
  ScratchDirectory scratch;
  frameserver::Environment env;
  const PClip clip = FilmChanges::Cadence(1).clip(30);
  const long references = clip->RefCount();
  const AVSValue arguments[] = {AVSValue(clip)};
  const AVSValue result = Create_Test(AVSValue(arguments, 1), nullptr, &env);
  ASSERT_TRUE(result.IsInt());
  EXPECT_EQ(result.AsInt(), 0);
  EXPECT_EQ(Lines(ReadDump()).size(), static_cast<size_t>(DumpedLines() + 1));
  EXPECT_EQ(clip->RefCount(), references + 1);  // the argument array still holds one
}

}  // namespace
}  // namespace morvane
