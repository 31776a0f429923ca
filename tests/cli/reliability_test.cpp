// The tool under faults: outputs that are not plain files, runs ended by a
// signal, outputs that cannot be made, inputs that change while being read,
// a standard output that cannot take what is printed.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frameserver/synthetic_film.h"
#include "frameserver/y4m_writer.h"
#include "support/ffmpeg_fixture.h"
#include "tool_runner.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using cli_test::ReadFile;
using cli_test::RunTool;
using cli_test::ScratchDirectory;
using cli_test::WriteInterlacedFilm;

const std::string kStallingPlugin = std::string(MORVANE_TEST_PLUGIN_DIR) + "/stalling_plugin.so";

// A short blended-film clip, interlaced top field first, with the given
// extra header tags.
void WriteFilmClip(const fs::path& path, int fields, const frameserver::Y4mDetails* tags = nullptr, int width = 176,
                   int height = 144) {
  frameserver::SyntheticFilmOptions options;
  options.width = width;
  options.height = height;
  options.fields = fields;
  WriteInterlacedFilm(path, options, tags);
}

std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The tool as a child process of ours, so a test can signal it. Standard
// error goes to a file beside the directory, not in it.
class RunningTool {
 public:
  struct Setup {
    std::vector<std::string> environment;  // NAME=value pairs added to ours
    rlim_t file_size_limit = RLIM_INFINITY;
    std::string stdout_path = "/dev/null";
  };

  RunningTool(const std::vector<std::string>& arguments, const fs::path& directory, const Setup& setup)
      : err_path_(directory.string() + ".tool-err") {
    std::vector<std::string> argv_text = arguments;
    argv_text.insert(argv_text.begin(), MORVANE_TOOL_PATH);
    std::vector<char*> argv;
    for (std::string& argument : argv_text) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) env_text.emplace_back(*entry);
    env_text.insert(env_text.end(), setup.environment.begin(), setup.environment.end());
    std::vector<char*> envp;
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string dir = directory.string();

    pid_ = ::fork();
    if (pid_ == 0) {
      const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int out = ::open(setup.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = ::open("/dev/null", O_RDONLY);
      if (err < 0 || out < 0 || in < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      const rlimit no_core{0, 0};  // SIGQUIT would otherwise write a core file
      ::setrlimit(RLIMIT_CORE, &no_core);
      const rlimit file_size{setup.file_size_limit, setup.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &file_size);
      ::execve(MORVANE_TOOL_PATH, argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~RunningTool() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    std::error_code ignored;
    fs::remove(err_path_, ignored);
  }

  void Signal(int signal) const { ::kill(pid_, signal); }

  // Waits for the end; the exit status, or 128 + the signal that ended it.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    err_ = ReadFile(err_path_);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }
  const std::string& Err() const { return err_; }

 private:
  std::string err_path_;
  pid_t pid_ = -1;
  bool waited_ = false;
  std::string err_;
};

// A folder where the stalling plug-in says it has stopped and is told to go on.
class StallPoint {
 public:
  std::vector<std::string> Environment(int field) const {
    return {"MORVANE_TEST_STALL_DIR=" + folder_.Path().string(), "MORVANE_TEST_STALL_FRAME=" + std::to_string(field)};
  }
  bool Reached() const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(folder_ / "stalled")) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void Resume() const { std::ofstream(folder_ / "resume").put('r'); }

 private:
  ScratchDirectory folder_;
};

// Runs killed part-way through writing their output: the folder holds what
// it held before, and the signal is what ends the process.
TEST(ToolReliability, ARunEndedByASignalLeavesNoPartialOutput) {
  struct Case {
    int signal;
    bool existing_output;
  } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGQUIT, false},
               {SIGKILL, false}, {SIGTERM, true},  {SIGKILL, true}};
  ScratchDirectory source;
  WriteFilmClip(source / "in.y4m", 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.signal << (c.existing_output ? ", over an old output" : ""));
    ScratchDirectory dir;
    fs::copy_file(source / "in.y4m", dir / "in.y4m");
    if (c.existing_output) std::ofstream(dir / "out.y4m") << "previous";
    const std::vector<std::string> before = Entries(dir.Path());
    const StallPoint stall;
    RunningTool tool({"repair", "in.y4m", "-o", "out.y4m", "--model", "twelve-break", "--plugin", kStallingPlugin}, dir.Path(),
                     {stall.Environment(10), RLIM_INFINITY, "/dev/null"});  // five frames written by then
    ASSERT_TRUE(stall.Reached());
    tool.Signal(c.signal);
    EXPECT_EQ(tool.Wait(), 128 + c.signal) << tool.Err();
    EXPECT_EQ(Entries(dir.Path()), before);
    if (c.existing_output) {
      EXPECT_EQ(ReadFile(dir / "out.y4m"), "previous");
    }
  }
}

