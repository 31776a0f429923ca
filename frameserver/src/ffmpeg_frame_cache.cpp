/*
 * Looks frames up in a map, while a list of their numbers orders them by use. Store evicts in two
 * locked steps: victims first leave the list and the byte count, then, after the callback, the
 * map.
 */
#include "ffmpeg_frame_cache.h"

#include <utility>
#include <vector>

namespace frameserver::ffmpeg {

PVideoFrame FrameCache::Find(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(n);
  if (it == entries_.end()) return PVideoFrame();
  // A frame being let go has no list node left to move.
  if (it->second.position != recency_.end()) recency_.splice(recency_.begin(), recency_, it->second.position);
  return it->second.frame;
}

void FrameCache::Store(int n, const PVideoFrame& frame) {
  std::vector<std::pair<int, PVideoFrame>> leaving;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.count(n) != 0) return;
    const size_t bytes = frame->buffer()->size();
    recency_.push_front(n);
    entries_.emplace(n, Entry{frame, recency_.begin(), bytes});
    bytes_ += bytes;
    // With a limit of 100, storing 60 bytes after 60 evicts the older frame; a lone frame of 150
    // stays.
    while (bytes_ > byte_limit_ && recency_.size() > 1) {
      auto victim = entries_.find(recency_.back());
      recency_.pop_back();
      bytes_ -= victim->second.bytes;
      victim->second.position = recency_.end();
      leaving.emplace_back(victim->first, victim->second.frame);
    }
  }
  if (leaving.empty()) return;
  if (letting_go_) {
    for (const auto& [m, kept] : leaving) letting_go_(m, kept);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Erased by number, because another Store may have rehashed the map since and invalidated its
  // iterators.
  for (const auto& entry : leaving) entries_.erase(entry.first);
}

}  // namespace frameserver::ffmpeg
