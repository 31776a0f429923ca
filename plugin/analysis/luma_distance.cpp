/*
 * Computes root-mean-square differences between the first planes of frames. A DistanceKernel is
 * mapped to a row function, its integer sums are added up over the rows, and rmsOf turns the total
 * into a distance. Kernel choice is separate from measuring: the distance functions use the kernel
 * they are handed as it is, so an Avx2 argument must already have passed processorRuns, as it has
 * when it comes from fastestDistanceKernel.
 */
#include <cmath>
#include <cstdint>

#include "analysis/difference_cache.h"

namespace morvane {
namespace {

bool processorHasAvx2Registers() {
#if defined(__x86_64__) || defined(__i386__)
  // Also false where the system does not save the AVX registers.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  // On other architectures AVX2 is reported as absent, so fastestDistanceKernel never picks it
  // there.
  return false;
#endif
}

using RowSum = int64_t (*)(const uint8_t*, const uint8_t*, int32_t);
using RowSums = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int64_t*);

RowSum rowSumOf(DistanceKernel kernel) {
  switch (kernel) {
    case DistanceKernel::Portable: return rowSquareSumPortable;
    case DistanceKernel::Sse2: return rowSquareSumSse2;
    case DistanceKernel::Avx2: return rowSquareSumAvx2;
  }
  // Reached only by a value that is none of the enumerators; the portable kernel needs no special
  // instructions.
  return rowSquareSumPortable;
}

RowSums rowSumsOf(DistanceKernel kernel) {
  switch (kernel) {
    case DistanceKernel::Portable: return rowSquareSumsPortable;
    case DistanceKernel::Sse2: return rowSquareSumsSse2;
    case DistanceKernel::Avx2: return rowSquareSumsAvx2;
  }
  return rowSquareSumsPortable;
}

// A total of 36 over 2 x 2 samples gives sqrt(36 / 4) = 3. The sample count is multiplied in 64
// bits, and an empty plane gives 0 / 0, which is not a number.
double rmsOf(double total, int32_t width, int32_t height) {
  const double samples = static_cast<double>(static_cast<int64_t>(width) * height);
  return std::sqrt(total / samples);
}

}  // namespace

const char* distanceKernelName(DistanceKernel kernel) {
  switch (kernel) {
    case DistanceKernel::Portable: return "portable";
    case DistanceKernel::Sse2: return "sse2";
    case DistanceKernel::Avx2: return "avx2";
  }
  return "unknown";
}

bool processorRuns(DistanceKernel kernel) {
  // A local static, so the processor is asked once and later calls reuse the answer.
  static const bool avx2 = processorHasAvx2Registers();
  return kernel != DistanceKernel::Avx2 || avx2;
}

DistanceKernel fastestDistanceKernel(long hostCpuFlags) {
  // Without the SSE2 flag the result is portable even if the host sets the AVX2 one.
  if ((hostCpuFlags & CPUF_SSE2) == 0) return DistanceKernel::Portable;
  // A host may set a bit of its own at AVX2's place, so the processor has
  // the last word.
  if ((hostCpuFlags & CPUF_AVX2) != 0 && processorRuns(DistanceKernel::Avx2)) return DistanceKernel::Avx2;
  return DistanceKernel::Sse2;
}

int64_t rowSquareSumPortable(const uint8_t* a, const uint8_t* b, int32_t width) {
  // Held in 64 bits so rows wider than 33025 bytes, whose sum leaves int32,
  // stay exact too.
  int64_t sum = 0;
  for (int32_t x = 0; x < width; ++x) {
    // Signed, so the step may be negative: 10 - 200 = -190, squared 36100. The largest square,
    // 65025, fits easily in int32.
    const int32_t step = static_cast<int32_t>(a[x]) - static_cast<int32_t>(b[x]);
    sum += step * step;
  }
  return sum;
}

// For a = {10, 20}, b = {12, 20} and c = {10, 23} the sums are 4 and 9, the same as two
// rowSquareSumPortable calls would give.
void rowSquareSumsPortable(const uint8_t* a, const uint8_t* b, const uint8_t* c, int32_t width, int64_t sums[2]) {
  int64_t toB = 0, toC = 0;
  for (int32_t x = 0; x < width; ++x) {
    const int32_t stepB = static_cast<int32_t>(a[x]) - static_cast<int32_t>(b[x]);
    const int32_t stepC = static_cast<int32_t>(a[x]) - static_cast<int32_t>(c[x]);
    toB += stepB * stepB;
    toC += stepC * stepC;
  }
  sums[0] = toB;
  sums[1] = toC;
}

// Only a's size is read, so b must have at least as many rows and bytes per row.
double lumaDistance(const VideoFrame& a, const VideoFrame& b, DistanceKernel kernel) {
  const int32_t width = a.GetRowSize();
  const int32_t height = a.GetHeight();
  const uint8_t* rowA = a.GetReadPtr();
  const uint8_t* rowB = b.GetReadPtr();
  // Held as ptrdiff_t so that y * pitch is computed at pointer width. Each frame keeps its own
  // pitch, as their padding may differ.
  const ptrdiff_t pitchA = a.GetPitch();
  const ptrdiff_t pitchB = b.GetPitch();
  const RowSum rowSum = rowSumOf(kernel);

  // Row by row in a double, which holds every sum of a picture exactly
  // (below 2^53).
  double total = 0.0;
  for (int32_t y = 0; y < height; ++y) {
    total += static_cast<double>(rowSum(rowA + y * pitchA, rowB + y * pitchB, width));
  }
  return rmsOf(total, width, height);
}

double lumaDistance(const VideoFrame& a, const VideoFrame& b, bool useSse2) {
  // The enum class argument does not convert to bool, so this picks the kernel overload and does
  // not call itself.
  return lumaDistance(a, b, useSse2 ? DistanceKernel::Sse2 : DistanceKernel::Portable);
}

void lumaDistancesFrom(const VideoFrame& a, const VideoFrame& b, const VideoFrame& c, DistanceKernel kernel,
                       double* toB, double* toC) {
  // Over b's size, as lumaDistance(b, a) and lumaDistance(c, a) measure.
  const int32_t width = b.GetRowSize();
  const int32_t height = b.GetHeight();
  const uint8_t* rowA = a.GetReadPtr();
  const uint8_t* rowB = b.GetReadPtr();
  const uint8_t* rowC = c.GetReadPtr();
  const ptrdiff_t pitchA = a.GetPitch();
  const ptrdiff_t pitchB = b.GetPitch();
  const ptrdiff_t pitchC = c.GetPitch();
  const RowSums rowSums = rowSumsOf(kernel);

  // Two separate totals, added row by row in the same order as in lumaDistance, keep the results
  // identical to two single calls.
  double totalB = 0.0, totalC = 0.0;
  for (int32_t y = 0; y < height; ++y) {
    // Left uninitialised, so every row kernel has to write both entries, even for a width of 0.
    int64_t sums[2];
    rowSums(rowA + y * pitchA, rowB + y * pitchB, rowC + y * pitchC, width, sums);
    totalB += static_cast<double>(sums[0]);
    totalC += static_cast<double>(sums[1]);
  }
  *toB = rmsOf(totalB, width, height);
  *toC = rmsOf(totalC, width, height);
}

}  // namespace morvane