TEST(ToolReliability, AFileSizeLimitHitWhileWritingLeavesNoPartialOutput) {
  ScratchDirectory dir;
  WriteFilmClip(dir / "in.y4m", 40);
  RunningTool tool({"repair", "in.y4m", "-o", "out.y4m"}, dir.Path(), {{}, 100000, "/dev/null"});
  EXPECT_EQ(tool.Wait(), 128 + SIGXFSZ) << tool.Err();
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"in.y4m"});
}

TEST(ToolReliability, AnInputCutShortDuringTheRunIsNamedAndLeavesNoOutput) {
  ScratchDirectory dir;
  WriteFilmClip(dir / "in.y4m", 40);
  const StallPoint stall;
  RunningTool tool({"repair", "in.y4m", "-o", "out.y4m", "--model", "twelve-break", "--plugin", kStallingPlugin}, dir.Path(),
                   {stall.Environment(4), RLIM_INFINITY, "/dev/null"});
  ASSERT_TRUE(stall.Reached());
  // Frames 0 and 1 are written; frame 3 loses its second half.
  const uintmax_t header = FirstLine(ReadFile(dir / "in.y4m")).size() + 1;
  const uintmax_t frame = 6 + 176 * 144 * 3 / 2;
  fs::resize_file(dir / "in.y4m", header + 3 * frame + frame / 2);
  stall.Resume();
  EXPECT_EQ(tool.Wait(), 2) << tool.Err();
  EXPECT_EQ(tool.Err(), "morvane: in.y4m: changed while being read (frame 3 is cut short)\n");
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"in.y4m"});
}

TEST(ToolReliability, AnOutputThatCannotBeMadeFailsBeforeAnyWork) {
  ScratchDirectory dir;
  WriteFilmClip(dir / "in.y4m", 20);
  std::ofstream(dir / "bad.y4m") << "not a video";
  // The plug-in named does not exist: a run that got as far as loading it
  // would fail for that reason instead.
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* message;
  } cases[] = {
      {{"repair", "in.y4m", "-o", "missing/out.y4m", "--plugin", "nowhere.so"}, 1,
       "morvane: missing/out.y4m: cannot create: No such file or directory"},
      {{"show-breaks", "in.y4m", "-o", "missing/out.y4m", "--plugin", "nowhere.so"}, 1,
       "morvane: missing/out.y4m: cannot create: No such file or directory"},
      {{"repair", "in.y4m", "-o", ".", "--plugin", "nowhere.so"}, 1, "morvane: .: cannot create: Is a directory"},
      // A bad input is still reported as such.
      {{"repair", "bad.y4m", "-o", "missing/out.y4m"}, 2, "morvane: bad.y4m: "},
  };
  for (const Case& c : cases) {
    const auto result = RunTool(c.arguments, dir.Path());
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << result.err;
    EXPECT_EQ(result.ErrorLines().size(), 1u) << result.err;
  }
  EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"bad.y4m", "in.y4m"}));
}

