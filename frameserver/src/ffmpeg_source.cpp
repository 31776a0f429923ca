#include "frameserver/ffmpeg_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <unordered_map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "frameserver/errors.h"
#include "frameserver/frames.h"

namespace frameserver {
namespace {

std::string AvErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

struct FormatCloser {
  void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct CodecCloser {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct ScalerFreer {
  void operator()(SwsContext* p) const { sws_freeContext(p); }
};

// A 64-bit digest of a decoded picture. The opening pass records one per
// frame; a frame decoded after a seek is trusted only if its digest matches,
// so a picture broken by a missing reference is never served.
uint64_t Digest(const AVFrame& frame, int planes, const int* widths, const int* heights) {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (int p = 0; p < planes; ++p) {
    const uint8_t* row = frame.data[p];
    for (int y = 0; y < heights[p]; ++y, row += frame.linesize[p]) {
      int x = 0;
      for (; x + 8 <= widths[p]; x += 8) {
        uint64_t word;
        std::memcpy(&word, row + x, 8);
        h = (h ^ word) * 0x100000001B3ull;
        h ^= h >> 29;
      }
      for (; x < widths[p]; ++x) h = (h ^ row[x]) * 0x100000001B3ull;
    }
  }
  return h;
}

// One demuxer and decoder over the file's best video stream, giving decoded
// pictures in presentation order.
// Raised by a strict decoder; the caller adds the frame number.
struct DecodeFailure {
  std::string reason;
};

class Decoder {
 public:
  // A strict decoder stops at the first damaged packet or picture; a lenient
  // one skips them (after a seek, pictures whose references lie before the
  // seek point are damaged by nature).
  Decoder(const std::string& path, bool strict) : path_(path), strict_(strict) {
    AVFormatContext* format = nullptr;
    int status = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
    if (status < 0) throw InputError(path + ": cannot open: " + AvErrorText(status));
    format_.reset(format);
    status = avformat_find_stream_info(format, nullptr);
    if (status < 0) throw InputError(path + ": cannot read stream information: " + AvErrorText(status));
    const AVCodec* codec = nullptr;
    stream_ = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream_ < 0 || codec == nullptr) throw InputError(path + ": no video stream");
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_) throw std::bad_alloc();
    avcodec_parameters_to_context(codec_.get(), format->streams[stream_]->codecpar);
    codec_->thread_count = 0;
    // A restorer wants to know about a damaged stream rather than get
    // concealed pictures.
    if (strict) codec_->err_recognition |= AV_EF_EXPLODE;
    status = avcodec_open2(codec_.get(), codec, nullptr);
    if (status < 0) throw InputError(path + ": cannot open the video decoder: " + AvErrorText(status));
    packet_.reset(av_packet_alloc());
    if (!packet_) throw std::bad_alloc();
  }

  AVStream* Stream() const { return format_->streams[stream_]; }

  // Decodes the next picture into frame; false at the end of the stream.
  bool Next(AVFrame* frame) {
    for (;;) {
      int status = avcodec_receive_frame(codec_.get(), frame);
      if (status == 0) {
        if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
          if (strict_) throw DecodeFailure{"damaged picture"};
          av_frame_unref(frame);
          continue;
        }
        return true;
      }
      if (status == AVERROR_EOF) return false;
      if (status != AVERROR(EAGAIN)) {
        if (strict_) throw DecodeFailure{AvErrorText(status)};
        return false;
      }
      if (draining_) return false;
      status = av_read_frame(format_.get(), packet_.get());
      if (status == AVERROR_EOF) {
        draining_ = true;
        avcodec_send_packet(codec_.get(), nullptr);
        continue;
      }
      if (status < 0) {
        if (strict_) throw DecodeFailure{AvErrorText(status)};
        draining_ = true;
        avcodec_send_packet(codec_.get(), nullptr);
        continue;
      }
      if (packet_->stream_index == stream_) {
        status = avcodec_send_packet(codec_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (status < 0 && status != AVERROR(EAGAIN) && strict_) throw DecodeFailure{AvErrorText(status)};
      } else {
        av_packet_unref(packet_.get());
      }
    }
  }

  // Moves to the key frame at or before timestamp; false if the container
  // refuses.
  bool SeekBefore(int64_t timestamp) {
    if (av_seek_frame(format_.get(), stream_, timestamp, AVSEEK_FLAG_BACKWARD) < 0) return false;
    avcodec_flush_buffers(codec_.get());
    draining_ = false;
    return true;
  }

