#include "ffmpeg_picture.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "frameserver/errors.h"
#include "frameserver/frames.h"

namespace frameserver::ffmpeg {
namespace {

// Of the frames pictures are copied or decoded into.
constexpr int kFrameAlignment = 32;

struct PixelMapping {
  int pixel_type = VideoInfo::CS_UNKNOWN;
  bool needs_conversion = false;
};

PixelMapping MapPixelFormat(AVPixelFormat format, bool convert) {
  switch (format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P: return {VideoInfo::CS_YV12, false};
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P: return {VideoInfo::CS_YV16, false};
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P: return {VideoInfo::CS_YV24, false};
    case AV_PIX_FMT_GRAY8: return {VideoInfo::CS_Y8, false};
    case AV_PIX_FMT_YUYV422: return {VideoInfo::CS_YUY2, false};
    case AV_PIX_FMT_BGR24: return {VideoInfo::CS_BGR24, false};
    case AV_PIX_FMT_BGRA: return {VideoInfo::CS_BGR32, false};
    default: break;
  }
  if (convert) return {VideoInfo::CS_YV12, true};
  return {};
}

// The field order: the decoded picture's own flags first, since they come
// from the coded stream (MPEG-2's picture header, H.264's picture timing),
// which is what decoders and players go by. Only a picture that does not say
// it is interlaced (coded as progressive frames) leaves it to the container.
// There TB and BT are taken as the field shown first: FFmpeg's own tool
// writes TB for pictures whose top field comes first, so that files it made
// read back as top field first.
int ImageTypeOf(const AVCodecParameters& parameters, const AVFrame& first) {
  if (first.interlaced_frame) return first.top_field_first ? VideoInfo::IT_TFF : VideoInfo::IT_BFF;
  switch (parameters.field_order) {
    case AV_FIELD_TT:
    case AV_FIELD_TB: return VideoInfo::IT_TFF;
    case AV_FIELD_BB:
    case AV_FIELD_BT: return VideoInfo::IT_BFF;
    default: return 0;
  }
}

// The planes of a frame of vi's format, as this server addresses them.
int PlaneCount(const VideoInfo& vi) { return vi.IsPlanar() && vi.HasChromaPlanes() ? 3 : 1; }
int PlaneId(const VideoInfo& vi, int p) {
  static const int kIds[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};
  return vi.IsPlanar() ? kIds[p] : 0;
}

// A frame a decoder renders into, owned by the buffer the decoder holds it
// by. The frames handed out are known by their owners' addresses.
struct RenderedFrame {
  PVideoFrame frame;
};

class RenderedFrames {
 public:
  static RenderedFrames& Instance() {
    static RenderedFrames* frames = new RenderedFrames;  // never destroyed: buffers may outlive statics
    return *frames;
  }
  void Add(const RenderedFrame* owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    owners_.insert(owner);
  }
  void Remove(const RenderedFrame* owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    owners_.erase(owner);
  }
  bool Holds(const void* owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    return owners_.count(owner) != 0;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<const void*> owners_;
};

void ReleaseRenderedFrame(void* owner, uint8_t*) {
  auto* rendered = static_cast<RenderedFrame*>(owner);
  RenderedFrames::Instance().Remove(rendered);
  delete rendered;
}

// The frame picture was decoded into, or a null frame when the decoder
// used buffers of its own.
PVideoFrame RenderedFrameOf(const AVFrame& picture) {
  if (picture.buf[0] == nullptr || picture.buf[1] != nullptr) return PVideoFrame();
  void* owner = av_buffer_get_opaque(picture.buf[0]);
  if (!RenderedFrames::Instance().Holds(owner)) return PVideoFrame();
  return static_cast<const RenderedFrame*>(owner)->frame;
}

// The frame a picture of context is decoded into, where the codec takes
// buffers from outside (DR1) and needs neither padding rows nor padding
// columns at this size; null otherwise. Its rows are aligned as the codec
// asks (alignment receives that of each plane), which may be wider than a
// copied frame's.
PVideoFrame RenderableFrame(AVCodecContext& context, const AVFrame& picture, int* alignment) {
  if (context.codec == nullptr || (context.codec->capabilities & AV_CODEC_CAP_DR1) == 0) return PVideoFrame();
  VideoInfo vi;
  switch (picture.format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P: vi.pixel_type = VideoInfo::CS_YV12; break;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P: vi.pixel_type = VideoInfo::CS_YV16; break;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P: vi.pixel_type = VideoInfo::CS_YV24; break;
    default: return PVideoFrame();
  }
  vi.width = context.width;
  vi.height = context.height;
  int width = std::max(picture.width, context.width), height = std::max(picture.height, context.height);
  avcodec_align_dimensions2(&context, &width, &height, alignment);
  if (vi.width <= 0 || vi.height <= 0 || width != vi.width || height != vi.height) return PVideoFrame();
  int rows = kFrameAlignment;
  for (int p = 0; p < 3; ++p) rows = std::max(rows, alignment[p]);
  return static_cast<FrameTarget*>(context.opaque)->Allocate(vi, rows);
}

int GetRenderBuffer(AVCodecContext* context, AVFrame* picture, int flags) {
  int alignment[AV_NUM_DATA_POINTERS] = {};
  PVideoFrame frame = RenderableFrame(*context, *picture, alignment);
  if (!frame) return avcodec_default_get_buffer2(context, picture, flags);
  constexpr int kPlanes[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};
  uint8_t* data[3] = {};
  for (int p = 0; p < 3; ++p) {
    data[p] = frame->GetWritePtr(kPlanes[p]);
    const auto align = static_cast<uintptr_t>(std::max(alignment[p], 1));
    if (data[p] == nullptr || static_cast<uintptr_t>(frame->GetPitch(kPlanes[p])) % align != 0 ||
        reinterpret_cast<uintptr_t>(data[p]) % align != 0) {
      return avcodec_default_get_buffer2(context, picture, flags);
    }
  }
  VideoFrameBuffer& buffer = *frame->buffer();
  auto* owner = new RenderedFrame{frame};
  picture->buf[0] = av_buffer_create(buffer.data(), buffer.size(), ReleaseRenderedFrame, owner, 0);
  if (picture->buf[0] == nullptr) {
    delete owner;
    return AVERROR(ENOMEM);
  }
  RenderedFrames::Instance().Add(owner);
  for (int p = 0; p < 3; ++p) {
    picture->data[p] = data[p];
    picture->linesize[p] = frame->GetPitch(kPlanes[p]);
  }
  picture->extended_data = picture->data;
  return 0;
}

}  // namespace

class FrameTarget::FramesAhead {
 public:
  FramesAhead(const VideoInfo& vi, int align) : vi_(vi), align_(align), worker_([this] { Work(); }) {}
  ~FramesAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }

