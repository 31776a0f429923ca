#include <cstdint>

#include "analysis/difference_cache.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvane {

#if defined(__SSE2__)

namespace {

// A field read for the first time comes from memory: asking for the bytes
// a few rows on while these are summed keeps the loads from waiting on it
// (the processor's own prefetching falls behind at this rate). A prefetch
// past the picture's end is harmless: it never faults, and its address is
// worked out as a number, not as a pointer past the picture.
constexpr uintptr_t kPrefetchAhead = 4096;
void prefetchAhead(const uint8_t* p) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + kPrefetchAhead), _MM_HINT_T0);
}

}  // namespace

int64_t rowSquareSumSse2(const uint8_t* a, const uint8_t* b, int32_t width) {
  const __m128i zero = _mm_setzero_si128();
  int64_t sum = 0;
  int32_t x = 0;
  while (width - x >= 16) {
    // Each 16-byte step adds at most 4 * 255^2 = 260100 to a 32-bit lane, so
    // 4096 steps (at most 1.07e9) cannot overflow before the lanes are
    // emptied into the 64-bit sum.
    const int32_t stop = x + 16 * 4096 < width ? x + 16 * 4096 : width;
    __m128i lanes = _mm_setzero_si128();
    for (; stop - x >= 16; x += 16) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
      // Widen to 16 bits before subtracting: differences span -255 .. 255.
      const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
      const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero));
      lanes = _mm_add_epi32(lanes, _mm_madd_epi16(lo, lo));
      lanes = _mm_add_epi32(lanes, _mm_madd_epi16(hi, hi));
    }
    alignas(16) int32_t parts[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(parts), lanes);
    sum += static_cast<int64_t>(parts[0]) + parts[1] + parts[2] + parts[3];
  }
  // The tail stays inside the row: bytes past the row size are never read.
  return sum + rowSquareSumPortable(a + x, b + x, width - x);
}

namespace {

// |a - b| per byte: one of the two saturated differences is 0.
__m128i absoluteDifference(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }

// The squares of 16 absolute differences, added pairwise onto four lanes.
__m128i addSquares(__m128i lanes, __m128i difference) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_unpacklo_epi8(difference, zero);
  const __m128i hi = _mm_unpackhi_epi8(difference, zero);
  return _mm_add_epi32(_mm_add_epi32(lanes, _mm_madd_epi16(lo, lo)), _mm_madd_epi16(hi, hi));
}

int64_t laneSum(__m128i lanes) {
  alignas(16) int32_t parts[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(parts), lanes);
  return static_cast<int64_t>(parts[0]) + parts[1] + parts[2] + parts[3];
}

}  // namespace

void rowSquareSumsSse2(const uint8_t* a, const uint8_t* b, const uint8_t* c, int32_t width, int64_t sums[2]) {
  int64_t toB = 0, toC = 0;
  int32_t x = 0;
  while (width - x >= 16) {
    // The same bound as above: 4096 steps of at most 260100 per lane.
    const int32_t stop = x + 16 * 4096 < width ? x + 16 * 4096 : width;
    __m128i lanesB = _mm_setzero_si128();
    __m128i lanesC = _mm_setzero_si128();
    for (; stop - x >= 16; x += 16) {
      prefetchAhead(a + x);
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
      const __m128i vc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + x));
      lanesB = addSquares(lanesB, absoluteDifference(va, vb));
      lanesC = addSquares(lanesC, absoluteDifference(va, vc));
    }
    toB += laneSum(lanesB);
    toC += laneSum(lanesC);
  }
  int64_t tail[2];
  rowSquareSumsPortable(a + x, b + x, c + x, width - x, tail);
  sums[0] = toB + tail[0];
  sums[1] = toC + tail[1];
}

#else

int64_t rowSquareSumSse2(const uint8_t* a, const uint8_t* b, int32_t width) {
  return rowSquareSumPortable(a, b, width);
}

void rowSquareSumsSse2(const uint8_t* a, const uint8_t* b, const uint8_t* c, int32_t width, int64_t sums[2]) {
  rowSquareSumsPortable(a, b, c, width, sums);
}

#endif

}  // namespace morvane
