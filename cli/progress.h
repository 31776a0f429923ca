// Progress and timing reports on standard error.
#ifndef MORVANE_CLI_PROGRESS_H
#define MORVANE_CLI_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace cli {

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// "0.84 s", "12.3 s", "2:05".
std::string FormatDuration(double seconds);

// Whether progress belongs on standard error: always when asked for,
// otherwise only when a person is watching it.
bool ProgressWanted(bool forced);

// One self-overwriting status line: "label  done/total fields  rate fields/s  left m:ss"
// (or another unit than fields).
// A disabled reporter prints nothing. Updates are throttled, so calling
// Update for every item costs next to nothing.
class ProgressReporter {
 public:
  ProgressReporter(std::string label, int64_t total, bool enabled, std::string unit = "fields",
                   std::FILE* out = stderr);
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;
  ~ProgressReporter();

  void Update(int64_t done);
  // Prints the final line (with the total time) and ends it; later updates are ignored.
  void Finish();

 private:
  void Print(int64_t done, bool final);

  std::string label_;
  std::string unit_;
  int64_t total_;
  bool enabled_;
  std::FILE* out_;
  bool terminal_;
  Stopwatch clock_;
  double last_print_ = -1.0;
  int64_t done_ = 0;
  bool finished_ = false;
};

}  // namespace cli

#endif
