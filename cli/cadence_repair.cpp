#include "cadence_repair.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "errors.h"

namespace cli {

std::string CadencePluginPath(const Options& options) {
  if (!options.cadence_plugin_path.empty()) return options.cadence_plugin_path;
  return (std::filesystem::path(DefaultPluginPath(Variant::Main)).parent_path() / "morvane_cadence.so").string();
}

Options CadenceSessionOptions(const Options& options) {
  Options cadence = options;
  cadence.plugin_path = CadencePluginPath(options);
  return cadence;
}

Repair RunCadenceRepair(PluginSession& session, const FieldInput& input, const FieldInput& analysis, double period,
                        bool progress, int threads) {
  session.RequireFunction("CadenceReversal");
  Repair repair;
  auto reporter =
      std::make_shared<ProgressReporter>("analysing...", analysis.fields->GetVideoInfo().num_frames, progress);
  const PClip watched = WithFetchProgress(AnalysisReadAhead(analysis.analysis, threads), reporter);
  Stopwatch clock;
  const PClip film_fields =
      session.InvokeWith("CadenceReversal", {AVSValue(input.fields), AVSValue(watched), AVSValue(period)}).AsClip();
  repair.analysis_seconds = clock.Seconds();
  reporter->Finish();
  if (!film_fields) throw ProcessingError("CadenceReversal returned no clip");
  repair.film = WeaveForOutput(film_fields, input.order, "the repair");
  repair.thread_safe = true;  // its recipes are all made at construction; frames only read them
  return repair;
}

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

}  // namespace

std::string CadenceJson(PluginSession& session, const PClip& analysis, double period) {
  session.RequireFunction("WriteCadence");
  const PrivateDirectory scratch;
  session.InvokeWith("WriteCadence", {AVSValue(analysis), AVSValue(period)});
  return scratch.Read("cadence.json");
}

namespace {

// A reader for exactly the JSON the plug-in writes: objects of numbers and
// arrays of those.
class ReportReader {
 public:
  explicit ReportReader(const std::string& text) : text_(text) {}

  CadenceReport Read() {
    CadenceReport report;
    Expect('{');
    bool more = !Accept('}');
    while (more) {
      const std::string key = Key();
      if (key == "segments") {
        Expect('[');
        bool items = !Accept(']');
        while (items) {
          report.segments.push_back(Segment());
          items = Accept(',');
          if (!items) Expect(']');
        }
      } else if (key == "breaks") {
        Expect('[');
        bool items = !Accept(']');
        while (items) {
          report.breaks.push_back(Number());
          items = Accept(',');
          if (!items) Expect(']');
        }
      } else {
        Fail();
      }
      more = Accept(',');
      if (!more) Expect('}');
    }
    return report;
  }

 private:
  CadenceSegmentReport Segment() {
    CadenceSegmentReport s;
    Expect('{');
    bool more = !Accept('}');
    while (more) {
      const std::string key = Key();
      const double value = Number();
      if (key == "first_field") s.first_field = static_cast<int>(value);
      else if (key == "end_field") s.end_field = static_cast<int>(value);
      else if (key == "period") s.period = value;
      else if (key == "phase") s.phase = value;
      else if (key == "confidence") s.confidence = value;
      more = Accept(',');
      if (!more) Expect('}');
    }
    return s;
  }
  std::string Key() {
    Expect('"');
    const size_t end = text_.find('"', at_);
    if (end == std::string::npos) Fail();
    const std::string key = text_.substr(at_, end - at_);
    at_ = end + 1;
    Expect(':');
    return key;
  }
  double Number() {
    Skip();
    const char* start = text_.c_str() + at_;
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    if (end == start) Fail();
    at_ += static_cast<size_t>(end - start);
    return value;
  }
  void Skip() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  bool Accept(char c) {
    Skip();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void Expect(char c) {
    if (!Accept(c)) Fail();
  }
  [[noreturn]] void Fail() { throw ProcessingError("cadence.json is not in the cadence plug-in's form"); }

  const std::string& text_;
  size_t at_ = 0;
};

}  // namespace

CadenceReport ParseCadenceReport(const std::string& json) { return ReportReader(json).Read(); }

}  // namespace cli
