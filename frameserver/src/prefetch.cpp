#include "frameserver/prefetch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "recent_frames.h"

namespace frameserver {
namespace {

class PrefetchedClip : public IClip {
 public:
  PrefetchedClip(PClip child, int threads, int frames_ahead, int together)
      : child_(std::move(child)),
        vi_(child_->GetVideoInfo()),
        frames_ahead_(frames_ahead),
        together_(std::max(1, together)),
        kept_(2 * static_cast<size_t>(frames_ahead) + 2) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  }

  ~PrefetchedClip() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    Schedule(n, env);
    return kept_.Get(n, [&] { return child_->GetFrame(n, env); });
  }
  bool GetParity(int n) override { return child_->GetParity(n); }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    child_->GetAudio(buf, start, count, env);
  }
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

 private:
  // Queues the frames after n that are neither kept nor being made, and
  // forgets queued frames outside the new window: the reader has passed them
  // or jumped away from them. A reader walking forwards tops the window up
  // only once half of it is used, a few runs at once: each request costs it
  // no lock or scan, and the workers share the waking (see Work).
  void Schedule(int n, IScriptEnvironment* env) {
    const int first = std::max(n, -1) + 1;
    // To the end of a run, so that a run is queued whole.
    const int ahead = n + frames_ahead_ + together_ - 1 - (n + frames_ahead_) % together_;
    const int last = std::min(n >= vi_.num_frames ? -1 : ahead, vi_.num_frames - 1);
    int queued = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      env_ = env;
      const bool walking_on = n > last_request_ && n <= scheduled_to_ && scheduled_to_ - n > frames_ahead_ / 2;
      last_request_ = n;
      if (walking_on && env == queued_env_) return;
      queued_env_ = env;
      queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [&](int k) { return k < first || k > last; }),
                   queue_.end());
      for (int k = first; k <= last; ++k) {
        if (std::find(queue_.begin(), queue_.end(), k) == queue_.end() && !kept_.Holds(k)) {
          queue_.push_back(k);
          ++queued;
        }
      }
      scheduled_to_ = last;
    }
    if (queued > 0) wake_.notify_one();
  }

  void Work() {
    std::vector<int> run;
    for (;;) {
      IScriptEnvironment* env = nullptr;
      run.clear();
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ++sleeping_;
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --sleeping_;
        if (stopping_) return;
        run.push_back(queue_.front());
        queue_.pop_front();
        // The rest of the run its first frame starts, where it is queued next.
        while (run.front() % together_ == 0 && static_cast<int>(run.size()) < together_ && !queue_.empty() &&
               queue_.front() == run.back() + 1) {
          run.push_back(queue_.front());
          queue_.pop_front();
        }
        env = env_;
        // Another worker for the runs left, woken from here rather than
        // by the reader.
        if (!queue_.empty() && sleeping_ > 0) wake_.notify_one();
      }
      for (const int k : run) {
        try {
          kept_.Get(k, [&] { return child_->GetFrame(k, env); });
        } catch (...) {
          // Not kept: the reader's own request for k meets the error.
        }
      }
    }
  }

  PClip child_;
  VideoInfo vi_;
  const int frames_ahead_;
  const int together_;
  RecentFrames kept_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<int> queue_;
  IScriptEnvironment* env_ = nullptr;
  IScriptEnvironment* queued_env_ = nullptr;  // env_ when the window was last topped up
  int last_request_ = -1;
  int scheduled_to_ = -1;  // the last frame the window reached
  int sleeping_ = 0;       // workers waiting on wake_
  bool stopping_ = false;
  std::vector<std::thread> workers_;  // last: started once everything they use exists
};

}  // namespace

PClip Prefetch(PClip clip, int threads, int frames_ahead, int together) {
  if (threads <= 0 || frames_ahead <= 0) return clip;
  return PClip(new PrefetchedClip(std::move(clip), threads, frames_ahead, together));
}

}  // namespace frameserver
