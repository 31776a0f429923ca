/*
 * Fits the film cadence of one input and reports it as printed segments, a JSON file, a plot, or a
 * mix of these. The input, or the part of it asked for, goes through WriteCadence inside the
 * plug-in session; the resulting text is then parsed once for both the plot and the printed
 * summary. Output files are opened before the session starts and committed after the analysis has
 * succeeded.
 */
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "cadence_plot.h"
#include "cadence_repair.h"
#include "commands.h"
#include "errors.h"
#include "frameserver/errors.h"
#include "frameserver/output_file.h"
#include "ordered_frames.h"
#include "part_run.h"
#include "pipeline.h"

namespace cli {
namespace {

void PrintSegments(const CadenceReport& report) {
  for (size_t i = 0; i < report.segments.size(); ++i) {
    // For example, phase 0.5, period 2.5 and first field 4 give ceil(3.5 / 2.5) = 2, so the first
    // break is at 0.5 + 2 * 2.5 = 5.5.
    const CadenceSegmentReport& s = report.segments[i];
    // The segment's first break at or after its first field.
    const double first_break = s.phase + std::ceil((s.first_field - s.phase) / s.period) * s.period;
    // end_field is one past the segment's last field, hence the - 1 in the printed range.
    std::printf("segment %zu: fields %d-%d, %s frames/s film (%.7f fields per frame), first break at field %.4f, "
                "%.0f%% of breaks confirmed\n",
                i + 1, s.first_field, s.end_field - 1, FilmRateText(s.period).c_str(), s.period, first_break,
                100.0 * s.confidence);
  }
  // Each break divides two film frames, so n breaks make n + 1 frames.
  std::printf("%zu film frames, %zu breaks\n", report.breaks.size() + 1, report.breaks.size());
}

// An output named on the command line, made before any work so a path that
// cannot be written fails at once; none when not asked for.
std::unique_ptr<frameserver::OutputFile> OptionalOutput(const std::string& path) {
  return path.empty() ? nullptr : CreateOutput(path);
}

// Commit comes after the whole text is written, and an output error is rethrown as the
// ProcessingError used elsewhere in the command.
void WriteWhole(frameserver::OutputFile& output, const std::string& text) {
  try {
    output.Write(text.data(), text.size());
    output.Commit();
  } catch (const frameserver::OutputError& error) {
    throw ProcessingError(error.what());
  }
}

}  // namespace

int AnalyseCommand(const Options& options) {
  const FieldInput whole = OpenFieldInput(InputPathForRun(options.inputs.at(0), options), options);
  const std::optional<Part> part = PlanPartOf(options, whole);
  const FieldInput input = part ? ReadPart(whole, *part) : whole;
  const auto json_output = OptionalOutput(options.json_file);
  const auto plot_output = OptionalOutput(options.plot_file);
  PluginSession session(CadenceSessionOptions(options));
  CadenceTexts texts;
  session.Run([&] {
    auto reporter = std::make_shared<ProgressReporter>("analysing...", input.fields->GetVideoInfo().num_frames,
                                                       ProgressWanted(options.progress));
    const int threads = options.threads > 0 ? options.threads : ProcessorCores();
    // The progress wrapper is outermost, so it sits between the plug-in and the read-ahead.
    // Estimates are requested just for a plot, the one place that uses them.
    texts = CadenceJsonAndEstimates(session, WithFetchProgress(AnalysisReadAhead(input.analysis, threads), reporter),
                                    options.period, plot_output != nullptr, threads);
    reporter->Finish();
  });
  const CadenceReport report = ParseCadenceReport(texts.cadence);
  if (json_output) WriteWhole(*json_output, texts.cadence);
  if (plot_output) {
    const CadencePlot plot(report, ParseCadenceEstimates(texts.estimates), "Cadence fit of " + options.inputs.at(0),
                           part ? DescribeRead(*part) : std::string());
    WriteWhole(*plot_output, plot.Svg());
  }
  // With "-" the JSON or the plot has gone to standard output, and the summary would be mixed into
  // it.
  if (options.json_file == "-" || options.plot_file == "-") return 0;
  if (part) std::printf("%s\n", DescribeRead(*part).c_str());
  PrintSegments(report);
  return 0;
}

}  // namespace cli
