/*
 * Builds two JSON texts from a fitted model, which it only reads, by appending to one string;
 * doubles go through number(), so both share one format.
 */
#include "cadence/cadence_report.h"

#include <cmath>
#include <cstdio>

namespace morvane {
namespace {

std::string number(double x) {
  // JSON has no literal for infinity or NaN.
  if (!std::isfinite(x)) return "null";
  // The longest %.17g text is 24 characters, as in -1.7976931348623157e+308, plus the terminator.
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", x);
  return text;
}

}  // namespace

std::string cadenceJson(const CadenceModel& model) {
  std::string out = "{\"segments\": [";
  const auto& segments = model.segments();
  for (size_t i = 0; i < segments.size(); ++i) {
    const CadenceSegment& s = segments[i];
    if (i > 0) out += ", ";
    out += "{\"first_field\": " + std::to_string(s.firstField) + ", \"end_field\": " + std::to_string(s.endField) +
           ", \"period\": " + number(s.period) + ", \"phase\": " + number(s.phase) +
           ", \"confidence\": " + number(s.confidence) + "}";
  }
  out += "], \"breaks\": [";
  const auto& breaks = model.breaks();
  for (size_t i = 0; i < breaks.size(); ++i) {
    if (i > 0) out += ", ";
    out += number(breaks[i]);
  }
  out += "]}\n";
  return out;
}

// After releaseEstimates() the list comes out empty.
std::string cadenceEstimatesJson(const CadenceModel& model) {
  std::string out = "{\"fields\": [";
  const auto& estimates = model.estimates();
  bool first = true;
  for (size_t a = 0; a < estimates.size(); ++a) {
    const BreakEstimate& e = estimates[a];
    // Negated so that a NaN confidence is skipped too.
    if (!(e.confidence > 0.0)) continue;
    // The index can't decide the comma: with fields 0 to 11 skipped, field 12 is the first entry.
    if (!first) out += ", ";
    first = false;
    out += "{\"field\": " + std::to_string(a) + ", \"position\": " + number(e.position) +
           ", \"confidence\": " + number(e.confidence) + "}";
  }
  out += "]}\n";
  return out;
}

}  // namespace morvane
