// Edits that move the phase too little for the fit's windows to see.
//
// Removing m fields moves the cadence's grid by m modulo the period: two
// fields of 24 frames/s film move it by 1/12 field, less than a stretch may
// stray, so the windows' phases follow it as drift. Yet a stretch of clear
// motion places its phase within a few thousandths of a field, and an edit
// leaves a join in the picture, if a faint one in a slow pan. So where the
// picture shows a join, however faint, the phases of the estimates before
// and after it are compared: a difference many times their combined error
// is an edit.
#ifndef MORVANE_CADENCE_PHASE_STEPS_H
#define MORVANE_CADENCE_PHASE_STEPS_H

#include <cstdint>
#include <vector>

#include "cadence/cadence_fit.h"

namespace morvane {

// The segments, each split at the joins (sameParity[a] = D(a - 2, a), as in
// edit_joins.h) across which the estimates' phase steps significantly; a
// piece after such a join carries the phase of the estimates after it.
std::vector<CadenceSegment> splitAtPhaseSteps(const std::vector<CadenceSegment>& segments,
                                              const std::vector<double>& sameParity,
                                              const std::vector<BreakEstimate>& estimates);

}  // namespace morvane

#endif
