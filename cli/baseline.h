// The plain frame-rate conversion the repair is measured against: each film
// frame is the field nearest to its middle, line-doubled to full height.
#ifndef MORVANE_CLI_BASELINE_H
#define MORVANE_CLI_BASELINE_H

#include "video_filter_interface.h"

namespace cli {

// fields: a planar field stream. Film frame k covers
// [(k - phase) * r, (k + 1 - phase) * r) in field units, r = field rate / film
// rate; its picture is field floor((k + 0.5 - phase) * r), clamped to the
// stream. The clip has film_frames frames at the film rate.
PClip NearestFieldConversion(PClip fields, int film_frames, unsigned film_fps_numerator,
                             unsigned film_fps_denominator, double phase = 0.0);

}  // namespace cli

#endif
