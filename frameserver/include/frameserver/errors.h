// The one error type the frame server raises for bad input.
#ifndef FRAMESERVER_ERRORS_H
#define FRAMESERVER_ERRORS_H

#include <stdexcept>

namespace frameserver {

// A failure the user must see: one line, already naming the file concerned,
// e.g. "clip.y4m: truncated frame 12". The CLI prints it and exits with 2.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace frameserver

#endif
