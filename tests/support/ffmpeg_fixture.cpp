/*
 * Makes small test videos with FFmpeg's libraries, writes a silent WAV by hand, and decodes files
 * with FFmpeg's command-line tool. WriteVideo sets up muxer and encoder, writes the header, then
 * paints, sends and drains frame by frame; a final flush and drain must come before the trailer.
 * Library calls that return a status go through Check, which turns a failure into an exception.
 */
#include "support/ffmpeg_fixture.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "frameserver/y4m_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace ffmpeg_fixture {
namespace {

// FFmpeg reports errors as negative numbers; zero and positive results both count as success.
void Check(int status, const char* what) {
  if (status < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    throw std::runtime_error(std::string(what) + ": " + text);
  }
}

// Each picture depends only on n, so a decoded frame can be told from its neighbours. Luma at x =
// 1, y = 3 in frame 2 is 7 xor 8, which is 15. Chroma stays within 112..143, and the second chroma
// plane moves twice as fast as the first because n is multiplied by p.
void Paint(AVFrame* frame, int n) {
  for (int y = 0; y < frame->height; ++y) {
    uint8_t* row = frame->data[0] + y * frame->linesize[0];
    for (int x = 0; x < frame->width; ++x) {
      row[x] = static_cast<uint8_t>(((x + 3 * n) ^ (y * 2 + n)) & 0xFF);
    }
  }
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < frame->height / 2; ++y) {
      uint8_t* row = frame->data[p] + y * frame->linesize[p];
      for (int x = 0; x < frame->width / 2; ++x) row[x] = static_cast<uint8_t>(128 + ((x + y + n * p) % 32) - 16);
    }
  }
}

// An empty name throws like an unknown one, so the caller must test for it first.
AVFieldOrder FieldOrderNamed(const std::string& name) {
  if (name == "progressive") return AV_FIELD_PROGRESSIVE;
  if (name == "tt") return AV_FIELD_TT;
  if (name == "bb") return AV_FIELD_BB;
  if (name == "tb") return AV_FIELD_TB;
  if (name == "bt") return AV_FIELD_BT;
  throw std::runtime_error("no field order " + name);
}

// An encoder with B-frames holds pictures back, so one sent frame may yield no packet or several.
// EAGAIN means it wants more input, EOF that a flush is complete; both end the loop normally.
void Drain(AVCodecContext* codec, AVFormatContext* format, AVStream* stream, AVPacket* packet) {
  for (;;) {
    int status = avcodec_receive_packet(codec, packet);
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
    Check(status, "encode");
    // The muxer may replace the stream's time base when the header is written, so it is read here
    // for each packet. Time 3 in 1/25 s becomes 10800 in a base of 1/90000.
    av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
    packet->stream_index = stream->index;
    // The call takes over the packet's data and leaves the packet blank, ready for the next
    // receive.
    Check(av_interleaved_write_frame(format, packet), "write packet");
  }
}

}  // namespace

// When spec.pts is not empty it needs at least spec.frames entries, since it is indexed by frame
// number. The log level set here holds for the whole process.
void WriteVideo(const std::string& path, const VideoSpec& spec) {
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* format = nullptr;
  Check(avformat_alloc_output_context2(&format, nullptr, spec.container.c_str(), path.c_str()), "muxer");
  const AVCodec* encoder = avcodec_find_encoder_by_name(spec.codec.c_str());
  if (encoder == nullptr) throw std::runtime_error("no encoder " + spec.codec);
  AVStream* stream = avformat_new_stream(format, nullptr);
  AVCodecContext* codec = avcodec_alloc_context3(encoder);
  codec->width = spec.width;
  codec->height = spec.height;
  codec->pix_fmt = AV_PIX_FMT_YUV420P;
  codec->time_base = {1, 25};
  codec->framerate = {25, 1};
  codec->gop_size = spec.gop;
  codec->max_b_frames = spec.max_b_frames;
  codec->bit_rate = 2000000;
  if (spec.interlaced_tff) {
    codec->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    codec->field_order = AV_FIELD_TT;
  }
  // Such containers keep the codec headers outside the packets. The encoder must know this before
  // it is opened.
  if (format->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  Check(avcodec_open2(codec, encoder, nullptr), "open encoder");
  Check(avcodec_parameters_from_context(stream->codecpar, codec), "parameters");
  // This has to follow the copy of the encoder's parameters, which would overwrite it. Only the
  // container's statement changes; the coded pictures keep their own.
  if (!spec.container_field_order.empty()) stream->codecpar->field_order = FieldOrderNamed(spec.container_field_order);
  stream->time_base = codec->time_base;
  stream->avg_frame_rate = {25, 1};
  if (!(format->oformat->flags & AVFMT_NOFILE)) Check(avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE), "open");
  Check(avformat_write_header(format, nullptr), "header");

  AVFrame* frame = av_frame_alloc();
  frame->format = codec->pix_fmt;
  frame->width = codec->width;
  frame->height = codec->height;
  Check(av_frame_get_buffer(frame, 0), "frame buffer");
  AVPacket* packet = av_packet_alloc();
  for (int n = 0; n < spec.frames; ++n) {
    // The encoder may still hold a reference to the last picture's buffer; this gives the frame a
    // fresh one in that case, so painting cannot alter a picture waiting to be coded.
    Check(av_frame_make_writable(frame), "writable");
    Paint(frame, n);
    frame->pts = spec.pts.empty() ? n : spec.pts[static_cast<size_t>(n)];
    if (spec.interlaced_tff) {
      frame->interlaced_frame = 1;
      frame->top_field_first = 1;
    }
    Check(avcodec_send_frame(codec, frame), "send frame");
    Drain(codec, format, stream, packet);
  }
  // A null frame tells the encoder that no more input follows, and the drain then collects the
  // pictures it held back.
  Check(avcodec_send_frame(codec, nullptr), "flush");
  Drain(codec, format, stream, packet);
  Check(av_write_trailer(format), "trailer");
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&codec);
  if (!(format->oformat->flags & AVFMT_NOFILE)) avio_closep(&format->pb);
  avformat_free_context(format);
}

void WriteSilentWav(const std::string& path) {
  const uint32_t samples = 8000, rate = 8000;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size counts what follows its own field: 4 bytes for WAVE, 24 for the format chunk, 8
  // for the data header, then the samples. One second of 16-bit mono at 8000 Hz gives 36 + 16000 =
  // 16036.
  u32(36 + samples * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(samples * 2);
  const std::string silence(samples * 2, '\0');
  out.write(silence.data(), static_cast<std::streamsize>(silence.size()));
}

bool HaveFFmpegTool() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

PClip DecodeWithTool(const std::string& input, const std::string& y4m) {
  const std::string command = "ffmpeg -v error -y -i '" + input + "' -f yuv4mpegpipe -pix_fmt yuv420p '" + y4m + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed");
  return frameserver::OpenY4m(y4m);
}

}  // namespace ffmpeg_fixture
