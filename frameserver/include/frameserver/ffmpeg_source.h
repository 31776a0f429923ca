// Compressed video (DVD VOB, MPEG-2 PS/TS, H.264, MKV, MP4, ...) as a clip,
// decoded through FFmpeg's libraries with frame-exact random access.
#ifndef FRAMESERVER_FFMPEG_SOURCE_H
#define FRAMESERVER_FFMPEG_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "video_filter_interface.h"

namespace frameserver {

struct FFmpegSourceOptions {
  // Upper bound for the decoded frames kept for random access.
  size_t cache_bytes = size_t{256} << 20;
  // Convert pixel formats this server has no type for into 8-bit 4:2:0.
  bool convert = false;
  // Threads of each libavcodec decoder; 0: one per core, up to eight.
  int decoder_threads = 0;
};

// Opens path with FFmpeg. Opening reads the video stream's packets without
// decoding them (which counts the pictures and finds where the key pictures
// begin) and decodes only the first picture and the last two key pictures'
// stretches. The first request for a frame not yet decoded decodes on, in
// order, from where that decode stands, and records each frame's digest;
// a frame decoded again (after a seek by byte position, or by presentation
// time in Matroska and MP4) is served only if its digest matches, so frame n
// is always the same picture. GetFrame is safe from several threads.
//
// Throws InputError naming the file for a file FFmpeg cannot open, one
// without a video stream or frames, a pixel format with no type here
// (unless convert). Damage inside the stream is an InputError naming the
// frame, raised by the request that first decodes it.
//
// warnings receives one line per doubt about the file: a stream that ends
// before the length its container states, a last picture cut short (it is
// dropped), a variable frame rate.
PClip OpenFFmpeg(const std::string& path, const FFmpegSourceOptions& options, std::vector<std::string>* warnings);

// Pictures a clip from OpenFFmpeg has decoded so far, damaged ones and those
// decoded while opening included; -1 for any other clip.
int64_t FFmpegPicturesDecoded(const PClip& clip);


// True when path starts like a y4m stream; everything else goes to FFmpeg.
bool LooksLikeY4m(const std::string& path);

}  // namespace frameserver

#endif
