// The last frames a clip made, each made once however many threads ask for it
// at the same moment.
#ifndef FRAMESERVER_RECENT_FRAMES_H
#define FRAMESERVER_RECENT_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "video_filter_interface.h"

namespace frameserver {

class RecentFrames {
 public:
  explicit RecentFrames(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  RecentFrames(const RecentFrames&) = delete;
  RecentFrames& operator=(const RecentFrames&) = delete;

  // Frame n: kept, being made by another thread (then this one waits for it),
  // or made here by make(). A failure is not kept: a later request tries
  // again, and so does a thread that was waiting for the failed attempt, on
  // its own, so each thread meets an error of its own rather than one
  // exception object shared between threads. The least recently used frame
  // makes room.
  template <typename Make>
  PVideoFrame Get(int n, Make&& make) {
    std::optional<std::promise<PVideoFrame>> promise;  // made on a miss only
    std::shared_future<PVideoFrame> pending;
    uint64_t mine = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (Entry* entry = Find(n)) {
        entry->last_use = ++clock_;
        pending = entry->frame;
      } else {
        promise.emplace();
        mine = Insert(n, promise->get_future().share());
      }
    }
    if (pending.valid()) {
      PVideoFrame frame = pending.get();
      return frame ? frame : make();  // an empty frame: the attempt failed
    }
    try {
      PVideoFrame frame = make();
      promise->set_value(frame);
      return frame;
    } catch (...) {
      // The waiters learn of the failure from an empty frame and try
      // themselves: the exception stays on this thread.
      Forget(n, mine);
      promise->set_value(PVideoFrame());
      throw;
    }
  }

  // Whether frame n is kept or being made.
  bool Holds(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Find(n) != nullptr;
  }

 private:
  struct Entry {
    int number;
    std::shared_future<PVideoFrame> frame;
    uint64_t last_use;
    uint64_t id;  // tells a retry apart from the attempt it replaced
  };

  Entry* Find(int n) {
    for (Entry& entry : entries_)
      if (entry.number == n) return &entry;
    return nullptr;
  }

  uint64_t Insert(int n, std::shared_future<PVideoFrame> frame) {
    const uint64_t now = ++clock_;
    Entry entry{n, std::move(frame), now, now};
    if (entries_.size() < capacity_) {
      entries_.push_back(std::move(entry));
      return now;
    }
    size_t oldest = 0;
    for (size_t i = 1; i < entries_.size(); ++i)
      if (entries_[i].last_use < entries_[oldest].last_use) oldest = i;
    entries_[oldest] = std::move(entry);
    return now;
  }

  void Forget(int n, uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].number == n && entries_[i].id == id) {
        entries_[i] = std::move(entries_.back());
        entries_.pop_back();
        return;
      }
    }
  }

  const size_t capacity_;
  std::mutex mutex_;
  std::vector<Entry> entries_;
  uint64_t clock_ = 0;
};

}  // namespace frameserver

#endif
