#include "ffmpeg_frame_cache.h"

namespace frameserver::ffmpeg {

PVideoFrame FrameCache::Find(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(n);
  if (it == entries_.end()) return PVideoFrame();
  recency_.splice(recency_.begin(), recency_, it->second.position);
  return it->second.frame;
}

void FrameCache::Store(int n, const PVideoFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.count(n) != 0) return;
  const size_t bytes = frame->buffer()->size();
  recency_.push_front(n);
  entries_.emplace(n, Entry{frame, recency_.begin(), bytes});
  bytes_ += bytes;
  while (bytes_ > byte_limit_ && recency_.size() > 1) {
    auto victim = entries_.find(recency_.back());
    recency_.pop_back();
    bytes_ -= victim->second.bytes;
    entries_.erase(victim);
  }
}

}  // namespace frameserver::ffmpeg
