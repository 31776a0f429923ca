#include "frameserver/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frameserver/errors.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using frameserver::OutputError;
using frameserver::OutputFile;

void WriteAndCommit(const std::string& path, const std::string& bytes,
                    OutputFile::Temporary temporary = OutputFile::Temporary::UnnamedIfPossible) {
  OutputFile output(path, temporary);
  output.Write(bytes.data(), bytes.size());
  output.Commit();
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Sets the process's umask for a scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

const OutputFile::Temporary kBothKinds[] = {OutputFile::Temporary::UnnamedIfPossible, OutputFile::Temporary::Named};

TEST(OutputFile, ANewFileAppearsOnlyOnCommitWithThePermissionsACreateWouldGive) {
  for (const OutputFile::Temporary kind : kBothKinds) {
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
      SCOPED_TRACE(testing::Message() << "named " << (kind == OutputFile::Temporary::Named) << " umask " << mask);
      fs_test::TempDir dir;
      Umask umask(mask);
      const std::string target = dir.File("out.y4m");
      {
        OutputFile output(target, kind);
        output.Write("abc", 3);
        EXPECT_FALSE(fs::exists(target));
        output.Write("def", 3);
        output.Commit();
      }
      EXPECT_EQ(fs_test::ReadAll(target), "abcdef");
      EXPECT_EQ(ModeOf(target) & 0777, 0666 & ~mask);
      EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.y4m"});
    }
  }
}

TEST(OutputFile, WithoutCommitNothingIsLeftAndAnOldFileIsUntouched) {
  for (const OutputFile::Temporary kind : kBothKinds) {
    fs_test::TempDir dir;
    {
      OutputFile output(dir.File("new.y4m"), kind);
      output.Write("partial", 7);
    }
    const std::string old = dir.Write("old.y4m", "previous");
    {
      OutputFile output(old, kind);
      output.Write("partial", 7);
    }
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"old.y4m"});
    EXPECT_EQ(fs_test::ReadAll(old), "previous");
  }
}

TEST(OutputFile, AnUnnamedTemporaryIsNowhereInTheFolderWhileWriting) {
  fs_test::TempDir dir;
  const std::string old = dir.Write("out.y4m", "previous");
  OutputFile output(old);
  if (!output.TemporaryPath().empty()) GTEST_SKIP() << "this file system makes no unnamed files";
  output.Write("new", 3);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.y4m"});
  EXPECT_EQ(fs_test::ReadAll(old), "previous");
  output.Commit();
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.y4m"});
  EXPECT_EQ(fs_test::ReadAll(old), "new");
}

TEST(OutputFile, AReplacedFileKeepsItsModeAndOwner) {
  const mode_t modes[] = {0600, 0640, 0755, 0444, 02750};
  for (const OutputFile::Temporary kind : kBothKinds) {
    for (const mode_t mode : modes) {
      SCOPED_TRACE(testing::Message() << "named " << (kind == OutputFile::Temporary::Named) << " mode 0"
                                      << std::oct << mode);
      fs_test::TempDir dir;
      Umask umask(022);
      const std::string target = dir.Write("out.y4m", "previous");
      // Root may give the file away; anyone else keeps it (and the test
      // then checks the mode only).
      const bool root = ::geteuid() == 0;
      if (root) {
        ASSERT_EQ(::chown(target.c_str(), 1234, 5678), 0);
      }
      ASSERT_EQ(::chmod(target.c_str(), mode), 0);
      WriteAndCommit(target, "new", kind);
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode);
      if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
      }
      EXPECT_EQ(fs_test::ReadAll(target), "new");
    }
  }
}

