// Independent pieces of work spread over threads, for the plug-in's
// construction-time solving.
#ifndef MORVANE_CADENCE_PARALLEL_FOR_H
#define MORVANE_CADENCE_PARALLEL_FOR_H

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace morvane {

// Calls work(i) once for every i in [0, count), on up to `threads` threads
// (the caller's among them), each taking one contiguous run. work must be
// safe to call at once for different i. With one thread, or too little work
// to share, everything runs on the caller in order. The first exception a
// call raises is raised again on the caller once every thread has finished.
template <typename Work>
void forEachIndex(int32_t count, int threads, const Work& work) {
  // Below this many calls per thread, starting a thread costs more than it saves.
  constexpr int32_t kLeastPerThread = 16;
  const int32_t used = std::clamp(std::min<int32_t>(threads, count / kLeastPerThread), 1, 256);
  if (used <= 1) {
    for (int32_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::mutex mutex;
  std::exception_ptr failure;
  auto run = [&](int32_t part) {
    const int32_t first = static_cast<int32_t>(int64_t{count} * part / used);
    const int32_t end = static_cast<int32_t>(int64_t{count} * (part + 1) / used);
    try {
      for (int32_t i = first; i < end; ++i) work(i);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(static_cast<size_t>(used - 1));
  for (int32_t part = 1; part < used; ++part) helpers.emplace_back(run, part);
  run(0);
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace morvane

#endif
