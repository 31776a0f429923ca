// One plane of a weighted frame average, on raw plane memory.
//
// Every kernel computes, for each row y below height and column x below width,
//   v = 8192 + sum over i of coefficients[i] * sources[i][y * sourcePitches[i] + x]
// and writes v / 16384 limited to 0 ... 255: 0 when v < 16384, 255 when
// v >= 255 * 16384, v >> 14 otherwise. Coefficients are Q14 weights
// (weight * 16384), so the 8192 rounds half up.
//
// Kernels read and write only columns [0, width) of each row: nothing in the
// padding between rows, so frames need no slack after their rows. They never
// throw; callers check the vector kernels' limits first.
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

// Limits of the vector kernels: a sum of at most 32 products of a byte and a
// 16-bit coefficient, plus 8192, stays below 2^31 (8192 + 32 * 255 * 32768).
constexpr int kVectorMaxFrames = 32;
constexpr int32_t kVectorMinCoefficient = -32768;
constexpr int32_t kVectorMaxCoefficient = 32767;

// Any count >= 1, any coefficients. Sums are taken in 64 bits, so coefficients
// of any size give the limited quotient without overflow.
void averagePlane_c(const PlaneJob& job);

// Needs an even count of at most kVectorMaxFrames and coefficients within
// [kVectorMinCoefficient, kVectorMaxCoefficient]; writes the same bytes as
// averagePlane_c under those limits.
void averagePlane_sse2(const PlaneJob& job);

// Portable rule for columns [xBegin, xEnd) of one row, rows[i] pointing at
// the row's start in source i. The vector kernel uses it for rows narrower
// than its groups.
void averageRowPortable(const uint8_t* const* rows, const int32_t* coefficients, int count, uint8_t* out,
                        int xBegin, int xEnd);

}  // namespace morvane

#endif
