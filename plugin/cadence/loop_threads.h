// Threads kept for many short loops over independent pieces of work: the
// motion fill runs a dozen loops per rebuilt frame, and starting threads
// for each (as forEachIndex does) costs more than some of the loops.
#ifndef MORVANE_CADENCE_LOOP_THREADS_H
#define MORVANE_CADENCE_LOOP_THREADS_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace morvane {

class LoopThreads {
 public:
  // threads counts the caller: up to threads - 1 are started (seven at
  // most), on the first loop that can use them.
  explicit LoopThreads(int threads);
  ~LoopThreads();
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  int threads() const { return threads_; }

  // Calls work(i) once for every i in [0, count), the caller's thread among
  // those working, each taking contiguous runs of i; work must be safe to
  // call at once for different i. Loops started from several threads at
  // once share the threads: each caller works on its own loop, and the
  // threads take the parts of whichever loop has parts left, oldest first
  // (two rebuilds at once then both go faster, rather than one on its caller
  // alone). A loop too small to share runs on its caller. The exception of
  // the lowest i that raised one is raised again on the caller once every
  // part has finished, as one thread would have met it first.
  void forEach(int32_t count, const std::function<void(int32_t)>& work);
  // The same for a few large pieces of work (fetching pictures): each i is
  // a part of its own, however few there are.
  void forEachPiece(int32_t count, const std::function<void(int32_t)>& work);

 private:
  struct Loop {
    const std::function<void(int32_t)>* work = nullptr;
    int32_t count = 0;
    int parts = 0;
    int started = 0;   // parts taken so far
    int finished = 0;  // parts done
    std::exception_ptr failure;
    int failedPart = 0;  // the lowest part that failed, whose failure is raised
  };

  void run(int32_t count, int parts, const std::function<void(int32_t)>& work);
  void start();
  void serve();
  // Wakes up to `wanted` sleeping helpers, a few at a time; with lock held.
  void wakeHelpers(int wanted);
  int partsLeft() const;  // not yet taken, over every loop; with lock held
  // Runs one part of loop; false when none is left to take. Called with
  // lock held, which it releases while the part runs.
  bool runNextPart(Loop& loop, std::unique_lock<std::mutex>& lock);

  const int threads_;
  std::mutex mutex_;
  std::condition_variable wake_;      // a loop with parts to take, or stopping
  std::condition_variable finished_;  // a part finished
  std::deque<Loop*> loops_;           // loops with parts left to take, oldest first
  std::atomic<size_t> loopsQueued_{0};  // loops_.size(), for helpers looking without the lock
  int sleeping_ = 0;                  // helpers waiting on wake_
  int waking_ = 0;                    // of them, woken and not yet up
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace morvane

#endif
