// The blend model of 24 frames/s film carried in 50 fields/s: each whole block
// of 25 fields holds 12 film frames, and a field that straddles a change of
// film frame (a break) mixes the two. Target index: a field of the analysis
// clip; source index: a film frame.
//
// Film frames are numbered on from block to block: block c starts with film
// frame 12c and each break inside it moves on by one. Fields from the end of
// the whole blocks on, or past the clip, are taken as two fields per film
// frame without looking at them.
#ifndef MORVANE_MODELS_TWELVE_BREAK_MODEL_H
#define MORVANE_MODELS_TWELVE_BREAK_MODEL_H

#include <cstdint>
#include <unordered_map>

#include "analysis/break_chooser.h"
#include "analysis/difference_cache.h"
#include "models/blend_model.h"

namespace morvane {

class TwelveBreakModel : public BlendModel {
 public:
  // With memoiseBlocks each block's break list is kept once chosen. The
  // chooser is deterministic over the difference memo, so this changes
  // neither the answers nor the frames fetched, only the time spent; the
  // flag stays so the cost of choosing afresh can be measured.
  explicit TwelveBreakModel(PClip analysisClip, bool memoiseBlocks = true);
  ~TwelveBreakModel();
  TwelveBreakModel(const TwelveBreakModel&) = delete;
  TwelveBreakModel& operator=(const TwelveBreakModel&) = delete;

  // n >= 0; n may lie beyond the end of the clip.
  WeightSpan weight(int32_t n, IScriptEnvironment* env) override;

  int32_t blockCount() const { return blockCount_; }

  // The span of field n in a block whose first film frame is firstFilmFrame
  // and whose chooser gave breaks, in list order. Every break at or before
  // the start of field n moves on by one film frame; the first break after
  // it ends the walk, mixing two film frames when it lies inside field n. A
  // break that is not a number ends the walk too.
  static WeightSpan walkBreaks(const BreakList& breaks, int32_t n, int32_t firstFilmFrame);

 private:
  const BreakList& breaksOfBlock(int32_t block, IScriptEnvironment* env);

  DifferenceCache differences_;
  BlendGeometry geometry_;
  int32_t blockCount_;
  bool memoiseBlocks_;
  std::unordered_map<int32_t, BreakList> chosenBreaks_;
  // Where an unmemoised block's list lives until the walk is done.
  BreakList freshBreaks_;
};

}  // namespace morvane

#endif
