// Rebuilds a clip from a blended version of it. The child is the blended
// clip; a blend model says, for every child frame, which output frames it
// mixes and with which weights. An output frame of which some child frame is
// an unmixed copy is that child frame, passed through. Any other output frame
// is a weighted sum of the child frames between the nearest unmixed copies
// around it: with A the blend system of that stretch (A times output frames
// j..i gives child frames F..L), the weights are the row of A's least-squares
// pseudo-inverse that belongs to the frame.
#ifndef MORVANE_REVERSAL_MORVANE_FILTER_H
#define MORVANE_REVERSAL_MORVANE_FILTER_H

#include <cstdint>
#include <vector>

#include "models/blend_model.h"
#include "models/weight_span.h"
#include "reversal/matrix.h"
#include "video_filter_interface.h"

namespace morvane {

class Morvane : public GenericVideoFilter {
 public:
  // The model is queried here and must outlive the filter; it is not owned.
  Morvane(PClip child, BlendModel* model, IScriptEnvironment* env);
  ~Morvane() override;
  Morvane(const Morvane&) = delete;
  Morvane& operator=(const Morvane&) = delete;

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override;

  // The weights over child frames that rebuild output frame n from the
  // stretch between its nearest unmixed copies: the frame's row of the
  // pseudo-inverse. Meant for a frame that has no unmixed copy. A stretch
  // with more output frames than child frames gets its minimum-norm
  // solution, scaled to full brightness for a frame it does not pin down.
  // Throws std::out_of_range for n outside the output and
  // std::runtime_error when the system cannot be solved.
  WeightSpan recipeFor(int32_t n, IScriptEnvironment* env);

  // The output frame whose picture frame n shows: n itself when some child
  // frame names it, otherwise the nearest named frame below it, or above it
  // when none lies below. Throws std::out_of_range for n outside the output.
  int32_t shownFrame(int32_t n) const;

  // The child frame passed through for output frame n when n has an
  // unmixed copy (the highest-numbered one), else -1. Throws
  // std::out_of_range for n outside the output.
  int32_t passedCopy(int32_t n) const;

  int32_t inputFrameCount() const { return inputFrames; }
  int32_t outputFrameCount() const { return outputFrames; }

 private:
  void analyseModel(IScriptEnvironment* env);
  void setFrameRateFromReal(double x);
  PVideoFrame produce(int32_t n, IScriptEnvironment* env);
  static void keepBrightness(WeightSpan& recipe, const Matrix& system, const Matrix& inverse, int32_t r);

  BlendModel* model;
  std::vector<bool> isPure;
  // The child frame that is the unmixed copy (the highest such); 0 where
  // isPure is false. It is passed through and bounds the windows of the
  // blend systems.
  std::vector<int32_t> pureSource;
  int32_t inputFrames = 0;
  int32_t outputFrames = 0;
  // True where some child frame's span gives the output frame a weight other
  // than zero (or copies it). An output frame nobody names would come out as
  // a sum with all weights zero, a black picture.
  std::vector<bool> isNamed;
};

}  // namespace morvane

#endif
