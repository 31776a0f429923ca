// Pieces shared by the SSE2 and AVX2 averaging kernels: the tables of one
// call, the 128-bit groups of 8 and 16 columns, and the rows built from them.
// The AVX2 kernels use the 128-bit groups for rows narrower than 32.
//
// Everything here has internal linkage, so each kernel file gets its own
// copy compiled for its own instruction set; an inline function with
// external linkage could be merged with the AVX2 file's copy and run on a
// processor without AVX2.
//
// Arithmetic. The bytes of frames 2j and 2j + 1 are interleaved and widened
// to 16-bit words, and PMADDWD against words (q(2j), q(2j + 1)) gives
// a * q(2j) + b * q(2j + 1) per column in 32 bits.
// - 16-bit kernels: one such sum per pair, added onto 8192. At most 256
//   frames keep |v| <= 256 * 255 * 32768 + 8192 < 2^31, so v is exact, and
//   the arithmetic shift, signed pack, maximum with 0 and unsigned pack give
//   exactly the limited quotient.
// - Wide kernels: each q is split into words h and l, q = h * 65536 + l, and
//   two sums are kept: H = sum h * S and L = 8192 + sum l * S, each exact in
//   32 bits by the same bound. Then v = H * 65536 + L and, as 65536 / 16384
//   is 4, v >> 14 = 4 * H + (L >> 14) exactly. |L >> 14| <= 130560, so
//   cutting H to [-32768, 32767] first keeps the quotient's side of the
//   limits: a cut H gives 4 * H + (L >> 14) >= 508 or <= -512, which limit to
//   255 and 0 as the exact quotient does, and the sum fits 32 bits.
#ifndef MORVANE_AVERAGING_X86_AVERAGE_PLANE_X86_H
#define MORVANE_AVERAGING_X86_AVERAGE_PLANE_X86_H

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "averaging/average_plane.h"

namespace morvane {
namespace {

static_assert(kKernelMaxFrames % 2 == 0, "an odd count is padded to the next even one");
constexpr int kMaxPairs = kKernelMaxFrames / 2;

// Coefficient i of the paired frames; the pad after an odd count weighs 0.
inline int32_t pairedCoefficient(const PlaneJob& job, int i) { return i < job.count ? job.coefficients[i] : 0; }

inline int pairCountOf(const PlaneJob& job) { return (job.count + 1) / 2; }

// Row y's start in every source, and a second read of the last source to
// pair an odd count.
inline void pairedRowStarts(const PlaneJob& job, int y, const uint8_t** rows) {
  for (int i = 0; i < job.count; ++i) rows[i] = job.sources[i] + static_cast<ptrdiff_t>(y) * job.sourcePitches[i];
  if (job.count % 2 != 0) rows[job.count] = rows[job.count - 1];
}

inline uint8_t* destinationRow(const PlaneJob& job, int y) {
  return job.destination + static_cast<ptrdiff_t>(y) * job.destinationPitch;
}

// Two 16-bit lanes, even in the lower: the layout PMADDWD wants against the
// interleaved bytes of frames 2j and 2j + 1. Only the low 16 bits of each
// value are kept.
inline int32_t packWords(int32_t even, int32_t odd) {
  const uint32_t low = static_cast<uint16_t>(even);
  const uint32_t high = static_cast<uint16_t>(odd);
  return static_cast<int32_t>(low | (high << 16));
}

// q = high * 65536 + low with low in [-32768, 32767]; high fits 16 bits for
// q <= kWideMaxCoefficient.
struct WideWords {
  int32_t high;
  int32_t low;
};

inline WideWords splitWide(int32_t q) {
  const int64_t low = ((static_cast<int64_t>(q) & 0xFFFF) ^ 0x8000) - 0x8000;
  return {static_cast<int32_t>((static_cast<int64_t>(q) - low) / 65536), static_cast<int32_t>(low)};
}

// The coefficient words of one call, pair by pair.
struct NarrowTables128 {
  __m128i pairs[kMaxPairs];
  explicit NarrowTables128(const PlaneJob& job) {
    for (int j = 0; j < pairCountOf(job); ++j) {
      pairs[j] = _mm_set1_epi32(packWords(pairedCoefficient(job, 2 * j), pairedCoefficient(job, 2 * j + 1)));
    }
  }
};

struct WideTables128 {
  __m128i high[kMaxPairs];
  __m128i low[kMaxPairs];
  explicit WideTables128(const PlaneJob& job) {
    for (int j = 0; j < pairCountOf(job); ++j) {
      const WideWords even = splitWide(pairedCoefficient(job, 2 * j));
      const WideWords odd = splitWide(pairedCoefficient(job, 2 * j + 1));
      high[j] = _mm_set1_epi32(packWords(even.high, odd.high));
      low[j] = _mm_set1_epi32(packWords(even.low, odd.low));
    }
  }
};

// The interleaved words of frames 2j and 2j + 1 at columns x0 ...
// x0 + Columns - 1, four columns per vector, in column order.
template <int Columns>
inline void pairWords128(const uint8_t* even, const uint8_t* odd, __m128i* words) {
  static_assert(Columns == 8 || Columns == 16, "groups of 8 or 16 columns");
  const __m128i zero = _mm_setzero_si128();
  if constexpr (Columns == 8) {
    const __m128i mixed = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(even)),
                                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(odd)));
    words[0] = _mm_unpacklo_epi8(mixed, zero);
    words[1] = _mm_unpackhi_epi8(mixed, zero);
  } else {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd));
    const __m128i mixedLow = _mm_unpacklo_epi8(a, b);
    const __m128i mixedHigh = _mm_unpackhi_epi8(a, b);
    words[0] = _mm_unpacklo_epi8(mixedLow, zero);
    words[1] = _mm_unpackhi_epi8(mixedLow, zero);
    words[2] = _mm_unpacklo_epi8(mixedHigh, zero);
    words[3] = _mm_unpackhi_epi8(mixedHigh, zero);
  }
}

