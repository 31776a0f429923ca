#include "frameserver/y4m_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "frameserver/errors.h"
#include "frameserver/frames.h"

namespace frameserver {
namespace {

const char* ColourSpaceTag(const VideoInfo& vi) {
  if (vi.IsYV12()) return "420jpeg";
  if (vi.Is(VideoInfo::CS_YV16)) return "422";
  if (vi.Is(VideoInfo::CS_YV24)) return "444";
  if (vi.IsY8()) return "mono";
  return nullptr;
}

char ScanTag(Y4mWriter::Scan scan) {
  switch (scan) {
    case Y4mWriter::Scan::TopFirst: return 't';
    case Y4mWriter::Scan::BottomFirst: return 'b';
    default: return 'p';
  }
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

std::string SystemError(const std::string& name, const char* what) {
  return name + ": " + what + ": " + std::strerror(errno);
}

}  // namespace

// Where the bytes go: standard output, or a temporary file beside the target
// that becomes the target on Commit.
class Y4mWriter::Sink {
 public:
  explicit Sink(const std::string& path) : path_(path) {
    if (path == "-") {
      fd_ = STDOUT_FILENO;
      name_ = "stdout";
      return;
    }
    name_ = path;
    std::string pattern = path + ".partial-XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    fd_ = ::mkstemp(temp.data());
    if (fd_ < 0) throw InputError(SystemError(name_, "cannot create"));
    temp_path_ = temp.data();
    // mkstemp makes the file private; the finished file gets the permissions
    // a plain create would give it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
  }

  ~Sink() {
    if (!temp_path_.empty()) {
      if (fd_ >= 0) ::close(fd_);
      ::unlink(temp_path_.c_str());
    }
  }

  void Put(const unsigned char* data, size_t size) {
    if (committed_) throw std::logic_error("Y4mWriter: write after Commit");
    if (!WriteAll(fd_, data, size)) throw InputError(SystemError(name_, "write failed"));
  }

  void Commit() {
    if (committed_) return;
    if (temp_path_.empty()) {
      committed_ = true;
      return;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw InputError(SystemError(name_, "write failed"));
    if (::rename(temp_path_.c_str(), path_.c_str()) != 0) throw InputError(SystemError(name_, "cannot rename"));
    temp_path_.clear();
    committed_ = true;
  }

 private:
  std::string path_;
  std::string name_;
  std::string temp_path_;  // empty for standard output and once committed
  int fd_ = -1;
  bool committed_ = false;
};

Y4mWriter::Y4mWriter(const std::string& path, const VideoInfo& vi, Scan scan) : vi_(vi) {
  const char* colour_space = ColourSpaceTag(vi);
  const std::string name = path == "-" ? "stdout" : path;
  if (colour_space == nullptr) throw InputError(name + ": only planar YUV can be written as y4m");
  if (vi.width <= 0 || vi.height <= 0 || vi.fps_numerator == 0 || vi.fps_denominator == 0)
    throw InputError(name + ": cannot write a clip without size or frame rate as y4m");
  sink_ = std::make_unique<Sink>(path);
  const std::string header = "YUV4MPEG2 W" + std::to_string(vi.width) + " H" + std::to_string(vi.height) + " F" +
                             std::to_string(vi.fps_numerator) + ":" + std::to_string(vi.fps_denominator) + " I" +
                             ScanTag(scan) + " A0:0 C" + colour_space + "\n";
  sink_->Put(reinterpret_cast<const unsigned char*>(header.data()), header.size());
}

void Y4mWriter::Write(const VideoFrame& frame) {
  static constexpr unsigned char kFrameHeader[] = {'F', 'R', 'A', 'M', 'E', '\n'};
  if (IsPacked(frame, vi_)) {  // already laid out as the file stores it
    sink_->Put(kFrameHeader, sizeof kFrameHeader);
    sink_->Put(frame.GetReadPtr(PLANAR_Y), PackedSize(vi_));
    return;
  }
  std::vector<unsigned char> bytes;
  bytes.reserve(sizeof kFrameHeader + static_cast<size_t>(vi_.width) * vi_.height * 3);
  bytes.insert(bytes.end(), kFrameHeader, kFrameHeader + sizeof kFrameHeader);
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const PlaneSize size = PlaneSizeOf(vi_, plane);
    if (size.height == 0) continue;
    if (frame.GetRowSize(plane) < size.row_size || frame.GetHeight(plane) < size.height)
      throw std::invalid_argument("Y4mWriter: the frame is smaller than the clip's format");
    const unsigned char* row = frame.GetReadPtr(plane);
    for (int y = 0; y < size.height; ++y, row += frame.GetPitch(plane)) bytes.insert(bytes.end(), row, row + size.row_size);
  }
  sink_->Put(bytes.data(), bytes.size());
}

void Y4mWriter::Commit() { sink_->Commit(); }

Y4mWriter::~Y4mWriter() = default;

Y4mWriter::Scan ScanOf(const VideoInfo& vi) {
  if (vi.IsFieldBased()) return Y4mWriter::Scan::Progressive;
  if (vi.IsTFF()) return Y4mWriter::Scan::TopFirst;
  if (vi.IsBFF()) return Y4mWriter::Scan::BottomFirst;
  return Y4mWriter::Scan::Progressive;
}

}  // namespace frameserver
