/*
 * Makes a film-rate clip from a field stream: the constructor saves the field figures from vi
 * before rewriting it for the output, and GetFrame uses them to choose one field per frame and
 * write its rows twice.
 */
#include "baseline.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "frameserver/frames.h"

namespace cli {
namespace {

class NearestFieldClip : public GenericVideoFilter {
 public:
  NearestFieldClip(PClip fields, int film_frames, unsigned numerator, unsigned denominator, double phase)
      : GenericVideoFilter(std::move(fields)), fields_(vi.num_frames), phase_(phase) {
    const double field_rate = static_cast<double>(vi.fps_numerator) / vi.fps_denominator;
    vi.height *= 2;
    vi.num_frames = film_frames;
    vi.image_type = 0;
    vi.SetFPS(numerator, denominator);
    // At 60 fields and 24 frames a second this is 60 * 1 / 24 = 2.5.
    fields_per_frame_ = field_rate * denominator / numerator;
  }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    // With 2.5 fields per frame and phase 0, frame 1 has its middle at 3.75 and takes field 3.
    const double middle = (n + 0.5 - phase_) * fields_per_frame_;
    // Frames whose middle lies outside the stream repeat its first or last field; the bounds need
    // at least one field.
    const int field = std::clamp(static_cast<int>(std::floor(middle)), 0, fields_ - 1);
    const PVideoFrame source = child->GetFrame(field, env);
    PVideoFrame frame = frameserver::AllocateFrame(vi);
    for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
      const int rows = source->GetHeight(plane);
      const int bytes = source->GetRowSize(plane);
      unsigned char* out = frame->GetWritePtr(plane);
      const int pitch = frame->GetPitch(plane);
      // The second test stops before a row pair that would run past the output plane.
      for (int y = 0; y < rows && 2 * y + 1 < frame->GetHeight(plane); ++y) {
        const unsigned char* row = source->GetReadPtr(plane) + static_cast<ptrdiff_t>(y) * source->GetPitch(plane);
        std::memcpy(out + static_cast<ptrdiff_t>(2 * y) * pitch, row, bytes);
        std::memcpy(out + static_cast<ptrdiff_t>(2 * y + 1) * pitch, row, bytes);
      }
    }
    return frame;
  }

 private:
  int fields_;
  double phase_;
  double fields_per_frame_ = 1.0;
};

}  // namespace

PClip NearestFieldConversion(PClip fields, int film_frames, unsigned film_fps_numerator,
                             unsigned film_fps_denominator, double phase) {
  return PClip(
      new NearestFieldClip(std::move(fields), film_frames, film_fps_numerator, film_fps_denominator, phase));
}

}  // namespace cli
