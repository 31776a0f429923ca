/*
 * Maps a whole regular file, or a spooled copy of standard input, for reading through a pointer.
 * The constructor gets a descriptor by either route, takes the length from fstat and sets data_
 * and size_, which the destructor later passes to munmap. In between, DoneWith can drop pages from
 * the process without ending the mapping, so pointers into it stay valid. Failures in the
 * constructor are thrown as InputError.
 */
#include "mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frameserver/errors.h"

namespace frameserver {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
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
  // mkstemp replaces the six X characters in place, so it needs a writable, null-terminated copy
  // of the pattern.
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
      const std::string message = SystemError(display_name, "read failed");
      ::close(fd);
      throw InputError(message);
    }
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

MappedFile::MappedFile(const std::string& path, const std::string& display_name) {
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
  size_ = static_cast<size_t>(st.st_size);
  // mmap rejects a length of zero, so an empty file skips it and keeps data_ null, which the
  // destructor and DoneWith both test.
  if (size_ != 0) {
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map == MAP_FAILED) throw InputError(SystemError(display_name, "cannot map"));
    data_ = static_cast<const unsigned char*>(map);
  }
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
}

void MappedFile::DoneWith(size_t offset, size_t length) const {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // The start is rounded up and the end down, so bytes outside the range are not dropped with it.
  // With 4096-byte pages, offset 1000 and length 10000 give first 4096 and end 8192: one page.
  // Length 3000 gives end 0, below first, and nothing is released. A page split between two
  // adjacent calls is released by neither.
  const size_t first = (offset + page - 1) / page * page;
  const size_t end = (offset + length) / page * page;
  if (data_ == nullptr || end <= first) return;
  ::madvise(const_cast<unsigned char*>(data_) + first, end - first, MADV_DONTNEED);
}

}  // namespace frameserver
