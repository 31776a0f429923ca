// Draws the breaks that the chooser finds in one clip as white vertical lines
// on the frames of another.
#ifndef MORVANE_ANALYSIS_SHOW12BREAKS_H
#define MORVANE_ANALYSIS_SHOW12BREAKS_H

#include "analysis/difference_cache.h"
#include "video_filter_interface.h"

namespace morvane {

// Frame n of the shown clip gets a luma line for every break of n's 25-field
// block of the analysed clip that lies within field n, at the break's
// fraction of the row. The output has as many frames as the analysed clip
// has whole blocks.
class Show12Breaks : public GenericVideoFilter {
 public:
  Show12Breaks(PClip analysed, PClip shown, IScriptEnvironment* env);
  ~Show12Breaks() override = default;

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override;

 private:
  DifferenceCache differences;
  BlendGeometry geometry;
};

}  // namespace morvane

#endif
