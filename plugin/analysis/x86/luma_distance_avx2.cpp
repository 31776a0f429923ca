// The AVX2 twins of the SSE2 row kernels: 32 bytes a step, then one 16-byte
// step and single bytes for the row's tail, so no byte past the row is read.
//
// This file alone is compiled for AVX2. It defines no inline function with
// external linkage (and calls none from the standard library), so no copy
// built for AVX2 can stand in for another file's and run on a processor
// without it.
#include <cstdint>

#include "analysis/difference_cache.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace morvane {

#if defined(__AVX2__)

namespace {

// A 32-bit lane takes at most 4 * 255^2 = 260100 a step (two products of
// each of its two 16-bit pairs), so 4096 steps (at most 1.07e9) cannot
// overflow before the lanes are emptied into 64 bits.
constexpr int32_t kStepsPerChunk = 4096;

// |a - b| per byte: one of the two saturated differences is 0.
__m256i absoluteDifference(__m256i a, __m256i b) {
  return _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a));
}

__m128i absoluteDifference(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }

// The squares of 32 absolute differences, added pairwise onto eight lanes.
// The unpacks work within each 128-bit half, which changes which lane a
// square lands in, not the sum.
__m256i addSquares(__m256i lanes, __m256i difference) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = _mm256_unpacklo_epi8(difference, zero);
  const __m256i hi = _mm256_unpackhi_epi8(difference, zero);
  return _mm256_add_epi32(_mm256_add_epi32(lanes, _mm256_madd_epi16(lo, lo)), _mm256_madd_epi16(hi, hi));
}

int64_t laneSum(__m256i lanes) {
  alignas(32) int32_t parts[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(parts), lanes);
  int64_t sum = 0;
  for (int32_t part : parts) sum += part;
  return sum;
}

// The squares of one 16-byte step, summed.
int64_t squareSum16(__m128i difference) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_unpacklo_epi8(difference, zero);
  const __m128i hi = _mm_unpackhi_epi8(difference, zero);
  const __m128i lanes = _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
  alignas(16) int32_t parts[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(parts), lanes);
  return static_cast<int64_t>(parts[0]) + parts[1] + parts[2] + parts[3];
}

// A field read for the first time comes from memory: asking for the bytes
// a few rows on while these are summed keeps the loads from waiting on it
// (the processor's own prefetching falls behind at this rate). A prefetch
// past the picture's end is harmless: it never faults, and its address is
// worked out as a number, not as a pointer past the picture.
constexpr uintptr_t kPrefetchAhead = 4096;
void prefetchAhead(const uint8_t* p) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + kPrefetchAhead), _MM_HINT_T0);
}

__m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
__m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

}  // namespace

int64_t rowSquareSumAvx2(const uint8_t* a, const uint8_t* b, int32_t width) {
  int64_t sum = 0;
  int32_t x = 0;
  while (width - x >= 32) {
    const int32_t stop = width - x > 32 * kStepsPerChunk ? x + 32 * kStepsPerChunk : width;
    __m256i lanes = _mm256_setzero_si256();
    for (; stop - x >= 32; x += 32) {
      prefetchAhead(a + x);
      prefetchAhead(b + x);
      lanes = addSquares(lanes, absoluteDifference(load32(a + x), load32(b + x)));
    }
    sum += laneSum(lanes);
  }
  if (width - x >= 16) {
    sum += squareSum16(absoluteDifference(load16(a + x), load16(b + x)));
    x += 16;
  }
  return sum + rowSquareSumPortable(a + x, b + x, width - x);
}

void rowSquareSumsAvx2(const uint8_t* a, const uint8_t* b, const uint8_t* c, int32_t width, int64_t sums[2]) {
  int64_t toB = 0, toC = 0;
  int32_t x = 0;
  while (width - x >= 32) {
    const int32_t stop = width - x > 32 * kStepsPerChunk ? x + 32 * kStepsPerChunk : width;
    __m256i lanesB = _mm256_setzero_si256();
    __m256i lanesC = _mm256_setzero_si256();
    for (; stop - x >= 32; x += 32) {
      prefetchAhead(a + x);
      const __m256i va = load32(a + x);
      lanesB = addSquares(lanesB, absoluteDifference(va, load32(b + x)));
      lanesC = addSquares(lanesC, absoluteDifference(va, load32(c + x)));
    }
    toB += laneSum(lanesB);
    toC += laneSum(lanesC);
  }
  if (width - x >= 16) {
    const __m128i va = load16(a + x);
    toB += squareSum16(absoluteDifference(va, load16(b + x)));
    toC += squareSum16(absoluteDifference(va, load16(c + x)));
    x += 16;
  }
  int64_t tail[2];
  rowSquareSumsPortable(a + x, b + x, c + x, width - x, tail);
  sums[0] = toB + tail[0];
  sums[1] = toC + tail[1];
}

#else

int64_t rowSquareSumAvx2(const uint8_t* a, const uint8_t* b, int32_t width) { return rowSquareSumSse2(a, b, width); }

void rowSquareSumsAvx2(const uint8_t* a, const uint8_t* b, const uint8_t* c, int32_t width, int64_t sums[2]) {
  rowSquareSumsSse2(a, b, c, width, sums);
}

#endif

}  // namespace morvane
