/*
 * Opens a file's best video stream and decodes it picture by picture, numbering packets itself
 * instead of using the file's timestamps. The constructor sets up demuxer and decoder; Next then
 * feeds packets and takes pictures out, each carrying its packet's number in pts. The seeks drop
 * what is in flight and restart the numbering at a given ordinal. Strict checking turns damage and
 * read errors into DecodeFailure; otherwise decoding carries on past them.
 */
#include "ffmpeg_decoder.h"

#include <algorithm>
#include <new>
#include <thread>

#include "frameserver/errors.h"

namespace frameserver::ffmpeg {

std::string AvErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

FramePtr NewFrame() {
  FramePtr frame(av_frame_alloc());
  if (!frame) throw std::bad_alloc();
  return frame;
}

PacketPtr NewPacket() {
  PacketPtr packet(av_packet_alloc());
  if (!packet) throw std::bad_alloc();
  return packet;
}

OpenedFile OpenFile(const std::string& path) {
  OpenedFile file;
  AVFormatContext* format = nullptr;
  int status = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
  if (status < 0) throw InputError(path + ": cannot open: " + AvErrorText(status));
  // FFmpeg frees the context itself when opening fails, so ownership is taken only after success;
  // from here on a throw releases it.
  file.format.reset(format);
  status = avformat_find_stream_info(format, nullptr);
  if (status < 0) throw InputError(path + ": cannot read stream information: " + AvErrorText(status));
  file.stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &file.codec, 0);
  if (file.stream < 0 || file.codec == nullptr) throw InputError(path + ": no video stream");
  return file;
}

bool IsDamaged(const AVFrame& frame) {
  return frame.decode_error_flags != 0 || (frame.flags & AV_FRAME_FLAG_CORRUPT) != 0;
}

// With threads at 0 or below the count follows the machine, held within 1 to 8: 16 cores give 8,
// and an unknown count, reported as 0, gives 1.
StreamDecoder::StreamDecoder(const std::string& path, Checking checking, int threads, Buffers buffers,
                             Threading threading)
    : path_(path), checking_(checking) {
  OpenedFile file = OpenFile(path);
  format_ = std::move(file.format);
  stream_ = file.stream;
  codec_.reset(avcodec_alloc_context3(file.codec));
  if (!codec_) throw std::bad_alloc();
  avcodec_parameters_to_context(codec_.get(), format_->streams[stream_]->codecpar);
  // More threads than this only add pictures in flight.
  codec_->thread_count =
      threads > 0 ? threads : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  if (threading == Threading::SlicesOnly) codec_->thread_type = FF_THREAD_SLICE;
  // A restorer wants to know about a damaged stream rather than get
  // concealed pictures.
  if (checking == Checking::Strict) codec_->err_recognition |= AV_EF_EXPLODE;
  // The target has to be attached before avcodec_open2, since the decoder may set up its threads
  // and buffers while opening.
  if (buffers != Buffers::Decoder) {
    target_ = std::make_unique<FrameTarget>(buffers == Buffers::FramesAllocatedAhead);
    target_->Serve(*codec_);
  }
  const int status = avcodec_open2(codec_.get(), file.codec, nullptr);
  if (status < 0) throw InputError(path + ": cannot open the video decoder: " + AvErrorText(status));
  packet_ = NewPacket();
  // Only the video stream is demuxed.
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    if (static_cast<int>(i) != stream_) format_->streams[i]->discard = AVDISCARD_ALL;
  }
}

// Leaves the next video packet in packet_, which the caller must unref, and returns false at the
// end. Without strict checking a read error counts as the end too.
bool StreamDecoder::ReadVideoPacket() {
  for (;;) {
    const int status = av_read_frame(format_.get(), packet_.get());
    if (status < 0) {
      if (status != AVERROR_EOF && checking_ == Checking::Strict) throw DecodeFailure{AvErrorText(status)};
      return false;
    }
    if (packet_->stream_index == stream_) return true;
    av_packet_unref(packet_.get());
  }
}

