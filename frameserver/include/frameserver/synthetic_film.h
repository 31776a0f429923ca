// A synthetic blended-film source: the stream a telecine with blending makes
// of 24 frames/s film when it writes 50 fields/s, with the film itself and the
// exact blend weights as ground truth.
//
// Timing (box integration). Time is measured in fields: field j covers
// [j, j + 1). Film frame k covers [(k - phase) * 25/12, (k + 1 - phase) * 25/12),
// that is [(k - phase)/24, (k + 1 - phase)/24) seconds. The weight of film
// frame k in field j is the length of the overlap of the two intervals (the
// weights of a field sum to 1). Field j's picture is the weighted sum of its
// film frames plus noise, rounded to 8 bits and clamped to 0..255, keeping
// only the rows of its parity: field j keeps rows j % 2, j % 2 + 2, ... of the
// woven frame (top field first), for luma and for the 4:2:0 chroma alike.
//
// Content. A textured picture (detail from 2 to 128 pixels across, finer
// across than high, and hard edges) panning left by 3.1 px per film frame,
// with a disc moving 5.6 px right and 1.3 px down per film frame in front of
// it, so consecutive film frames differ clearly (about 20 RMS). Every film
// frame is low-passed vertically with (1 4 6 4 1)/16, as interlaced
// production does before it splits pictures into fields; Film() gives the
// filtered frames. At SceneCutFilmFrame() (about 40% through) the background
// changes to a different picture. Over StillFilmFrames() (about one second,
// around 70% through) nothing moves, so those film frames are identical.
// Chroma planes carry content of their own.
//
// Frames are rendered on demand; a few film frames are cached, so the clips
// are cheap to create and to seek in. Noise depends only on the seed and the
// field number, never on the order of requests.
#ifndef FRAMESERVER_SYNTHETIC_FILM_H
#define FRAMESERVER_SYNTHETIC_FILM_H

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "video_filter_interface.h"

namespace frameserver {

struct SyntheticFilmOptions {
  int width = 720, height = 576;  // of a woven frame; a field has height/2 rows
  int fields = 500;               // length of the 50 fields/s stream
  double phase = 0.0;             // film offset, in film frames (0 <= phase < 1)
  double noise_sigma = 0.0;       // seeded Gaussian noise added to each field, in 8-bit code values
  uint32_t seed = 1;
};

class FilmRenderer;

class SyntheticFilm {
 public:
  // Throws std::invalid_argument unless width is even and positive, height a
  // positive multiple of 4, fields positive, 0 <= phase < 1 and noise_sigma >= 0.
  explicit SyntheticFilm(const SyntheticFilmOptions& options);

  PClip Fields() const;       // field stream: frame j is field j (top field first: even j keeps even rows), 50/1, IT_FIELDBASED|IT_TFF
  PClip Interlaced() const;   // the fields woven, 25/1, IT_TFF
  PClip Film() const;         // ground-truth film frames, progressive, 24/1
  int FilmFrameCount() const;  // every film frame that overlaps some field

  struct Share {
    int film_frame;
    double weight;
  };
  std::vector<Share> FieldWeights(int field) const;  // exact overlap weights, ascending film frame, sum 1
  int SceneCutFilmFrame() const;                      // first film frame of the second scene
  std::pair<int, int> StillFilmFrames() const;        // [first, end) film frames of the still stretch
  const SyntheticFilmOptions& Options() const;

 private:
  std::shared_ptr<FilmRenderer> renderer_;
};

}  // namespace frameserver

#endif
