// A blend model tells, for each target frame of a blended clip, which source
// frames it mixes and with which weights.
#ifndef MORVANE_MODELS_BLEND_MODEL_H
#define MORVANE_MODELS_BLEND_MODEL_H

#include "models/weight_span.h"
#include "video_filter_interface.h"

namespace morvane {

// Callers rely on three things from every model: repeated queries for one n
// give the same span; neither first nor end decreases as n grows; every span
// holds at least one source frame.
class BlendModel {
 public:
  virtual WeightSpan weight(int32_t n, IScriptEnvironment* env) = 0;

  // Target frames per source frame.
  double rate = 1.0;

 protected:
  BlendModel() = default;
  BlendModel(const BlendModel&) = default;
  BlendModel& operator=(const BlendModel&) = default;
  // Models are destroyed through their concrete type by their owner, never
  // through this base.
  ~BlendModel() = default;
};

}  // namespace morvane

#endif