// Returns true with a picture in frame, or false when paused or out of pictures. Finished pictures
// are taken out before another packet is sent, as the decoder may refuse input while its output is
// full.
bool StreamDecoder::Next(AVFrame* frame) {
  const bool strict = checking_ == Checking::Strict;
  for (;;) {
    int status = avcodec_receive_frame(codec_.get(), frame);
    if (status == 0) {
      ++pictures_;
      // After a byte seek the true numbers are unknown until a key picture arrives, so pictures
      // before it go out without a pts. If that key should be 103 and comes out as 101, renumber_
      // becomes 2 and later pictures shift by 2 as well.
      if (resync_key_ >= 0) {
        if (!frame->key_frame) {
          frame->pts = AV_NOPTS_VALUE;
          return true;
        }
        renumber_ = resync_key_ - frame->pts;
        resync_key_ = -1;
      }
      frame->pts += renumber_;
      if (strict && IsDamaged(*frame)) throw DecodeFailure{"damaged picture"};
      return true;
    }
    if (status == AVERROR_EOF) return false;
    if (status != AVERROR(EAGAIN)) {
      if (strict) throw DecodeFailure{AvErrorText(status)};
      continue;
    }
    if (draining_) return false;
    // Pausing does not drain, so the decoder keeps its references and pictures in flight.
    if (next_ordinal_ + renumber_ >= pause_before_) {
      paused_ = true;
      return false;
    }
    if (!pending_) pending_ = ReadVideoPacket();
    // At the end of the stream or the send limit, a null packet tells the decoder to give up the
    // pictures it still holds. With a limit of 50, packet 49 is sent and packet 50 is discarded.
    if (!pending_ || next_ordinal_ + renumber_ >= send_limit_) {
      if (pending_) av_packet_unref(packet_.get());
      pending_ = false;
      draining_ = true;
      avcodec_send_packet(codec_.get(), nullptr);
      continue;
    }
    // The decoder carries a packet's timestamp to the picture it starts,
    // reordered with it: the packet's number goes the same way.
    packet_->pts = next_ordinal_;
    packet_->dts = next_ordinal_;
    // On EAGAIN both pending_ and next_ordinal_ stay as they are, so the same packet is offered
    // again under the same number.
    status = avcodec_send_packet(codec_.get(), packet_.get());
    if (status == AVERROR(EAGAIN)) continue;  // sent once pictures are taken out
    ++next_ordinal_;
    pending_ = false;
    av_packet_unref(packet_.get());
    if (status < 0 && strict) throw DecodeFailure{AvErrorText(status)};
  }
}

void StreamDecoder::Restart(int64_t ordinal) {
  // Flushing drops pictures from the old position and lets a drained decoder accept packets again.
  avcodec_flush_buffers(codec_.get());
  draining_ = false;
  next_ordinal_ = ordinal;
  resync_key_ = -1;
  renumber_ = 0;
}

// Here ordinal numbers the first packet read, and key is the number the first key picture must
// get.
bool StreamDecoder::SeekToByte(int64_t pos, int64_t ordinal, int64_t key) {
  if (pending_) av_packet_unref(packet_.get());
  pending_ = false;
  if (av_seek_frame(format_.get(), stream_, pos, AVSEEK_FLAG_BYTE) < 0) return false;
  Restart(ordinal);
  // Set after Restart, which clears it.
  resync_key_ = key;
  pending_ = ReadVideoPacket();
  // The demuxer may land elsewhere, so the seek counts only if the packet starts at exactly pos.
  // That packet stays pending for Next.
  return pending_ && packet_->pos == pos;
}

bool StreamDecoder::SeekToTime(int64_t pts, int64_t ordinal) {
  if (pending_) av_packet_unref(packet_.get());
  pending_ = false;
  if (av_seek_frame(format_.get(), stream_, pts, AVSEEK_FLAG_BACKWARD) < 0) return false;
  Restart(ordinal);
  pending_ = ReadVideoPacket();
  // A backward seek may stop at an earlier packet, for which ordinal would be wrong; only an exact
  // timestamp match succeeds.
  return pending_ && packet_->pts == pts;
}

}  // namespace frameserver::ffmpeg
