// One plane of a weighted frame average, on raw plane memory.
//
// Every kernel computes, for each row y below height and column x below width,
//   v = 8192 + sum over i of coefficients[i] * sources[i][y * sourcePitches[i] + x]
// and writes v / 16384 limited to 0 ... 255: 0 when v < 16384, 255 when
// v >= 255 * 16384, v >> 14 otherwise. Coefficients are Q14 weights
// (weight * 16384), so the 8192 rounds half up. v is the exact integer sum:
// every kernel writes the bytes the 64-bit portable kernel writes, over the
// coefficients it accepts.
//
// Kernels read and write only columns [0, width) of each row: nothing in the
// padding between rows, so frames need no slack after their rows. They never
// throw; callers check a kernel's limits first (kernelAccepts).
#ifndef MORVANE_AVERAGING_AVERAGE_PLANE_H
#define MORVANE_AVERAGING_AVERAGE_PLANE_H

#include <cstdint>

namespace morvane {

struct PlaneJob {
  int width = 0;   // bytes per row
  int height = 0;  // rows
  const uint8_t* const* sources = nullptr;  // count row-0 pointers
  const int* sourcePitches = nullptr;       // count pitches, one per source
  const int32_t* coefficients = nullptr;    // count Q14 weights
  int count = 0;
  uint8_t* destination = nullptr;
  int destinationPitch = 0;
};

// The engine's SSE2 path serves at most 32 frames with 16-bit coefficients.
constexpr int kVectorMaxFrames = 32;
constexpr int32_t kVectorMinCoefficient = -32768;
constexpr int32_t kVectorMaxCoefficient = 32767;

// What the vector kernels themselves accept: any count from 1 to 256 (an odd
// count is paired with a repeat of the last row at weight 0). Each of their
// 32-bit sums adds at most 256 products of a byte and a 16-bit word, plus
// 8192: below 256 * 255 * 32768 + 8192 < 2^31.
constexpr int kKernelMaxFrames = 256;
// The wide kernels split each coefficient q into 16-bit words h and l with
// q = h * 65536 + l, l in [-32768, 32767]; h fits 16 bits up to this value.
constexpr int32_t kWideMaxCoefficient = 2147483647 - 32768;

// Any count >= 1, any coefficients. Sums are taken in 64 bits, so coefficients
// of any size give the limited quotient without overflow.
void averagePlane_c(const PlaneJob& job);

// 16-bit coefficients (kVectorMinCoefficient ... kVectorMaxCoefficient), one
// PMADDWD per pair of frames.
void averagePlane_sse2(const PlaneJob& job);
// Coefficients up to kWideMaxCoefficient, two PMADDWD per pair of frames.
void averagePlane_sse2wide(const PlaneJob& job);
// The same on 32 columns at a time; need a processor with AVX2.
void averagePlane_avx2(const PlaneJob& job);
void averagePlane_avx2wide(const PlaneJob& job);

// Portable rule for columns [xBegin, xEnd) of one row, rows[i] pointing at
// the row's start in source i. The vector kernels use it for rows narrower
// than their groups.
void averageRowPortable(const uint8_t* const* rows, const int32_t* coefficients, int count, uint8_t* out,
                        int xBegin, int xEnd);

// The kernels by name, for choosing one at run time.
enum class PlaneKernel { Portable, Sse2, Sse2Wide, Avx2, Avx2Wide };

const char* planeKernelName(PlaneKernel kernel);

// Whether kernel writes the portable bytes for count frames of these
// coefficients. The portable kernel accepts everything.
bool kernelAccepts(PlaneKernel kernel, const int32_t* coefficients, int count);

// The fastest kernel writing the portable bytes for these coefficients, on a
// host reporting hostCpuFlags: the 16-bit kernels where the coefficients fit
// 16 bits, the wide ones where they fit their range, AVX2 only when both the
// host reports CPUF_AVX2 and the processor has it, nothing vector without
// CPUF_SSE2.
PlaneKernel fastestPlaneKernel(const int32_t* coefficients, int count, long hostCpuFlags);
// The same choice with the processor's AVX2 given, so it can be tested on
// any machine.
PlaneKernel fastestPlaneKernel(const int32_t* coefficients, int count, long hostCpuFlags, bool processorHasAvx2);

bool processorHasAvx2();

// Runs kernel on job; the caller has checked kernelAccepts (and, for AVX2,
// the processor).
void runPlaneKernel(PlaneKernel kernel, const PlaneJob& job);

}  // namespace morvane

#endif
