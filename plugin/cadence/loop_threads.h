// Threads kept for many short loops over independent pieces of work: the
// motion fill runs a dozen loops per rebuilt frame, and starting threads
// for each (as forEachIndex does) costs more than some of the loops.
#ifndef MORVANE_CADENCE_LOOP_THREADS_H
#define MORVANE_CADENCE_LOOP_THREADS_H

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace morvane {

class LoopThreads {
 public:
  // threads counts the caller: up to threads - 1 are started, on the first
  // loop that can use them.
  explicit LoopThreads(int threads);
  ~LoopThreads();
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  int threads() const { return threads_; }

  // Calls work(i) once for every i in [0, count), the caller's thread among
  // those working, each taking one contiguous run; work must be safe to call
  // at once for different i. One loop runs on the threads at a time: a loop
  // started while another runs (from another thread) runs on its caller
  // alone, as does one too small to share. The first exception a call
  // raises is raised again on the caller once every part has finished.
  void forEach(int32_t count, const std::function<void(int32_t)>& work);

 private:
  void start();
  void serve(int part);
  void runPart(int part);

  const int threads_;
  std::mutex busy_;  // held by the loop on the threads
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  const std::function<void(int32_t)>* work_ = nullptr;
  int32_t count_ = 0;
  int parts_ = 0;
  uint64_t loop_ = 0;  // loops started so far
  int done_ = 0;       // helpers done with the current loop
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> helpers_;
};

}  // namespace morvane

#endif
