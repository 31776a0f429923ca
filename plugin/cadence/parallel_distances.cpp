#include "cadence/parallel_distances.h"

#include <algorithm>
#include <utility>

#include "analysis/difference_cache.h"

namespace morvane {
namespace {

// The caller's fetches (reading, splitting and bobbing, ahead on the tool's
// own threads) take longer than a field's two distances; beyond this many
// workers the extra ones only wait, and each wake-up costs the caller.
constexpr int kMostDistanceWorkers = 3;
// Fields queued per worker before the caller lends a hand: enough that a
// worker rarely waits for the next field, few enough that the frames the
// queue holds stay a handful.
constexpr size_t kQueuedPerWorker = 4;

}  // namespace

DistanceWorkers::DistanceWorkers(int threads, DistanceKernel kernel) : kernel_(kernel) {
  const int count = std::clamp(threads - 1, 0, kMostDistanceWorkers);
  mostQueued_ = kQueuedPerWorker * static_cast<size_t>(count);
  for (int i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
}

DistanceWorkers::~DistanceWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();  // the caller has given up on them (its fetch failed)
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void DistanceWorkers::run(const Job& job) const {
  // One sweep over the field's rows serves both distances: the field is
  // read from memory once. Both are measured over the earlier field's size,
  // so the sweep needs the two earlier fields to be of one size.
  if (job.previous && job.beforePrevious && job.previous->GetRowSize() == job.beforePrevious->GetRowSize() &&
      job.previous->GetHeight() == job.beforePrevious->GetHeight()) {
    lumaDistancesFrom(*job.field, *job.previous, *job.beforePrevious, kernel_, job.toPrevious, job.toBeforePrevious);
    return;
  }
  if (job.previous) *job.toPrevious = lumaDistance(*job.previous, *job.field, kernel_);
  if (job.beforePrevious) *job.toBeforePrevious = lumaDistance(*job.beforePrevious, *job.field, kernel_);
}

void DistanceWorkers::submit(PVideoFrame field, PVideoFrame previous, double* toPrevious, PVideoFrame beforePrevious,
                             double* toBeforePrevious) {
  Job job{std::move(field), std::move(previous), std::move(beforePrevious), toPrevious, toBeforePrevious};
  if (!workers_.empty()) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.size() < mostQueued_) {
      queue_.push_back(std::move(job));
      // Busy workers take the next job without being woken.
      const bool wake = waiting_ > 0;
      lock.unlock();
      if (wake) wake_.notify_one();
      return;
    }
  }
  run(job);
}

void DistanceWorkers::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void DistanceWorkers::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++waiting_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --waiting_;
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      run(job);
    } catch (...) {
      const std::lock_guard<std::mutex> relock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
    job = Job{};  // the frames go back before the caller hears the job is done
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace morvane
