// Relates the fields of one parity to the full field sequence: frame n of a
// one-parity clip is field 2n + parity.
#ifndef MORVANE_MODELS_FIELD_SELECTOR_H
#define MORVANE_MODELS_FIELD_SELECTOR_H

#include <cstdint>

#include "models/blend_model.h"

namespace morvane {

class FieldSelector : public BlendModel {
 public:
  // parity is 0 or 1.
  explicit FieldSelector(int32_t parity);

  // Field 2n + parity with weight 1.0; any n, negative ones too.
  WeightSpan weight(int32_t n, IScriptEnvironment* env) override;

  int32_t parity;
};

}  // namespace morvane

#endif
