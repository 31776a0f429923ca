// Compressed video (DVD VOB, MPEG-2 PS/TS, H.264, MKV, MP4, ...) as a clip,
// decoded through FFmpeg's libraries with frame-exact random access.
#ifndef FRAMESERVER_FFMPEG_SOURCE_H
#define FRAMESERVER_FFMPEG_SOURCE_H

#include <cstddef>
#include <string>
#include <vector>

#include "video_filter_interface.h"

namespace frameserver {

struct FFmpegSourceOptions {
  // Upper bound for the decoded frames kept for random access.
  size_t cache_bytes = size_t{256} << 20;
  // Convert pixel formats this server has no type for into 8-bit 4:2:0.
  bool convert = false;
};

// Opens path with FFmpeg. Opening decodes the whole video stream once: that
// counts the frames exactly, maps each presentation timestamp to its frame
// number (which is how a frame is found again after a seek), and finds a
// stream that cannot be decoded before anything is written. Throws
// InputError naming the file for a file FFmpeg cannot open, one without a
// video stream, a pixel format with no type here (unless convert), and a
// decoding failure, which names the frame number.
//
// warnings receives one line per doubt about the file (variable frame rate).
PClip OpenFFmpeg(const std::string& path, const FFmpegSourceOptions& options, std::vector<std::string>* warnings);

// True when path starts like a y4m stream; everything else goes to FFmpeg.
bool LooksLikeY4m(const std::string& path);

}  // namespace frameserver

#endif
