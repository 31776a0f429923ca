/*
 * Encodes a clip's pictures with libavcodec and muxes them into a container, together with packets
 * copied from another file where asked. A picture is copied into a short queue on the caller's
 * thread; the encoding thread sends it to the codec, and each finished packet is muxed after the
 * copied packets due by then. The muxer's bytes pass through an I/O context into the SeekableSink.
 * Construction does the whole set-up, header included; pictures follow, and a final commit flushes
 * the codec, the muxer and the sink, in that order. A failure on the encoding thread is stored and
 * raised again in the caller's next call.
 */
#include "ffmpeg_module.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include "encoded_containers.h"
#include "frameserver/errors.h"
#include "frameserver/frames.h"

namespace frameserver {
namespace ffmpeg {
namespace {

std::string AvErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Video encoders worth suggesting, in the order they are offered.
const char* const kSuggestedEncoders[] = {"ffv1", "libx264", "libx265", "utvideo", "huffyuv", "prores_ks",
                                          "mpeg2video", "mpeg4", "libvpx-vp9", "libsvtav1", "libaom-av1"};

// Only names this libavcodec was built with are listed. "none" means none of the suggested ones is
// present; another encoder may still exist.
std::string AvailableEncoders() {
  std::string list;
  for (const char* name : kSuggestedEncoders) {
    if (avcodec_find_encoder_by_name(name) == nullptr) continue;
    list += list.empty() ? name : std::string(", ") + name;
  }
  return list.empty() ? "none" : list;
}

// AV_PIX_FMT_NONE stands for a format that cannot be encoded; OpenEncoder turns it into an error.
// The planar formats returned here keep Y, U and V in data[0] to data[2], which Write relies on.
AVPixelFormat PixelFormatOf(const VideoInfo& vi) {
  if (vi.IsYV12()) return AV_PIX_FMT_YUV420P;
  if (vi.Is(VideoInfo::CS_YV16)) return AV_PIX_FMT_YUV422P;
  if (vi.Is(VideoInfo::CS_YV24)) return AV_PIX_FMT_YUV444P;
  if (vi.IsY8()) return AV_PIX_FMT_GRAY8;
  return AV_PIX_FMT_NONE;
}

// A codec without a format list is let through, which leaves the decision to avcodec_open2. A list
// ends with AV_PIX_FMT_NONE.
bool EncoderTakes(const AVCodec& codec, AVPixelFormat format) {
  if (codec.pix_fmts == nullptr) return true;
  for (const AVPixelFormat* f = codec.pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == format) return true;
  }
  return false;
}

// x264 and x265 print their own complaint about an unknown preset, so the
// name is checked here first.
const char* const kX26xPresets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                    "medium",    "slow",      "slower",   "veryslow", "placebo"};

// Other codecs pass unchecked. The names are gathered during the search, so the list is complete
// by the time the search has failed and the message needs it.
void CheckPreset(const char* codec, const std::string& preset) {
  if (std::strcmp(codec, "libx264") != 0 && std::strcmp(codec, "libx265") != 0) return;
  std::string names;
  for (const char* name : kX26xPresets) {
    if (preset == name) return;
    names += names.empty() ? name : std::string(", ") + name;
  }
  throw InputError("--preset " + preset + " is not a preset of " + codec + " (" + names + ")");
}

// Looks only among the codec's own options, so a generic option of the same name does not count. A
// codec without private data has none.
bool HasPrivateOption(AVCodecContext* context, const char* option) {
  return context->priv_data != nullptr && av_opt_find(context->priv_data, option, nullptr, 0, 0) != nullptr;
}

// For the output: this frees the context but leaves pb alone, which belongs to SinkIo. A context
// from avformat_open_input needs InputCloser instead, which also closes the file.
struct FormatFreer {
  void operator()(AVFormatContext* p) const { avformat_free_context(p); }
};
struct InputCloser {
  void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct CodecFreer {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};
// avio_context_free does not free the buffer. It is taken from the context because libavformat may
// have replaced the one first passed in.
struct IoFreer {
  void operator()(AVIOContext* p) const {
    if (p != nullptr) av_freep(&p->buffer);
    avio_context_free(&p);
  }
};

// Takes everything and keeps nothing: for trying a set-up out.
class DiscardSink : public SeekableSink {
 public:
  // The size is the furthest position written, so writing over earlier bytes does not add to it:
  // after 100 bytes, a seek to 10 and 4 more bytes, the position is 14 and the size still 100.
  void Write(const uint8_t*, size_t size) override {
    position_ += static_cast<int64_t>(size);
    size_ = std::max(size_, position_);
  }
  // Any whence but SEEK_CUR and SEEK_END counts from the start. A target before the start returns
  // -1 and leaves the position as it was; one past the end is allowed and does not change the size
  // until something is written.
  int64_t Seek(int64_t offset, int whence) override {
    const int64_t base = whence == SEEK_CUR ? position_ : whence == SEEK_END ? size_ : 0;
    if (base + offset < 0) return -1;
    return position_ = base + offset;
  }
  int64_t Size() override { return size_; }
  void Commit() override {}

