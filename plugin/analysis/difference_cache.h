// Root-mean-square luma differences between the fields of one clip, kept so
// each pair is measured once, and the per-field measures derived from them.
//
// For field a the geometry uses b = D(a-1, a), c = D(a, a+1) and
// d = D(a-1, a+1). RMS difference is a distance between pictures, so the three
// fields form a triangle. If field a is exactly (1 - t)(a-1) + t(a+1), the
// triangle is flat: cosineAt(a) = -1 and blendPosition(a) = t.
#ifndef MORVANE_ANALYSIS_DIFFERENCE_CACHE_H
#define MORVANE_ANALYSIS_DIFFERENCE_CACHE_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "video_filter_interface.h"

namespace morvane {

// The row kernels behind the luma distances. Each sums exactly in
// integers, so every kernel gives the same sums and the distances the same
// doubles; the vector ones are chosen at run time.
enum class DistanceKernel { Portable, Sse2, Avx2 };

const char* distanceKernelName(DistanceKernel kernel);
// AVX2 where the host reports CPUF_AVX2 and the processor has it, SSE2
// where the host reports CPUF_SSE2, the portable kernel otherwise.
DistanceKernel fastestDistanceKernel(long hostCpuFlags);
// Whether this processor runs a kernel (the portable and SSE2 ones always
// on x86-64; AVX2 only where the processor and the system support it).
bool processorRuns(DistanceKernel kernel);

// RMS difference of the first planes of a and b in 8-bit code values, over a's
// row size and height (b is taken to have the same).
double lumaDistance(const VideoFrame& a, const VideoFrame& b, DistanceKernel kernel);
// The SSE2 kernel when useSse2 holds, the portable one otherwise.
double lumaDistance(const VideoFrame& a, const VideoFrame& b, bool useSse2);
// *toB = lumaDistance(b, a) and *toC = lumaDistance(c, a), the same doubles,
// in one pass that reads each of a's rows once. b and c must have the same
// row size and height (a is taken to have them too).
void lumaDistancesFrom(const VideoFrame& a, const VideoFrame& b, const VideoFrame& c, DistanceKernel kernel,
                       double* toB, double* toC);

// Sum over x < width of (a[x] - b[x])^2.
int64_t rowSquareSumPortable(const uint8_t* a, const uint8_t* b, int32_t width);
// Falls back to the portable kernel where SSE2 is not compiled in.
int64_t rowSquareSumSse2(const uint8_t* a, const uint8_t* b, int32_t width);
// Falls back to the SSE2 kernel where AVX2 is not compiled in; must run only
// where processorRuns(DistanceKernel::Avx2).
int64_t rowSquareSumAvx2(const uint8_t* a, const uint8_t* b, int32_t width);

// Both sums of one row against two others: sums[0] over (a[x] - b[x])^2 and
// sums[1] over (a[x] - c[x])^2, with a's bytes loaded once.
void rowSquareSumsPortable(const uint8_t* a, const uint8_t* b, const uint8_t* c, int32_t width, int64_t sums[2]);
void rowSquareSumsSse2(const uint8_t* a, const uint8_t* b, const uint8_t* c, int32_t width, int64_t sums[2]);
void rowSquareSumsAvx2(const uint8_t* a, const uint8_t* b, const uint8_t* c, int32_t width, int64_t sums[2]);

class DifferenceCache {
 public:
  explicit DifferenceCache(PClip clip);

  // D(i, j) = D(j, i). A hit fetches no frame; a miss fetches frame i, then
  // frame j. A failed fetch leaves the memo as it was.
  double difference(int32_t i, int32_t j, IScriptEnvironment* env);
  // The clip's frame count, asked of the clip each time.
  int32_t fieldCount() const;
  size_t size() const { return size_; }

 private:
  // The chooser asks for pairs one and two fields apart, about three per
  // field: those inside the clip are kept in two arrays indexed by the
  // smaller field (16 bytes per field, where a hash map node and its bucket
  // take some 45 per pair), so a long clip's memo stays small. Other pairs
  // (fields outside the clip, the same field twice, pairs further apart) go
  // to a hash map keyed by (smaller, larger) packed into one word. Entries are
  // only ever added, so the content is the same as one ordered map's.
  struct PairHash {
    size_t operator()(uint64_t key) const {
      key ^= key >> 33;
      key *= 0xff51afd7ed558ccdULL;
      key ^= key >> 33;
      return static_cast<size_t>(key);
    }
  };
  static uint64_t keyOf(int32_t smaller, int32_t larger) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(smaller)) << 32) | static_cast<uint32_t>(larger);
  }
  // The array slot of the pair, grown to cover it, or nullptr for a pair the
  // arrays do not hold.
  double* nearbySlot(int32_t smaller, int32_t larger);

  PClip clip_;
  int32_t fields_;  // the clip's frame count when the cache was made: the arrays' bound
  // nearby_[k][i] is D(i, i + k + 1), or kNotMeasured. A measured D is never
  // negative (it may be not a number for frames without luma).
  static constexpr double kNotMeasured = -1.0;
  std::vector<double> nearby_[2];
  std::unordered_map<uint64_t, double, PairHash> others_;
  size_t size_ = 0;
};

// A view over one cache; owns nothing and must not outlive the cache.
class BlendGeometry {
 public:
  explicit BlendGeometry(DifferenceCache& cache) : cache_(cache) {}

  // b: D(a-1, a).
  double stepDifference(int32_t a, IScriptEnvironment* env);
  // Cosine of the angle at field a, (c*c + b*b - d*d) / (2*c*b). Infinite or
  // not a number when b or c is 0.
  double cosineAt(int32_t a, IScriptEnvironment* env);
  // (b * ((d*d + b*b - c*c) / (2*d*b))) / d: where field a's foot falls on the
  // side from a-1 (0) to a+1 (1). Kept unsimplified on purpose: a zero b must
  // give not a number, which the break chooser relies on.
  double blendPosition(int32_t a, IScriptEnvironment* env);
  int32_t fieldCount() const { return cache_.fieldCount(); }

 private:
  DifferenceCache& cache_;
};

}  // namespace morvane

#endif