  bool Makes(const VideoInfo& vi, int align) const {
    return vi.width == vi_.width && vi.height == vi_.height && vi.pixel_type == vi_.pixel_type && align == align_;
  }

  // Null when none is ready.
  PVideoFrame Take() {
    PVideoFrame frame;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ready_.empty()) return frame;
      frame = std::move(ready_.front());
      ready_.pop_front();
    }
    wake_.notify_one();
    return frame;
  }

 private:
  // Enough to cover a picture whose slices take long, few enough to add
  // little memory.
  static constexpr size_t kAhead = 4;

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || ready_.size() < kAhead; });
      if (stopping_) return;
      lock.unlock();
      PVideoFrame frame = AllocateFrameToOverwrite(vi_, align_);  // writes each row's padding: every page
      lock.lock();
      ready_.push_back(std::move(frame));
    }
  }

  const VideoInfo vi_;
  const int align_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<PVideoFrame> ready_;
  bool stopping_ = false;
  std::thread worker_;
};

FrameTarget::FrameTarget(bool ahead) : ahead_(ahead) {}
FrameTarget::~FrameTarget() = default;

void FrameTarget::Serve(AVCodecContext& context) {
  context.opaque = this;
  context.get_buffer2 = GetRenderBuffer;
}

PVideoFrame FrameTarget::Allocate(const VideoInfo& vi, int align) {
  if (ahead_) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!frames_ahead_ || !frames_ahead_->Makes(vi, align)) frames_ahead_ = std::make_unique<FramesAhead>(vi, align);
    if (PVideoFrame frame = frames_ahead_->Take()) return frame;
  }
  return AllocateFrameToOverwrite(vi, align);
}

PictureLayout::PictureLayout(const std::string& path, const AVStream& stream, const AVFrame& first, bool convert) {
  source_format_ = first.format;
  const PixelMapping mapping = MapPixelFormat(static_cast<AVPixelFormat>(first.format), convert);
  if (mapping.pixel_type == VideoInfo::CS_UNKNOWN) {
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(first.format));
    throw InputError(path + ": pixel format " + (name ? name : "unknown") +
                     " has no type here (use --convert for 8-bit 4:2:0)");
  }
  needs_conversion_ = mapping.needs_conversion;
  vi_.width = first.width;
  vi_.height = first.height;
  vi_.pixel_type = mapping.pixel_type;
  if (vi_.width <= 0 || vi_.height <= 0 || vi_.width > 16384 || vi_.height > 16384) {
    throw InputError(path + ": unsupported picture size");
  }
  if ((vi_.width >> vi_.GetPlaneWidthSubsampling() << vi_.GetPlaneWidthSubsampling()) != vi_.width ||
      (vi_.height >> vi_.GetPlaneHeightSubsampling() << vi_.GetPlaneHeightSubsampling()) != vi_.height) {
    throw InputError(path + ": odd picture size for its chroma subsampling");
  }
  AVRational rate = stream.avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = stream.r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = {25, 1};
  vi_.SetFPS(static_cast<unsigned>(rate.num), static_cast<unsigned>(rate.den));
  vi_.image_type = ImageTypeOf(*stream.codecpar, first);
  if (needs_conversion_) {
    // Fails here rather than in the first decoder that needs it.
    PictureConverter probe(*this);
  }
}

