/*
 * Runs worker threads that make a clip's frames while one reader collects them through Next. A
 * worker claims the lowest unstarted number under mutex_, calls GetFrame with the mutex released,
 * and files the frame or its exception in done_; started_room_ wakes workers and made_ wakes the
 * reader. The reader of OrderedFrames waits for one particular number, that of FramesAsMade takes
 * a good frame already made and keeps a failure for last. Next must be called from one thread, as
 * each result wakes a single waiter.
 */
#include "ordered_frames.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace cli {

int ProcessorCores() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores);
}

int FrameThreads(int requested, bool clip_is_thread_safe) {
  if (!clip_is_thread_safe) return 1;
  return requested > 0 ? requested : ProcessorCores();
}

OrderedFrames::OrderedFrames(PClip clip, IScriptEnvironment* env, int threads)
    : clip_(std::move(clip)),
      env_(env),
      count_(clip_->GetVideoInfo().num_frames),
      window_(2 * (threads < 1 ? 1 : threads)) {
  const int workers = threads < 1 ? 1 : threads;
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

OrderedFrames::~OrderedFrames() {
  {
    // Set under the mutex so that a worker between testing its condition and going to sleep cannot
    // miss the wake-up and leave join waiting for good.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  started_room_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

PVideoFrame OrderedFrames::Next() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (next_to_hand_ >= count_) throw std::out_of_range("OrderedFrames: every frame was handed out");
  if (first_failure_ >= 0 && next_to_hand_ > first_failure_)
    throw std::out_of_range("OrderedFrames: no frame is made after a failure");
  // Numbers are started in order and starting stops only past a failure, so the frame wanted here
  // is already started or free to start, and the wait ends.
  made_.wait(lock, [&] { return done_.count(next_to_hand_) != 0; });
  const auto found = done_.find(next_to_hand_);
  Made made = std::move(found->second);
  done_.erase(found);
  ++next_to_hand_;
  lock.unlock();
  started_room_.notify_one();  // room for one more frame to start
  // next_to_hand_ has moved past the failed frame by now, so a further call is refused at the top
  // instead of waiting for a frame that is not coming.
  if (made.error) std::rethrow_exception(made.error);
  return made.frame;
}

void OrderedFrames::Work() {
  for (;;) {
    int n = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      started_room_.wait(lock, [&] {
        const bool failed_before = first_failure_ >= 0 && next_to_start_ > first_failure_;
        return stopping_ || (next_to_start_ < count_ && !failed_before && next_to_start_ < next_to_hand_ + window_);
      });
      if (stopping_) return;
      n = next_to_start_++;
    }
    Made made;
    try {
      made.frame = clip_->GetFrame(n, env_);
    } catch (...) {
      made.error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (made.error && (first_failure_ < 0 || n < first_failure_)) first_failure_ = n;
      done_.emplace(n, std::move(made));
    }
    made_.notify_one();  // the one reader
  }
}

// A negative frame count becomes 0 before it sizes handed_, where the cast to size_t would make it
// huge. A span below the window is raised to it: 4 threads and a span of 5 give 8.
FramesAsMade::FramesAsMade(PClip clip, IScriptEnvironment* env, int threads, int span)
    : clip_(std::move(clip)),
      env_(env),
      count_(std::max(0, clip_->GetVideoInfo().num_frames)),
      window_(2 * std::max(1, threads)),
      span_(std::max(window_, span)),
      handed_(static_cast<size_t>(count_), false) {
  const int workers = std::max(1, threads);
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

FramesAsMade::~FramesAsMade() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  started_room_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

FramesAsMade::Frame FramesAsMade::Next() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (handed_count_ >= count_) throw std::out_of_range("FramesAsMade: every frame was handed out");
    if (failure_handed_) throw std::out_of_range("FramesAsMade: no frame is made after a failure");
    const auto made = std::find_if(done_.begin(), done_.end(), [](const auto& entry) { return !entry.second.error; });
    if (made != done_.end()) {
      Frame frame{made->first, std::move(made->second.frame)};
      done_.erase(made);
      handed_[static_cast<size_t>(frame.n)] = true;
      ++handed_count_;
      while (lowest_not_handed_ < count_ && handed_[static_cast<size_t>(lowest_not_handed_)]) ++lowest_not_handed_;
      // Room for one more frame to start, or for several once the lowest
      // one is handed out: as many threads are woken.
      const int room = std::min({window_ - (next_to_start_ - handed_count_), lowest_not_handed_ + span_ - next_to_start_,
                                 count_ - next_to_start_});
      lock.unlock();
      for (int i = 0; i < room; ++i) started_room_.notify_one();
      return frame;
    }
    // A frame still being made may turn out good, or fail with a lower number, so the failure
    // waits until none is running. Failed entries stay in done_, so at() finds this one.
    if (first_failure_ >= 0 && running_ == 0) {
      failure_handed_ = true;
      std::rethrow_exception(done_.at(first_failure_).error);
    }
    made_.wait(lock);
  }
}

bool FramesAsMade::MayStart() const {
  const bool failed_before = first_failure_ >= 0 && next_to_start_ > first_failure_;
  return next_to_start_ < count_ && !failed_before && next_to_start_ - handed_count_ < window_ &&
         next_to_start_ < lowest_not_handed_ + span_;
}

void FramesAsMade::Work() {
  for (;;) {
    int n = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      started_room_.wait(lock, [&] { return stopping_ || MayStart(); });
      if (stopping_) return;
      n = next_to_start_++;
      // Raised in the same locked stretch that claims the number; otherwise the reader could take
      // a claimed frame for finished and report a failure too early.
      ++running_;
    }
    Made made;
    try {
      made.frame = clip_->GetFrame(n, env_);
    } catch (...) {
      made.error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (made.error && (first_failure_ < 0 || n < first_failure_)) first_failure_ = n;
      done_.emplace(n, std::move(made));
      --running_;
    }
    made_.notify_one();  // the one reader
  }
}

}  // namespace cli
