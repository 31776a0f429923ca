// Small compressed test videos, written with FFmpeg's own encoders.
#ifndef TESTS_FRAMESERVER_FFMPEG_FIXTURE_H
#define TESTS_FRAMESERVER_FFMPEG_FIXTURE_H

#include <string>
#include <vector>

#include "video_filter_interface.h"

namespace ffmpeg_fixture {

struct VideoSpec {
  // muxer name: "mpeg" (DVD-style PS), "mpegts", "matroska", "mpeg2video"
  // (an elementary stream)
  std::string container = "mpeg";
  std::string codec = "mpeg2video";
  int width = 176;
  int height = 144;
  int frames = 60;
  int gop = 12;
  int max_b_frames = 2;
  bool interlaced_tff = false;
  // The stream's field order as the container states it, whatever the
  // pictures say: "" leaves the encoder's, else "progressive", "tt", "bb",
  // "tb" or "bt" (FFmpeg's names).
  std::string container_field_order;
  // Presentation time of each frame in 1/25 s; empty means 0, 1, 2, ...
  std::vector<int> pts;
};

// Writes a clip of moving, frame-numbered pictures; throws std::runtime_error.
void WriteVideo(const std::string& path, const VideoSpec& spec);

// Writes a WAV file of silence: a file FFmpeg opens that has no video.
void WriteSilentWav(const std::string& path);

// Whether FFmpeg's own command-line tool can be run (it makes the reference
// decodes).
bool HaveFFmpegTool();

// The reference decode: FFmpeg's own tool writing input to y4m, read back
// through the y4m reader; throws std::runtime_error when the tool fails.
PClip DecodeWithTool(const std::string& input, const std::string& y4m);

}  // namespace ffmpeg_fixture

#endif
