#include "frameserver/bob.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "frameserver/frames.h"
#include "recent_frames.h"

namespace frameserver {
namespace {

constexpr int kPlanes[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};
// A difference measurement asks for each field several times in a row (with
// its neighbours), so a few recent results save most of the work; with
// several threads at once each field is still bobbed once.
constexpr size_t kRecentFrames = 8;

int FloorHalf(int v) { return v >= 0 ? v / 2 : -((1 - v) / 2); }

// One interpolated row from the field rows two above (a), one above (b), one
// below (c) and two below (d) it. The sums are held in 16 bits, with the
// rows declared apart, so the compiler makes this a vector loop (8 pixels a
// step on SSE2), with the same bytes as the plain loop.
void InterpolateRow(const unsigned char* __restrict a, const unsigned char* __restrict b,
                    const unsigned char* __restrict c, const unsigned char* __restrict d, unsigned char* __restrict to,
                    int width) {
  for (int x = 0; x < width; ++x) {
    // 16 times the value, rounded, in [-502, 4598]: the cubic overshoots at
    // hard edges, and the overshoot is clamped rather than wrapped.
    const int16_t sum = static_cast<int16_t>(9 * (b[x] + c[x]) - a[x] - d[x] + 8);
    const int16_t clamped = sum < 0 ? 0 : sum > 4095 ? 4095 : sum;
    to[x] = static_cast<unsigned char>(clamped >> 4);
  }
}

// Fills out_rows rows of `out` from the `rows` field rows of `in`. Field row
// r stands on frame row 2r + parity; rows past the field's edge repeat its
// edge row.
void BobPlane(const unsigned char* in, ptrdiff_t in_pitch, int rows, int width, int parity, unsigned char* out,
              ptrdiff_t out_pitch, int out_rows) {
  auto row = [&](int r) { return in + std::clamp(r, 0, rows - 1) * in_pitch; };
  for (int y = 0; y < out_rows; ++y) {
    unsigned char* to = out + y * out_pitch;
    if ((y - parity) % 2 == 0) {
      std::copy(row((y - parity) / 2), row((y - parity) / 2) + width, to);
      continue;
    }
    // Frame row y lies halfway between field rows r and r + 1.
    const int r = FloorHalf(y - parity - 1);
    InterpolateRow(row(r - 1), row(r), row(r + 1), row(r + 2), to, width);
  }
}

class BobbedFields : public IClip {
 public:
  BobbedFields(PClip fields, FieldOrder order, BobbedPlanes planes)
      : child_(std::move(fields)), order_(order), vi_(child_->GetVideoInfo()), recent_(kRecentFrames) {
    if (!vi_.IsPlanar()) throw std::invalid_argument("BobFields: the clip is not planar");
    if (vi_.num_frames <= 0) throw std::invalid_argument("BobFields: the clip has no frames");
    if (planes == BobbedPlanes::LumaOnly) vi_.pixel_type = VideoInfo::CS_Y8;
    vi_.height *= 2;
    vi_.image_type &= ~VideoInfo::IT_FIELDBASED;
  }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    return recent_.Get(n, [&] { return Bob(n, env); });
  }

  bool GetParity(int n) override { return IsTopField(n); }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

 private:
  // The field's rows go straight into the new frame, between the rows
  // interpolated there: nothing is copied twice.
  PVideoFrame Bob(int n, IScriptEnvironment* env) const {
    const PVideoFrame field = child_->GetFrame(n, env);
    PVideoFrame frame = AllocateFrameToOverwrite(vi_);
    const int parity = IsTopField(n) ? 0 : 1;
    for (int plane : kPlanes) {
      const int out_rows = frame->GetHeight(plane), width = frame->GetRowSize(plane);
      if (out_rows <= 0 || width <= 0) continue;
      const int rows = field->GetHeight(plane);
      if (rows < std::max(1, out_rows / 2) || field->GetRowSize(plane) < width)
        throw std::runtime_error("BobFields: a field is smaller than the clip says");
      BobPlane(field->GetReadPtr(plane), field->GetPitch(plane), rows, width, parity, frame->GetWritePtr(plane),
               frame->GetPitch(plane), out_rows);
    }
    return frame;
  }

  bool IsTopField(int n) const {
    const int field = std::clamp(n, 0, vi_.num_frames - 1);
    return (field % 2 == 0) == (order_ == FieldOrder::TopFirst);
  }

  PClip child_;
  FieldOrder order_;
  VideoInfo vi_;
  RecentFrames recent_;
};

}  // namespace

PClip BobFields(PClip fields, FieldOrder order, BobbedPlanes planes) {
  return PClip(new BobbedFields(std::move(fields), order, planes));
}

}  // namespace frameserver
