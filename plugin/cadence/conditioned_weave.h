// The film frames of a cadence model rebuilt from a field stream, one
// picture per parity: output frame 2k is film frame k seen through the even
// fields, 2k + 1 through the odd ones (a field stream at twice the film rate,
// which weaving turns into progressive frames).
//
// Each parity's picture of frame k is the least-squares solution of the
// blend system of that parity's fields from the whole (unmixed) field before
// k to the whole field after it. Where the system is badly conditioned (a
// frame the parity sees only as a sliver of a blend, a long chain of blends)
// the solution amplifies noise by its noise gain, the sum of the squared
// weights. Such a frame (gain above kSteadyGain) is solved again with ridge
// priors: one more equation per frame of the system that the other parity
// rebuilds soundly, saying the frame looks like that picture, interpolated to
// this parity's rows.
//
// Every recipe is worked out in the constructor; GetFrame only reads them,
// so it may be called from several threads at once.
#ifndef MORVANE_CADENCE_CONDITIONED_WEAVE_H
#define MORVANE_CADENCE_CONDITIONED_WEAVE_H

#include <cstdint>
#include <vector>

#include "cadence/cadence_model.h"
#include "models/weight_span.h"
#include "video_filter_interface.h"

namespace morvane {

constexpr double kSteadyGain = 3.5;

struct ParityRecipe {
  WeightSpan own;         // over this parity's fields: index i is field 2i + parity
  WeightSpan other;       // over the other parity's fields, taken interpolated; empty unless steadied
  double priorShare = 0;  // scale of the interpolated part: 1 when steadied
  double noiseGain = 0;   // sum of squared weights of the plain solution
  bool steadied = false;
};

class ConditionedWeave : public GenericVideoFilter {
 public:
  // fields: the clip to repair, one field per frame in field order. The
  // model is read here and not kept. Its recipes are solved here, on
  // `threads` threads, to the same recipes at every count.
  ConditionedWeave(PClip fields, const CadenceModel& model, IScriptEnvironment* env, int threads = 1);
  ~ConditionedWeave() override;

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override;

  const ParityRecipe& recipe(int32_t filmFrame, int32_t parity) const;
  int32_t filmFrameCount() const { return filmFrames_; }

 private:
  PVideoFrame steadiedFrame(const ParityRecipe& recipe, int32_t parity, IScriptEnvironment* env) const;

  int32_t filmFrames_ = 0;
  bool topFieldFirst_ = true;
  PClip parityFields_[2];
  VideoInfo fieldInfo_;
  std::vector<ParityRecipe> recipes_[2];
};

}  // namespace morvane

#endif
