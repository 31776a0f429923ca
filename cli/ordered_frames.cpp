#include "ordered_frames.h"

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
  made_.wait(lock, [&] { return done_.count(next_to_hand_) != 0; });
  const auto found = done_.find(next_to_hand_);
  Made made = std::move(found->second);
  done_.erase(found);
  ++next_to_hand_;
  lock.unlock();
  started_room_.notify_one();  // room for one more frame to start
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

}  // namespace cli
