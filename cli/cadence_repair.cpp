/*
 * Runs the cadence plug-in's two functions and hands their results to the rest of the tool.
 * CadenceReversal builds the repaired film through RunReversal; WriteCadence leaves JSON files in
 * a temporary folder, and they are read back as text before the folder goes. Parsing is a separate
 * step: callers pass that text to ParseCadenceReport or ParseCadenceEstimates, so the raw JSON
 * stays available to be written out unchanged. A folder that cannot be made, a file that cannot be
 * opened and JSON of another form are each reported as ProcessingError.
 */
#include "cadence_repair.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "errors.h"
#include "frameserver/bob.h"

namespace cli {

std::string CadencePluginPath(const Options& options) {
  if (!options.cadence_plugin_path.empty()) return options.cadence_plugin_path;
  // Only the folder of the default path is used: a default of /opt/tool/main.so gives
  // /opt/tool/morvane_cadence.so.
  return (std::filesystem::path(DefaultPluginPath(Variant::Main)).parent_path() / "morvane_cadence.so").string();
}

Options CadenceSessionOptions(const Options& options) {
  Options cadence = options;
  cadence.plugin_path = CadencePluginPath(options);
  return cadence;
}

Repair RunCadenceRepair(PluginSession& session, const FieldInput& input, const FieldInput& analysis, double period,
                        bool progress, int threads) {
  // The cadence model measures the analysis fields' luma alone: their
  // chroma is not bobbed at all.
  FieldInput luma = analysis;
  // When both members are the same clip the fields already serve as the analysis clip, so there is
  // nothing to bob again. The change goes into the copy, and the caller's input keeps its own
  // analysis clip.
  if (analysis.analysis != analysis.fields) {
    luma.analysis = frameserver::BobFields(analysis.fields, analysis.order, frameserver::BobbedPlanes::LumaOnly);
  }
  Repair repair = RunReversal(session, "CadenceReversal", input, luma, {AVSValue(period), AVSValue(threads)},
                              progress, threads);
  repair.thread_safe = true;  // its recipes are all made at construction; frames only read them
  return repair;
}

namespace {

// WriteCadence writes into the current directory; the tool runs it in a
// private one, so nothing of the user's is touched.
class PrivateDirectory {
 public:
  // mkdtemp replaces the XXXXXX in pattern with the name it made, so path_ is taken after the
  // call. The current directory belongs to the whole process: while this object lives, relative
  // paths opened on any thread resolve inside the new folder.
  PrivateDirectory() : previous_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-analyse-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw ProcessingError("cannot make a temporary folder");
    path_ = pattern;
    std::filesystem::current_path(path_);
  }
  ~PrivateDirectory() {
    // The error_code overloads keep the destructor from throwing, which would end the program
    // during unwinding. The old directory is restored first, so the process is not left standing
    // in a folder that is being removed.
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

std::string CadenceJson(PluginSession& session, const PClip& analysis, double period, int threads) {
  return CadenceJsonAndEstimates(session, analysis, period, false, threads).cadence;
}

CadenceTexts CadenceJsonAndEstimates(PluginSession& session, const PClip& analysis, double period, bool estimates,
                                     int threads) {
  session.RequireFunction("WriteCadence");
  // Must exist before WriteCadence runs and until both files are read; its destructor deletes
  // them, and texts holds copies by then.
  const PrivateDirectory scratch;
  session.InvokeWith("WriteCadence", {AVSValue(analysis), AVSValue(period), AVSValue(estimates), AVSValue(threads)});
  CadenceTexts texts;
  texts.cadence = scratch.Read("cadence.json");
  if (estimates) texts.estimates = scratch.Read("cadence estimates.json");
  return texts;
}

namespace {

// The plug-in writes a figure that is not a number as null.
double NumberOf(const nlohmann::json& value) {
  return value.is_null() ? std::numeric_limits<double>::quiet_NaN() : value.get<double>();
}

}  // namespace

// at() throws on a missing key and get() on a wrong type, and both exceptions derive from the one
// caught here, so no partly filled report gets out. Keys that are not asked for are ignored.
CadenceReport ParseCadenceReport(const std::string& json) {
  try {
    const nlohmann::json root = nlohmann::json::parse(json);
    CadenceReport report;
    for (const nlohmann::json& s : root.at("segments")) {
      CadenceSegmentReport segment;
      segment.first_field = s.at("first_field").get<int>();
      segment.end_field = s.at("end_field").get<int>();
      segment.period = NumberOf(s.at("period"));
      segment.phase = NumberOf(s.at("phase"));
      segment.confidence = NumberOf(s.at("confidence"));
      report.segments.push_back(segment);
    }
    for (const nlohmann::json& x : root.at("breaks")) report.breaks.push_back(NumberOf(x));
    return report;
  } catch (const nlohmann::json::exception&) {
    throw ProcessingError("cadence.json is not in the cadence plug-in's form");
  }
}

std::vector<FieldEstimate> ParseCadenceEstimates(const std::string& json) {
  try {
    const nlohmann::json root = nlohmann::json::parse(json);
    std::vector<FieldEstimate> estimates;
    for (const nlohmann::json& e : root.at("fields")) {
      FieldEstimate estimate;
      estimate.field = e.at("field").get<int>();
      estimate.position = NumberOf(e.at("position"));
      estimate.confidence = NumberOf(e.at("confidence"));
      estimates.push_back(estimate);
    }
    return estimates;
  } catch (const nlohmann::json::exception&) {
    throw ProcessingError("cadence estimates.json is not in the cadence plug-in's form");
  }
}

}  // namespace cli
