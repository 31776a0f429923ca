// Reversal of a field stream (frame k is field k, parities alternating): the
// stream is split by parity, each parity is reversed by its own Morvane
// filter through the twelve-break model, and the two results are interleaved
// again, output frame 2k from the even fields and 2k + 1 from the odd ones.
//
//   WovenMorvane --n/2--> ParityReversal(p) --> Morvane --> FieldPicker(p) --2i+p--> clip to repair
#ifndef MORVANE_REVERSAL_FIELD_PARITY_PIPELINE_H
#define MORVANE_REVERSAL_FIELD_PARITY_PIPELINE_H

#include <cstdint>
#include <memory>

#include "models/blend_model.h"
#include "models/composition.h"
#include "models/field_selector.h"
#include "video_filter_interface.h"

namespace morvane {

class TwelveBreakModel;

// Keeps the frames parity, parity + 2, parity + 4, ... of its child, the
// child's last frame of this parity included.
class FieldPicker : public GenericVideoFilter {
 public:
  FieldPicker(PClip child, int32_t parity, IScriptEnvironment* env);
  ~FieldPicker() override;

  // Child frame 2n + parity, for any n: no range test.
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override;

 private:
  int32_t parity;
};

// The reversal of one parity: a Morvane filter on a FieldPicker, inverting
// the composition of the shared field model with this parity's selector.
// composition points at selector and the Morvane filter at composition, so
// an object lives on the heap behind a PClip and is never copied or moved.
class ParityReversal : public GenericVideoFilter {
 public:
  // model is not owned and must outlive this filter.
  ParityReversal(PClip child, BlendModel* model, int32_t parity, IScriptEnvironment* env);
  ~ParityReversal() override;
  ParityReversal(const ParityReversal&) = delete;
  ParityReversal& operator=(const ParityReversal&) = delete;

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override;

 private:
  BlendModel* model;
  int32_t parity;
  FieldSelector selector;
  Composition composition;
  PClip reversal;
};

// Interleaves the reversals of both parities.
//
// Frame count (main variant): when the odd branch has one frame more than
// the even branch, the woven sequence cannot end on an odd frame without an
// even partner before it, and output frame 2e (e = even count) would ask the
// even branch for a frame it does not have. So the count is
// 2 * min(even, odd) + (even > odd ? 1 : 0): an unpaired trailing odd frame
// is dropped, every frame inside the count can be produced, and the count is
// still the sum of both branches whenever they differ by no more than an
// extra even frame. The alternate variant reports the child's count.
class WovenMorvane : public GenericVideoFilter {
 public:
  // model is not owned and must outlive this filter.
  WovenMorvane(PClip child, BlendModel* model, IScriptEnvironment* env);
  // Takes the model over: it lives exactly as long as this filter and is
  // destroyed only after both branches, which refer to it, are released.
  WovenMorvane(PClip child, std::unique_ptr<TwelveBreakModel> model, IScriptEnvironment* env);
  ~WovenMorvane() override;
  WovenMorvane(const WovenMorvane&) = delete;
  WovenMorvane& operator=(const WovenMorvane&) = delete;

  // Output frame n is frame n / 2 (truncated) of the branch of n's parity;
  // a negative odd n goes to the odd branch.
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override;

 private:
  void build(BlendModel* model, IScriptEnvironment* env);
  PVideoFrame branchFrame(int n, IScriptEnvironment* env);

  // Declared before the branches so that it is destroyed after them.
  std::unique_ptr<TwelveBreakModel> ownedModel;
  PClip evenBranch;
  PClip oddBranch;
};

}  // namespace morvane

#endif
