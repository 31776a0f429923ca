// cadence.json: the fitted cadence for people and tools.
//
//   {"segments": [{"first_field": 0, "end_field": 600, "period": 2.083...,
//                  "phase": 0.77..., "confidence": 0.98}, ...],
//    "breaks": [0.77..., 2.85..., ...]}
//
// A segment covers fields [first_field, end_field); its breaks lie at
// phase + k * period for whole k. breaks lists every break of the clip in
// field units, in order, cuts between segments included. Numbers carry all
// 17 significant digits, so they read back as the same doubles.
//
// cadence estimates.json: what the fit saw, for drawing it.
//
//   {"fields": [{"field": 12, "position": 12.37..., "confidence": 0.8...}, ...]}
//
// One entry per field whose own measurement placed a break (the estimate of
// the last fit, biases corrected, confidence > 0), in field order; position
// in field units like the breaks.
#ifndef MORVANE_CADENCE_CADENCE_REPORT_H
#define MORVANE_CADENCE_CADENCE_REPORT_H

#include <string>

#include "cadence/cadence_model.h"

namespace morvane {

constexpr char kCadenceReportFile[] = "cadence.json";
constexpr char kCadenceEstimatesFile[] = "cadence estimates.json";

std::string cadenceJson(const CadenceModel& model);
std::string cadenceEstimatesJson(const CadenceModel& model);

}  // namespace morvane

#endif
