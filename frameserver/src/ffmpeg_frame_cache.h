// The decoded frames kept for random access: least recently used first out,
// bounded in bytes, safe from several threads.
#ifndef FRAMESERVER_SRC_FFMPEG_FRAME_CACHE_H
#define FRAMESERVER_SRC_FFMPEG_FRAME_CACHE_H

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include "video_filter_interface.h"

namespace frameserver::ffmpeg {

class FrameCache {
 public:
  explicit FrameCache(size_t byte_limit) : byte_limit_(byte_limit) {}

  // Called with each frame let go, on the thread that stores the frame that
  // pushes it out, outside the cache's lock. Until it returns, Find still
  // gives the frame. Set before the first Store.
  void WhenLettingGo(std::function<void(int n, const PVideoFrame& frame)> letting_go) {
    letting_go_ = std::move(letting_go);
  }

  // The frame, or a null frame when it is not kept.
  PVideoFrame Find(int n);
  // Keeps frame as frame n; the last frame stored always stays.
  void Store(int n, const PVideoFrame& frame);

 private:
  struct Entry {
    PVideoFrame frame;
    std::list<int>::iterator position;  // recency_.end() once it is being let go
    size_t bytes;
  };

  std::mutex mutex_;
  size_t byte_limit_;
  size_t bytes_ = 0;
  std::unordered_map<int, Entry> entries_;
  std::list<int> recency_;  // most recent first
  std::function<void(int n, const PVideoFrame& frame)> letting_go_;
};

}  // namespace frameserver::ffmpeg

#endif
