#include "averaging/average_plane.h"

#include <cstddef>
#include <vector>

namespace morvane {

namespace {

constexpr int64_t kRounding = 8192;
constexpr int64_t kOne = 16384;

uint8_t limitQ14(int64_t v) {
  if (v < kOne) return 0;
  if (v >= 255 * kOne) return 255;
  return static_cast<uint8_t>(v >> 14);
}

}  // namespace

void averageRowPortable(const uint8_t* const* rows, const int32_t* coefficients, int count, uint8_t* out,
                        int xBegin, int xEnd) {
  for (int x = xBegin; x < xEnd; ++x) {
    // 64 bits hold any sum here: at most 256 * 255 * 2^31 in magnitude for
    // the engine's frame limit, and far more before they could overflow.
    int64_t v = kRounding;
    for (int i = 0; i < count; ++i) v += static_cast<int64_t>(coefficients[i]) * rows[i][x];
    out[x] = limitQ14(v);
  }
}

void averagePlane_c(const PlaneJob& job) {
  if (job.width <= 0 || job.height <= 0 || job.count <= 0) return;
  const size_t n = static_cast<size_t>(job.count);
  std::vector<const uint8_t*> rows(n);
  for (int y = 0; y < job.height; ++y) {
    // Row starts are computed, not stepped, so no pointer is ever formed
    // past the last row of a plane.
    for (size_t i = 0; i < n; ++i) rows[i] = job.sources[i] + static_cast<ptrdiff_t>(y) * job.sourcePitches[i];
    uint8_t* out = job.destination + static_cast<ptrdiff_t>(y) * job.destinationPitch;
    averageRowPortable(rows.data(), job.coefficients, job.count, out, 0, job.width);
  }
}

}  // namespace morvane
