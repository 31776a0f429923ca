// How hard a synthetic film is: the figures that compare it with real film.
#ifndef TESTS_SUPPORT_MATERIAL_MEASURES_H
#define TESTS_SUPPORT_MATERIAL_MEASURES_H

#include "frameserver/synthetic_film.h"
#include "video_filter_interface.h"

namespace test_support {

struct NearestFieldScore {
  double pooled_psnr;  // dB, luma, over every film frame measured
  double worst_psnr;   // dB, of the worst film frame
  int frames;          // film frames measured
};

// Each film frame (but the first and last, which the clip shows in part, and
// frames no field shows) against the field that shows most of it, brought
// to full height by repeating its lines ("line-doubled"), or by the frame
// server's bob. `fields` is the field stream to take the fields from (the
// film's own, or the same stream after coding).
NearestFieldScore NearestFieldPsnr(const frameserver::SyntheticFilm& film, PClip fields, bool bob = false);

// Root mean square luma difference between the bobbed fields of consecutive
// pairs of fields that show one and the same film frame alone, pooled over
// every such pair of the clip: the difference an analysis sees between two
// fields of one picture. Pairs in black are left out.
double SameFrameBobRms(const frameserver::SyntheticFilm& film);

// PSNR of 8-bit pictures from their mean squared error; identical ones
// score 99 dB, so the quality tables' counters stay finite.
double Psnr(double mse);

// Summed squared luma difference of two frames of one size.
double LumaSquaredError(const VideoFrame& a, const VideoFrame& b);

// Luma PSNR of one frame against another of the same size; identical
// frames score 99 dB.
double LumaPsnr(const VideoFrame& got, const VideoFrame& want);

}  // namespace test_support

#endif
