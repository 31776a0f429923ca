/*
 * Measures how far two 8-bit pictures differ. Squared differences are summed as integers row by
 * row and gathered per plane; the division and the logarithm come only when a result is asked for.
 */
#include "psnr.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace cli {

double SquaredError::Mse() const {
  // Avoids dividing zero by zero; an empty sum therefore gives an infinite PSNR, just as identical
  // pictures do.
  return samples_ == 0 ? 0.0 : static_cast<double>(sum_) / static_cast<double>(samples_);
}

double SquaredError::PsnrFromMse(double mse) {
  if (mse <= 0.0) return std::numeric_limits<double>::infinity();
  // An MSE of 65.025 makes the quotient 1000, which is 30 dB.
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

SquaredError PlaneSquaredError(const uint8_t* a, int pitch_a, const uint8_t* b, int pitch_b, int width, int height) {
  SquaredError error;
  for (int y = 0; y < height; ++y) {
    // Rows lie pitch bytes apart, which can be more than width; the bytes between them are not
    // compared.
    const uint8_t* row_a = a + static_cast<ptrdiff_t>(y) * pitch_a;
    const uint8_t* row_b = b + static_cast<ptrdiff_t>(y) * pitch_b;
    // A row of 16384 samples sums to at most 2^30: a 32-bit sum would do, 64 keeps it simple.
    uint64_t row_sum = 0;
    for (int x = 0; x < width; ++x) {
      const int d = static_cast<int>(row_a[x]) - static_cast<int>(row_b[x]);
      row_sum += static_cast<uint64_t>(d * d);
    }
    error.AddSamples(row_sum, static_cast<uint64_t>(width));
  }
  return error;
}

FrameError CompareFrames(const VideoFrame& a, const VideoFrame& b, bool with_chroma) {
  // The size of each plane is taken from a and used for both frames.
  auto plane = [&](int p) {
    return PlaneSquaredError(a.GetReadPtr(p), a.GetPitch(p), b.GetReadPtr(p), b.GetPitch(p), a.GetRowSize(p),
                             a.GetHeight(p));
  };
  FrameError error;
  error.luma = plane(PLANAR_Y);
  if (with_chroma) {
    error.chroma = plane(PLANAR_U);
    error.chroma.Add(plane(PLANAR_V));
  }
  return error;
}

std::string FormatPsnr(double psnr) {
  if (std::isinf(psnr)) return "inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", psnr);
  return text;
}

}  // namespace cli
