// One demuxer and decoder over a file's best video stream, with every packet
// it sends numbered in decoding order, so each picture it gives back says
// which packet it came from, also after a seek.
#ifndef FRAMESERVER_SRC_FFMPEG_DECODER_H
#define FRAMESERVER_SRC_FFMPEG_DECODER_H

#include <cstdint>
#include <memory>
#include <string>

#include "ffmpeg_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace frameserver::ffmpeg {

std::string AvErrorText(int code);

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
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

FramePtr NewFrame();
PacketPtr NewPacket();

// Opens path and finds its best video stream; throws InputError naming the
// file.
struct OpenedFile {
  FormatPtr format;
  int stream = -1;
  const AVCodec* codec = nullptr;
};
OpenedFile OpenFile(const std::string& path);

// Raised by a strict decoder; the caller names the frame.
struct DecodeFailure {
  std::string reason;
};

// True for a picture the decoder says is damaged or concealed.
bool IsDamaged(const AVFrame& frame);

class StreamDecoder {
 public:
  // A strict decoder raises DecodeFailure at the first damaged packet or
  // picture; a lenient one hands damaged pictures back (after a seek,
  // pictures whose references lie before the seek point are damaged by
  // nature) and the caller judges them.
  enum class Checking { Strict, Lenient };

  // Where pictures are decoded to: the decoder's own buffers (pictures
  // looked at and dropped), or frames of this server where the format
  // allows (pictures served; see FrameTarget), allocated as needed or on a
  // thread of their own ahead of need.
  enum class Buffers { Decoder, Frames, FramesAllocatedAhead };

  // How libavcodec's threads share the work: on several pictures at once,
  // where the codec allows, or only on the slices of one picture, so that
  // each picture, and a failure, comes out as soon as its packet is sent.
  enum class Threading { Any, SlicesOnly };

  // threads 0: libavcodec's own threads, up to eight.
  StreamDecoder(const std::string& path, Checking checking, int threads = 0, Buffers buffers = Buffers::Decoder,
                Threading threading = Threading::Any);

  AVFormatContext* Format() const { return format_.get(); }
  AVStream* Stream() const { return format_->streams[stream_]; }

  // Packets numbered at or beyond this are never sent: a picture cut short
  // at the end of the file is not decoded at all.
  void SendPacketsBelow(int64_t ordinal) { send_limit_ = ordinal; }

  // Decodes the next picture in presentation order into frame; false at
  // the end of the stream, or where paused. frame->pts holds the number of
  // the packet that started the picture.
  bool Next(AVFrame* frame);

  // Until Resume, Next gives no picture that needs packets numbered at or
  // beyond ordinal: it returns false with Paused() true, and the decoding
  // goes on from there once resumed or paused further on.
  void PauseBefore(int64_t ordinal) {
    pause_before_ = ordinal;
    paused_ = false;
  }
  void Resume() { PauseBefore(INT64_MAX); }
  bool Paused() const { return paused_; }

  // Moves to the container unit at byte pos, where packet number ordinal
  // begins; false if the container moved elsewhere. The demuxer may give
  // the tail of an earlier packet in that unit as a packet of its own, so
  // numbering resumes at the first key picture, which is packet key; the
  // pictures before it have no number (pts AV_NOPTS_VALUE).
  bool SeekToByte(int64_t pos, int64_t ordinal, int64_t key);
  // Moves to the key packet presented at pts, which is packet number
  // ordinal; false if the container moved elsewhere.
  bool SeekToTime(int64_t pts, int64_t ordinal);

  // The number the next packet sent gets.
  int64_t PacketsSent() const { return next_ordinal_; }
  // Pictures this decoder has produced, damaged ones included.
  int64_t PicturesDecoded() const { return pictures_; }

 private:
  bool ReadVideoPacket();
  void Restart(int64_t ordinal);

  std::string path_;
  Checking checking_;
  FormatPtr format_;
  std::unique_ptr<FrameTarget> target_;  // outlives codec_
  std::unique_ptr<AVCodecContext, CodecCloser> codec_;
  PacketPtr packet_;
  int stream_ = -1;
  bool draining_ = false;
  bool pending_ = false;  // packet_ holds a packet read but not yet sent
  int64_t next_ordinal_ = 0;
  int64_t send_limit_ = INT64_MAX;
  int64_t pause_before_ = INT64_MAX;
  bool paused_ = false;
  int64_t pictures_ = 0;
  int64_t resync_key_ = -1;  // packet number of the key picture awaited
  int64_t renumber_ = 0;     // added to the numbers of the packets sent
};

}  // namespace frameserver::ffmpeg

#endif