  bool Rewind() {
    if (avformat_seek_file(format_.get(), stream_, INT64_MIN, INT64_MIN, INT64_MIN, AVSEEK_FLAG_BACKWARD) < 0 &&
        av_seek_frame(format_.get(), stream_, 0, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_BYTE) < 0) {
      return false;
    }
    avcodec_flush_buffers(codec_.get());
    draining_ = false;
    return true;
  }

 private:
  std::string path_;
  bool strict_;
  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  std::unique_ptr<AVCodecContext, CodecCloser> codec_;
  std::unique_ptr<AVPacket, PacketFreer> packet_;
  int stream_ = -1;
  bool draining_ = false;
};

// How a decoded picture becomes one of this server's frames.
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

int ImageTypeOf(const AVCodecParameters& parameters, const AVFrame& first) {
  switch (parameters.field_order) {
    case AV_FIELD_TT:
    case AV_FIELD_BT: return VideoInfo::IT_TFF;
    case AV_FIELD_BB:
    case AV_FIELD_TB: return VideoInfo::IT_BFF;
    case AV_FIELD_PROGRESSIVE: return 0;
    default: break;
  }
  if (!first.interlaced_frame) return 0;
  return first.top_field_first ? VideoInfo::IT_TFF : VideoInfo::IT_BFF;
}

class FFmpegClip : public IClip {
 public:
  FFmpegClip(const std::string& path, const FFmpegSourceOptions& options, std::vector<std::string>* warnings)
      : path_(path), options_(options), picture_(av_frame_alloc()) {
    if (!picture_) throw std::bad_alloc();
    Index(warnings);
    decoder_ = std::make_unique<Decoder>(path_, false);
  }

  PVideoFrame GetFrame(int n, IScriptEnvironment*) override {
    n = std::clamp(n, 0, vi_.num_frames - 1);
    if (PVideoFrame cached = FromCache(n)) return cached;
    if (next_ > n || n - next_ > kForwardReach) SeekFor(n);
    if (PVideoFrame found = DecodeUpTo(n)) return found;
    // The container moved somewhere unexpected: decode from the start,
    // which is always exact.
    Restart();
    if (PVideoFrame found = DecodeUpTo(n)) return found;
    throw InputError(path_ + ": frame " + std::to_string(n) + " cannot be decoded again");
  }
  bool GetParity(int n) override { return vi_.IsTFF() ? n % 2 == 0 : false; }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

 private:
  // Frames decoded forward rather than found by a seek.
  static constexpr int kForwardReach = 48;

  struct Entry {
    int64_t pts;
    uint64_t digest;
    bool key;
  };