// The old file is taken away rather than written over: a second hard link
// to it, or a reader that has it open, still sees every old byte.
TEST(OutputFile, AReplacedFileIsANewFileBesideItsOtherLinksAndReaders) {
  for (const OutputFile::Temporary kind : kBothKinds) {
    SCOPED_TRACE(testing::Message() << "named " << (kind == OutputFile::Temporary::Named));
    fs_test::TempDir dir;
    const std::string target = dir.Write("out.y4m", "previous");
    const std::string other = dir.File("other.y4m");
    ASSERT_EQ(::link(target.c_str(), other.c_str()), 0);
    const int reader = ::open(target.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    WriteAndCommit(target, "new", kind);
    EXPECT_EQ(fs_test::ReadAll(target), "new");
    EXPECT_EQ(fs_test::ReadAll(other), "previous");
    char bytes[16] = {};
    EXPECT_EQ(::pread(reader, bytes, sizeof bytes, 0), 8);
    EXPECT_EQ(std::string(bytes), "previous");
    ::close(reader);
    EXPECT_EQ(Sorted(dir.Entries()), Sorted({"other.y4m", "out.y4m"}));
  }
}

TEST(OutputFile, ALinkIsFollowedAndItsTargetReplacedInItsOwnFolder) {
  struct Case {
    const char* label;
    // Makes the link(s) in `links` pointing into `files`; returns the path
    // the user writes to and the file that must end up written.
    std::pair<std::string, std::string> (*make)(const fs_test::TempDir& links, const fs_test::TempDir& files);
  } cases[] = {
      {"absolute link",
       [](const fs_test::TempDir& links, const fs_test::TempDir& files) {
         const std::string target = files.Write("film.y4m", "previous");
         fs::create_symlink(target, links.File("out.y4m"));
         return std::make_pair(links.File("out.y4m"), target);
       }},
      {"relative link",
       [](const fs_test::TempDir& links, const fs_test::TempDir& files) {
         const std::string target = files.Write("film.y4m", "previous");
         fs::create_symlink(fs::path("..") / files.path().filename() / "film.y4m", links.File("out.y4m"));
         return std::make_pair(links.File("out.y4m"), target);
       }},
      {"chain of links",
       [](const fs_test::TempDir& links, const fs_test::TempDir& files) {
         const std::string target = files.Write("film.y4m", "previous");
         fs::create_symlink(target, files.File("middle.y4m"));
         fs::create_symlink("../" + files.path().filename().string() + "/middle.y4m", links.File("out.y4m"));
         return std::make_pair(links.File("out.y4m"), target);
       }},
      {"dangling link",
       [](const fs_test::TempDir& links, const fs_test::TempDir& files) {
         fs::create_symlink(files.File("film.y4m"), links.File("out.y4m"));
         return std::make_pair(links.File("out.y4m"), files.File("film.y4m"));
       }},
  };
  for (const OutputFile::Temporary kind : kBothKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.label << ", named " << (kind == OutputFile::Temporary::Named));
      fs_test::TempDir links, files;
      const auto [path, target] = c.make(links, files);
      const std::vector<std::string> links_before = Sorted(links.Entries());
      std::vector<std::string> files_after = files.Entries();
      if (!fs::exists(target)) files_after.push_back(fs::path(target).filename());
      WriteAndCommit(path, "new", kind);
      EXPECT_TRUE(S_ISLNK(ModeOf(path)));
      EXPECT_TRUE(S_ISREG(ModeOf(target)));
      EXPECT_EQ(fs_test::ReadAll(target), "new");
      EXPECT_EQ(Sorted(links.Entries()), links_before);
      EXPECT_EQ(Sorted(files.Entries()), Sorted(files_after));
    }
  }
}

TEST(OutputFile, PathsThatCannotBeWrittenFailAtOnceNamingThePath) {
  fs_test::TempDir dir;
  fs::create_directory(dir.File("folder"));
  fs::create_symlink("loop-b", dir.File("loop-a"));
  fs::create_symlink("loop-a", dir.File("loop-b"));
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir.File("missing/out.y4m"), "cannot create: No such file or directory"},
      {dir.File("folder"), "cannot create: Is a directory"},
      {dir.File("loop-a"), "cannot create: Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    try {
      OutputFile output(c.path);
      ADD_FAILURE() << c.path << " accepted";
    } catch (const OutputError& error) {
      EXPECT_EQ(std::string(error.what()), c.path + ": " + c.reason);
    }
  }
  EXPECT_EQ(Sorted(dir.Entries()), (std::vector<std::string>{"folder", "loop-a", "loop-b"}));
}

// A null device of our own: tests never aim at the machine's /dev/null,
// which a faulty writer would replace with a file.
bool MakeNullDevice(const std::string& path) { return ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0; }

