/*
 * Formats durations and prints a throttled status line with the count, the average rate and the
 * time left. Update remembers the highest count and prints it when enough time has passed since
 * the last line; Finish prints once more regardless of the interval and closes the reporter.
 * Whether the stream is a terminal decides both the interval and how a line ends.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace cli {
namespace {
constexpr double kSecondsBetweenTerminalPrints = 0.25;
constexpr double kSecondsBetweenLogPrints = 2.0;
}

std::string FormatDuration(double seconds) {
  char text[32];
  // Written as a negation so that NaN, which fails every comparison, becomes 0 along with negative
  // values.
  if (!(seconds >= 0.0)) seconds = 0.0;
  if (seconds < 10.0) {
    std::snprintf(text, sizeof text, "%.2f s", seconds);
  } else if (seconds < 60.0) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else {
    // Rounded before it is split, so 119.6 s prints as 2:00 and not as 1:60.
    const long whole = std::lround(seconds);
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  }
  return text;
}

bool ProgressWanted(bool forced) { return forced || isatty(STDERR_FILENO) == 1; }

ProgressReporter::ProgressReporter(std::string label, int64_t total, bool enabled, std::string unit,
                                   std::FILE* out)
    : label_(std::move(label)), unit_(std::move(unit)), total_(total), enabled_(enabled), out_(out), terminal_(isatty(fileno(out)) == 1) {}

ProgressReporter::~ProgressReporter() {
  // A reporter abandoned by an error still ends its line, so the error
  // message starts on a line of its own.
  if (enabled_ && terminal_ && !finished_ && last_print_ >= 0.0) std::fputc('\n', out_);
}

void ProgressReporter::Update(int64_t done) {
  if (!enabled_ || finished_) return;
  // Counts may arrive out of order, and the maximum keeps the line from running backwards. It is
  // stored even when the print below is skipped.
  done_ = std::max(done_, done);
  const double now = clock_.Seconds();
  const double interval = terminal_ ? kSecondsBetweenTerminalPrints : kSecondsBetweenLogPrints;
  if (last_print_ >= 0.0 && now - last_print_ < interval) return;
  last_print_ = now;
  Print(done_, false);
}

void ProgressReporter::Finish() {
  if (!enabled_ || finished_) return;
  finished_ = true;
  // Shows the full total even if fewer items were reported: 580 of 600 ends as 600/600.
  Print(std::max(done_, total_), true);
}

void ProgressReporter::Print(int64_t done, bool final) {
  const double elapsed = clock_.Seconds();
  const double rate = elapsed > 0.0 ? static_cast<double>(done) / elapsed : 0.0;
  std::string tail;
  if (final) {
    tail = "in " + FormatDuration(elapsed);
  } else if (rate > 0.0 && total_ > done) {
    // Uses the average rate since the start: 200 of 600 done in 4 s is 50 per second, which leaves
    // 8.00 s.
    tail = "left " + FormatDuration(static_cast<double>(total_ - done) / rate);
  }
  // On a terminal the line overwrites itself; in a log each report is a line.
  const char* start = terminal_ ? "\r" : "";
  // The escape code clears what a longer earlier line left behind the new text.
  const char* end = terminal_ ? (final ? "\033[K\n" : "\033[K") : "\n";
  std::fprintf(out_, "%s%s  %lld/%lld %s  %.1f %s/s  %s%s", start, label_.c_str(),
               static_cast<long long>(done), static_cast<long long>(total_), unit_.c_str(), rate, unit_.c_str(),
               tail.c_str(), end);
  std::fflush(out_);
}

}  // namespace cli