// Eight signed words of the limited quotients of two vectors of v.
inline __m128i limitedWords128(__m128i low, __m128i high) {
  const __m128i words = _mm_packs_epi32(_mm_srai_epi32(low, 14), _mm_srai_epi32(high, 14));
  return _mm_max_epi16(words, _mm_setzero_si128());
}

// 4 * H + (L >> 14) for two vectors of columns, H cut to 16 bits first
// (see the arithmetic above).
inline void wideQuotients128(__m128i high0, __m128i high1, __m128i low0, __m128i low1, __m128i* quotient0,
                             __m128i* quotient1) {
  const __m128i cut = _mm_packs_epi32(high0, high1);
  const __m128i cut0 = _mm_srai_epi32(_mm_unpacklo_epi16(cut, cut), 16);
  const __m128i cut1 = _mm_srai_epi32(_mm_unpackhi_epi16(cut, cut), 16);
  *quotient0 = _mm_add_epi32(_mm_slli_epi32(cut0, 2), _mm_srai_epi32(low0, 14));
  *quotient1 = _mm_add_epi32(_mm_slli_epi32(cut1, 2), _mm_srai_epi32(low1, 14));
}

// Eight signed words of the limited quotients, from quotients already shifted.
inline __m128i limitedQuotientWords128(__m128i quotient0, __m128i quotient1) {
  return _mm_max_epi16(_mm_packs_epi32(quotient0, quotient1), _mm_setzero_si128());
}

inline void storeBytes128(const __m128i* words, int vectors, uint8_t* out) {
  if (vectors == 1) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words[0], words[0]));
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words[0], words[1]));
  }
}

