#include "cadence/loop_threads.h"

#include <algorithm>
#include <chrono>

namespace morvane {
namespace {

// Below this many calls per part, sharing a loop costs more than it saves.
constexpr int32_t kLeastPerThread = 16;
// Parts per thread: a few, so that threads that join late, or are shared
// with another loop, still find work left, while each part stays a run of
// neighbouring rows.
constexpr int kPartsPerThread = 4;
// A rebuilt frame runs a hundred loops one after another with a little
// work of its caller's between them. A helper that finds no loop looks
// again for this long before it sleeps: the next loop then finds it awake,
// where waking a sleeping thread costs its caller some 15 us a thread on a
// virtual machine (a third of the loops' time at 15 threads).
constexpr std::chrono::microseconds kLookBeforeSleeping{50};
// Sleeping helpers a loop's caller wakes itself; each helper woken wakes
// as many more while parts are left, so the wakes spread over the helpers.
constexpr int kWakesPerThread = 2;
// The rebuild's loops are short: past eight threads each part is a few
// rows, and the threads only wait for one another. The whole repair of the
// bench's clip at the default threads (15 cores), interleaved with and
// without this bound: 0.327 s against 0.352 s (medians of 21, load 15).
constexpr int kMostThreads = 8;

}  // namespace

LoopThreads::LoopThreads(int threads) : threads_(std::clamp(threads, 1, kMostThreads)) {}

LoopThreads::~LoopThreads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void LoopThreads::start() {
  helpers_.reserve(static_cast<size_t>(threads_ - 1));
  for (int i = 1; i < threads_; ++i) helpers_.emplace_back([this] { serve(); });
}

void LoopThreads::wakeHelpers(int wanted) {
  const int wakes = std::min({wanted, kWakesPerThread, sleeping_ - waking_});
  if (wakes <= 0) return;
  waking_ += wakes;
  for (int i = 0; i < wakes; ++i) wake_.notify_one();
}

int LoopThreads::partsLeft() const {
  int left = 0;
  for (const Loop* loop : loops_) left += loop->parts - loop->started;
  return left;
}

bool LoopThreads::runNextPart(Loop& loop, std::unique_lock<std::mutex>& lock) {
  if (loop.started >= loop.parts) return false;
  const int part = loop.started++;
  if (loop.started == loop.parts) {
    loops_.erase(std::find(loops_.begin(), loops_.end(), &loop));
    loopsQueued_.store(loops_.size(), std::memory_order_relaxed);
  }
  lock.unlock();
  const int32_t first = static_cast<int32_t>(int64_t{loop.count} * part / loop.parts);
  const int32_t end = static_cast<int32_t>(int64_t{loop.count} * (part + 1) / loop.parts);
  std::exception_ptr failure;  // a part stops at its first
  try {
    for (int32_t i = first; i < end; ++i) (*loop.work)(i);
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  if (failure && (!loop.failure || part < loop.failedPart)) {
    loop.failure = failure;
    loop.failedPart = part;
  }
  ++loop.finished;
  return true;
}

void LoopThreads::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (loops_.empty()) {
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kLookBeforeSleeping;
      while (loopsQueued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
      if (loops_.empty() && !stopping_) {
        ++sleeping_;
        wake_.wait(lock);
        --sleeping_;
        waking_ = std::max(0, waking_ - 1);
      }
      continue;
    }
    Loop& loop = *loops_.front();
    // Helpers still asleep are woken from here, beside the callers' work.
    wakeHelpers(partsLeft() - 1);
    runNextPart(loop, lock);
    // The caller may be waiting for this part, the last one out.
    if (loop.finished == loop.parts) finished_.notify_all();
  }
}

void LoopThreads::forEach(int32_t count, const std::function<void(int32_t)>& work) {
  run(count, static_cast<int>(std::clamp<int32_t>(count / kLeastPerThread, 1, kPartsPerThread * threads_)), work);
}

void LoopThreads::forEachPiece(int32_t count, const std::function<void(int32_t)>& work) {
  run(count, static_cast<int>(std::clamp<int32_t>(count, 1, 256)), work);
}

void LoopThreads::run(int32_t count, int parts, const std::function<void(int32_t)>& work) {
  if (parts <= 1 || threads_ <= 1) {
    for (int32_t i = 0; i < count; ++i) work(i);
    return;
  }
  Loop loop;
  loop.work = &work;
  loop.count = count;
  loop.parts = parts;
  std::unique_lock<std::mutex> lock(mutex_);
  if (helpers_.empty()) start();
  loops_.push_back(&loop);
  loopsQueued_.store(loops_.size(), std::memory_order_relaxed);
  // Helpers awake take parts unasked; a few asleep are woken for the rest.
  wakeHelpers(parts - 1);
  while (runNextPart(loop, lock)) {
  }
  finished_.wait(lock, [&] { return loop.finished == loop.parts; });
  if (loop.failure) std::rethrow_exception(loop.failure);
}

}  // namespace morvane
