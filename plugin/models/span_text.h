// The text form of a weight span, as the model dump writes it: "[first,end)\t"
// and then "[i]=w\t" for every source frame i, the last entry included. The
// alternate variant writes the entries alone. Weights use the stream's
// settings (by default 6 significant digits, so 1.0 prints as 1).
#ifndef MORVANE_MODELS_SPAN_TEXT_H
#define MORVANE_MODELS_SPAN_TEXT_H

#include <ostream>

#include "models/weight_span.h"

namespace morvane {

// Weights are read with a bounds check: a span with fewer weights than
// frames raises std::out_of_range at the first missing entry, after the
// earlier entries have been written (and no part of the missing one).
std::ostream& operator<<(std::ostream& out, const WeightSpan& span);

}  // namespace morvane

#endif
