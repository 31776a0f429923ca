// Writing clips as compressed video files (Matroska, MP4, QuickTime) through
// FFmpeg's libraries, with the audio and subtitle streams of a source file
// copied packet for packet beside the video.
#ifndef FRAMESERVER_ENCODED_WRITER_H
#define FRAMESERVER_ENCODED_WRITER_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "video_filter_interface.h"

namespace frameserver {

class OutputFile;
namespace ffmpeg {
class Encoder;  // made by the FFmpeg module, which is loaded on first use
}

// Where an encoded file's bytes go. Containers go back to patch what they
// only know at the end (durations, indexes), so the sink can seek.
class SeekableSink {
 public:
  virtual ~SeekableSink() = default;
  // Throws InputError naming the file when the bytes cannot be written.
  virtual void Write(const uint8_t* data, size_t size) = 0;
  // whence is SEEK_SET, SEEK_CUR or SEEK_END; returns the new position, or -1.
  virtual int64_t Seek(int64_t offset, int whence) = 0;
  virtual int64_t Size() = 0;
  // Makes the written bytes the finished file; without it nothing is left.
  virtual void Commit() = 0;
};

// The bytes of file: Commit puts it in place; destroyed uncommitted, the
// target is left as it was.
std::unique_ptr<SeekableSink> OutputFileSink(std::unique_ptr<OutputFile> file);

// True when path names a container EncodedWriter writes (.mkv, .mp4, .mov).
bool IsEncodedOutputPath(const std::string& path);

struct EncodingOptions {
  std::string codec;       // libavcodec encoder name; empty: ffv1, or libx264 for .mp4
  std::optional<int> crf;  // for encoders with a quality scale (libx264)
  std::string preset;      // for encoders with presets (libx264)
};

// The audio and subtitle streams of source to copy. Times are in seconds
// from the source's first video frame: a packet is copied when it starts in
// [from_seconds, to_seconds) and is moved from_seconds earlier, so it keeps
// its place against the video. whole copies every packet, also those before
// the first video frame.
struct StreamCopy {
  std::string source;
  bool whole = true;
  double from_seconds = 0.0;
  double to_seconds = std::numeric_limits<double>::infinity();
};

class EncodedWriter {
 public:
  // The container follows name's extension. vi gives size, format and rate
  // of the frames to come. Throws InputError naming the file for a container
  // or encoder this libavcodec lacks (listing what it has), a combination the
  // container cannot hold, an option the encoder does not take, or a source
  // whose streams cannot be read. Streams of copy the container cannot hold
  // are left out, with a line in warnings.
  EncodedWriter(std::unique_ptr<SeekableSink> sink, const std::string& name, const VideoInfo& vi,
                const EncodingOptions& options, const StreamCopy* copy, std::vector<std::string>* warnings);
  EncodedWriter(const EncodedWriter&) = delete;
  EncodedWriter& operator=(const EncodedWriter&) = delete;
  ~EncodedWriter();

  // Throws InputError on an encoding or write failure.
  void Write(const VideoFrame& frame);
  // Drains the encoder, copies the rest of the streams, finishes the
  // container and commits the sink.
  void Commit();

  // Sets up the whole writer for name without writing anything, so a choice
  // that cannot work is refused before any work is done. Throws as the
  // constructor does.
  static void Check(const std::string& name, const VideoInfo& vi, const EncodingOptions& options);

 private:
  struct EncoderCloser {
    void operator()(ffmpeg::Encoder* encoder) const;
  };
  std::unique_ptr<ffmpeg::Encoder, EncoderCloser> encoder_;
};

// "libavformat 59.27.100, libavcodec 59.37.100": the libraries in use (or
// why the FFmpeg module cannot be loaded).
std::string MediaLibraryVersions();

}  // namespace frameserver

#endif
