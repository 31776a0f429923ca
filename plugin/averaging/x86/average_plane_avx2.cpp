// Built with -mavx2; run only where the processor has AVX2.
#include "averaging/average_plane.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include "averaging/x86/average_plane_x86.h"
#endif

namespace morvane {

#if defined(__AVX2__)

namespace {

struct NarrowTables256 {
  __m256i pairs[kMaxPairs];
  explicit NarrowTables256(const PlaneJob& job) {
    for (int j = 0; j < pairCountOf(job); ++j) {
      pairs[j] = _mm256_set1_epi32(packWords(pairedCoefficient(job, 2 * j), pairedCoefficient(job, 2 * j + 1)));
    }
  }
};

struct WideTables256 {
  __m256i high[kMaxPairs];
  __m256i low[kMaxPairs];
  explicit WideTables256(const PlaneJob& job) {
    for (int j = 0; j < pairCountOf(job); ++j) {
      const WideWords even = splitWide(pairedCoefficient(job, 2 * j));
      const WideWords odd = splitWide(pairedCoefficient(job, 2 * j + 1));
      high[j] = _mm256_set1_epi32(packWords(even.high, odd.high));
      low[j] = _mm256_set1_epi32(packWords(even.low, odd.low));
    }
  }
};

// The interleaved words of frames 2j and 2j + 1 at columns x0 ... x0 + 31.
// AVX2's unpacks work within each 128-bit half, so words[k] holds columns
// 4k ... 4k + 3 in its low half and 16 + 4k ... 19 + 4k in its high half;
// the packs at the end work within halves too and restore column order.
inline void pairWords256(const uint8_t* even, const uint8_t* odd, __m256i* words) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(even));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(odd));
  const __m256i mixedLow = _mm256_unpacklo_epi8(a, b);
  const __m256i mixedHigh = _mm256_unpackhi_epi8(a, b);
  words[0] = _mm256_unpacklo_epi8(mixedLow, zero);
  words[1] = _mm256_unpackhi_epi8(mixedLow, zero);
  words[2] = _mm256_unpacklo_epi8(mixedHigh, zero);
  words[3] = _mm256_unpackhi_epi8(mixedHigh, zero);
}

inline void storeBytes256(__m256i limited01, __m256i limited23, uint8_t* out) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_packus_epi16(limited01, limited23));
}

inline __m256i limitedQuotientWords256(__m256i quotient0, __m256i quotient1) {
  return _mm256_max_epi16(_mm256_packs_epi32(quotient0, quotient1), _mm256_setzero_si256());
}

inline void group256(const uint8_t* const* rows, const NarrowTables256& tables, int pairCount, int x0,
                     uint8_t* out) {
  const __m256i rounding = _mm256_set1_epi32(8192);
  __m256i sums[4] = {rounding, rounding, rounding, rounding};
  for (int j = pairCount - 1; j >= 0; --j) {
    __m256i words[4];
    pairWords256(rows[2 * j] + x0, rows[2 * j + 1] + x0, words);
    for (int k = 0; k < 4; ++k) sums[k] = _mm256_add_epi32(sums[k], _mm256_madd_epi16(words[k], tables.pairs[j]));
  }
  for (__m256i& sum : sums) sum = _mm256_srai_epi32(sum, 14);
  storeBytes256(limitedQuotientWords256(sums[0], sums[1]), limitedQuotientWords256(sums[2], sums[3]), out + x0);
}

// 4 * H + (L >> 14), H cut to 16 bits first (see average_plane_x86.h). The
// pack and unpack work within halves, so each lane keeps its column.
inline void wideQuotients256(__m256i high0, __m256i high1, __m256i low0, __m256i low1, __m256i* quotient0,
                             __m256i* quotient1) {
  const __m256i cut = _mm256_packs_epi32(high0, high1);
  const __m256i cut0 = _mm256_srai_epi32(_mm256_unpacklo_epi16(cut, cut), 16);
  const __m256i cut1 = _mm256_srai_epi32(_mm256_unpackhi_epi16(cut, cut), 16);
  *quotient0 = _mm256_add_epi32(_mm256_slli_epi32(cut0, 2), _mm256_srai_epi32(low0, 14));
  *quotient1 = _mm256_add_epi32(_mm256_slli_epi32(cut1, 2), _mm256_srai_epi32(low1, 14));
}

inline void group256(const uint8_t* const* rows, const WideTables256& tables, int pairCount, int x0, uint8_t* out) {
  const __m256i rounding = _mm256_set1_epi32(8192);
  __m256i high[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                     _mm256_setzero_si256()};
  __m256i low[4] = {rounding, rounding, rounding, rounding};
  for (int j = pairCount - 1; j >= 0; --j) {
    __m256i words[4];
    pairWords256(rows[2 * j] + x0, rows[2 * j + 1] + x0, words);
    for (int k = 0; k < 4; ++k) {
      high[k] = _mm256_add_epi32(high[k], _mm256_madd_epi16(words[k], tables.high[j]));
      low[k] = _mm256_add_epi32(low[k], _mm256_madd_epi16(words[k], tables.low[j]));
    }
  }
  __m256i quotients[4];
  wideQuotients256(high[0], high[1], low[0], low[1], &quotients[0], &quotients[1]);
  wideQuotients256(high[2], high[3], low[2], low[3], &quotients[2], &quotients[3]);
  storeBytes256(limitedQuotientWords256(quotients[0], quotients[1]),
                limitedQuotientWords256(quotients[2], quotients[3]), out + x0);
}

// Groups of 32 columns, the last one moved left to end at the row's width
// (its overlap gets the same bytes again). Rows narrower than 32 take the
// 128-bit groups.
constexpr int kGroup = 32;

template <typename Tables128, typename Tables256>
void averagePlaneAvx2(const PlaneJob& job) {
  if (job.width < kGroup) return averagePlane128<Tables128>(job);
  const Tables256 tables(job);
  const int pairCount = pairCountOf(job);
  const int width = job.width;
  forEachRow(job, [&](const uint8_t* const* rows, uint8_t* out) {
    int x = 0;
    for (; x + kGroup <= width; x += kGroup) group256(rows, tables, pairCount, x, out);
    if (x < width) group256(rows, tables, pairCount, width - kGroup, out);
  });
}

}  // namespace

void averagePlane_avx2(const PlaneJob& job) {
  if (nothingToDo(job)) return;
  if (!kernelAccepts(PlaneKernel::Avx2, job.coefficients, job.count)) return averagePlane_c(job);
  averagePlaneAvx2<NarrowTables128, NarrowTables256>(job);
}

void averagePlane_avx2wide(const PlaneJob& job) {
  if (nothingToDo(job)) return;
  if (!kernelAccepts(PlaneKernel::Avx2Wide, job.coefficients, job.count)) return averagePlane_c(job);
  averagePlaneAvx2<WideTables128, WideTables256>(job);
}

#else

void averagePlane_avx2(const PlaneJob& job) { averagePlane_sse2(job); }
void averagePlane_avx2wide(const PlaneJob& job) { averagePlane_sse2wide(job); }

#endif

}  // namespace morvane
