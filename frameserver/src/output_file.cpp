#include "frameserver/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "frameserver/errors.h"

namespace frameserver {
namespace {

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Links followed before a chain is taken for a loop (the kernel's own limit).
constexpr int kMaxLinkHops = 40;
// Names tried for a temporary before giving up on a folder.
constexpr int kMaxNameAttempts = 100;

[[noreturn]] void Fail(const std::string& name, const char* what, int error) {
  throw OutputError(name + ": " + what + ": " + std::strerror(error));
}

// Named temporaries that a fatal signal must not leave behind. The handler
// may run at any moment on any thread, so the paths live in fixed slots and
// the handler only reads slots marked ready and calls unlink.
class RemovalOnSignal {
 public:
  static RemovalOnSignal& Instance() {
    static RemovalOnSignal* instance = new RemovalOnSignal;  // never destroyed: a handler may still run
    return *instance;
  }

  // A slot for path, or -1 when every slot is taken or the path is too long
  // (the destructor still removes the file; only a signal could leave it).
  int Add(const std::string& path) {
    std::call_once(installed_, [this] { InstallHandlers(); });
    if (path.size() >= sizeof(Slot::path)) return -1;
    for (int i = 0; i < kSlots; ++i) {
      int expected = kFree;
      if (slots_[i].state.compare_exchange_strong(expected, kFilling)) {
        std::memcpy(slots_[i].path, path.c_str(), path.size() + 1);
        slots_[i].state.store(kReady);
        return i;
      }
    }
    return -1;
  }

  void Remove(int slot) {
    if (slot >= 0) slots_[slot].state.store(kFree);
  }

 private:
  static constexpr int kSlots = 16;
  enum : int { kFree, kFilling, kReady };
  struct Slot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX];
  };

  void InstallHandlers() {
    for (int signal : kCleanupSignals) {
      struct sigaction previous {};
      ::sigaction(signal, nullptr, &previous);
      // A signal the caller chose to ignore stays ignored.
      if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) continue;
      previous_[signal] = previous;
      struct sigaction action {};
      action.sa_handler = &RemovalOnSignal::Handle;
      sigfillset(&action.sa_mask);
      ::sigaction(signal, &action, nullptr);
    }
  }

  // Removes the files, then lets the signal do what it did before we came:
  // the signal is blocked while this runs, so the raised copy is delivered,
  // to the previous disposition, as soon as the handler returns.
  static void Handle(int signal) {
    const int saved_errno = errno;
    RemovalOnSignal& self = Instance();
    for (Slot& slot : self.slots_) {
      if (slot.state.load() == kReady) ::unlink(slot.path);
    }
    ::sigaction(signal, &self.previous_[signal], nullptr);
    ::raise(signal);
    errno = saved_errno;
  }

  Slot slots_[kSlots];
  struct sigaction previous_[NSIG] {};
  std::once_flag installed_;
};

// The slot of each named temporary, by path, for Discard and Commit. A name
// is added before the file is made and dropped after it is gone or renamed:
// a signal, on whichever thread it lands, then finds every file that exists
// (removing a name not made yet, or no longer there, does no harm).
std::mutex& SlotsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::pair<std::string, int>>& SlotsByPath() {
  static std::vector<std::pair<std::string, int>> slots;
  return slots;
}

void RemoveOnSignal(const std::string& path) {
  const int slot = RemovalOnSignal::Instance().Add(path);
  std::lock_guard<std::mutex> lock(SlotsMutex());
  SlotsByPath().emplace_back(path, slot);
}

void StopRemovingOnSignal(const std::string& path) {
  std::lock_guard<std::mutex> lock(SlotsMutex());
  auto& slots = SlotsByPath();
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].first == path) {
      RemovalOnSignal::Instance().Remove(slots[i].second);
      slots.erase(slots.begin() + static_cast<ptrdiff_t>(i));
      return;
    }
  }
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a chain of symbolic links ends at; path itself when it is not a
// link (or cannot be looked at: opening it will say why).
std::string ResolveLinks(const std::string& name, const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::vector<char> text(PATH_MAX + 1);
    const ssize_t length = ::readlink(current.c_str(), text.data(), text.size());
    if (length < 0) Fail(name, "cannot follow the link", errno);
    if (static_cast<size_t>(length) >= text.size()) Fail(name, "cannot follow the link", ENAMETOOLONG);
    const std::string link(text.data(), static_cast<size_t>(length));
    current = link[0] == '/' ? link : FolderOf(current) + "/" + link;
  }
  Fail(name, "cannot create", ELOOP);
}