 private:
  int64_t position_ = 0;
  int64_t size_ = 0;
};

// An AVIOContext that writes into a SeekableSink. The sink's errors cannot
// cross the C libraries: they are kept and raised once the library call
// has returned.
class SinkIo {
 public:
  explicit SinkIo(SeekableSink& sink) : sink_(sink) {
    constexpr int kBufferSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (buffer == nullptr) throw std::bad_alloc();
    // The context keeps this as its opaque pointer, so a SinkIo must stay at one address while the
    // context lives. The 1 makes it a writing context, hence no read callback.
    io_.reset(avio_alloc_context(buffer, kBufferSize, 1, this, nullptr, &SinkIo::WritePacket, &SinkIo::SeekPacket));
    if (!io_) {
      // The context takes over the buffer only when it was created; until then it has to be freed
      // here.
      av_free(buffer);
      throw std::bad_alloc();
    }
  }

  AVIOContext* Context() const { return io_.get(); }

  void ThrowIfFailed() const {
    if (!error_.empty()) throw InputError(error_);
  }

  // Flushes what is buffered; throws when any write failed.
  void Finish(const std::string& name) {
    // Up to a buffer full of bytes may not have reached the sink yet, so a failure can first show
    // here. The sink's own message is raised in preference to the library's code.
    avio_flush(io_.get());
    ThrowIfFailed();
    if (io_->error < 0) throw InputError(name + ": write failed: " + AvErrorText(io_->error));
  }

 private:
  // Called from inside libavformat, so an exception is turned into an error code here. Only the
  // first message is kept, as later failures may merely follow from it.
  static int WritePacket(void* opaque, uint8_t* data, int size) {
    SinkIo& self = *static_cast<SinkIo*>(opaque);
    try {
      self.sink_.Write(data, static_cast<size_t>(size));
      return size;
    } catch (const std::exception& error) {
      if (self.error_.empty()) self.error_ = error.what();
      return AVERROR(EIO);
    }
  }

  static int64_t SeekPacket(void* opaque, int64_t offset, int whence) {
    SinkIo& self = *static_cast<SinkIo*>(opaque);
    // AVSEEK_SIZE asks for the size and must not move the position. AVSEEK_FORCE is a flag added
    // to whence and is masked off, so the sink sees a plain SEEK_SET, SEEK_CUR or SEEK_END.
    if (whence & AVSEEK_SIZE) return self.sink_.Size();
    const int64_t position = self.sink_.Seek(offset, whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(EIO) : position;
  }

  SeekableSink& sink_;
  std::unique_ptr<AVIOContext, IoFreer> io_;
  std::string error_;
};

// The audio and subtitle streams of a source file, copied into a muxer
// packet for packet. Timestamps are moved so that the source's first video
// frame (and, for a part, the part's start) lands at time 0 of the output.
class PacketCopier {
 public:
  explicit PacketCopier(const StreamCopy& copy) : copy_(copy), packet_(av_packet_alloc()) {
    if (!packet_) throw std::bad_alloc();
    AVFormatContext* source = nullptr;
    int status = avformat_open_input(&source, copy.source.c_str(), nullptr, nullptr);
    if (status < 0) throw InputError(copy.source + ": cannot open: " + AvErrorText(status));
    // Owned only from here on: avformat_open_input frees the context itself when it fails. Later
    // throws in this constructor then close the file.
    source_.reset(source);
    status = avformat_find_stream_info(source, nullptr);
    if (status < 0) throw InputError(copy.source + ": cannot read stream information: " + AvErrorText(status));
    // A source without video is accepted; its timestamps are then taken to start at 0.
    const int video = av_find_best_stream(source, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video >= 0) video_stream_ = source->streams[video];
  }

