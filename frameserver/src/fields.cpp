/*
 * Splits each frame of a clip into two half-height fields, and weaves pairs of fields back into
 * frames, both as clips that wrap a child clip. Splitting makes a field as a view of its frame
 * that takes every second row, and keeps recent frames because two fields share one. Weaving first
 * tries to undo such views by restoring the frame's layout, and copies rows alternately into a new
 * frame only when that fails. In both directions the order passed in, not the child's own flags,
 * decides which field holds the even rows.
 */
#include "frameserver/fields.h"

#include <cstring>
#include <stdexcept>

#include "frameserver/frames.h"
#include "recent_frames.h"

namespace frameserver {
namespace {

// Out-of-range requests get the nearest end: with count 10, -3 gives 0 and 12 gives 9. count must
// be at least 1, which both constructors ensure by refusing shorter clips.
int ClampFrame(int n, int count) { return n < 0 ? 0 : n >= count ? count - 1 : n; }

// Both flags are cleared first, so an order inherited from the child cannot remain beside the new
// one.
int FieldImageType(int image_type, FieldOrder order) {
  image_type &= ~(VideoInfo::IT_TFF | VideoInfo::IT_BFF);
  return image_type | (order == FieldOrder::TopFirst ? VideoInfo::IT_TFF : VideoInfo::IT_BFF);
}

// With bottom first, even fields are bottom and odd ones top: for field 5 both comparisons are
// false, so they agree and the result is true.
bool IsTopField(int field, FieldOrder order) { return (field % 2 == 0) == (order == FieldOrder::TopFirst); }

// A clip that keeps its child and offers no audio; the frame logic lives in
// the two subclasses.
class FieldClipBase : public IClip {
 public:
  // vi_ is read through child_, as the parameter has already been moved from; this relies on
  // child_ being declared before vi_.
  explicit FieldClipBase(PClip child) : child_(std::move(child)), vi_(child_->GetVideoInfo()) {}
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

 protected:
  PClip child_;
  VideoInfo vi_;
};

// Frames a field splitter keeps: requests for fields come in overlapping
// windows (a repaired frame reads the fields around it, neighbouring frames
// read mostly the same ones, several threads read near each other), and a
// frame read again costs a whole read of the file's frame.
constexpr size_t kKeptFrames = 40;
constexpr size_t kKeptBytes = size_t{96} << 20;

// Planes totalling 3,110,400 bytes give 100,663,296 / 3,110,400 = 32 frames. At least 2 are kept
// even if they exceed the budget. This runs before the constructor's checks, hence the guard
// against dividing by zero.
size_t FramesToKeep(const VideoInfo& vi) {
  size_t bytes = 0;
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const PlaneSize size = PlaneSizeOf(vi, plane);
    bytes += static_cast<size_t>(size.row_size) * static_cast<size_t>(size.height);
  }
  const size_t fit = bytes == 0 ? kKeptFrames : kKeptBytes / bytes;
  return fit < 2 ? 2 : fit > kKeptFrames ? kKeptFrames : fit;
}

class SeparatedFields : public FieldClipBase {
 public:
  SeparatedFields(PClip frames, FieldOrder order)
      : FieldClipBase(std::move(frames)), order_(order), frames_(FramesToKeep(child_->GetVideoInfo())) {
    const VideoInfo& in = child_->GetVideoInfo();
    const int chroma_rows = PlaneSizeOf(in, PLANAR_U).height;
    if (in.num_frames <= 0) throw std::invalid_argument("SeparateFields: the clip has no frames");
    if (!in.IsPlanar()) throw std::invalid_argument("SeparateFields: the clip is not planar");
    // Chroma is checked separately: in 4:2:0, 486 luma rows are even but leave 243 chroma rows,
    // which cannot make two equal fields.
    if (in.height % 2 != 0 || chroma_rows % 2 != 0)
      throw std::invalid_argument("SeparateFields: every plane needs an even number of rows");
    vi_.height = in.height / 2;
    vi_.num_frames = in.num_frames * 2;
    // Twice the frames at twice the rate keep the duration unchanged.
    vi_.SetFPS(in.fps_numerator * 2, in.fps_denominator);
    vi_.image_type = FieldImageType(in.image_type, order) | VideoInfo::IT_FIELDBASED;
  }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    const int field = ClampFrame(n, vi_.num_frames);
    const int number = field / 2;
    // Fields 2k and 2k + 1 both ask for frame k, so the second can reuse the frame kept for the
    // first.
    const PVideoFrame frame = frames_.Get(number, [&] { return child_->GetFrame(number, env); });
    const int first_row = IsTopField(field, order_) ? 0 : 1;
    return FrameView(frame, first_row, first_row, 2, frame->GetHeight(PLANAR_Y) / 2,
                     frame->GetHeight(PLANAR_U) / 2);
  }
  bool GetParity(int n) override { return IsTopField(ClampFrame(n, vi_.num_frames), order_); }

 private:
  FieldOrder order_;
  RecentFrames frames_;
};