// A name beside path no other file has yet, for linking the unnamed file.
std::string TemporaryNameFor(const std::string& path, int attempt) {
  static std::atomic<unsigned> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const unsigned mix = static_cast<unsigned>(now.tv_nsec) ^ (static_cast<unsigned>(::getpid()) << 12) ^
                       (counter.fetch_add(1) * 2654435761u) ^ static_cast<unsigned>(attempt);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".partial-%06x", mix & 0xffffffu);
  return path + suffix;
}

// Links an unnamed file's descriptor to path. Through /proc first, which
// needs no privilege; AT_EMPTY_PATH where /proc is not mounted.
int LinkDescriptor(int fd, const std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

// Writes everything or reports errno. A reader that closes its end of a pipe
// must become a write error, not a SIGPIPE that kills the process, so the
// signal is held back for the call and a pending one is discarded.
bool WriteAll(int fd, const unsigned char* data, size_t size) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  bool ok = true;
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data += put;
    size -= static_cast<size_t>(put);
  }
  if (!ok && errno == EPIPE && !sigismember(&previous, SIGPIPE)) {
    const int saved = errno;
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) > 0) {
    }
    errno = saved;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

}  // namespace

OutputFile::OutputFile(const std::string& path, Temporary temporary) : name_(path == "-" ? "stdout" : path) {
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    return;
  }
  if (path.empty()) Fail(name_, "cannot create", ENOENT);
  target_ = ResolveLinks(name_, path);
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) Fail(name_, "cannot create", EISDIR);
    if (!S_ISREG(st.st_mode)) {
      OpenStream(target_, S_ISSOCK(st.st_mode));
      return;
    }
    target_exists_ = true;
  }
  replaces_ = true;
  CreateTemporary(temporary);
  if (target_exists_) {
    // The new file takes the old one's place, so it gets its owner (where we
    // may give it) and its mode; the owner first, since a change of owner
    // clears the set-id bits.
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd_, st.st_uid, st.st_gid) != 0 &&
        ::fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0) {
      // Neither owner nor group is ours to give: the file stays ours, as a
      // new one would be.
    }
    ::fchmod(fd_, st.st_mode & 07777);
  }
}

void OutputFile::OpenStream(const std::string& target, bool is_socket) {
  if (is_socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (target.size() >= sizeof address.sun_path) Fail(name_, "cannot connect", ENAMETOOLONG);
    std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) Fail(name_, "cannot connect", errno);
    owns_fd_ = true;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      Discard();
      Fail(name_, "cannot connect", error);
    }
    return;
  }
  fd_ = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) Fail(name_, "cannot create", errno);
  owns_fd_ = true;
}

void OutputFile::CreateTemporary(Temporary temporary) {
  const std::string folder = FolderOf(target_);
  if (temporary == Temporary::UnnamedIfPossible) {
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      owns_fd_ = true;
      unnamed_ = true;
      return;
    }
    // Kernels and file systems without unnamed files say so in these ways;
    // anything else (no folder, no permission) is the answer for both kinds.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) Fail(name_, "cannot create", errno);
  }
  for (int attempt = 0;; ++attempt) {
    const std::string name = TemporaryNameFor(target_, attempt);
    RemoveOnSignal(name);
    // Mode 0666 less the umask: what a plain create would give.
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      owns_fd_ = true;
      temporary_path_ = name;
      return;
    }
    const int error = errno;
    StopRemovingOnSignal(name);
    if (error != EEXIST || attempt == kMaxNameAttempts) Fail(name_, "cannot create", error);
  }
}

OutputFile::~OutputFile() {
  if (!committed_) Discard();
}

