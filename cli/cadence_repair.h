// The film-cadence repair and analysis through the cadence plug-in
// (morvane_cadence.so), which the tool loads in a session of its own.
#ifndef MORVANE_CLI_CADENCE_REPAIR_H
#define MORVANE_CLI_CADENCE_REPAIR_H

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "options.h"
#include "pipeline.h"

namespace cli {

// --cadence-plugin, or morvane_cadence.so beside the tool.
std::string CadencePluginPath(const Options& options);
// options with the cadence plug-in as the plug-in to load.
Options CadenceSessionOptions(const Options& options);

// CadenceReversal on the input's fields, analysing the analysis input's
// fields; period in fields per film frame, 0 to find it. Its frames may be
// made on several threads; with threads > 1 the analysis is read ahead and
// the plug-in measures it on `threads` threads.
Repair RunCadenceRepair(PluginSession& session, const FieldInput& input, const FieldInput& analysis, double period,
                        bool progress, int threads = 1);

// The text of the cadence.json WriteCadence writes for analysis (one field
// per frame, as RunCadenceRepair takes it), period as there. The plug-in
// writes into the current directory: it is run in a private one, so nothing
// of the user's is touched. The plug-in measures on `threads` threads.
std::string CadenceJson(PluginSession& session, const PClip& analysis, double period, int threads = 1);

// cadence.json and, with estimates, "cadence estimates.json" (empty
// without), from one WriteCadence run as in CadenceJson.
struct CadenceTexts {
  std::string cadence;
  std::string estimates;
};
CadenceTexts CadenceJsonAndEstimates(PluginSession& session, const PClip& analysis, double period, bool estimates,
                                     int threads = 1);

// One segment of cadence.json.
struct CadenceSegmentReport {
  int first_field = 0;
  int end_field = 0;
  double period = 0.0;
  double phase = 0.0;
  double confidence = 0.0;
};
struct CadenceReport {
  std::vector<CadenceSegmentReport> segments;
  std::vector<double> breaks;
};
// The film rate of period fields per film frame in 50 fields/s: "24",
// "23.976", or frames/s with three decimals.
inline std::string FilmRateText(double period) {
  const double rate = 50.0 / period;
  if (std::fabs(rate - 24.0) < 1e-9) return "24";
  if (std::fabs(rate - 24000.0 / 1001.0) < 1e-9) return "23.976";
  char text[40];
  std::snprintf(text, sizeof text, "%.3f", rate);
  return text;
}

// Reads the text of cadence.json; throws ProcessingError when it is not in
// the plug-in's form.
CadenceReport ParseCadenceReport(const std::string& json);

// One entry of "cadence estimates.json": where field's own measurement puts
// its break (field units, like the breaks) and how far the fit trusted it.
struct FieldEstimate {
  int field = 0;
  double position = 0.0;
  double confidence = 0.0;
};
// Reads the text of "cadence estimates.json"; throws ProcessingError when it
// is not in the plug-in's form.
std::vector<FieldEstimate> ParseCadenceEstimates(const std::string& json);

}  // namespace cli

#endif
