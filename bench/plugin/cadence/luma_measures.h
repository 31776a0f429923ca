// Luma error of a rebuilt frame against the film frame, for the quality
// tables of the cadence benchmarks.
#ifndef BENCH_PLUGIN_CADENCE_LUMA_MEASURES_H
#define BENCH_PLUGIN_CADENCE_LUMA_MEASURES_H

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "video_filter_interface.h"

namespace cadence_bench {

// Identical pictures score 99 dB, so a table's counters stay finite.
inline double Psnr(double mse) { return mse <= 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse); }

// Summed squared luma difference of two frames of one size.
inline double LumaSquaredError(const VideoFrame& a, const VideoFrame& b) {
  double sum = 0.0;
  for (int y = 0; y < a.GetHeight(PLANAR_Y); ++y) {
    const uint8_t* p = a.GetReadPtr(PLANAR_Y) + static_cast<ptrdiff_t>(y) * a.GetPitch(PLANAR_Y);
    const uint8_t* q = b.GetReadPtr(PLANAR_Y) + static_cast<ptrdiff_t>(y) * b.GetPitch(PLANAR_Y);
    for (int x = 0; x < a.GetRowSize(PLANAR_Y); ++x) {
      const double d = static_cast<double>(p[x]) - q[x];
      sum += d * d;
    }
  }
  return sum;
}

}  // namespace cadence_bench

#endif