void OutputFile::Discard() {
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
  owns_fd_ = false;
  if (!temporary_path_.empty()) {
    ::unlink(temporary_path_.c_str());
    StopRemovingOnSignal(temporary_path_);
    temporary_path_.clear();
  }
}

void OutputFile::Write(const void* data, size_t size) {
  if (committed_) throw std::logic_error("OutputFile: write after Commit");
  if (!WriteAll(fd_, static_cast<const unsigned char*>(data), size)) Fail(name_, "write failed", errno);
}

void OutputFile::WriteAt(uint64_t offset, const void* data, size_t size) {
  if (!WritesAtOffsets()) throw std::logic_error("OutputFile: a write at an offset into a stream, or after Commit");
  const auto* from = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t put = ::pwrite(fd_, from, size, static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      Fail(name_, "write failed", errno);
    }
    if (put == 0) Fail(name_, "write failed", EIO);
    from += put;
    offset += static_cast<uint64_t>(put);
    size -= static_cast<size_t>(put);
  }
}

void OutputFile::Reserve(uint64_t bytes) {
  if (!WritesAtOffsets() || bytes == 0) return;
  ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
}

// Renaming over an existing file, or linking after removing it, are both
// whole replacements; but a rename over a file makes ext4 (auto_da_alloc)
// allocate and start writing out the whole new file before it returns,
// half a second per gigabyte of output. With the old file removed first,
// the new one goes in place at once and is written out by the usual
// writeback. The target is missing for the moment between the two steps.
bool OutputFile::RemoveReplacedTarget() {
  return target_exists_ && ::unlink(target_.c_str()) == 0;
}

void OutputFile::LinkUnnamed() {
  if (!target_exists_ || RemoveReplacedTarget()) {
    const int error = LinkDescriptor(fd_, target_);
    if (error == 0) return;
    if (error != EEXIST) Fail(name_, "cannot create", error);
    // Someone made the file meanwhile: replace it like any other.
  }
  // A link cannot replace a file, so the file gets a passing name first.
  for (int attempt = 0;; ++attempt) {
    const std::string passing = TemporaryNameFor(target_, attempt);
    RemoveOnSignal(passing);
    const int error = LinkDescriptor(fd_, passing);
    if (error == 0) {
      temporary_path_ = passing;
      return;
    }
    StopRemovingOnSignal(passing);
    if (error != EEXIST || attempt == kMaxNameAttempts) Fail(name_, "cannot create", error);
  }
}

void OutputFile::Commit() {
  if (committed_) return;
  if (!replaces_) {
    const int fd = fd_;
    const bool owned = owns_fd_;
    fd_ = -1;
    owns_fd_ = false;
    committed_ = true;
    if (owned && ::close(fd) != 0) Fail(name_, "write failed", errno);
    return;
  }
  if (!unnamed_) {
    // A named temporary can be closed first, so a late write error leaves
    // the target as it was.
    const int fd = fd_;
    fd_ = -1;
    owns_fd_ = false;
    if (::close(fd) != 0) Fail(name_, "write failed", errno);
  } else {
    LinkUnnamed();
  }
  if (!temporary_path_.empty()) {
    const bool removed = !unnamed_ && RemoveReplacedTarget();
    if (::rename(temporary_path_.c_str(), target_.c_str()) != 0) {
      const int error = errno;
      if (removed) {
        // The old file is gone: the new one stays under its passing name.
        StopRemovingOnSignal(temporary_path_);
        const std::string kept = temporary_path_;
        temporary_path_.clear();
        Fail(name_, ("cannot rename; the finished file is kept as " + kept).c_str(), error);
      }
      Fail(name_, "cannot rename", error);
    }
    StopRemovingOnSignal(temporary_path_);
    temporary_path_.clear();
  }
  committed_ = true;
  if (fd_ >= 0) {
    const int fd = fd_;
    fd_ = -1;
    owns_fd_ = false;
    // The unnamed file must stay open to be linked: a write error that only
    // shows at close (some network file systems) comes after it is in place,
    // and the run still fails.
    if (::close(fd) != 0) Fail(name_, "write failed", errno);
  }
}

}  // namespace frameserver