  // The source video's pixel shape, for the output to keep; 0/1 when unknown.
  AVRational SampleAspectRatio() const {
    if (video_stream_ == nullptr) return AVRational{0, 1};
    return av_guess_sample_aspect_ratio(source_.get(), video_stream_, nullptr);
  }

  // Adds an output stream for each audio and subtitle stream the container
  // can hold, and a line in warnings for each it cannot.
  void AddStreams(AVFormatContext* output, const std::string& name, std::vector<std::string>* warnings) {
    // Kept because CopyUpTo reads the output streams' time bases, so AddStreams has to come first.
    // There is one mapping per source stream, and those skipped below keep output_index -1.
    output_ = output;
    streams_.assign(source_->nb_streams, Mapping{});
    const AVRational video_base = video_stream_ ? video_stream_->time_base : AVRational{1, 1};
    const int64_t video_start =
        video_stream_ && video_stream_->start_time != AV_NOPTS_VALUE ? video_stream_->start_time : 0;
    for (unsigned i = 0; i < source_->nb_streams; ++i) {
      const AVStream* in = source_->streams[i];
      const AVMediaType type = in->codecpar->codec_type;
      if (type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE) continue;
      // Only a definite 0 leaves the stream out. A negative answer means the muxer cannot tell,
      // and the stream is tried.
      if (avformat_query_codec(output->oformat, in->codecpar->codec_id, FF_COMPLIANCE_NORMAL) == 0) {
        if (warnings != nullptr) {
          warnings->push_back(name + ": the container cannot hold stream " + std::to_string(i) + " (" +
                              avcodec_get_name(in->codecpar->codec_id) + "); it is left out");
        }
        continue;
      }
      AVStream* out = avformat_new_stream(output, nullptr);
      if (out == nullptr) throw std::bad_alloc();
      if (avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) throw std::bad_alloc();
      // The tag belongs to the source's container; 0 lets the muxer choose its own.
      out->codecpar->codec_tag = 0;
      out->time_base = in->time_base;
      out->disposition = in->disposition;
      av_dict_copy(&out->metadata, in->metadata, 0);
      Mapping& mapping = streams_[i];
      mapping.output_index = out->index;
      // The shift is in the source stream's own units. With video starting at 9000 in 1/90000 s
      // and audio in 1/48000 s it is 4800; a part from 2.0 s adds 96000, giving 100800. An audio
      // packet stamped 124800 then lands at 24000, or 0.5 s.
      mapping.shift = av_rescale_q(video_start, video_base, in->time_base);
      if (!copy_.whole) mapping.shift += std::llround(copy_.from_seconds / av_q2d(in->time_base));
    }
  }

  // Hands write the packets that start before limit seconds of output, in
  // the source's order, with output stream numbers and time bases.
  template <typename Write>
  void CopyUpTo(double limit, Write&& write) {
    // Used only when a part is copied, not the whole file.
    const double part_length = copy_.to_seconds - copy_.from_seconds;
    while (!done_) {
      // A packet that lay beyond the previous call's limit is still held; reading another here
      // would lose it.
      if (!holding_) {
        if (av_read_frame(source_.get(), packet_.get()) < 0) {
          done_ = true;
          return;
        }
        holding_ = true;
      }
      // A demuxer may add streams while it reads, so this can lie beyond streams_, which was sized
      // once in AddStreams.
      const unsigned index = static_cast<unsigned>(packet_->stream_index);
      const int64_t stamp = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
      // A packet of a stream left out, or with no time to place it by.
      if (index >= streams_.size() || streams_[index].output_index < 0 || stamp == AV_NOPTS_VALUE) {
        Release();
        continue;
      }
      const Mapping& mapping = streams_[index];
      const AVStream* in = source_->streams[index];
      const double at = (stamp - mapping.shift) * av_q2d(in->time_base);  // seconds of output
      // The packet stays held with its timestamps untouched, so the next call can test it again
      // against a higher limit. One exactly at limit still goes out.
      if (at > limit) return;
      // A part includes its start but not its end: for 10 s to 15 s, a packet at 0.0 is kept and
      // one at 5.0 dropped. A packet past the end does not stop the reading at once, since another
      // stream may still have packets that belong to the part.
      if (!copy_.whole && (at < 0.0 || at >= part_length)) {
        // Files interleave their streams within a second or so.
        if (at > part_length + 10.0) done_ = true;
        Release();
        continue;
      }
      if (packet_->pts != AV_NOPTS_VALUE) packet_->pts -= mapping.shift;
      if (packet_->dts != AV_NOPTS_VALUE) packet_->dts -= mapping.shift;
      packet_->stream_index = mapping.output_index;
      // The byte position refers to the source file and means nothing in the output.
      packet_->pos = -1;
      // The output time base is read now, not remembered from AddStreams, because
      // avformat_write_header may have changed it.
      av_packet_rescale_ts(packet_.get(), in->time_base, output_->streams[mapping.output_index]->time_base);
      // Cleared before the call, because write gives the packet's contents to the muxer and may
      // throw; either way packet_ must not count as held afterwards.
      holding_ = false;
      write(packet_.get());
    }
  }

