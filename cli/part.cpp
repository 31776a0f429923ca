/*
 * Turns times from the command line into the fields to read and the output frames to keep.
 * ParseTimePoint reads the text, PlanPart converts it to input frames and then to fields with a
 * margin around them, and WidenRead stretches the reading while leaving the part itself alone. One
 * of the two cuts then finds the part's output frames, counted from the start of the read stretch,
 * as a half-open range of the kind TrimClip takes.
 */
#include "part.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "errors.h"

namespace cli {
namespace {

// Signs, blanks and the empty string fail here, which matters because std::stoll and std::stod
// would accept a sign or leading blanks.
bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "12", "12.5", ".5": a non-negative decimal number; false for anything else.
bool ParseDecimal(const std::string& text, double& value) {
  const size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  if (whole.empty() && fraction.empty()) return false;
  if ((!whole.empty() && !AllDigits(whole)) || (!fraction.empty() && !AllDigits(fraction))) return false;
  if (dot != std::string::npos && fraction.empty()) return false;
  value = std::stod(whole.empty() ? "0" + text : text);
  return std::isfinite(value);
}

std::vector<std::string> SplitColons(const std::string& text) {
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t colon; (colon = text.find(':', from)) != std::string::npos; from = colon + 1)
    pieces.push_back(text.substr(from, colon - from));
  pieces.push_back(text.substr(from));
  return pieces;
}

// ceil(a / b) for a >= 0, b > 0.
int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

int64_t FrameOf(const TimePoint& point, unsigned fps_numerator, unsigned fps_denominator) {
  if (point.is_frames) return point.frames;
  // The first frame that starts at or after the time; a time given to the
  // millisecond still lands on its frame.
  const double frame = point.seconds * fps_numerator / fps_denominator;
  // Takes off a sliver of rounding error: 0.28 s at 25 frames/s comes out a hair above 7, and ceil
  // alone would make it 8.
  return static_cast<int64_t>(std::ceil(frame - 1e-6));
}

// A clip of some frames of another.
class Trimmed : public GenericVideoFilter {
 public:
  Trimmed(PClip child, int first, int end) : GenericVideoFilter(std::move(child)), first_(first) {
    vi.num_frames = std::max(0, end - first);
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override { return child->GetFrame(n + first_, env); }
  bool GetParity(int n) override { return child->GetParity(n + first_); }

 private:
  int first_;
};

}  // namespace

TimePoint ParseTimePoint(const std::string& option, const std::string& text) {
  auto refuse = [&]() -> TimePoint {
    throw UsageError(option + " takes seconds (12.5), mm:ss, hh:mm:ss.ms or a frame number (250f), not '" + text +
                     "'");
  };
  TimePoint point;
  if (text.size() > 1 && text.back() == 'f') {
    const std::string digits = text.substr(0, text.size() - 1);
    if (!AllDigits(digits) || digits.size() > 9) return refuse();
    point.is_frames = true;
    point.frames = std::stoll(digits);
    return point;
  }
  const std::vector<std::string> pieces = SplitColons(text);
  if (pieces.size() > 3) return refuse();
  double seconds = 0.0;
  if (!ParseDecimal(pieces.back(), seconds)) return refuse();
  if (pieces.size() > 1 && seconds >= 60.0) return refuse();
  double scale = 60.0;
  // Walks from the piece before the seconds back to the first, the scale growing from 60 to 3600:
  // "1:02:03.5" is 3.5 + 2 * 60 + 1 * 3600 = 3723.5. With two pieces the minutes may pass 59, so
  // "90:00" is 5400.
  for (size_t i = pieces.size() - 1; i-- > 0; scale *= 60.0) {
    if (!AllDigits(pieces[i]) || pieces[i].size() > 6) return refuse();
    const int64_t count = std::stoll(pieces[i]);
    if (i + 2 == pieces.size() && pieces.size() == 3 && count >= 60) return refuse();  // the minutes of h:mm:ss
    seconds += static_cast<double>(count) * scale;
  }
  point.seconds = seconds;
  return point;
}

Part PlanPart(const PartRequest& request, int input_frames, unsigned fps_numerator, unsigned fps_denominator,
              int fields_per_frame) {
  Part part;
  part.first_frame = request.start ? FrameOf(*request.start, fps_numerator, fps_denominator) : 0;
  if (part.first_frame >= input_frames) {
    throw UsageError("--start lies at or after the end of the input (" + std::to_string(input_frames) +
                     " frames)");
  }
  part.end_frame = input_frames;
  if (request.duration) {
    const int64_t length = FrameOf(*request.duration, fps_numerator, fps_denominator);
    if (length <= 0) throw UsageError("--duration is shorter than one frame");
    part.end_frame = std::min<int64_t>(input_frames, part.first_frame + length);
  }
  const int total_fields = input_frames * fields_per_frame;
  part.first_field = static_cast<int>(part.first_frame) * fields_per_frame;
  part.end_field = static_cast<int>(part.end_frame) * fields_per_frame;
  // Steps back at least one margin and then down to a multiple of it; read_end mirrors this
  // upwards. Frames [310, 435) of 2 fields each are fields [620, 870), read as [550, 950) if the
  // input is that long.
  part.read_first = std::max(0, (part.first_field - kPartMargin) / kPartMargin * kPartMargin);
  if (part.first_field < kPartMargin) part.read_first = 0;
  part.read_end = std::min<int>(total_fields, static_cast<int>(CeilDiv(part.end_field + kPartMargin, kPartMargin)) *
                                                  kPartMargin);
  return part;
}

Part WidenRead(const Part& part, int margin, int total_fields) {
  Part wide = part;
  const int first = part.first_field - margin;
  const int end = static_cast<int>(CeilDiv(part.end_field + margin, kPartMargin)) * kPartMargin;
  // Keeps the wider of the old and new stretch, so a small margin cannot shrink the reading. For
  // fields [620, 870) and a margin of 250, 370 goes down to 350 and 1120 up to 1150, before the
  // clamp to the input.
  wide.read_first = std::min(part.read_first, first <= 0 ? 0 : first / kPartMargin * kPartMargin);
  wide.read_end = std::max(part.read_end, std::min(total_fields, end));
  return wide;
}

// Works in integers, so a frame that starts exactly on the boundary is not pushed on by rounding:
// from 25 to 24 frames/s, input frame 310 gives 7440 / 25 = 297.6, hence 298, and frame 275 gives
// exactly 264.
int64_t FilmFrameAt(int64_t frame, const Rates& rates) {
  // frame * (input_den / input_num) seconds, times film_num / film_den.
  const int64_t numerator = frame * rates.input_denominator * rates.film_numerator;
  const int64_t denominator = static_cast<int64_t>(rates.input_numerator) * rates.film_denominator;
  return CeilDiv(numerator, denominator);
}

FrameRange FilmFramesOfPart(const Part& part, const Rates& rates) {
  return {FilmFrameAt(part.first_frame, rates), FilmFrameAt(part.end_frame, rates)};
}

namespace {

[[noreturn]] void RefuseEmptyPart(const Rates& rates) {
  throw UsageError("the part holds no start of an output frame (" + std::to_string(rates.film_numerator) + "/" +
                   std::to_string(rates.film_denominator) + " frames/s); give a longer --duration");
}

}  // namespace

PartCut CutAtFilmRate(const Part& part, const Rates& rates, int fields_per_frame) {
  const FrameRange range = FilmFramesOfPart(part, rates);
  if (range.end <= range.first) RefuseEmptyPart(rates);
  // Renumbers from the read stretch: with read_first 550 and 2 fields per frame the base is 264,
  // so a range of [298, 418) becomes [34, 154).
  const int64_t base = FilmFrameAt(part.read_first / fields_per_frame, rates);
  const double frame_seconds = static_cast<double>(rates.film_denominator) / rates.film_numerator;
  PartCut cut;
  cut.first = static_cast<int>(std::max<int64_t>(0, range.first - base));
  cut.end = static_cast<int>(range.end - base);
  cut.from_seconds = range.first * frame_seconds;
  cut.to_seconds = range.end * frame_seconds;
  return cut;
}

// Both scans stop at the first start that reaches their bound, so breaks must be in ascending
// order. With read_first 0, breaks 2.5, 5 and 7.5 and a part of fields [2, 6), the starts are 0,
// 2.5, 5 and 7.5: frames [1, 3) are kept, and the stretch runs from field 2.5 to 7.5, past the
// part's end, because the last frame is shown whole.
PartCut CutAtBreaks(const Part& part, const std::vector<double>& breaks, const Rates& rates, int fields_per_frame) {
  // Start of output frame j, in fields of the input.
  auto start = [&](size_t j) { return part.read_first + (j == 0 ? 0.0 : breaks[j - 1]); };
  const size_t frames = breaks.size() + 1;
  size_t first = 0;
  while (first < frames && start(first) < part.first_field) ++first;
  size_t end = first;
  while (end < frames && start(end) < part.end_field) ++end;
  if (end <= first) RefuseEmptyPart(rates);
  const double field_seconds =
      static_cast<double>(rates.input_denominator) / (static_cast<double>(rates.input_numerator) * fields_per_frame);
  PartCut cut;
  cut.first = static_cast<int>(first);
  cut.end = static_cast<int>(end);
  cut.from_seconds = start(first) * field_seconds;
  cut.to_seconds = (end < frames ? start(end) : static_cast<double>(part.read_end)) * field_seconds;
  return cut;
}

PClip TrimClip(PClip clip, int first, int end) {
  // The length is read before clip is moved away. If first is then at or past end, Trimmed makes a
  // clip of no frames.
  end = std::min(end, clip->GetVideoInfo().num_frames);
  return PClip(new Trimmed(std::move(clip), first, end));
}

}  // namespace cli
