// Synthetic film put through a real encoder and back: the coding artefacts
// of broadcast and disc video (MPEG-2 at DVD rates, x264 at a usual
// quality), made at test time by running the ffmpeg tool.
#ifndef TESTS_SUPPORT_CODED_MATERIAL_H
#define TESTS_SUPPORT_CODED_MATERIAL_H

#include <string>

#include "frameserver/synthetic_film.h"
#include "video_filter_interface.h"

namespace test_support {

enum class Codec {
  Mpeg2,  // mpeg2video at about 5 Mbit/s, interlaced DCT and motion estimation, top field first, program stream
  H264,   // libx264 at crf 20, interlaced (MBAFF), top field first, Matroska
};

// Whether the ffmpeg tool runs and has the codec's encoder; tests skip
// (GTEST_SKIP) the coded cases when it has not.
bool CanEncode(Codec codec);

// Writes the film's woven, top-field-first clip as y4m into dir, codes it,
// decodes it back and returns the decoded y4m's path (in dir, the same
// frames, size and scan as film.Interlaced()). Throws std::runtime_error with
// ffmpeg's messages when a step fails.
std::string EncodeRoundTrip(const frameserver::SyntheticFilm& film, Codec codec, const std::string& dir);

// The decoded clip as fields, like film.Fields(): frame j is field j, top field first.
PClip CodedFields(const frameserver::SyntheticFilm& film, Codec codec, const std::string& dir);

}  // namespace test_support

#endif
