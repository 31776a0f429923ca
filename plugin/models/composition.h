// Two models chained: the inner model maps a target frame to intermediate
// frames, the outer model maps each intermediate frame to source frames.
#ifndef MORVANE_MODELS_COMPOSITION_H
#define MORVANE_MODELS_COMPOSITION_H

#include <cstdint>

#include "models/blend_model.h"

namespace morvane {

class Composition : public BlendModel {
 public:
  // Neither model is owned; both must outlive the composition.
  Composition(BlendModel* outer, BlendModel* inner);

  // The weight of source frame i in target frame n is the sum over the
  // intermediate frames f of (weight of f in n) * (weight of i in f). The
  // result spans from the first source frame of the first intermediate frame
  // to the end of the last one's, so it relies on the outer model's spans
  // moving forward; a model that breaks this gets std::out_of_range (a host
  // error in the alternate variant) rather than a write out of bounds.
  WeightSpan weight(int32_t n, IScriptEnvironment* env) override;

  BlendModel* outer;
  BlendModel* inner;

 private:
  WeightSpan chain(int32_t n, IScriptEnvironment* env);
};

}  // namespace morvane

#endif
