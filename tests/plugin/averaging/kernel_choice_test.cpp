// Which kernel the fast dispatch picks for a recipe and a host, and the
// ranges the vector kernels take.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "averaging/average_plane.h"
#include "video_filter_interface.h"

namespace {

using morvane::PlaneKernel;

constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();

// Gives each kernel pair the same coefficient list and expects the same answer from both. The
// 16-bit kernels take a list only if every coefficient lies in -32768 to 32767, so 32768 or -32769
// alone moves it to the wide pair. The count matters too: 1 to 256 frames are accepted, 0 and 257
// are not, even when each coefficient fits.
TEST(KernelChoiceTest, KernelsTakeTheirDocumentedRanges) {
  const struct {
    const char* name;
    std::vector<int32_t> coefficients;
    bool words;  // the 16-bit kernels
    bool wide;
  } cases[] = {
      {"16-bit extremes", {-32768, 32767}, true, true},
      {"just past 16 bits", {32768}, false, true},
      {"just below 16 bits", {-32769}, false, true},
      {"largest wide", {morvane::kWideMaxCoefficient, kMin32}, false, true},
      {"past wide", {morvane::kWideMaxCoefficient + 1}, false, false},
      {"INT32_MAX", {16384, kMax32}, false, false},
      {"odd count", {1, 2, 3}, true, true},
      {"256 frames", std::vector<int32_t>(256, 64), true, true},
      {"257 frames", std::vector<int32_t>(257, 64), false, false},
      {"no frames", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int count = static_cast<int>(c.coefficients.size());
    // The portable kernel must accept every row, including the empty list and 257 frames, because
    // the choice falls back on it.
    EXPECT_TRUE(morvane::kernelAccepts(PlaneKernel::Portable, c.coefficients.data(), count));
    for (PlaneKernel kernel : {PlaneKernel::Sse2, PlaneKernel::Avx2}) {
      EXPECT_EQ(morvane::kernelAccepts(kernel, c.coefficients.data(), count), c.words);
    }
    for (PlaneKernel kernel : {PlaneKernel::Sse2Wide, PlaneKernel::Avx2Wide}) {
      EXPECT_EQ(morvane::kernelAccepts(kernel, c.coefficients.data(), count), c.wide);
    }
  }
}

// Each row changes the host flags, the processor answer or the coefficient range, so a wrong
// choice points to one condition. AVX2 counts only when SSE2 is reported with it and the processor
// confirms it.
TEST(KernelChoiceTest, PicksTheFastestKernelTheHostAndProcessorAllow) {
  const std::vector<int32_t> words = {8192, 8192, -100};
  // 40000 is past 32767, so this one coefficient rules out the 16-bit kernels although -23616
  // would fit. The two add up to 16384, a weight of 1.0.
  const std::vector<int32_t> wide = {40000, -23616};
  const std::vector<int32_t> beyond = {kMax32, 0};
  const long sse2 = CPUF_SSE2, both = CPUF_SSE2 | CPUF_AVX2;
  const struct {
    const char* name;
    const std::vector<int32_t>& coefficients;
    long hostFlags;
    // Passed in rather than asked of the processor, so every row gives the same result on any
    // machine.
    bool processorAvx2;
    PlaneKernel expected;
  } cases[] = {
      {"nothing reported", words, 0, true, PlaneKernel::Portable},
      {"AVX2 without SSE2", words, CPUF_AVX2, true, PlaneKernel::Portable},
      {"SSE2, 16-bit", words, sse2, true, PlaneKernel::Sse2},
      {"SSE2, wide", wide, sse2, true, PlaneKernel::Sse2Wide},
      {"SSE2, beyond wide", beyond, sse2, true, PlaneKernel::Portable},
      {"AVX2, 16-bit", words, both, true, PlaneKernel::Avx2},
      {"AVX2, wide", wide, both, true, PlaneKernel::Avx2Wide},
      {"AVX2, beyond wide", beyond, both, true, PlaneKernel::Portable},
      {"host bit on a processor without AVX2", words, both, false, PlaneKernel::Sse2},
      {"host bit, wide, processor without AVX2", wide, both, false, PlaneKernel::Sse2Wide},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PlaneKernel chosen = morvane::fastestPlaneKernel(
        c.coefficients.data(), static_cast<int>(c.coefficients.size()), c.hostFlags, c.processorAvx2);
    EXPECT_EQ(std::string(morvane::planeKernelName(chosen)), morvane::planeKernelName(c.expected));
  }
}

TEST(KernelChoiceTest, ManyFramesStayVectorUpToTheKernelLimit) {
  // 64 fits 16 bits, so only the count can decide here: 256 frames stay on SSE2, one more goes to
  // the portable kernel.
  const std::vector<int32_t> frames256(256, 64), frames257(257, 64);
  EXPECT_EQ(morvane::fastestPlaneKernel(frames256.data(), 256, CPUF_SSE2, false), PlaneKernel::Sse2);
  EXPECT_EQ(morvane::fastestPlaneKernel(frames257.data(), 257, CPUF_SSE2, false), PlaneKernel::Portable);
}

}  // namespace
