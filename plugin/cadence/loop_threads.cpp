#include "cadence/loop_threads.h"

#include <algorithm>

namespace morvane {
namespace {

// Below this many calls per thread, sharing a loop costs more than it saves.
constexpr int32_t kLeastPerThread = 16;

}  // namespace

LoopThreads::LoopThreads(int threads) : threads_(std::clamp(threads, 1, 256)) {}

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
  for (int part = 1; part < threads_; ++part) helpers_.emplace_back([this, part] { serve(part); });
}

void LoopThreads::runPart(int part) {
  const int32_t first = static_cast<int32_t>(int64_t{count_} * part / parts_);
  const int32_t end = static_cast<int32_t>(int64_t{count_} * (part + 1) / parts_);
  try {
    for (int32_t i = first; i < end; ++i) (*work_)(i);
  } catch (...) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_) failure_ = std::current_exception();
  }
}

void LoopThreads::serve(int part) {
  uint64_t served = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || loop_ != served; });
      if (stopping_) return;
      served = loop_;
    }
    // The loop's fields are set before loop_ moves and stay put until every
    // helper has reported.
    if (part < parts_) runPart(part);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++done_;
    }
    finished_.notify_one();
  }
}

void LoopThreads::forEach(int32_t count, const std::function<void(int32_t)>& work) {
  const int parts = static_cast<int>(std::clamp<int32_t>(count / kLeastPerThread, 1, threads_));
  std::unique_lock<std::mutex> busy(busy_, std::defer_lock);
  if (parts <= 1 || !busy.try_lock()) {
    for (int32_t i = 0; i < count; ++i) work(i);
    return;
  }
  if (helpers_.empty()) start();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_ = &work;
    count_ = count;
    parts_ = parts;
    done_ = 0;
    failure_ = nullptr;
    ++loop_;
  }
  wake_.notify_all();
  runPart(0);
  std::exception_ptr failure;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return done_ == static_cast<int>(helpers_.size()); });
    work_ = nullptr;
    failure = failure_;
    failure_ = nullptr;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace morvane
