// A clip of fixed frames that any number of threads may read at once, for
// tests that compare concurrent requests against sequential ones.
#ifndef TESTS_SUPPORT_SHARED_CLIP_H
#define TESTS_SUPPORT_SHARED_CLIP_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/memory_clip.h"
#include "video_filter_interface.h"

namespace test_support {

// Frame n is made by pixel(n, plane, x, y) once, when the clip is made.
// Requests are clamped to the clip, counted per frame and remember the
// threads that made them; frames in `failing` throw an AvisynthError
// "frame N failed" instead.
class SharedClip : public IClip {
 public:
  SharedClip(const VideoInfo& vi, const std::function<uint8_t(int n, int plane, int x, int y)>& pixel,
             std::vector<int> failing = {})
      : vi_(vi),
        failing_(std::move(failing)),
        requests_(new std::atomic<int>[static_cast<size_t>(vi.num_frames)]),
        threads_(static_cast<size_t>(vi.num_frames)) {
    for (int n = 0; n < vi.num_frames; ++n) {
      requests_[static_cast<size_t>(n)] = 0;
      frames_.push_back(MakeFrame(vi, [&](int plane, int x, int y) { return pixel(n, plane, x, y); }));
    }
  }

  PVideoFrame GetFrame(int n, IScriptEnvironment*) override {
    const int frame = std::clamp(n, 0, vi_.num_frames - 1);
    requests_[static_cast<size_t>(frame)].fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(threads_mutex_);
      threads_[static_cast<size_t>(frame)].push_back(std::this_thread::get_id());
    }
    if (std::find(failing_.begin(), failing_.end(), frame) != failing_.end())
      throw AvisynthError("frame " + std::to_string(frame) + " failed");
    return frames_[static_cast<size_t>(frame)];
  }
  bool GetParity(int n) override { return n % 2 == 0; }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

  int Requests(int n) const { return requests_[static_cast<size_t>(n)].load(); }
  int TotalRequests() const {
    int total = 0;
    for (int n = 0; n < vi_.num_frames; ++n) total += Requests(n);
    return total;
  }
  // Whether some request for frame n came from a thread other than `thread`.
  bool RequestedElsewhere(int n, std::thread::id thread) const {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    const auto& seen = threads_[static_cast<size_t>(n)];
    return std::any_of(seen.begin(), seen.end(), [&](std::thread::id id) { return id != thread; });
  }

 private:
  VideoInfo vi_;
  std::vector<PVideoFrame> frames_;
  std::vector<int> failing_;
  std::unique_ptr<std::atomic<int>[]> requests_;
  mutable std::mutex threads_mutex_;
  std::vector<std::vector<std::thread::id>> threads_;
};

// Every picture byte of a frame, plane after plane, row after row.
inline std::vector<uint8_t> FrameBytes(const PVideoFrame& frame) {
  std::vector<uint8_t> bytes;
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const std::vector<uint8_t> rows = PlaneBytes(frame, plane);
    bytes.insert(bytes.end(), rows.begin(), rows.end());
  }
  return bytes;
}

using FrameList = std::vector<std::vector<uint8_t>>;

// Frames 0 .. count-1 of clip (count: its frame count) as FrameBytes, asked
// for one after another on this thread.
inline FrameList SequentialFrames(IClip& clip, IScriptEnvironment* env, int count = -1) {
  if (count < 0) count = clip.GetVideoInfo().num_frames;
  FrameList frames;
  for (int n = 0; n < count; ++n) frames.push_back(FrameBytes(clip.GetFrame(n, env)));
  return frames;
}

// The same frames as each of `threads` threads saw them, all asking at once,
// each walking every frame from its own starting point (thread t starts at
// t * count / threads and wraps round), so requests for one frame meet. A
// failed request leaves its frame empty.
inline std::vector<FrameList> ConcurrentFrames(IClip& clip, IScriptEnvironment* env, int threads, int count = -1) {
  if (count < 0) count = clip.GetVideoInfo().num_frames;
  std::vector<FrameList> seen(static_cast<size_t>(threads), FrameList(static_cast<size_t>(count)));
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();  // start together
      for (int i = 0; i < count; ++i) {
        const int n = (t * count / threads + i) % count;
        try {
          seen[static_cast<size_t>(t)][static_cast<size_t>(n)] = FrameBytes(clip.GetFrame(n, env));
        } catch (...) {
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  return seen;
}

}  // namespace test_support

#endif
