// In-memory clips and frames for tests.
#ifndef TESTS_SUPPORT_MEMORY_CLIP_H
#define TESTS_SUPPORT_MEMORY_CLIP_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "video_filter_interface.h"

namespace test_support {

VideoInfo Yv12Info(int width, int height, int frames, unsigned fps_numerator = 50, unsigned fps_denominator = 1);

// A frame of vi's format with every byte of each plane set by pixel(plane, x, y);
// plane is PLANAR_Y, PLANAR_U or PLANAR_V. Rows carry padding filled with
// 0xA5, so code that reads past a row shows up as a wrong result.
PVideoFrame MakeFrame(const VideoInfo& vi, const std::function<uint8_t(int plane, int x, int y)>& pixel);
// Luma constant at luma, chroma at chroma.
PVideoFrame UniformFrame(const VideoInfo& vi, uint8_t luma, uint8_t chroma = 128);

// A clip over a list of frames. Requests below 0 or past the end are answered
// with the first or the last frame, as the host's sources do. Every request
// is recorded; requests may come from several threads at once, but the
// record is read or cleared only while none is running.
class MemoryClip : public IClip {
 public:
  MemoryClip(const VideoInfo& vi, std::vector<PVideoFrame> frames);

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override;
  bool GetParity(int n) override { return n % 2 == 0; }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

  const std::vector<int>& Requests() const { return requests_; }
  void ClearRequests() { requests_.clear(); }

 private:
  VideoInfo vi_;
  std::vector<PVideoFrame> frames_;
  std::mutex requestsMutex_;
  std::vector<int> requests_;
};

// A clip of vi.num_frames frames, frame n built by pixel(n, plane, x, y).
PClip MakeClip(const VideoInfo& vi, const std::function<uint8_t(int n, int plane, int x, int y)>& pixel);
// Every frame of source, fetched once and kept, so that a benchmark times
// what reads the clip and not what renders it.
PClip InMemory(const PClip& source);
// A clip whose frame n has uniform luma levels[n] (chroma 128).
PClip LumaLevelClip(int width, int height, const std::vector<uint8_t>& levels);

// Reads back one plane as a dense width x height byte array.
std::vector<uint8_t> PlaneBytes(const PVideoFrame& frame, int plane);

}  // namespace test_support

#endif
