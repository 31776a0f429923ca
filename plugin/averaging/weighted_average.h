// Builds one frame as a weighted sum of frames of a clip.
//
// Each output pixel is (8192 + sum of q_i * S_i) / 16384 rounded down and
// limited to 0 ... 255, with q_i = ToQ14(weight of frame i). Frames whose
// weight lies within +-1/512 are neither fetched nor counted, and the others
// are not rescaled: weights adding up to less than 1 darken the picture.
#ifndef MORVANE_AVERAGING_WEIGHTED_AVERAGE_H
#define MORVANE_AVERAGING_WEIGHTED_AVERAGE_H

#include <cstdint>
#include <vector>

#include "averaging/average_plane.h"
#include "models/weight_span.h"
#include "video_filter_interface.h"

namespace morvane {

// Weights within +-kSelectionThreshold (and NaN) are dropped.
constexpr double kSelectionThreshold = 1.0 / 512.0;
constexpr int32_t kMaxAveragedFrames = 256;

// w * 16384 + 0.5, truncated toward zero; so -0.25 gives -4095, not -4096.
// Values beyond 32 bits saturate to INT32_MIN / INT32_MAX; NaN gives 0.
int32_t ToQ14(double weight);

// Which kernel the engine runs. Both write the same bytes, and both make the
// same fetches (but for the filler), checks and messages.
enum class KernelPolicy {
  // The planner's choice: the SSE2 kernel when the host reports SSE2, the
  // count is at most 32 and every coefficient fits 16 bits, the portable
  // kernel otherwise; an odd count is paired with a filler frame (the clip's
  // frame numbered count, at weight 0).
  Planned,
  // The fastest kernel that writes those bytes on this host
  // (fastestPlaneKernel): AVX2 where the host reports it and the processor
  // has it, the wide kernels for coefficients beyond 16 bits, up to 256
  // frames. No filler frame is fetched: the kernels pair an odd count
  // themselves, and the filler could be a distant frame of the clip.
  Fastest,
};

class WeightedAverage {
 public:
  // Does all the work: fetches the frames of span's weights beyond the
  // threshold from clip, checks them against vi and writes every plane of a
  // new frame of vi's format. With no weight beyond the threshold it fetches
  // nothing, checks nothing and writes nothing. Raises host errors through
  // env; an out-of-range error escapes when span has fewer weights than
  // frames. The clip is not kept.
  WeightedAverage(PClip clip, const WeightSpan& span, IScriptEnvironment* env, VideoInfo vi,
                  KernelPolicy policy = KernelPolicy::Planned);

  // An engine over frames already at hand, for running one kernel by itself:
  // count, sources and coefficients as given, no filler frame added.
  WeightedAverage(PVideoFrame destination, std::vector<PVideoFrame> sources, std::vector<int32_t> coefficients);

  WeightedAverage(const WeightedAverage&) = delete;
  WeightedAverage& operator=(const WeightedAverage&) = delete;

  PVideoFrame GetResult() const { return destination; }

  // One plane (PLANAR_Y, PLANAR_U or PLANAR_V) of the destination. Portable:
  // any count and coefficients; env is unused. Optimised: the vector kernel,
  // which raises its limits (more than 32 frames, an odd count, a coefficient
  // beyond 16 bits) through env->ThrowError.
  void AveragePlanePortable(int plane, IScriptEnvironment* env);
  void AveragePlaneOptimised(int plane, IScriptEnvironment* env);

  int32_t Count() const { return count; }
  const std::vector<PVideoFrame>& Sources() const { return sources; }
  const std::vector<int32_t>& Coefficients() const { return coefficients; }
  // Whether construction ran a vector kernel, and which kernel it ran
  // (Portable also when no weight passed the threshold).
  bool UsedOptimisedPath() const { return usedKernel != PlaneKernel::Portable; }
  PlaneKernel UsedKernel() const { return usedKernel; }

 private:
  void averagePlane(int plane, PlaneKernel kernel);

  PVideoFrame destination;
  int32_t count = 0;
  std::vector<PVideoFrame> sources;
  std::vector<int32_t> coefficients;
  PlaneKernel usedKernel = PlaneKernel::Portable;
};

}  // namespace morvane

#endif
