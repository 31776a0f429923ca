// How a decoded picture becomes one of this server's frames, and the digest
// that recognises it again.
#ifndef FRAMESERVER_SRC_FFMPEG_PICTURE_H
#define FRAMESERVER_SRC_FFMPEG_PICTURE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "video_filter_interface.h"

namespace frameserver::ffmpeg {

// The clip's format, fixed by its first picture. Throws InputError naming
// path for a format or size this server has no type for.
class PictureLayout {
 public:
  PictureLayout(const std::string& path, const AVStream& stream, const AVFrame& first, bool convert);

  const VideoInfo& Info() const { return vi_; }
  // False for a picture whose size or format differs from the first.
  bool Fits(const AVFrame& picture) const;

 private:
  friend class PictureConverter;
  VideoInfo vi_;
  int source_format_ = -1;
  bool needs_conversion_ = false;
};

// Copies or converts pictures into frames; one per decoder, since a scaler
// is not shared between threads.
class PictureConverter {
 public:
  explicit PictureConverter(const PictureLayout& layout);
  ~PictureConverter();
  PictureConverter(const PictureConverter&) = delete;
  PictureConverter& operator=(const PictureConverter&) = delete;

  PVideoFrame Convert(const AVFrame& picture) const;

 private:
  const PictureLayout& layout_;
  SwsContext* scaler_ = nullptr;
};

// The frames a decoder decodes its pictures into, where their planes can be
// laid out as the frames' are (three planes of 8-bit YUV, a size the codec
// needs no padding rows or columns for); it uses its own buffers otherwise.
// PictureConverter then hands such a picture's frame on instead of copying
// it. The decoder writes a picture only until it is given back, so the
// frame is never written again.
class FrameTarget {
 public:
  // ahead: frames are allocated on a thread of their own, a few ahead of
  // need. The kernel fills a new frame's pages as they are first written,
  // which for an SD picture takes about half as long as decoding it.
  explicit FrameTarget(bool ahead);
  ~FrameTarget();
  FrameTarget(const FrameTarget&) = delete;
  FrameTarget& operator=(const FrameTarget&) = delete;

  // Set before avcodec_open2; this target must outlive context.
  void Serve(AVCodecContext& context);

  // A writable frame of vi's type, its rows aligned to align.
  PVideoFrame Allocate(const VideoInfo& vi, int align);

 private:
  class FramesAhead;
  const bool ahead_;
  std::mutex mutex_;
  std::unique_ptr<FramesAhead> frames_ahead_;  // of the type last asked for
};

// A 64-bit digest of a frame's picture bytes (padding excluded). The first
// decode records one per frame; a frame decoded again is served only if its
// digest matches, so frame n is always the same picture.
uint64_t Digest(const VideoFrame& frame, const VideoInfo& vi);

}  // namespace frameserver::ffmpeg

#endif
