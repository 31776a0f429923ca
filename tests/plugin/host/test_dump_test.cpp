#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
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

// A clip whose fields from failFrom on cannot be read: the host raises its
// error part-way through a script function that writes files.
class FailingFromClip : public GenericVideoFilter {
 public:
  FailingFromClip(PClip child, int failFrom) : GenericVideoFilter(std::move(child)), failFrom_(failFrom) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    if (n >= failFrom_) env->ThrowError("field unreadable");
    return child->GetFrame(n, env);
  }

 private:
  int failFrom_;
};

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The first count lines of text, each with its line end.
std::string FirstLines(const std::string& text, size_t count) {
  size_t end = 0;
  for (size_t line = 0; line < count; ++line) end = text.find('\n', end) + 1;
  return text.substr(0, end);
}

// Fields 30 on fail. A file then holds, byte for byte, what the same call
// writes on the readable clip up to the failing step: the complete lines
// before the failure and nothing of a line whose numbers were not measured.
// The error reaches the caller as the host raised it, except where the
// alternate variant's Composition replaces it with its own, and no file is
// left open.
TEST(HostErrorPartWayTest, FilesKeepTheCompleteLinesAndTheErrorPasses) {
  const FilmChanges film = FilmChanges::Cadence(3);
  using Create = AVSValue (*)(AVSValue, void*, IScriptEnvironment*);
  using Expect = std::string (*)(const std::string& intact);
  struct Case {
    const char* what;
    Create create;
    const char* file;
    Expect expected;
    const char* message;
  };
  const Case cases[] = {
      // Block 0 reads fields up to 26; the first field of block 1 fails. The
      // alternate variant dumps fields 0, 2, .., 24 before field 26 fails.
      {"Test", Create_Test, kDumpFile,
       [](const std::string& intact) { return FirstLines(intact, kAlternateVariant ? 13 : 25); },
       kAlternateVariant ? "Morvane: error in Composition::weight." : "field unreadable"},
      // Block 1's header is written before its breaks are chosen.
      {"WriteBreaks", Create_WriteBreaks, "breaks.txt",
       [](const std::string& intact) { return intact.substr(0, intact.find("25 block:\n") + 10); }, "field unreadable"},
      // Fields 0..29 are logged; field 29's cell needs field 30.
      {"Quorlish, log", Create_Quorlish, "blend log.txt",
       [](const std::string& intact) { return FirstLines(intact, 30); }, "field unreadable"},
      {"Quorlish, table", Create_Quorlish, "quorlish.txt",
       [](const std::string& intact) {
         size_t end = 0;
         for (int cell = 0; cell < 29; ++cell) end = intact.find('\t', end) + 1;
         if (intact[end] == '<') ADD_FAILURE() << "field 29 must carry no mark written before field 30 is read";
         return intact.substr(0, end);
       },
       "field unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory scratch;
    frameserver::Environment env;
    const AVSValue intactArguments[] = {AVSValue(film.clip(75))};
    c.create(AVSValue(intactArguments, 1), nullptr, &env);
    std::ifstream intactFile(c.file, std::ios::binary);
    const std::string intact((std::istreambuf_iterator<char>(intactFile)), std::istreambuf_iterator<char>());
    intactFile.close();

    const size_t descriptors = OpenDescriptors();
    const AVSValue failingArguments[] = {AVSValue(PClip(new FailingFromClip(film.clip(75), 30)))};
    try {
      c.create(AVSValue(failingArguments, 1), nullptr, &env);
      ADD_FAILURE() << "no error";
    } catch (const AvisynthError& e) {
      EXPECT_STREQ(e.msg, c.message);
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    std::ifstream failedFile(c.file, std::ios::binary);
    const std::string failed((std::istreambuf_iterator<char>(failedFile)), std::istreambuf_iterator<char>());
    const std::string expected = c.expected(intact);
    EXPECT_EQ(failed, expected);
    EXPECT_FALSE(expected.empty());
    EXPECT_LT(expected.size(), intact.size());
  }
}

}  // namespace
}  // namespace morvane
