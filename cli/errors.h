// The tool's failures and the exit status each one ends with.
#ifndef MORVANE_CLI_ERRORS_H
#define MORVANE_CLI_ERRORS_H

#include <stdexcept>

namespace cli {

enum ExitStatus : int {
  kExitSuccess = 0,
  kExitFailure = 1,  // something went wrong while processing: plug-in error, write failure
  kExitUsage = 2,    // bad command line or bad input: unknown option, missing or malformed file
};

// The command line asks for something the tool cannot do; exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Processing failed after the inputs were accepted; exit status 1.
class ProcessingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace cli

#endif