  void Index(std::vector<std::string>* warnings) {
    Decoder decoder(path_, true);
    AVStream* stream = decoder.Stream();
    bool first = true;
    for (;;) {
      try {
        if (!decoder.Next(picture_.get())) break;
      } catch (const DecodeFailure& failure) {
        throw InputError(path_ + ": cannot decode frame " + std::to_string(entries_.size()) + ": " + failure.reason);
      }
      if (first) {
        Describe(*stream, *picture_);
        first = false;
      } else if (picture_->width != vi_.width || picture_->height != vi_.height ||
                 picture_->format != source_format_) {
        throw InputError(path_ + ": the picture size or format changes at frame " + std::to_string(entries_.size()));
      }
      entries_.push_back({picture_->best_effort_timestamp, DigestOf(*picture_), picture_->key_frame != 0});
      av_frame_unref(picture_.get());
    }
    if (entries_.empty()) throw InputError(path_ + ": the video stream holds no frame");
    vi_.num_frames = static_cast<int>(entries_.size());

    seekable_ = true;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].pts == AV_NOPTS_VALUE || (i > 0 && entries_[i].pts <= entries_[i - 1].pts)) {
        seekable_ = false;
        break;
      }
    }
    if (seekable_) {
      for (size_t i = 0; i < entries_.size(); ++i) by_pts_.emplace(entries_[i].pts, static_cast<int>(i));
    }
    if (seekable_ && warnings != nullptr && VariableRate(*stream)) {
      char line[160];
      std::snprintf(line, sizeof line, "%s: variable frame rate; frames are served in order at %u/%u frames/s",
                    path_.c_str(), vi_.fps_numerator, vi_.fps_denominator);
      warnings->push_back(line);
    }
  }

  void Describe(const AVStream& stream, const AVFrame& first) {
    source_format_ = first.format;
    const PixelMapping mapping = MapPixelFormat(static_cast<AVPixelFormat>(first.format), options_.convert);
    if (mapping.pixel_type == VideoInfo::CS_UNKNOWN) {
      const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(first.format));
      throw InputError(path_ + ": pixel format " + (name ? name : "unknown") +
                       " has no type here (use --convert for 8-bit 4:2:0)");
    }
    vi_.width = first.width;
    vi_.height = first.height;
    vi_.pixel_type = mapping.pixel_type;
    if (vi_.width <= 0 || vi_.height <= 0 || vi_.width > 16384 || vi_.height > 16384) {
      throw InputError(path_ + ": unsupported picture size");
    }
    if ((vi_.width >> vi_.GetPlaneWidthSubsampling() << vi_.GetPlaneWidthSubsampling()) != vi_.width ||
        (vi_.height >> vi_.GetPlaneHeightSubsampling() << vi_.GetPlaneHeightSubsampling()) != vi_.height) {
      throw InputError(path_ + ": odd picture size for its chroma subsampling");
    }
    AVRational rate = stream.avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = stream.r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = {25, 1};
    vi_.SetFPS(static_cast<unsigned>(rate.num), static_cast<unsigned>(rate.den));
    vi_.image_type = ImageTypeOf(*stream.codecpar, first);
    time_base_ = stream.time_base;
    if (mapping.needs_conversion) {
      scaler_.reset(sws_getContext(first.width, first.height, static_cast<AVPixelFormat>(first.format), first.width,
                                   first.height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
      if (!scaler_) throw InputError(path_ + ": cannot convert this pixel format");
    }
    const bool planar = vi_.IsPlanar();
    planes_ = planar ? (vi_.HasChromaPlanes() ? 3 : 1) : 1;
    if (scaler_) planes_ = 3;
    static const int kPlaneIds[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};
    for (int p = 0; p < planes_; ++p) {
      const PlaneSize size = PlaneSizeOf(vi_, kPlaneIds[p]);
      widths_[p] = size.row_size;
      heights_[p] = size.height;
    }
  }

  // True when the gaps between timestamps stray from one frame duration.
  bool VariableRate(const AVStream& stream) const {
    const double expected = av_q2d(av_inv_q(stream.avg_frame_rate.num > 0 ? stream.avg_frame_rate : AVRational{25, 1})) /
                            av_q2d(stream.time_base);
    int strays = 0;
    for (size_t i = 1; i < entries_.size(); ++i) {
      const double gap = static_cast<double>(entries_[i].pts - entries_[i - 1].pts);
      if (std::fabs(gap - expected) > 0.1 * expected + 1.0) ++strays;
    }
    return strays > 0;
  }

  uint64_t DigestOf(const AVFrame& frame) {
    if (!scaler_) return Digest(frame, planes_, widths_, heights_);
    PVideoFrame converted = Convert(frame);
    uint64_t h = 0;
    for (int p = 0; p < 3; ++p) {
      static const int kIds[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};
      const unsigned char* row = converted->GetReadPtr(kIds[p]);
      for (int y = 0; y < heights_[p]; ++y, row += converted->GetPitch(kIds[p])) {
        for (int x = 0; x < widths_[p]; ++x) h = (h ^ row[x]) * 0x100000001B3ull;
      }
    }
    return h;
  }

  PVideoFrame Convert(const AVFrame& frame) const {
    PVideoFrame out = AllocateFrame(vi_, 32);
    static const int kIds[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};
    if (scaler_) {
      uint8_t* dst[4] = {out->GetWritePtr(PLANAR_Y), out->GetWritePtr(PLANAR_U), out->GetWritePtr(PLANAR_V), nullptr};
      int pitch[4] = {out->GetPitch(PLANAR_Y), out->GetPitch(PLANAR_U), out->GetPitch(PLANAR_V), 0};
      sws_scale(scaler_.get(), frame.data, frame.linesize, 0, frame.height, dst, pitch);
      return out;
    }
    for (int p = 0; p < planes_; ++p) {
      const int id = vi_.IsPlanar() ? kIds[p] : 0;
      av_image_copy_plane(out->GetWritePtr(id), out->GetPitch(id), frame.data[p], frame.linesize[p], widths_[p],
                          heights_[p]);
    }
    return out;
  }

  void Restart() {
    if (!decoder_->Rewind()) decoder_ = std::make_unique<Decoder>(path_, false);
    next_ = 0;
    trusted_from_ = 0;
  }

  // Positions the decoder at a key frame before n, for frame-exact decoding
  // of n.
  void SeekFor(int n) {
    if (!seekable_) {
      if (next_ > n) Restart();
      return;
    }
    int key = n;
    while (key > 0 && !entries_[static_cast<size_t>(key)].key) --key;
    // Step back one key frame more when n is close after its key frame:
    // a few frames before the target are then cached too, which the
    // analysis' small backward steps use.
    if (key > 0 && n - key < 2) {
      --key;
      while (key > 0 && !entries_[static_cast<size_t>(key)].key) --key;
    }
    if (key == 0 || !decoder_->SeekBefore(entries_[static_cast<size_t>(key)].pts)) {
      Restart();
      return;
    }
    next_ = -1;  // unknown until a frame is recognised
    trusted_from_ = key;
  }

  // Decodes forward until frame n has been produced; caches what passes.
  PVideoFrame DecodeUpTo(int n) {
    PVideoFrame result;
    while (decoder_->Next(picture_.get())) {
      int index = next_;
      if (seekable_) {
        auto it = by_pts_.find(picture_->best_effort_timestamp);
        index = it == by_pts_.end() ? -1 : it->second;
      }
      if (index < 0 || index < trusted_from_) {
        av_frame_unref(picture_.get());
        continue;
      }
      next_ = index + 1;
      const Entry& entry = entries_[static_cast<size_t>(index)];
      if (DigestOf(*picture_) != entry.digest) {
        // A picture that differs from the opening pass (a reference was
        // missing after the seek): not served, and everything up to the
        // next key frame is suspect.
        av_frame_unref(picture_.get());
        trusted_from_ = index + 1;
        continue;
      }
      PVideoFrame frame = Convert(*picture_);
      av_frame_unref(picture_.get());
      Store(index, frame);
      if (index == n) return frame;
      if (index > n) return PVideoFrame();
    }
    return result;
  }

  PVideoFrame FromCache(int n) {
    auto it = cache_.find(n);
    if (it == cache_.end()) return PVideoFrame();
    recency_.splice(recency_.begin(), recency_, it->second.position);
    return it->second.frame;
  }

  void Store(int n, const PVideoFrame& frame) {
    if (cache_.count(n) != 0) return;
    const size_t bytes = frame->buffer()->size();
    recency_.push_front(n);
    cache_.emplace(n, Cached{frame, recency_.begin(), bytes});
    cached_bytes_ += bytes;
    while (cached_bytes_ > options_.cache_bytes && recency_.size() > 1) {
      const int oldest = recency_.back();
      recency_.pop_back();
      auto victim = cache_.find(oldest);
      cached_bytes_ -= victim->second.bytes;
      cache_.erase(victim);
    }
  }

  struct Cached {
    PVideoFrame frame;
    std::list<int>::iterator position;
    size_t bytes;
  };

  std::string path_;
  FFmpegSourceOptions options_;
  std::unique_ptr<Decoder> decoder_;
  std::unique_ptr<AVFrame, FrameFreer> picture_;
  std::unique_ptr<SwsContext, ScalerFreer> scaler_;
  VideoInfo vi_;
  AVRational time_base_{1, 1};
  int source_format_ = -1;
  int planes_ = 1;
  int widths_[3] = {};
  int heights_[3] = {};

  std::vector<Entry> entries_;
  std::unordered_map<int64_t, int> by_pts_;
  bool seekable_ = false;

  int next_ = 0;          // frame the decoder produces next; -1 after a seek
  int trusted_from_ = 0;  // frames below this are not taken from the decoder

  std::unordered_map<int, Cached> cache_;
  std::list<int> recency_;
  size_t cached_bytes_ = 0;
};

}  // namespace

PClip OpenFFmpeg(const std::string& path, const FFmpegSourceOptions& options, std::vector<std::string>* warnings) {
  av_log_set_level(AV_LOG_QUIET);
  return PClip(new FFmpegClip(path, options, warnings));
}

bool LooksLikeY4m(const std::string& path) {
  if (path == "-") return true;
  std::ifstream in(path, std::ios::binary);
  char magic[10] = {};
  in.read(magic, sizeof magic);
  return in.gcount() == 10 && std::memcmp(magic, "YUV4MPEG2 ", 10) == 0;
}

}  // namespace frameserver