 private:
  struct Mapping {
    int output_index = -1;  // -1: not copied
    int64_t shift = 0;      // subtracted from the source's timestamps
  };

  void Release() {
    av_packet_unref(packet_.get());
    holding_ = false;
  }

  StreamCopy copy_;
  std::unique_ptr<AVFormatContext, InputCloser> source_;
  std::unique_ptr<AVPacket, PacketFreer> packet_;
  // Points into source_, which owns it; null when the source has no video.
  AVStream* video_stream_ = nullptr;
  // Borrowed from the Encoder, which declares its copier after its output and so destroys the
  // copier first.
  AVFormatContext* output_ = nullptr;
  std::vector<Mapping> streams_;
  bool holding_ = false;  // packet_ holds a packet not yet placed
  bool done_ = false;
};

}  // namespace

std::string LibraryVersions() {
  // The libraries pack major, minor and micro into one number, the last two in 8 bits each:
  // 0x010203 reads as 1.2.3.
  auto version = [](unsigned v) {
    return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xff) + "." + std::to_string(v & 0xff);
  };
  return "libavformat " + version(avformat_version()) + ", libavcodec " + version(avcodec_version());
}

// Built, fed and finished from the caller's side, with one worker thread in between. After a
// failure it stays failed: the stored exception is raised by each later Write or Commit, and the
// sink is not committed.
class Encoder {
 public:
  Encoder(std::unique_ptr<SeekableSink> sink, const std::string& name, const VideoInfo& vi,
       const EncodingOptions& options, const StreamCopy* copy, std::vector<std::string>* warnings)
      : sink_(std::move(sink)), io_(*sink_), name_(name), vi_(vi), packet_(av_packet_alloc()) {
    if (!packet_) throw std::bad_alloc();
    // This setting holds for the whole process, not just this encoder. Failures are reported
    // through exceptions instead.
    av_log_set_level(AV_LOG_QUIET);
    const Container* container = ContainerFor(name);
    if (container == nullptr) {
      throw InputError(name + ": unknown container; encoded output is written as .mkv, .mp4 or .mov "
                              "(.y4m or - for y4m)");
    }
    AVFormatContext* format = nullptr;
    if (avformat_alloc_output_context2(&format, nullptr, container->muxer, nullptr) < 0 || format == nullptr) {
      throw InputError(name + ": this libavformat cannot write " + container->muxer + " files");
    }
    output_.reset(format);
    // Created before OpenEncoder, which asks it for the pixel shape. Its streams are added after
    // OpenEncoder, so the video is the first stream of the output, and before the header, which
    // fixes the set of streams.
    if (copy != nullptr) copier_ = std::make_unique<PacketCopier>(*copy);
    OpenEncoder(options.codec.empty() ? container->default_codec : options.codec, options);
    if (copier_) copier_->AddStreams(output_.get(), name_, warnings);
    output_->pb = io_.Context();
    if (avformat_write_header(output_.get(), nullptr) < 0) {
      io_.ThrowIfFailed();
      throw InputError(name_ + ": the " + container->extension + " container cannot hold " + codec_->codec->name +
                       " video; try --codec libx264 or another container");
    }
    // Started last, as nothing after it can throw: were the constructor to fail with the thread
    // running, the destructor would not run to join it and the program would terminate.
    encoder_ = std::thread([this] { EncodeQueued(); });
  }

