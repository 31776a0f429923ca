#include "models/field_selector.h"

#include "host/variant.h"

namespace morvane {

namespace {
// One target frame per two fields; the alternate variant counts every model
// at rate 1.
constexpr double kFieldSelectorRate = kAlternateVariant ? 1.0 : 0.5;
}  // namespace

FieldSelector::FieldSelector(int32_t parity) : parity(parity) { rate = kFieldSelectorRate; }

WeightSpan FieldSelector::weight(int32_t n, IScriptEnvironment* /*env*/) {
  const int32_t field = 2 * n + parity;
  WeightSpan span(field, field + 1);
  span.weights[0] = 1.0;
  return span;
}

}  // namespace morvane