bool PictureLayout::Fits(const AVFrame& picture) const {
  return picture.width == vi_.width && picture.height == vi_.height && picture.format == source_format_;
}

PictureConverter::PictureConverter(const PictureLayout& layout) : layout_(layout) {
  if (!layout.needs_conversion_) return;
  const VideoInfo& vi = layout.vi_;
  scaler_ = sws_getContext(vi.width, vi.height, static_cast<AVPixelFormat>(layout.source_format_), vi.width,
                           vi.height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (scaler_ == nullptr) throw InputError("cannot convert this pixel format");
}

PictureConverter::~PictureConverter() { sws_freeContext(scaler_); }

PVideoFrame PictureConverter::Convert(const AVFrame& picture) const {
  const VideoInfo& vi = layout_.vi_;
  if (scaler_ == nullptr) {
    PVideoFrame rendered = RenderedFrameOf(picture);
    if (rendered && rendered->GetReadPtr(PLANAR_Y) == picture.data[0] && rendered->GetRowSize(PLANAR_Y) == vi.width &&
        rendered->GetHeight(PLANAR_Y) == vi.height) {
      return rendered;
    }
  }
  // Every byte of the picture is written below.
  PVideoFrame out = AllocateFrameToOverwrite(vi, kFrameAlignment);
  if (scaler_ != nullptr) {
    uint8_t* dst[4] = {out->GetWritePtr(PLANAR_Y), out->GetWritePtr(PLANAR_U), out->GetWritePtr(PLANAR_V), nullptr};
    int pitch[4] = {out->GetPitch(PLANAR_Y), out->GetPitch(PLANAR_U), out->GetPitch(PLANAR_V), 0};
    sws_scale(scaler_, picture.data, picture.linesize, 0, picture.height, dst, pitch);
    return out;
  }
  for (int p = 0; p < PlaneCount(vi); ++p) {
    const int id = PlaneId(vi, p);
    const PlaneSize size = PlaneSizeOf(vi, id);
    av_image_copy_plane(out->GetWritePtr(id), out->GetPitch(id), picture.data[p], picture.linesize[p], size.row_size,
                        size.height);
  }
  return out;
}

namespace {

constexpr uint64_t kDigestPrime = 0x100000001B3ull;

uint64_t Mix(uint64_t h, uint64_t word) {
  h = (h ^ word) * kDigestPrime;
  return h ^ (h >> 29);
}

}  // namespace

uint64_t Digest(const VideoFrame& frame, const VideoInfo& vi) {
  // Four independent chains over each 32 bytes, so the multiplications
  // overlap: the first decode digests every frame on the path that feeds
  // the analysis, and one chain took 50 ms of a 300-frame SD stream.
  uint64_t lanes[4] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull, 0x27D4EB2F165667C5ull};
  for (int p = 0; p < PlaneCount(vi); ++p) {
    const int id = PlaneId(vi, p);
    const PlaneSize size = PlaneSizeOf(vi, id);
    const unsigned char* row = frame.GetReadPtr(id);
    for (int y = 0; y < size.height; ++y, row += frame.GetPitch(id)) {
      int x = 0;
      for (; x + 32 <= size.row_size; x += 32) {
        uint64_t words[4];
        std::memcpy(words, row + x, sizeof words);
        for (int l = 0; l < 4; ++l) lanes[l] = Mix(lanes[l], words[l]);
      }
      for (; x + 8 <= size.row_size; x += 8) {
        uint64_t word;
        std::memcpy(&word, row + x, 8);
        lanes[0] = Mix(lanes[0], word);
      }
      for (; x < size.row_size; ++x) lanes[0] = (lanes[0] ^ row[x]) * kDigestPrime;
    }
  }
  uint64_t h = lanes[0];
  for (int l = 1; l < 4; ++l) h = Mix(h, lanes[l]);
  return h;
}

}  // namespace frameserver::ffmpeg