// Outputs that are not plain files get the same bytes as a plain file, and
// stay what they were. The null device is our own, never the machine's.
TEST(ToolReliability, OutputsThatAreNotPlainFilesAreWrittenThroughAndFilesKeepTheirMode) {
  ScratchDirectory dir, elsewhere;
  WriteFilmClip(dir / "in.y4m", 40);
  const auto reference = RunTool({"repair", "in.y4m", "-o", "reference.y4m"}, dir.Path());
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string expected = ReadFile(dir / "reference.y4m");

  {  // a file of another folder, through a link
    std::ofstream(elsewhere / "film.y4m") << "previous";
    fs::create_symlink(elsewhere / "film.y4m", dir / "link.y4m");
    ASSERT_EQ(RunTool({"repair", "in.y4m", "-o", "link.y4m"}, dir.Path()).status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "link.y4m"));
    EXPECT_EQ(ReadFile(elsewhere / "film.y4m"), expected);
    EXPECT_EQ(Entries(elsewhere.Path()), std::vector<std::string>{"film.y4m"});
  }
  {  // a private file stays private
    std::ofstream(dir / "private.y4m") << "previous";
    fs::permissions(dir / "private.y4m", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(RunTool({"repair", "in.y4m", "-o", "private.y4m"}, dir.Path()).status, 0);
    EXPECT_EQ(fs::status(dir / "private.y4m").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadFile(dir / "private.y4m"), expected);
  }
  {  // a FIFO's reader gets the film
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = ReadFile(dir / "pipe"); });
    EXPECT_EQ(RunTool({"repair", "in.y4m", "-o", "pipe"}, dir.Path()).status, 0);
    reader.join();
    EXPECT_EQ(received, expected);
    EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
  }
  if (::mknod((dir / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
    EXPECT_EQ(RunTool({"repair", "in.y4m", "-o", "null"}, dir.Path()).status, 0);
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
  }
  // in.y4m, reference.y4m, link.y4m, private.y4m, pipe and maybe null: nothing left beside them.
  EXPECT_EQ(Entries(dir.Path()).size(), fs::exists(dir / "null") ? 6u : 5u);
}

TEST(ToolReliability, TheInputsAspectAndChromaSitingReachTheOutput) {
  ScratchDirectory dir;
  frameserver::Y4mDetails tags;
  tags.colour_space = "420mpeg2";
  tags.aspect = "16:15";
  WriteFilmClip(dir / "in.y4m", 40, &tags);
  ASSERT_NE(FirstLine(ReadFile(dir / "in.y4m")).find("A16:15 C420mpeg2"), std::string::npos);
  const auto result = RunTool({"repair", "in.y4m", "-o", "out.y4m"}, dir.Path());
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string header = FirstLine(ReadFile(dir / "out.y4m"));
  const std::string tail = " Ip A16:15 C420mpeg2";
  ASSERT_GE(header.size(), tail.size());
  EXPECT_EQ(header.substr(header.size() - tail.size()), tail) << header;
}

// A full device of our own stands for a full disk behind standard output.
TEST(ToolReliability, WhatCannotBePrintedFailsTheRun) {
  ScratchDirectory dir, devices;
  WriteFilmClip(dir / "in.y4m", 4);
  const fs::path full = devices / "full";
  if (::mknod(full.c_str(), S_IFCHR | 0666, ::makedev(1, 7)) != 0)
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  RunningTool tool({"info", "in.y4m"}, dir.Path(), {{}, RLIM_INFINITY, full.string()});
  EXPECT_EQ(tool.Wait(), 1);
  EXPECT_EQ(FirstLine(tool.Err()).rfind("morvane: standard output: write failed", 0), 0u) << tool.Err();
}

TEST(ToolReliability, TheAnalysisInputMustMatchTheInputFieldForField) {
  ScratchDirectory dir;
  WriteFilmClip(dir / "in.y4m", 40);
  WriteFilmClip(dir / "copy.y4m", 40);
  WriteFilmClip(dir / "short.y4m", 20);
  WriteFilmClip(dir / "small.y4m", 40, nullptr, 88, 72);
  struct Case {
    const char* analysis;
    int status;
    const char* err;
  } cases[] = {
      {"copy.y4m", 0, ""},
      {"short.y4m", 2,
       "morvane: short.y4m: the analysis input has 20 fields where in.y4m has 40 (it must match the input field for "
       "field)\n"},
      {"small.y4m", 0,
       "morvane: note: the analysis input small.y4m differs from in.y4m in size or format (88x72 against 176x144)\n"},
  };
  for (const Case& c : cases) {
    const auto result = RunTool({"repair", "in.y4m", "--analysis", c.analysis, "-o", "out.y4m"}, dir.Path());
    EXPECT_EQ(result.status, c.status) << c.analysis << ": " << result.err;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(fs::exists(dir / "out.y4m"), c.status == 0) << c.analysis;
    fs::remove(dir / "out.y4m");
  }
}

// FFmpeg reads any text file as a rendered page and a still as a clip of
// one frame; neither is refused by FFmpeg itself, even less with --convert.
TEST(ToolReliability, InputsThatAreNotVideosAreRefused) {
  ScratchDirectory dir;
  {
    std::ofstream notes(dir / "notes.txt");
    for (int line = 0; line < 60; ++line) notes << "Line " << line << " of the notes on the transfer of reel 3.\n";
  }
  // A 1x1 PNG.
  static const char kPng[] = "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\x68\x68\x68\x00\x00\x03\x04\x01\x81\x4b\xd3\xd2\x10\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
  std::ofstream(dir / "still.png", std::ios::binary).write(kPng, sizeof kPng - 1);
  fs::copy_file(dir / "still.png", dir / "still");  // known by its bytes alone
  ffmpeg_fixture::VideoSpec one_frame;
  one_frame.frames = 1;
  ffmpeg_fixture::WriteVideo((dir / "one.mpg").string(), one_frame);
  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {"notes.txt", "morvane: notes.txt: a text file, not a video\n"},
      {"still.png", "morvane: still.png: an image, not a video\n"},
      {"still", "morvane: still: an image, not a video\n"},
      {"one.mpg", "morvane: one.mpg: one picture, not a video\n"},
  };
  for (const Case& c : cases) {
    for (const bool convert : {false, true}) {
      std::vector<std::string> arguments = {"repair", c.file, "-o", "out.y4m", "--field-order", "tff"};
      if (convert) arguments.push_back("--convert");
      const auto result = RunTool(arguments, dir.Path());
      EXPECT_EQ(result.status, 2) << c.file;
      EXPECT_EQ(result.err, c.message);
      EXPECT_FALSE(fs::exists(dir / "out.y4m")) << c.file;
    }
  }
}

}  // namespace
