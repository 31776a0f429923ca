/*
 * Builds frames from per-pixel callbacks and serves them from memory. MakeClip and InMemory
 * complete the frame list before the clip exists, so GetFrame just records the number and hands
 * back a stored frame. PlaneBytes goes the other way, from padded rows to dense bytes that can be
 * compared.
 */
#include "support/memory_clip.h"

#include <algorithm>
#include <cstring>

#include "frameserver/environment.h"
#include "frameserver/frames.h"

namespace test_support {

VideoInfo Yv12Info(int width, int height, int frames, unsigned fps_numerator, unsigned fps_denominator) {
  VideoInfo vi;
  vi.width = width;
  vi.height = height;
  vi.num_frames = frames;
  vi.pixel_type = VideoInfo::CS_YV12;
  vi.SetFPS(fps_numerator, fps_denominator);
  return vi;
}

PVideoFrame MakeFrame(const VideoInfo& vi, const std::function<uint8_t(int plane, int x, int y)>& pixel) {
  PVideoFrame frame = frameserver::AllocateFrame(vi, 32);
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const int pitch = frame->GetPitch(plane);
    // Pitch 0 is taken to mean that the frame lacks this plane, so there is nothing to fill.
    if (pitch == 0) continue;
    unsigned char* row = frame->GetWritePtr(plane);
    for (int y = 0; y < frame->GetHeight(plane); ++y, row += pitch) {
      const int width = frame->GetRowSize(plane);
      for (int x = 0; x < width; ++x) row[x] = pixel(plane, x, y);
      // Needs pitch >= width; a negative difference would become a huge size in the cast.
      std::memset(row + width, 0xA5, static_cast<size_t>(pitch - width));
    }
  }
  return frame;
}

PVideoFrame UniformFrame(const VideoInfo& vi, uint8_t luma, uint8_t chroma) {
  return MakeFrame(vi, [&](int plane, int, int) { return plane == PLANAR_Y ? luma : chroma; });
}

MemoryClip::MemoryClip(const VideoInfo& vi, std::vector<PVideoFrame> frames) : vi_(vi), frames_(std::move(frames)) {}

PVideoFrame MemoryClip::GetFrame(int n, IScriptEnvironment* env) {
  {
    // The lock covers the record alone, as frames_ does not change after construction. n is stored
    // before clamping, so a request for -1 is recorded as -1.
    const std::lock_guard<std::mutex> lock(requestsMutex_);
    requests_.push_back(n);
  }
  // Must precede the clamp: with no frames last would be -1, below the lower bound 0, which
  // std::clamp does not allow.
  if (frames_.empty()) env->ThrowError("MemoryClip: no frames");
  const int last = static_cast<int>(frames_.size()) - 1;
  return frames_[static_cast<size_t>(std::clamp(n, 0, last))];
}

PClip InMemory(const PClip& source) {
  // Lives only for this call, while the frames fetched through it stay on in the clip.
  frameserver::Environment env;
  std::vector<PVideoFrame> frames;
  for (int n = 0; n < source->GetVideoInfo().num_frames; ++n) frames.push_back(source->GetFrame(n, &env));
  return PClip(new MemoryClip(source->GetVideoInfo(), std::move(frames)));
}

PClip MakeClip(const VideoInfo& vi, const std::function<uint8_t(int n, int plane, int x, int y)>& pixel) {
  std::vector<PVideoFrame> frames;
  frames.reserve(static_cast<size_t>(vi.num_frames));
  for (int n = 0; n < vi.num_frames; ++n) {
    frames.push_back(MakeFrame(vi, [&](int plane, int x, int y) { return pixel(n, plane, x, y); }));
  }
  return PClip(new MemoryClip(vi, std::move(frames)));
}

PClip LumaLevelClip(int width, int height, const std::vector<uint8_t>& levels) {
  // One frame per level keeps n within levels when MakeClip runs the callback.
  const VideoInfo vi = Yv12Info(width, height, static_cast<int>(levels.size()));
  return MakeClip(vi, [&](int n, int plane, int, int) {
    return plane == PLANAR_Y ? levels[static_cast<size_t>(n)] : uint8_t{128};
  });
}

std::vector<uint8_t> PlaneBytes(const PVideoFrame& frame, int plane) {
  const int width = frame->GetRowSize(plane), height = frame->GetHeight(plane), pitch = frame->GetPitch(plane);
  std::vector<uint8_t> bytes(static_cast<size_t>(width) * static_cast<size_t>(height));
  const unsigned char* row = frame->GetReadPtr(plane);
  for (int y = 0; y < height; ++y, row += pitch) {
    // Row y lands at y * width, not y * pitch, which drops the padding.
    std::memcpy(bytes.data() + static_cast<size_t>(y) * static_cast<size_t>(width), row, static_cast<size_t>(width));
  }
  return bytes;
}

}  // namespace test_support
