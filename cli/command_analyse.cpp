#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>

#include "cadence_repair.h"
#include "commands.h"
#include "errors.h"
#include "pipeline.h"

namespace cli {
namespace {

// WriteCadence writes into the current directory; the tool runs it in a
// private one, so nothing of the user's is touched.
class PrivateDirectory {
 public:
  PrivateDirectory() : previous_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-analyse-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw ProcessingError("cannot make a temporary folder");
    path_ = pattern;
    std::filesystem::current_path(path_);
  }
  ~PrivateDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;

  std::string Read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    if (!in) throw ProcessingError("the cadence plug-in wrote no " + name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path previous_, path_;
};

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
  const FieldInput input = OpenFieldInput(options.inputs.at(0), options);
  PluginSession session(CadenceSessionOptions(options));
  session.RequireFunction("WriteCadence");
  std::string json;
  session.Run([&] {
    auto reporter = std::make_shared<ProgressReporter>("analysing...", input.fields->GetVideoInfo().num_frames,
                                                       ProgressWanted(options.progress));
    const PrivateDirectory scratch;
    session.InvokeWith("WriteCadence", {AVSValue(WithFetchProgress(input.analysis, reporter)), AVSValue(options.period)});
    reporter->Finish();
    json = scratch.Read("cadence.json");
  });
  const CadenceReport report = ParseCadenceReport(json);
  if (options.json_file == "-") {
    std::fputs(json.c_str(), stdout);
    return 0;
  }
  if (!options.json_file.empty()) WriteText(options.json_file, json);
  PrintSegments(report);
  return 0;
}

}  // namespace cli