  ~Encoder() {
    // After Commit the thread is already joined and this does nothing more than set the flags.
    // Otherwise pictures still queued are dropped.
    StopEncoding(true);
    // An unfinished file is dropped with its sink; the contexts free what
    // the libraries still buffer.
    if (output_) output_->pb = nullptr;
  }

  // Copies the picture and queues it; the encoding thread takes it from there.
  void Write(const VideoFrame& frame) {
    std::unique_ptr<AVFrame, FrameFreer> picture(av_frame_alloc());
    if (!picture) throw std::bad_alloc();
    picture->format = codec_->pix_fmt;
    picture->width = vi_.width;
    picture->height = vi_.height;
    // Needs format, width and height set first; 0 lets the library choose the alignment, so
    // linesize may differ from the frame's pitch.
    if (av_frame_get_buffer(picture.get(), 0) < 0) throw std::bad_alloc();
    static const int kPlanes[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};
    for (int p = 0; p < 3; ++p) {
      const PlaneSize size = PlaneSizeOf(vi_, kPlanes[p]);
      if (size.height == 0) continue;
      if (frame.GetRowSize(kPlanes[p]) < size.row_size || frame.GetHeight(kPlanes[p]) < size.height)
        throw std::invalid_argument("EncodedWriter: the frame is smaller than the clip's format");
      av_image_copy_plane(picture->data[p], picture->linesize[p], frame.GetReadPtr(kPlanes[p]),
                          frame.GetPitch(kPlanes[p]), size.row_size, size.height);
    }
    // Counted in frames, which is the codec's time base: at 30000/1001 frames a second, picture 30
    // is shown at 30 * 1001 / 30000 = 1.001 s.
    picture->pts = frames_++;
    std::unique_lock<std::mutex> lock(mutex_);
    // Four queued pictures make the caller wait, which bounds the memory used. The test of
    // failure_ matters because a failed thread takes no more pictures, and the wait would
    // otherwise never end.
    room_.wait(lock, [&] { return queue_.size() < kQueueDepth || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    queue_.push_back(std::move(picture));
    work_.notify_one();
  }

  void Commit() {
    // Joining comes first: from here on the libraries belong to this thread, and failure_ can be
    // read without the lock.
    StopEncoding(false);
    if (failure_) std::rethrow_exception(failure_);
    // A null frame tells the codec that no more will come, so it releases the pictures it was
    // holding back; Drain then runs to AVERROR_EOF.
    avcodec_send_frame(codec_.get(), nullptr);
    Drain();
    // No limit any more: copied packets later than the last picture go out too. They must precede
    // the trailer, which ends the muxing.
    CopyPackets(std::numeric_limits<double>::infinity());
    Check(av_write_trailer(output_.get()), "cannot finish the file");
    // The sink is committed only after the last buffered bytes have reached it without an error.
    io_.Finish(name_);
    output_->pb = nullptr;
    sink_->Commit();
  }

 private:
  // Options take effect only if set before avcodec_open2, and the output stream is described only
  // after it, once the codec has filled in its headers. Each unsuitable setting raises an
  // InputError.
  void OpenEncoder(const std::string& codec_name, const EncodingOptions& options) {
    const AVCodec* codec = avcodec_find_encoder_by_name(codec_name.c_str());
    if (codec == nullptr || codec->type != AVMEDIA_TYPE_VIDEO) {
      throw InputError(name_ + ": this libavcodec has no video encoder " + codec_name +
                       " (available: " + AvailableEncoders() + ")");
    }
    const AVPixelFormat format = PixelFormatOf(vi_);
    if (format == AV_PIX_FMT_NONE) throw InputError(name_ + ": only planar YUV and grey can be encoded");
    if (!EncoderTakes(*codec, format)) {
      throw InputError(name_ + ": " + codec->name + " cannot encode " + av_get_pix_fmt_name(format));
    }
    if (vi_.fps_numerator == 0 || vi_.fps_denominator == 0 || vi_.width <= 0 || vi_.height <= 0)
      throw InputError(name_ + ": cannot encode a clip without size or frame rate");
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_) throw std::bad_alloc();
    AVCodecContext& context = *codec_;
    context.width = vi_.width;
    context.height = vi_.height;
    context.pix_fmt = format;
    context.time_base = AVRational{static_cast<int>(vi_.fps_denominator), static_cast<int>(vi_.fps_numerator)};
    context.framerate = AVRational{static_cast<int>(vi_.fps_numerator), static_cast<int>(vi_.fps_denominator)};
    context.field_order = AV_FIELD_PROGRESSIVE;
    const AVRational aspect = copier_ ? copier_->SampleAspectRatio() : AVRational{0, 1};
    if (aspect.num > 0 && aspect.den > 0) context.sample_aspect_ratio = aspect;
    // 0 lets libavcodec choose the number of threads.
    context.thread_count = 0;
    // Such containers keep the codec's headers once in the file header rather than in the packets.
    // The codec has to know before it is opened.
    if (output_->oformat->flags & AVFMT_GLOBALHEADER) context.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (std::strcmp(codec->name, "ffv1") == 0) {
      // Version 3: sliced, so it encodes and decodes on several threads,
      // with a checksum per slice.
      context.level = 3;
      context.slices = 16;
      av_opt_set_int(context.priv_data, "slicecrc", 1, 0);
    }
    if (options.crf) {
      // Checked first so that a codec without the option gives an error naming the switch.
      if (!HasPrivateOption(&context, "crf"))
        throw InputError(std::string("--crf does not apply to ") + codec->name + " (it applies to libx264 and the like)");
      av_opt_set_double(context.priv_data, "crf", *options.crf, 0);
    }
    if (!options.preset.empty()) {
      if (!HasPrivateOption(&context, "preset"))
        throw InputError(std::string("--preset does not apply to ") + codec->name);
      CheckPreset(codec->name, options.preset);
      av_opt_set(context.priv_data, "preset", options.preset.c_str(), 0);
    }
    const int status = avcodec_open2(&context, codec, nullptr);
    if (status < 0) {
      throw InputError(name_ + ": cannot open the " + codec->name + " encoder" +
                       (options.preset.empty() ? "" : " (is '" + options.preset + "' one of its presets?)") + ": " +
                       AvErrorText(status));
    }
    AVStream* stream = avformat_new_stream(output_.get(), nullptr);
    if (stream == nullptr) throw std::bad_alloc();
    Check(avcodec_parameters_from_context(stream->codecpar, &context), "cannot set up the video stream");
    // Only a proposal: the muxer may choose another time base when it writes the header, so Drain
    // converts to the stream's current one.
    stream->time_base = context.time_base;
    stream->avg_frame_rate = context.framerate;
    stream->sample_aspect_ratio = context.sample_aspect_ratio;
    video_index_ = stream->index;
  }

  void Check(int status, const char* what) const {
    if (status >= 0) return;
    // The libraries see a failed write only as an I/O error; the sink's stored message says more
    // and goes first.
    io_.ThrowIfFailed();
    throw InputError(name_ + ": " + what + ": " + AvErrorText(status));
  }

  void EncodeQueued() {
    for (;;) {
      std::unique_ptr<AVFrame, FrameFreer> picture;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Ending alone does not stop the loop while pictures are queued: with three waiting when
        // Commit is called, all three are encoded before the return. Abandoning leaves at once.
        // The lock covers only the taking, so Write can queue while a picture is encoded.
        work_.wait(lock, [&] { return !queue_.empty() || ending_ || abandoned_; });
        if (abandoned_ || queue_.empty()) return;
        picture = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
      }
      try {
        // Drain has emptied the codec after the previous picture, so it has no reason to refuse
        // this one with AVERROR(EAGAIN).
        const int status = avcodec_send_frame(codec_.get(), picture.get());
        if (status < 0) {
          throw InputError(name_ + ": cannot encode frame " + std::to_string(picture->pts) + ": " +
                           AvErrorText(status));
        }
        Drain();
      } catch (...) {
        // An exception leaving a thread would end the program, so it is stored for the caller, and
        // a Write waiting for room is woken to raise it.
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = std::current_exception();
        room_.notify_all();
        return;
      }
    }
  }

