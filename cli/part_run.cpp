/*
 * Turns a request for part of an input into a repair of only the fields it needs. PlanPartOf works
 * out the field range; RepairPart then trims both inputs with ReadPart, repairs what is left and
 * cuts the film down to the frames that belong to the part. The cut returned with the film also
 * carries the seconds from which StreamsToCopy takes its stretch. A whole run has no plan and no
 * cut, and its streams are copied whole.
 */
#include "part_run.h"

#include <algorithm>
#include <filesystem>

#include "cadence_repair.h"
#include "errors.h"
#include "frameserver/ffmpeg_source.h"

namespace cli {
namespace {

// With --fields a frame of the file already is one field; otherwise it holds two, so 100 frames
// count as 200 fields.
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

std::string InputPathForRun(const std::string& path, const Options& options) {
  // "-" must stay as it is: made absolute, it would name a file in the working directory instead
  // of standard input.
  if (options.part.Whole() || options.model != RepairModel::Cadence || path == "-") return path;
  return std::filesystem::absolute(path).string();
}

std::optional<Part> PlanPartOf(const Options& options, const FieldInput& input) {
  if (options.part.Whole()) return std::nullopt;
  const VideoInfo& vi = input.file->GetVideoInfo();
  return PlanPart(options.part, vi.num_frames, vi.fps_numerator, vi.fps_denominator, FieldsPerFrame(options));
}

FieldInput ReadPart(const FieldInput& input, const Part& part) {
  // Only the two field streams are trimmed. The copy's file still describes the whole input.
  FieldInput read = input;
  read.fields = TrimClip(input.fields, part.read_first, part.read_end);
  read.analysis = TrimClip(input.analysis, part.read_first, part.read_end);
  return read;
}

PartFilm RepairPart(PluginSession& session, const FieldInput& input, const FieldInput& analysis,
                    const Part& asked, const Options& options, bool progress, int threads) {
  const bool cadence = options.model == RepairModel::Cadence;
  const int total_fields = input.file->GetVideoInfo().num_frames * FieldsPerFrame(options);
  // The limit is counted from the untrimmed file, so it is the end of the whole input and not of
  // the part.
  const Part part = cadence ? WidenRead(asked, kCadencePartMargin, total_fields) : asked;
  const FieldInput read = ReadPart(input, part);
  const FieldInput read_analysis = ReadPart(analysis, part);
  const Repair repair = cadence ? RunCadenceRepair(session, read, read_analysis, options.period, progress, threads)
                                : RunRepair(session, read, read_analysis, progress, threads);
  const Rates rates = RatesOf(input, repair.film->GetVideoInfo());
  PartCut cut;
  if (cadence) {
    // The repair's film frames follow the breaks of the same fit on the
    // same fields, which WriteCadence reports.
    const CadenceReport report =
        ParseCadenceReport(CadenceJson(session, read_analysis.analysis, options.period, threads));
    // Breaks lie between film frames, so 10 breaks must go with 11 frames. With any other count
    // the cut would pick frames by the wrong breaks.
    if (static_cast<size_t>(repair.film->GetVideoInfo().num_frames) != report.breaks.size() + 1) {
      throw ProcessingError("the cadence repair made " + std::to_string(repair.film->GetVideoInfo().num_frames) +
                            " film frames, but its report has " + std::to_string(report.breaks.size()) + " breaks");
    }
    // The cadence cut follows the reported breaks; the other model has no break list, so its cut
    // is worked out from the two rates alone.
    cut = CutAtBreaks(part, report.breaks, rates, FieldsPerFrame(options));
  } else {
    cut = CutAtFilmRate(part, rates, FieldsPerFrame(options));
  }
  return {TrimClip(repair.film, cut.first, cut.end), cut, repair.thread_safe};
}

std::optional<frameserver::StreamCopy> StreamsToCopy(const FieldInput& input, const std::optional<PartCut>& cut) {
  if (input.path == "-" || frameserver::LooksLikeY4m(input.path)) return std::nullopt;
  frameserver::StreamCopy copy;
  copy.source = input.path;
  if (cut) {
    copy.whole = false;
    copy.from_seconds = cut->from_seconds;
    copy.to_seconds = cut->to_seconds;
  }
  return copy;
}

std::string DescribeRead(const Part& part) {
  // Both ends are exclusive, hence the 1 taken off: a part from 100 to 200 that reads 90 to 210
  // prints "fields 100 to 199", counts from field 90 and says 120 fields read.
  return "the part is fields " + std::to_string(part.first_field) + " to " + std::to_string(part.end_field - 1) +
         " of the input; the reports count from field " + std::to_string(part.read_first) +
         ", the first field read (" + std::to_string(part.read_end - part.read_first) + " fields read)";
}

}  // namespace cli
