/*
 * Opens a path, or a spooled copy of standard input, and serves reads at offsets the caller
 * chooses. The constructor gets a raw descriptor by either route, holds it in a local guard while
 * fstat checks that it is a regular file, then moves it into fd_ for the object's lifetime. ReadAt
 * uses no shared file position, so where spooling left the descriptor does not matter. Failures
 * surface as InputError carrying the display name.
 */
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frameserver/errors.h"

namespace frameserver {
namespace {

// Owns a descriptor until release() hands it on. A throw in the InputFile constructor then still
// closes it, since ~InputFile does not run for an object whose constructor threw.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string SystemError(const std::string& name, const char* what) {
  return name + ": " + what + ": " + std::strerror(errno);
}

// Copies standard input into a temporary file that is unlinked at once: the
// descriptor keeps it alive, and it vanishes with the process.
int SpoolStandardInput(const std::string& display_name) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  pattern += "/morvane-stdin-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw InputError(SystemError(display_name, "cannot create a temporary file"));
  ::unlink(name.data());

  std::vector<char> chunk(1 << 20);
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which may overwrite errno.
      const std::string message = SystemError(display_name, "read failed");
      ::close(fd);
      throw InputError(message);
    }
    // write may accept less than asked: if got is 1048576 and the first call takes 600000, the
    // next one asks for the remaining 448576.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(fd, chunk.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        const std::string message = SystemError(display_name, "cannot spool to a temporary file");
        ::close(fd);
        throw InputError(message);
      }
      done += put;
    }
  }
  return fd;
}

}  // namespace

InputFile::InputFile(const std::string& path, const std::string& display_name) : name_(display_name) {
  int raw_fd;
  if (path == "-") {
    raw_fd = SpoolStandardInput(display_name);
  } else {
    raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw_fd < 0) throw InputError(SystemError(display_name, "cannot open"));
  }
  FileDescriptor fd(raw_fd);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw InputError(SystemError(display_name, "cannot read"));
  if (!S_ISREG(st.st_mode)) throw InputError(display_name + ": not a regular file");
  size_ = static_cast<uint64_t>(st.st_size);
  fd_ = fd.release();
}

InputFile::~InputFile() { ::close(fd_); }

size_t InputFile::ReadAt(uint64_t offset, void* into, size_t length) const {
  auto* to = static_cast<unsigned char*>(into);
  size_t done = 0;
  while (done < length) {
    // A short count alone does not mean the end of the file, so the loop resumes where it stopped:
    // after 300 of 1000 bytes at offset 5000, it asks for 700 at 5300.
    const ssize_t got = ::pread(fd_, to + done, length - done, static_cast<off_t>(offset + done));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw InputError(SystemError(name_, "read failed"));
    }
    done += static_cast<size_t>(got);
  }
  return done;
}

}  // namespace frameserver
