#include "averaging/average_plane.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstddef>
#endif

namespace morvane {

#if defined(__SSE2__)

namespace {

// Within the kernel's limits each 32-bit lane stays below
// 8192 + 32 * 255 * 32768 < 2^31 in magnitude, so the shift, signed pack,
// maximum with 0 and unsigned pack give exactly the portable rule's limited
// quotient.
inline __m128i limitedWords(__m128i low, __m128i high) {
  const __m128i words = _mm_packs_epi32(_mm_srai_epi32(low, 14), _mm_srai_epi32(high, 14));
  return _mm_max_epi16(words, _mm_setzero_si128());
}

// One group of 8 columns starting at x0.
inline void averageGroup8(const uint8_t* const* rows, const __m128i* pairs, int pairCount, int x0, uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i rounding = _mm_set1_epi32(8192);
  __m128i low = rounding;   // columns x0 .. x0 + 3
  __m128i high = rounding;  // columns x0 + 4 .. x0 + 7
  for (int j = pairCount - 1; j >= 0; --j) {
    const __m128i even = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[2 * j] + x0));
    const __m128i odd = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[2 * j + 1] + x0));
    const __m128i mixed = _mm_unpacklo_epi8(even, odd);
    low = _mm_add_epi32(low, _mm_madd_epi16(_mm_unpacklo_epi8(mixed, zero), pairs[j]));
    high = _mm_add_epi32(high, _mm_madd_epi16(_mm_unpackhi_epi8(mixed, zero), pairs[j]));
  }
  const __m128i words = limitedWords(low, high);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x0), _mm_packus_epi16(words, words));
}

// Two groups of 8 at once (columns x0 .. x0 + 15): one pass over the pairs
// for both halves of a 16-byte load halves the loop's overhead.
inline void averageGroup16(const uint8_t* const* rows, const __m128i* pairs, int pairCount, int x0, uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i rounding = _mm_set1_epi32(8192);
  __m128i sums[4] = {rounding, rounding, rounding, rounding};  // columns 4k .. 4k + 3
  for (int j = pairCount - 1; j >= 0; --j) {
    const __m128i even = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * j] + x0));
    const __m128i odd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * j + 1] + x0));
    const __m128i mixedLow = _mm_unpacklo_epi8(even, odd);
    const __m128i mixedHigh = _mm_unpackhi_epi8(even, odd);
    sums[0] = _mm_add_epi32(sums[0], _mm_madd_epi16(_mm_unpacklo_epi8(mixedLow, zero), pairs[j]));
    sums[1] = _mm_add_epi32(sums[1], _mm_madd_epi16(_mm_unpackhi_epi8(mixedLow, zero), pairs[j]));
    sums[2] = _mm_add_epi32(sums[2], _mm_madd_epi16(_mm_unpacklo_epi8(mixedHigh, zero), pairs[j]));
    sums[3] = _mm_add_epi32(sums[3], _mm_madd_epi16(_mm_unpackhi_epi8(mixedHigh, zero), pairs[j]));
  }
  const __m128i bytes = _mm_packus_epi16(limitedWords(sums[0], sums[1]), limitedWords(sums[2], sums[3]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x0), bytes);
}

// Eight signed 16-bit lanes alternating even and odd, even in the lowest
// lane: the layout PMADDWD wants against bytes of frames 2j and 2j + 1
// interleaved.
int32_t packCoefficientPair(int32_t even, int32_t odd) {
  const uint32_t low = static_cast<uint16_t>(even);
  const uint32_t high = static_cast<uint16_t>(odd);
  return static_cast<int32_t>(low | (high << 16));
}

// One row of width columns. The last group is moved left to end at the
// row's width, so no byte past it is read or written; the overlapping
// columns are recomputed from the same inputs and get the same bytes again.
// A row narrower than 8 goes by the portable rule.
void averageRowSse2(const uint8_t* const* rows, const __m128i* pairs, const int32_t* coefficients, int count,
                    uint8_t* out, int width) {
  const int pairCount = count / 2;
  if (width >= 16) {
    int x = 0;
    for (; x + 16 <= width; x += 16) averageGroup16(rows, pairs, pairCount, x, out);
    if (x < width) averageGroup16(rows, pairs, pairCount, width - 16, out);
  } else if (width >= 8) {
    averageGroup8(rows, pairs, pairCount, 0, out);
    if (width > 8) averageGroup8(rows, pairs, pairCount, width - 8, out);
  } else {
    averageRowPortable(rows, coefficients, count, out, 0, width);
  }
}

}  // namespace

void averagePlane_sse2(const PlaneJob& job) {
  if (job.width <= 0 || job.height <= 0 || job.count <= 0) return;
  __m128i pairs[kVectorMaxFrames / 2];
  for (int j = 0; j < job.count / 2; ++j) {
    pairs[j] = _mm_set1_epi32(packCoefficientPair(job.coefficients[2 * j], job.coefficients[2 * j + 1]));
  }
  const uint8_t* rows[kVectorMaxFrames];
  for (int y = 0; y < job.height; ++y) {
    for (int i = 0; i < job.count; ++i) rows[i] = job.sources[i] + static_cast<ptrdiff_t>(y) * job.sourcePitches[i];
    uint8_t* out = job.destination + static_cast<ptrdiff_t>(y) * job.destinationPitch;
    averageRowSse2(rows, pairs, job.coefficients, job.count, out, job.width);
  }
}

#else

void averagePlane_sse2(const PlaneJob& job) { averagePlane_c(job); }

#endif

}  // namespace morvane