TEST(OutputFile, ADeviceIsWrittenStraightThroughAndStaysADevice) {
  fs_test::TempDir dir;
  const std::string device = dir.File("null");
  if (!MakeNullDevice(device)) GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  fs::create_symlink(device, dir.File("link-to-null"));
  for (const std::string& path : {device, dir.File("link-to-null")}) {
    OutputFile output(path);
    EXPECT_FALSE(output.ReplacesTarget());
    output.Write("discarded", 9);
    output.Commit();
    struct stat st {};
    ASSERT_EQ(::lstat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << path;
    EXPECT_EQ(st.st_rdev, ::makedev(1, 3)) << path;
  }
  EXPECT_EQ(Sorted(dir.Entries()), (std::vector<std::string>{"link-to-null", "null"}));
}

TEST(OutputFile, AFifoIsWrittenStraightThroughToItsReader) {
  fs_test::TempDir dir;
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = fs_test::ReadAll(fifo); });
  const std::string bytes(200000, 'x');  // more than a pipe holds at once
  WriteAndCommit(fifo, bytes);
  reader.join();
  EXPECT_EQ(received, bytes);
  EXPECT_TRUE(S_ISFIFO(ModeOf(fifo)));
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"pipe"});
}

TEST(OutputFile, ASocketIsConnectedToAndWrittenStraightThrough) {
  fs_test::TempDir dir;
  const std::string path = dir.File("socket");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::string received;
  std::thread server([&] {
    const int connection = ::accept(listener, nullptr, nullptr);
    char chunk[4096];
    for (ssize_t got; (got = ::read(connection, chunk, sizeof chunk)) > 0;) received.append(chunk, size_t(got));
    ::close(connection);
  });
  const std::string bytes(300000, 'y');
  WriteAndCommit(path, bytes);
  server.join();
  ::close(listener);
  EXPECT_EQ(received, bytes);
  EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
}

// Runs body in a child process that reports "ready" through a pipe and then
// waits to be signalled; returns the child's pid once it is ready.
pid_t ChildThatWaits(const std::function<void()>& body) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    const rlimit no_core{0, 0};  // SIGQUIT would otherwise write a core file
    ::setrlimit(RLIMIT_CORE, &no_core);
    body();
    if (::write(ready[1], "r", 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool got = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  return got ? child : -1;
}

int SignalThatEnded(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(OutputFile, ASignalEndsTheRunAsItWouldAndLeavesNoTemporary) {
  struct Case {
    OutputFile::Temporary kind;
    int signal;
  } cases[] = {
      {OutputFile::Temporary::Named, SIGINT},  {OutputFile::Temporary::Named, SIGTERM},
      {OutputFile::Temporary::Named, SIGHUP},  {OutputFile::Temporary::Named, SIGQUIT},
      {OutputFile::Temporary::UnnamedIfPossible, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.signal);
    fs_test::TempDir dir;
    const std::string target = dir.File("out.y4m");
    const pid_t child = ChildThatWaits([&] {
      auto* output = new OutputFile(target, c.kind);  // left alive: the signal ends the process
      output->Write("partial", 7);
    });
    ASSERT_GT(child, 0);
    if (c.kind == OutputFile::Temporary::Named) {
      EXPECT_EQ(dir.Entries().size(), 1u);
    }
    ::kill(child, c.signal);
    EXPECT_EQ(SignalThatEnded(child), c.signal);
    EXPECT_TRUE(dir.Entries().empty()) << dir.Entries()[0];
  }
}

TEST(OutputFile, AnIgnoredSignalStaysIgnored) {
  fs_test::TempDir dir;
  const std::string target = dir.File("out.y4m");
  const pid_t child = ChildThatWaits([&] {
    ::signal(SIGHUP, SIG_IGN);
    auto* output = new OutputFile(target, OutputFile::Temporary::Named);
    output->Write("partial", 7);
  });
  ASSERT_GT(child, 0);
  ::kill(child, SIGHUP);
  ::usleep(50000);
  EXPECT_EQ(dir.Entries().size(), 1u);  // still running, its temporary still there
  ::kill(child, SIGTERM);
  EXPECT_EQ(SignalThatEnded(child), SIGTERM);
  EXPECT_TRUE(dir.Entries().empty());
}

}  // namespace
