#include "models/span_text.h"

#include "host/variant.h"

namespace morvane {

std::ostream& operator<<(std::ostream& out, const WeightSpan& span) {
  if constexpr (!kAlternateVariant) {
    out << "[" << span.first << "," << span.end << ")\t";
  }
  for (int64_t i = span.first; i < span.end; ++i) {
    const int32_t frame = static_cast<int32_t>(i);
    // Read before writing, so a missing weight leaves no half-written entry.
    const double weight = span.weightOf(frame);
    out << "[" << frame << "]=" << weight << "\t";
  }
  return out;
}

}  // namespace morvane
