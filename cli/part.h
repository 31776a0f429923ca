// A part of a film (--start, --duration): which fields of the input it
// covers, which fields are read around it so the analysis sees what a run
// over the whole film sees, and which output frames belong to it.
#ifndef MORVANE_CLI_PART_H
#define MORVANE_CLI_PART_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "video_filter_interface.h"

namespace cli {

// A moment or a length as written on the command line: seconds ("12.5"),
// "mm:ss", "hh:mm:ss.ms", or a number of input frames ("250f").
struct TimePoint {
  bool is_frames = false;
  int64_t frames = 0;
  double seconds = 0.0;
};

// Throws UsageError naming option for anything else (negative, empty, "1:75").
TimePoint ParseTimePoint(const std::string& option, const std::string& text);

struct PartRequest {
  std::optional<TimePoint> start;
  std::optional<TimePoint> duration;
  bool Whole() const { return !start && !duration; }
};

// Fields of the input's field stream, counted from its field 0.
struct Part {
  int first_field = 0;  // the part itself, [first_field, end_field)
  int end_field = 0;
  int read_first = 0;   // what the analysis reads, [read_first, read_end):
  int read_end = 0;     // the part with margins, aligned to the analysis blocks
  int64_t first_frame = 0;  // the part in input frames
  int64_t end_frame = 0;
};

// Fields read on either side of a part. The break analysis works on blocks
// of 25 fields and looks a field or two past a block; two blocks either side
// keep everything the part's blocks look at identical to a whole run.
constexpr int kPartMargin = 50;

// input_frames frames at fps_numerator/fps_denominator, fields_per_frame
// fields each (2, or 1 with --fields). read_first is a multiple of 50, so the
// read stretch starts on a block boundary and with the first field of a
// frame, as the whole run does. Throws
// UsageError for a part that starts at or after the end or has no length.
Part PlanPart(const PartRequest& request, int input_frames, unsigned fps_numerator, unsigned fps_denominator,
              int fields_per_frame);

// The cadence fit places each break from the estimates of a whole
// segment, so a part repaired with it is read with wider margins: the fit of
// the fields read then comes closer to a whole run's.
constexpr int kCadencePartMargin = 250;

// part read with margin fields either side (at least), still starting and
// ending on a multiple of kPartMargin fields, within [0, total_fields).
Part WidenRead(const Part& part, int margin, int total_fields);

// Output frames, as numbered in a whole run.
struct FrameRange {
  int64_t first = 0;
  int64_t end = 0;
};

struct Rates {
  unsigned input_numerator = 25, input_denominator = 1;  // frames of the input file
  unsigned film_numerator = 24, film_denominator = 1;    // frames of the output
};

// The first output frame that starts at or after the start of input frame
// `frame`, where output frame k starts k / film rate after the input's start.
int64_t FilmFrameAt(int64_t frame, const Rates& rates);

// The output frames whose start lies in the part: [FilmFrameAt(first_frame),
// FilmFrameAt(end_frame)).
FrameRange FilmFramesOfPart(const Part& part, const Rates& rates);

// The output frames that make a part, counted in the film made from the
// fields read, and the stretch of the input they show (seconds from the
// input's first frame), to cut the audio to.
struct PartCut {
  int first = 0;
  int end = 0;
  double from_seconds = 0.0;
  double to_seconds = 0.0;
};

// The twelve-break model: output frame k of a whole run starts k / film rate
// after the input's start, so the film made from the fields read starts with
// the whole run's frame FilmFrameAt(read_first / fields_per_frame).
PartCut CutAtFilmRate(const Part& part, const Rates& rates, int fields_per_frame);

// The cadence model: output frame j of the film made from the fields read
// starts at field read_first + B(j), where B(0) = 0 and B(j) = breaks[j - 1]
// (the cadence fit of the fields read, in fields from the first field read),
// and the last one ends at read_end. Keeps the frames whose start lies in
// [first_field, end_field).
PartCut CutAtBreaks(const Part& part, const std::vector<double>& breaks, const Rates& rates, int fields_per_frame);

// Frames [first, end) of clip as a clip of their own; end is clamped to the
// clip's length.
PClip TrimClip(PClip clip, int first, int end);

}  // namespace cli

#endif
