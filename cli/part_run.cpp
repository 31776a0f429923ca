#include "part_run.h"

#include <algorithm>

#include "errors.h"
#include "frameserver/ffmpeg_source.h"

namespace cli {
namespace {

int FieldsPerFrame(const Options& options) { return options.fields ? 1 : 2; }

Rates RatesOf(const FieldInput& input, const VideoInfo& film) {
  const VideoInfo& vi = input.file->GetVideoInfo();
  Rates rates;
  rates.input_numerator = vi.fps_numerator;
  rates.input_denominator = vi.fps_denominator;
  rates.film_numerator = film.fps_numerator;
  rates.film_denominator = film.fps_denominator;
  return rates;
}

}  // namespace

std::optional<Part> PlanPartOf(const Options& options, const FieldInput& input) {
  if (options.part.Whole()) return std::nullopt;
  const VideoInfo& vi = input.file->GetVideoInfo();
  return PlanPart(options.part, vi.num_frames, vi.fps_numerator, vi.fps_denominator, FieldsPerFrame(options));
}

FieldInput ReadPart(const FieldInput& input, const Part& part) {
  FieldInput read = input;
  read.fields = TrimClip(input.fields, part.read_first, part.read_end);
  read.analysis = TrimClip(input.analysis, part.read_first, part.read_end);
  return read;
}

PClip FilmOfPart(const PClip& film, const Part& part, const FieldInput& input, const Options& options) {
  const Rates rates = RatesOf(input, film->GetVideoInfo());
  const FrameRange range = FilmFramesOfPart(part, rates);
  if (range.end <= range.first) {
    throw UsageError("the part holds no start of an output frame (" + std::to_string(rates.film_numerator) + "/" +
                     std::to_string(rates.film_denominator) + " frames/s); give a longer --duration");
  }
  const int64_t base = FilmFrameAt(part.read_first / FieldsPerFrame(options), rates);
  return TrimClip(film, static_cast<int>(std::max<int64_t>(0, range.first - base)),
                  static_cast<int>(range.end - base));
}

std::optional<frameserver::StreamCopy> StreamsToCopy(const FieldInput& input, const std::optional<Part>& part,
                                                    const VideoInfo& film) {
  if (input.path == "-" || frameserver::LooksLikeY4m(input.path)) return std::nullopt;
  frameserver::StreamCopy copy;
  copy.source = input.path;
  if (part) {
    const FrameRange range = FilmFramesOfPart(*part, RatesOf(input, film));
    const double frame_seconds = static_cast<double>(film.fps_denominator) / film.fps_numerator;
    copy.whole = false;
    copy.from_seconds = range.first * frame_seconds;
    copy.to_seconds = range.end * frame_seconds;
  }
  return copy;
}

std::string DescribeRead(const Part& part) {
  return "the part is fields " + std::to_string(part.first_field) + " to " + std::to_string(part.end_field - 1) +
         " of the input; the reports count from field " + std::to_string(part.read_first) +
         ", the first field read (" + std::to_string(part.read_end - part.read_first) + " fields read)";
}

}  // namespace cli
