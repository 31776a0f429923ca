/*
 * Builds one output frame as the weighted sum of several source frames, plane by plane. Weights
 * that pass a threshold are turned into Q14 integers, kept in step with the frames they belong to,
 * and a kernel is chosen from them and the policy. All paths then meet in averagePlane, which
 * works out the area the frames share and hands raw pointers to the kernel. The kernel's limits
 * must be settled before that point, since averagePlane does not test them.
 */
#include "averaging/weighted_average.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "averaging/average_plane.h"

namespace morvane {

namespace {

// Weights of either sign count by magnitude, and one exactly at the threshold is left out. NaN
// fails both comparisons, so it is left out too.
bool passesThreshold(double weight) { return weight > kSelectionThreshold || weight < -kSelectionThreshold; }

bool fitsVectorKernel(int32_t coefficient) {
  return coefficient >= kVectorMinCoefficient && coefficient <= kVectorMaxCoefficient;
}

// A plane's bytes per row and rows; 0 for a plane the frame lacks.
struct PlaneExtent {
  int width = 0;
  int height = 0;
};

PlaneExtent extentOf(const VideoFrame& frame, int plane) {
  // A pitch of 0 stands for a missing plane; the empty extent makes averagePlane skip it.
  if (frame.GetPitch(plane) == 0) return {};
  return {frame.GetRowSize(plane), frame.GetHeight(plane)};
}

}  // namespace

int32_t ToQ14(double weight) {
  const double scaled = weight * 16384.0 + 0.5;
  if (std::isnan(scaled)) return 0;
  // Truncation maps (-2^31 - 1, 2^31) onto int32; beyond that, saturate.
  if (scaled >= 2147483648.0) return std::numeric_limits<int32_t>::max();
  if (scaled <= -2147483649.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(scaled);
}

WeightedAverage::WeightedAverage(PClip clip, const WeightSpan& span, IScriptEnvironment* env, VideoInfo vi,
                                 KernelPolicy policy)
    : destination(env->NewVideoFrame(vi, 32)) {
  sources.reserve(span.weights.size());
  coefficients.reserve(span.weights.size());
  for (int32_t i = span.first; i < span.end; ++i) {
    const double weight = span.weightOf(i);
    if (!passesThreshold(weight)) continue;
    ++count;
    sources.push_back(clip->GetFrame(i, env));
    coefficients.push_back(ToQ14(weight));
  }
  // With no frame selected, front() below would be called on an empty vector. The destination is
  // returned to the caller without a pixel written.
  if (count == 0) return;

  if (count > kMaxAveragedFrames) env->ThrowError("Tessaret: Cannot average more than 256 frames.");
  // Only the first frame's luma size is compared with the output; differing sizes among the others
  // are handled by the clipping in averagePlane.
  if (sources.front()->GetRowSize() != vi.width) env->ThrowError("Destination width does not match clip width.");
  if (sources.front()->GetHeight() != vi.height) env->ThrowError("Destination height does not match clip height.");

  const long cpuFlags = env->GetCPUFlags();
  if (policy == KernelPolicy::Fastest) {
    usedKernel = fastestPlaneKernel(coefficients.data(), count, cpuFlags);
  } else {
    // The count is tested before the filler is added. That is enough because the limit of 32 is
    // even: 31 frames grow to 32 and still pass the check in AveragePlaneOptimised.
    const bool sse2 = (cpuFlags & CPUF_SSE2) != 0 && count <= kVectorMaxFrames &&
                      std::all_of(coefficients.begin(), coefficients.end(), fitsVectorKernel);
    usedKernel = sse2 ? PlaneKernel::Sse2 : PlaneKernel::Portable;
    // The SSE2 kernel takes frames two at a time; the filler's coefficient
    // of 0 leaves every pixel as it is.
    if (count % 2 != 0) {
      sources.push_back(clip->GetFrame(count, env));
      coefficients.push_back(0);
      ++count;
    }
  }

  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    if (policy == KernelPolicy::Fastest) {
      averagePlane(plane, usedKernel);
    } else if (usedKernel == PlaneKernel::Sse2) {
      AveragePlaneOptimised(plane, env);
    } else {
      AveragePlanePortable(plane, env);
    }
  }
}

WeightedAverage::WeightedAverage(PVideoFrame destination, std::vector<PVideoFrame> sources,
                                 std::vector<int32_t> coefficients)
    : destination(std::move(destination)),
      count(static_cast<int32_t>(sources.size())),
      sources(std::move(sources)),
      coefficients(std::move(coefficients)) {
  // The parameters hide the members of the same names and have been moved from, so they are empty
  // here. Without this-> the test would compare 0 with 0 and accept any mismatch.
  if (this->coefficients.size() != this->sources.size()) {
    throw std::invalid_argument("WeightedAverage: one coefficient per source frame is needed.");
  }
}

void WeightedAverage::AveragePlanePortable(int plane, IScriptEnvironment*) {
  averagePlane(plane, PlaneKernel::Portable);
}

// Tests the SSE2 kernel's conditions itself, since frames and coefficients given straight to the
// second constructor have been through no selection.
void WeightedAverage::AveragePlaneOptimised(int plane, IScriptEnvironment* env) {
  if (count > kVectorMaxFrames) env->ThrowError("Optimised WeightedAverage can only process 32 frames.");
  if (count % 2 != 0) env->ThrowError("Optimised WeightedAverage requires even number of frames.");
  if (!std::all_of(coefficients.begin(), coefficients.end(), fitsVectorKernel)) {
    env->ThrowError("Optimised WeightedAverage weight coefficients too large.");
  }
  averagePlane(plane, PlaneKernel::Sse2);
}

void WeightedAverage::averagePlane(int plane, PlaneKernel kernel) {
  if (count <= 0) return;
  // Every frame bounds the plane, not only the first: a smaller frame among
  // the sources (or a destination of another layout) must not be read or
  // written past its rows. For frames of one size this is the first frame's
  // extent.
  PlaneExtent extent = extentOf(*destination, plane);
  for (const PVideoFrame& source : sources) {
    const PlaneExtent own = extentOf(*source, plane);
    extent.width = std::min(extent.width, own.width);
    extent.height = std::min(extent.height, own.height);
  }
  if (extent.width <= 0 || extent.height <= 0) return;

  uint8_t* out = destination->GetWritePtr(plane);
  // The frame is not copied to make it writable, so whoever supplies the destination must hold the
  // only reference to it.
  if (out == nullptr) throw std::logic_error("WeightedAverage: destination frame is shared.");

  // Up to the vector kernels' limit the tables live on the stack, so the
  // optimised path allocates nothing.
  const size_t n = sources.size();
  const uint8_t* fixedRows[kVectorMaxFrames];
  int fixedPitches[kVectorMaxFrames];
  std::vector<const uint8_t*> grownRows;
  std::vector<int> grownPitches;
  const uint8_t** rows = fixedRows;
  int* pitches = fixedPitches;
  // Only the fastest policy or the portable path gets here with more than 32 frames. The arrays
  // are filled for the first n entries alone, and n equals count after either constructor.
  if (n > static_cast<size_t>(kVectorMaxFrames)) {
    grownRows.resize(n);
    grownPitches.resize(n);
    rows = grownRows.data();
    pitches = grownPitches.data();
  }
  for (size_t i = 0; i < n; ++i) {
    rows[i] = sources[i]->GetReadPtr(plane);
    pitches[i] = sources[i]->GetPitch(plane);
  }

  // The job only borrows these pointers. They hold for the call because sources keeps the frames
  // alive and the tables last until this method returns.
  PlaneJob job;
  job.width = extent.width;
  job.height = extent.height;
  job.sources = rows;
  job.sourcePitches = pitches;
  job.coefficients = coefficients.data();
  job.count = count;
  job.destination = out;
  job.destinationPitch = destination->GetPitch(plane);
  runPlaneKernel(kernel, job);
}

}  // namespace morvane
