#include <cmath>
#include <cstdint>

#include "analysis/difference_cache.h"

namespace morvane {

int64_t rowSquareSumPortable(const uint8_t* a, const uint8_t* b, int32_t width) {
  // Held in 64 bits so rows wider than 33025 bytes, whose sum leaves int32,
  // stay exact too.
  int64_t sum = 0;
  for (int32_t x = 0; x < width; ++x) {
    const int32_t step = static_cast<int32_t>(a[x]) - static_cast<int32_t>(b[x]);
    sum += step * step;
  }
  return sum;
}

double lumaDistance(const VideoFrame& a, const VideoFrame& b, bool useSse2) {
  const int32_t width = a.GetRowSize();
  const int32_t height = a.GetHeight();
  const uint8_t* rowA = a.GetReadPtr();
  const uint8_t* rowB = b.GetReadPtr();
  const ptrdiff_t pitchA = a.GetPitch();
  const ptrdiff_t pitchB = b.GetPitch();
  auto rowSum = useSse2 ? rowSquareSumSse2 : rowSquareSumPortable;

  double total = 0.0;
  for (int32_t y = 0; y < height; ++y) {
    total += static_cast<double>(rowSum(rowA + y * pitchA, rowB + y * pitchB, width));
  }
  const double samples = static_cast<double>(static_cast<int64_t>(width) * height);
  return std::sqrt(total / samples);
}

}  // namespace morvane