class WovenFields : public FieldClipBase {
 public:
  WovenFields(PClip fields, FieldOrder order, WovenLayout layout)
      : FieldClipBase(std::move(fields)), order_(order), layout_(layout) {
    const VideoInfo& in = child_->GetVideoInfo();
    if (in.num_frames < 2) throw std::invalid_argument("WeaveFields: the clip has fewer than two fields");
    if (!in.IsPlanar()) throw std::invalid_argument("WeaveFields: the clip is not planar");
    vi_.height = in.height * 2;
    // An odd last field is dropped: 7 fields make 3 frames.
    vi_.num_frames = in.num_frames / 2;
    vi_.SetFPS(in.fps_numerator, in.fps_denominator * 2);
    vi_.image_type = FieldImageType(in.image_type, order) & ~VideoInfo::IT_FIELDBASED;
  }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    const int frame = ClampFrame(n, vi_.num_frames);
    // Fields are fetched in stream order; only afterwards does the field order decide which one is
    // top.
    PVideoFrame first = child_->GetFrame(2 * frame, env);
    PVideoFrame second = child_->GetFrame(2 * frame + 1, env);
    const bool top_first = order_ == FieldOrder::TopFirst;
    const PVideoFrame& top = top_first ? first : second;
    const PVideoFrame& bottom = top_first ? second : first;
    if (PVideoFrame whole = RejoinedView(top, bottom)) return whole;
    return Interleave(*top, *bottom);
  }
  bool GetParity(int) override { return order_ == FieldOrder::TopFirst; }

 private:
  static const int kPlanes[3];

  // When both fields are the two halves of one frame (as SeparateFields cuts
  // them), that frame is given back as it was, without copying.
  static PVideoFrame RejoinedView(const PVideoFrame& top, const PVideoFrame& bottom) {
    // An empty result sends the caller to Interleave, so a mismatch costs a copy and is not an
    // error.
    if (top->buffer() != bottom->buffer()) return PVideoFrame();
    PlaneLayout planes[3];
    for (int p = 0; p < 3; ++p) {
      const PlaneLayout& t = top->layout(kPlanes[p]);
      const PlaneLayout& b = bottom->layout(kPlanes[p]);
      if (t.pitch == 0 && b.pitch == 0) continue;
      // The bottom field must start exactly one frame row below the top one. Offsets 0 and 768
      // with pitch 1536 pass, and give back pitch 768 at twice the height.
      if (t.pitch != b.pitch || t.pitch % 2 != 0 || t.row_size != b.row_size || t.height != b.height ||
          b.offset != t.offset + t.pitch / 2)
        return PVideoFrame();
      planes[p] = {t.offset, t.pitch / 2, t.row_size, t.height * 2};
    }
    return PVideoFrame(new VideoFrame(top->buffer(), planes[0], planes[1], planes[2]));
  }

  // Every picture byte of the woven frame is written below, so it is not
  // filled with black first.
  PVideoFrame Interleave(const VideoFrame& top, const VideoFrame& bottom) const {
    PVideoFrame woven = layout_ == WovenLayout::Packed ? AllocatePackedFrame(vi_) : AllocateFrameToOverwrite(vi_);
    for (int plane : kPlanes) {
      const int rows = woven->GetHeight(plane);
      if (woven->GetPitch(plane) == 0 || rows == 0) continue;
      const size_t row_size = static_cast<size_t>(woven->GetRowSize(plane));
      // The copy below takes its sizes from the woven frame, so a smaller field would be read past
      // its end.
      if (top.GetRowSize(plane) < static_cast<int>(row_size) || bottom.GetRowSize(plane) < static_cast<int>(row_size) ||
          top.GetHeight(plane) * 2 < rows || bottom.GetHeight(plane) * 2 < rows)
        throw std::runtime_error("WeaveFields: a field is smaller than the clip says");
      unsigned char* to = woven->GetWritePtr(plane);
      const ptrdiff_t pitch = woven->GetPitch(plane);
      for (int row = 0; row < rows; ++row) {
        const VideoFrame& field = row % 2 == 0 ? top : bottom;
        // Woven row 5 is row 2 of the bottom field.
        std::memcpy(to + row * pitch, field.GetReadPtr(plane) + (row / 2) * static_cast<ptrdiff_t>(field.GetPitch(plane)),
                    row_size);
      }
    }
    return woven;
  }

  FieldOrder order_;
  WovenLayout layout_;
};

// RejoinedView fills its layouts in this order and hands them to VideoFrame by position.
const int WovenFields::kPlanes[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};

}  // namespace

// Top first wins if both flags are set; an empty result means that the clip declares no order.
std::optional<FieldOrder> FieldOrderOf(const VideoInfo& vi) {
  if (vi.IsTFF()) return FieldOrder::TopFirst;
  if (vi.IsBFF()) return FieldOrder::BottomFirst;
  return std::nullopt;
}

PClip SeparateFields(PClip frames, FieldOrder order) { return PClip(new SeparatedFields(std::move(frames), order)); }

PClip WeaveFields(PClip fields, FieldOrder order, WovenLayout layout) {
  return PClip(new WovenFields(std::move(fields), order, layout));
}

}  // namespace frameserver