// One group of Columns columns starting at x0, 16-bit coefficients.
template <int Columns>
inline void group128(const uint8_t* const* rows, const NarrowTables128& tables, int pairCount, int x0,
                     uint8_t* out) {
  constexpr int kVectors = Columns / 4;
  const __m128i rounding = _mm_set1_epi32(8192);
  __m128i sums[kVectors];
  for (__m128i& sum : sums) sum = rounding;
  for (int j = pairCount - 1; j >= 0; --j) {
    __m128i words[kVectors];
    pairWords128<Columns>(rows[2 * j] + x0, rows[2 * j + 1] + x0, words);
    for (int k = 0; k < kVectors; ++k) sums[k] = _mm_add_epi32(sums[k], _mm_madd_epi16(words[k], tables.pairs[j]));
  }
  __m128i limited[kVectors / 2];
  for (int k = 0; k < kVectors / 2; ++k) limited[k] = limitedWords128(sums[2 * k], sums[2 * k + 1]);
  storeBytes128(limited, kVectors / 2, out + x0);
}

// One group of Columns columns starting at x0, wide coefficients.
template <int Columns>
inline void group128(const uint8_t* const* rows, const WideTables128& tables, int pairCount, int x0, uint8_t* out) {
  constexpr int kVectors = Columns / 4;
  const __m128i rounding = _mm_set1_epi32(8192);
  __m128i high[kVectors];
  __m128i low[kVectors];
  for (int k = 0; k < kVectors; ++k) {
    high[k] = _mm_setzero_si128();
    low[k] = rounding;
  }
  for (int j = pairCount - 1; j >= 0; --j) {
    __m128i words[kVectors];
    pairWords128<Columns>(rows[2 * j] + x0, rows[2 * j + 1] + x0, words);
    for (int k = 0; k < kVectors; ++k) {
      high[k] = _mm_add_epi32(high[k], _mm_madd_epi16(words[k], tables.high[j]));
      low[k] = _mm_add_epi32(low[k], _mm_madd_epi16(words[k], tables.low[j]));
    }
  }
  __m128i limited[kVectors / 2];
  for (int k = 0; k < kVectors / 2; ++k) {
    __m128i quotient0, quotient1;
    wideQuotients128(high[2 * k], high[2 * k + 1], low[2 * k], low[2 * k + 1], &quotient0, &quotient1);
    limited[k] = limitedQuotientWords128(quotient0, quotient1);
  }
  storeBytes128(limited, kVectors / 2, out + x0);
}

// One row of width columns by groups of 16 (or 8 below 16). The last group
// is moved left to end at the row's width, so no byte past it is read or
// written; the overlapping columns are recomputed from the same inputs and
// get the same bytes again. A row narrower than 8 goes by the portable rule.
template <typename Tables>
inline void averageRow128(const uint8_t* const* rows, const Tables& tables, const PlaneJob& job, uint8_t* out) {
  const int width = job.width;
  const int pairCount = pairCountOf(job);
  if (width >= 16) {
    int x = 0;
    for (; x + 16 <= width; x += 16) group128<16>(rows, tables, pairCount, x, out);
    if (x < width) group128<16>(rows, tables, pairCount, width - 16, out);
  } else if (width >= 8) {
    group128<8>(rows, tables, pairCount, 0, out);
    if (width > 8) group128<8>(rows, tables, pairCount, width - 8, out);
  } else {
    averageRowPortable(rows, job.coefficients, job.count, out, 0, width);
  }
}

// Runs averageRow(rows, out) on every row of the plane.
template <typename AverageRow>
inline void forEachRow(const PlaneJob& job, AverageRow&& averageRow) {
  const uint8_t* rows[kKernelMaxFrames];
  for (int y = 0; y < job.height; ++y) {
    pairedRowStarts(job, y, rows);
    averageRow(rows, destinationRow(job, y));
  }
}

template <typename Tables>
inline void averagePlane128(const PlaneJob& job) {
  const Tables tables(job);
  forEachRow(job, [&](const uint8_t* const* rows, uint8_t* out) { averageRow128(rows, tables, job, out); });
}

inline bool nothingToDo(const PlaneJob& job) { return job.width <= 0 || job.height <= 0 || job.count <= 0; }

}  // namespace
}  // namespace morvane

#endif
