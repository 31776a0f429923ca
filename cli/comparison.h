// Comparing two clips frame by frame, at the frame offset that matches them best.
#ifndef MORVANE_CLI_COMPARISON_H
#define MORVANE_CLI_COMPARISON_H

#include <string>
#include <vector>

#include "psnr.h"
#include "video_filter_interface.h"

namespace cli {

// Throws UsageError unless the two clips have the same size and pixel format.
void RequireComparable(const VideoInfo& a, const VideoInfo& b, const std::string& name_a,
                       const std::string& name_b);

struct ClipComparison {
  int offset = 0;       // frame i of A was compared with frame i + offset of B
  int first_frame = 0;  // of A; frames[j] is A frame first_frame + j
  std::vector<FrameError> frames;
  FrameError pooled;
  bool has_chroma = true;
  double luma_psnr_at_zero = 0.0;  // pooled luma PSNR without an offset

  double WorstLumaPsnr() const;
};

// Tries every offset in [-max_offset, max_offset] and keeps the one whose
// pooled luma PSNR over the overlapping frames is highest; on a tie the
// offset nearer 0 wins. Throws ProcessingError when no offset leaves a frame
// to compare.
ClipComparison CompareClips(const PClip& a, const PClip& b, IScriptEnvironment* env, int max_offset = 3);

}  // namespace cli

#endif
