// A synthetic blended-film source: the stream a telecine with blending makes
// of film (24 or 23.976 frames/s) when it writes 50 fields/s, with the film
// itself and the exact blend weights as ground truth.
//
// Timing (box integration). Time is measured in fields of the converted
// stream: field c covers [c, c + 1). Film frame k covers
// [(k - phase) * P, (k + 1 - phase) * P) with P = 50 / film rate fields (25/12
// at 24 frames/s). The weight of film frame k in field c is the length of the
// overlap of the two intervals (the weights of a field sum to 1). Field c's
// picture is the weighted sum of its film frames plus noise, rounded to 8 bits
// and clamped to 0..255, keeping only the rows of its parity: a field keeps
// rows j % 2, j % 2 + 2, ... of the woven frame (top field first), for luma
// and for the 4:2:0 chroma alike, where j is its number in the output.
//
// Edits. The output is the converted stream with the fields of each edit cut
// out, as an editor working on the video would leave it: output field j is
// converted field j plus the fields removed before it. Parity follows the
// output numbering (the cut fields may be an odd number), noise the output
// field number.
//
// Content (FilmMaterial::Classic). A textured picture (detail from 2 to 128
// pixels across, finer across than high, and hard edges) panning left by 3.1
// px per film frame, with a disc moving 5.6 px right and 1.3 px down per film
// frame in front of it, so consecutive film frames differ clearly (about 20
// RMS). Every film frame is low-passed vertically with (1 4 6 4 1)/16. At
// SceneCutFilmFrame() (about 40% through) the background changes to a
// different picture. Over StillFilmFrames() (about one second, around 70%
// through) nothing moves, so those film frames are identical.
//
// Content (FilmMaterial::Realistic). Pictures with the statistics of filmed
// scenes (overlapping shapes of every size with hard edges, graded and
// textured fills, grain fixed to the picture, patches of thin lines down to
// one line apart, detail up to the line rate and no vertical low-pass, only
// a light isotropic blur for the lens) moved as film moves. The script, in
// fractions of the clip (Events() lists it; a clip much longer than 600
// fields repeats it with new scenes every 288 film frames): a slow pan (0.45
// px per film frame) with a shape moving on its own in front; a cut inside a
// block to a slow tilt (0.2 px) with another moving shape, a hold of about a
// second (identical film frames) and a fast pan (14 px); a cut on the block
// boundary nearest the middle (field 300 of a 600-field clip of 24 frames/s
// film without phase: the first film frame starting there or after); a zoom
// (1 % per film frame); a cut inside a block to a slow diagonal pan that
// fades to black; black film frames; a cut out of black to a last slow pan
// (0.2 px) with a moving shape. The line-doubled nearest field scores about
// 35 dB against its film frame, and two bobbed fields of one film frame
// differ by 5.5 to 6 RMS.
//
// Photographs (realistic material only). Each shot's painted picture is
// replaced by a photograph, shot s taking photograph s modulo their number,
// its middle under the shot's view and mirrored at its edges where the
// camera sees beyond it. The script (cameras, holds, fades, black, cuts,
// moving shapes) stays as it is. The photographs are y4m files of 8-bit 4:2:0
// pictures; the first picture of each is used.
//
// Frames are rendered on demand; recent film frames are cached, so the clips
// are cheap to create and to seek in. Noise depends only on the seed and the
// field number, never on the order of requests.
#ifndef FRAMESERVER_SYNTHETIC_FILM_H
#define FRAMESERVER_SYNTHETIC_FILM_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "video_filter_interface.h"

namespace frameserver {

enum class FilmMaterial { Classic, Realistic };

// An edit after the conversion: fields [at_field, at_field + removed_fields)
// of the converted stream are cut out.
struct FieldEdit {
  int at_field;
  int removed_fields;
};

struct SyntheticFilmOptions {
  int width = 720, height = 576;  // of a woven frame; a field has height/2 rows
  int fields = 500;               // length of the 50 fields/s output stream (after edits)
  double phase = 0.0;             // film offset, in film frames (0 <= phase < 1)
  double noise_sigma = 0.0;       // seeded Gaussian noise added to each field, in 8-bit code values
  uint32_t seed = 1;
  FilmMaterial material = FilmMaterial::Classic;
  int film_rate_num = 24, film_rate_den = 1;  // frames/s of the film, below 50: 24/1, 24000/1001, ...
  std::vector<FieldEdit> edits;               // ascending, non-overlapping, in converted-stream field numbers
  std::vector<std::string> photographs;       // y4m files; empty: painted pictures
};

class FilmRenderer;

class SyntheticFilm {
 public:
  // Throws std::invalid_argument unless width is even and positive, height a
  // positive multiple of 4, fields positive, 0 <= phase < 1, noise_sigma >= 0,
  // the film rate positive and below 50, and every edit removes at least one
  // field, starts after field 0 and after the previous edit's end, and joins
  // inside the output, and photographs only with the realistic material.
  // Throws InputError when a photograph cannot be read or is not 8-bit
  // 4:2:0.
  explicit SyntheticFilm(const SyntheticFilmOptions& options);

  PClip Fields() const;       // field stream: frame j is field j (top field first: even j keeps even rows), 50/1, IT_FIELDBASED|IT_TFF
  PClip Interlaced() const;   // the fields woven, 25/1, IT_TFF
  PClip Film() const;         // ground-truth film frames, progressive, at the film rate
  int FilmFrameCount() const;  // every film frame that overlaps some converted field (edits may hide some)

  struct Share {
    int film_frame;
    double weight;
  };
  // Exact overlap weights of the converted field output field `field` came
  // from, ascending film frame, sum 1.
  std::vector<Share> FieldWeights(int field) const;
  // Every change of film frame (holds and black included), in output field
  // units, ascending; an edit that joins two different film frames counts as
  // a break at the join.
  std::vector<double> TrueBreaks() const;
  std::vector<int> EditFields() const;  // output field numbers where an edit joins two parts

  // A stretch of the script, [first_film_frame, end_film_frame): "pan",
  // "hold", "fast pan", "zoom", "fade", "black", and "cut" (a one-frame event
  // at the first frame of the new shot). Every film frame lies in exactly one
  // event other than a cut; events are in order of their first frame.
  struct Event {
    std::string kind;
    int first_film_frame, end_film_frame;
  };
  std::vector<Event> Events() const;

  // First film frame of the second scene (realistic: the cut on a block boundary).
  int SceneCutFilmFrame() const;
  std::pair<int, int> StillFilmFrames() const;  // [first, end) film frames of the still stretch (the hold)
  const SyntheticFilmOptions& Options() const;

 private:
  std::shared_ptr<FilmRenderer> renderer_;
};

}  // namespace frameserver

#endif
