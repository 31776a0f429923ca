/*
 * Finds how two clips line up by trying small frame offsets, then measures their PSNR at the best
 * one. CompareClips pools the luma error of every candidate offset, picks the lowest mean squared
 * error, and goes over the chosen overlap again for the per-frame and pooled figures. It does not
 * itself compare size or format; RequireComparable does, and has to be called first.
 */
#include "comparison.h"

#include <algorithm>
#include <limits>

#include "errors.h"

namespace cli {
namespace {

// The frames of A that have a partner in B at offset d.
struct Overlap {
  int first = 0;
  int end = 0;
  bool Empty() const { return end <= first; }
};

// Frame i of A has a partner when 0 <= i + offset < frames_b. With 10 frames in A and 8 in B,
// offset -2 gives frames 2 to 9 of A, and offset 3 gives frames 0 to 4.
Overlap OverlapAt(int frames_a, int frames_b, int offset) {
  return {std::max(0, -offset), std::min(frames_a, frames_b - offset)};
}

// 0, -1, 1, -2, 2, ...: a strictly better offset must beat every nearer one.
std::vector<int> OffsetsNearestFirst(int max_offset) {
  std::vector<int> offsets{0};
  for (int d = 1; d <= max_offset; ++d) {
    offsets.push_back(-d);
    offsets.push_back(d);
  }
  return offsets;
}

}  // namespace

void RequireComparable(const VideoInfo& a, const VideoInfo& b, const std::string& name_a,
                       const std::string& name_b) {
  if (a.width != b.width || a.height != b.height) {
    throw UsageError(name_a + " is " + std::to_string(a.width) + "x" + std::to_string(a.height) + " but " + name_b +
                     " is " + std::to_string(b.width) + "x" + std::to_string(b.height) + ": cannot compare");
  }
  if (a.pixel_type != b.pixel_type) throw UsageError(name_a + " and " + name_b + " differ in pixel format: cannot compare");
  if (!a.IsPlanar()) throw UsageError(name_a + ": only planar YUV can be compared");
}

double ClipComparison::WorstLumaPsnr() const {
  // Stays infinite when there are no frames or every frame is identical.
  double worst = std::numeric_limits<double>::infinity();
  for (const FrameError& frame : frames) worst = std::min(worst, frame.luma.Psnr());
  return worst;
}

ClipComparison CompareClips(const PClip& a, const PClip& b, IScriptEnvironment* env, int max_offset) {
  const int frames_a = a->GetVideoInfo().num_frames;
  const int frames_b = b->GetVideoInfo().num_frames;
  const std::vector<int> offsets = OffsetsNearestFirst(max_offset);

  // Luma of every offset in one pass over A, so each frame of A is fetched once.
  std::vector<SquaredError> luma(offsets.size());
  for (int i = 0; i < frames_a; ++i) {
    const PVideoFrame frame_a = a->GetFrame(i, env);
    for (size_t k = 0; k < offsets.size(); ++k) {
      const int j = i + offsets[k];
      if (j < 0 || j >= frames_b) continue;
      luma[k].Add(CompareFrames(*frame_a, *b->GetFrame(j, env), false).luma);
    }
  }

  int best = -1;
  for (size_t k = 0; k < offsets.size(); ++k) {
    // An offset that leaves no overlap has no error to average, so it must not enter the choice.
    if (luma[k].Samples() == 0) continue;
    if (best < 0 || luma[k].Mse() < luma[best].Mse()) best = static_cast<int>(k);
  }
  if (best < 0) throw ProcessingError("the clips share no frame to compare");

  ClipComparison result;
  result.offset = offsets[best];
  result.has_chroma = a->GetVideoInfo().HasChromaPlanes();
  // Index 0 is offset 0, the first entry of OffsetsNearestFirst.
  result.luma_psnr_at_zero = luma[0].Samples() != 0 ? luma[0].Psnr() : std::numeric_limits<double>::quiet_NaN();
  const Overlap overlap = OverlapAt(frames_a, frames_b, result.offset);
  result.first_frame = overlap.first;
  for (int i = overlap.first; i < overlap.end; ++i) {
    // The first pass kept only luma sums per offset, so the chosen pairs are fetched again.
    const FrameError error =
        CompareFrames(*a->GetFrame(i, env), *b->GetFrame(i + result.offset, env), result.has_chroma);
    result.frames.push_back(error);
    result.pooled.Add(error);
  }
  return result;
}

}  // namespace cli
