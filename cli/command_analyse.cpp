#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "cadence_repair.h"
#include "commands.h"
#include "errors.h"
#include "ordered_frames.h"
#include "part_run.h"
#include "pipeline.h"

namespace cli {
namespace {

std::string FilmRate(double period) {
  char text[40];
  const double rate = 50.0 / period;
  if (std::fabs(rate - 24.0) < 1e-9) return "24";
  if (std::fabs(rate - 24000.0 / 1001.0) < 1e-9) return "23.976";
  std::snprintf(text, sizeof text, "%.3f", rate);
  return text;
}

void PrintSegments(const CadenceReport& report) {
  for (size_t i = 0; i < report.segments.size(); ++i) {
    const CadenceSegmentReport& s = report.segments[i];
    // The segment's first break at or after its first field.
    const double first_break = s.phase + std::ceil((s.first_field - s.phase) / s.period) * s.period;
    std::printf("segment %zu: fields %d-%d, %s frames/s film (%.7f fields per frame), first break at field %.4f, "
                "%.0f%% of breaks confirmed\n",
                i + 1, s.first_field, s.end_field - 1, FilmRate(s.period).c_str(), s.period, first_break,
                100.0 * s.confidence);
  }
  std::printf("%zu film frames, %zu breaks\n", report.breaks.size() + 1, report.breaks.size());
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw ProcessingError(path + ": cannot write");
}

}  // namespace

int AnalyseCommand(const Options& options) {
  const FieldInput whole = OpenFieldInput(InputPathForRun(options.inputs.at(0), options), options);
  const std::optional<Part> part = PlanPartOf(options, whole);
  const FieldInput input = part ? ReadPart(whole, *part) : whole;
  PluginSession session(CadenceSessionOptions(options));
  std::string json;
  session.Run([&] {
    auto reporter = std::make_shared<ProgressReporter>("analysing...", input.fields->GetVideoInfo().num_frames,
                                                       ProgressWanted(options.progress));
    const int threads = options.threads > 0 ? options.threads : ProcessorCores();
    json = CadenceJson(session, WithFetchProgress(AnalysisReadAhead(input.analysis, threads), reporter),
                       options.period, threads);
    reporter->Finish();
  });
  const CadenceReport report = ParseCadenceReport(json);
  if (options.json_file == "-") {
    std::fputs(json.c_str(), stdout);
    return 0;
  }
  if (!options.json_file.empty()) WriteText(options.json_file, json);
  if (part) std::printf("%s\n", DescribeRead(*part).c_str());
  PrintSegments(report);
  return 0;
}

}  // namespace cli