  // Waits for the encoding thread: after the queued frames, or at once
  // when the file is abandoned.
  void StopEncoding(bool abandon) {
    {
      // Set under the lock, or the thread could test its condition just before the change and then
      // sleep through the notification.
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
      abandoned_ = abandon;
      work_.notify_all();
    }
    if (encoder_.joinable()) encoder_.join();
  }

  // Muxes the packets the encoder has ready, each after the copied packets
  // that start before it.
  void Drain() {
    for (;;) {
      const int status = avcodec_receive_packet(codec_.get(), packet_.get());
      // Neither is a failure: AVERROR(EAGAIN) means the codec wants another picture first,
      // AVERROR_EOF that it has been flushed completely.
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      Check(status, "cannot encode");
      AVStream* stream = output_->streams[video_index_];
      packet_->stream_index = video_index_;
      av_packet_rescale_ts(packet_.get(), codec_->time_base, stream->time_base);
      // Packets are muxed in decoding order, so dts decides and pts only stands in for it. With a
      // stream time base of 1/1000, a stamp of 2000 is 2.0 s, and copied packets up to 3.0 s go
      // first.
      const int64_t stamp = packet_->dts != AV_NOPTS_VALUE ? packet_->dts : packet_->pts;
      // Copied packets go out a little ahead of the video, so the muxer
      // always has both to interleave.
      CopyPackets(stamp * av_q2d(stream->time_base) + 1.0);
      // The muxer takes over the packet's contents and leaves packet_ blank, ready for the next
      // receive.
      Check(av_interleaved_write_frame(output_.get(), packet_.get()), "write failed");
    }
  }

