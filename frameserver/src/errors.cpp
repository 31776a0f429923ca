/*
 * Remembers the first source failure for the whole process until it is forgotten, with one mutex
 * guarding every access so that threads may report at once.
 */
#include "frameserver/errors.h"

#include <mutex>

namespace frameserver {
namespace {

std::mutex& FailureMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string>& FirstFailure() {
  static std::optional<std::string> failure;
  return failure;
}

}  // namespace

void NoteSourceFailure(const std::string& message) {
  std::lock_guard<std::mutex> lock(FailureMutex());
  // Later failures are dropped, so the message kept is the earliest noted.
  if (!FirstFailure()) FirstFailure() = message;
}

void ForgetSourceFailures() {
  std::lock_guard<std::mutex> lock(FailureMutex());
  FirstFailure().reset();
}

std::optional<std::string> FirstSourceFailure() {
  std::lock_guard<std::mutex> lock(FailureMutex());
  // Returns a copy, made while the lock is still held.
  return FirstFailure();
}

}  // namespace frameserver
