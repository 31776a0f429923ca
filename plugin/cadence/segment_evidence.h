// Whether the evidence carries a segment boundary. A boundary says the video
// was edited there: a converter's cadence does not change by itself. So the
// stretch after it must show that it is not on the earlier grid continued:
//   - its break estimates, weighed by their confidence, back the later phase
//     clearly better than the earlier one continued, or
//   - the picture shows an edit's join at the boundary (a join jump in the
//     same-parity distances, edit_joins.h) that no scene cut on the earlier
//     grid explains.
// Where the later stretch says almost nothing (faint, coded motion, a fade,
// black) a scene cut whose estimate landed off the grid can still make the
// fit start a segment; there the earlier cadence continues.
#ifndef MORVANE_CADENCE_SEGMENT_EVIDENCE_H
#define MORVANE_CADENCE_SEGMENT_EVIDENCE_H

#include <vector>

#include "cadence/cadence_fit.h"

namespace morvane {

// The segments with every boundary the evidence does not carry joined back:
// the earlier segment, phase and period kept, runs on over the later one,
// and the next boundary is weighed against it. estimates holds one estimate
// per field; sameParity[a] = D(a - 2, a), empty when the picture is not
// known.
std::vector<CadenceSegment> joinUncarriedBoundaries(const std::vector<CadenceSegment>& segments,
                                                    const std::vector<BreakEstimate>& estimates,
                                                    const std::vector<double>& sameParity);

}  // namespace morvane

#endif
