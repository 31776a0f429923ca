// The errors the frame server raises.
#ifndef FRAMESERVER_ERRORS_H
#define FRAMESERVER_ERRORS_H

#include <optional>
#include <stdexcept>
#include <string>

namespace frameserver {

// A failure the user must see: one line, already naming the file concerned,
// e.g. "clip.y4m: truncated frame 12". The CLI prints it and exits with 2.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An output that cannot be created or written: one line naming the file,
// e.g. "out.y4m: write failed: No space left on device".
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A source that fails while frames are being served throws an InputError,
// but a filter between it and the caller may replace that with its own
// message. Sources also note the first such failure here (safe from several
// threads), so the caller can still name the input that failed.
void NoteSourceFailure(const std::string& message);
std::optional<std::string> FirstSourceFailure();
// Starts the record afresh, for a host that runs one job after another.
void ForgetSourceFailures();

}  // namespace frameserver

#endif