  void CopyPackets(double limit) {
    if (!copier_) return;
    copier_->CopyUpTo(limit, [&](AVPacket* packet) {
      Check(av_interleaved_write_frame(output_.get(), packet), "write failed");
    });
  }

  // Declared before io_, which refers to it, so it is destroyed after it.
  std::unique_ptr<SeekableSink> sink_;
  SinkIo io_;
  std::string name_;
  VideoInfo vi_;
  std::unique_ptr<AVFormatContext, FormatFreer> output_;
  std::unique_ptr<AVCodecContext, CodecFreer> codec_;
  std::unique_ptr<AVPacket, PacketFreer> packet_;
  std::unique_ptr<PacketCopier> copier_;
  int video_index_ = 0;
  int64_t frames_ = 0;

  // Encoding runs on a thread of its own, so the caller computes the next
  // frame meanwhile. Only that thread touches the libraries until Commit
  // has joined it.
  static constexpr size_t kQueueDepth = 4;
  std::thread encoder_;
  std::mutex mutex_;
  std::condition_variable work_;  // a frame was queued, or the end came
  std::condition_variable room_;  // a frame was taken, or encoding failed
  // The mutex guards this queue, both flags and failure_ while the thread runs.
  std::deque<std::unique_ptr<AVFrame, FrameFreer>> queue_;
  bool ending_ = false;     // no more frames will come
  bool abandoned_ = false;  // the file will not be finished
  std::exception_ptr failure_;
};

// The caller owns the result and releases it with DeleteEncoder, also after FinishEncoding.
Encoder* NewEncoder(std::unique_ptr<SeekableSink> sink, const std::string& name, const VideoInfo& vi,
                    const EncodingOptions& options, const StreamCopy* copy, std::vector<std::string>* warnings) {
  return new Encoder(std::move(sink), name, vi, options, copy, warnings);
}

void EncodeFrame(Encoder& encoder, const VideoFrame& frame) { encoder.Write(frame); }

void FinishEncoding(Encoder& encoder) { encoder.Commit(); }

void DeleteEncoder(Encoder* encoder) { delete encoder; }

// Building an Encoder opens the codec and writes the header, so an unsuitable name, format or
// option throws here; the trial is then abandoned without a picture. Copied streams are not part
// of the trial.
void CheckEncoding(const std::string& name, const VideoInfo& vi, const EncodingOptions& options) {
  Encoder trial(std::make_unique<DiscardSink>(), name, vi, options, nullptr, nullptr);
}

}  // namespace ffmpeg
}  // namespace frameserver
