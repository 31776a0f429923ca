// Peak signal-to-noise ratio of 8-bit pictures.
//
// PSNR = 10 log10(255^2 / MSE), where MSE is the mean of the squared sample
// differences. Pooling over several frames or planes pools the squared
// errors and the sample counts, never the decibels, so a frame with a large
// error weighs as much as its samples do. Identical pictures have MSE 0 and
// an infinite PSNR.
#ifndef MORVANE_CLI_PSNR_H
#define MORVANE_CLI_PSNR_H

#include <cstdint>
#include <string>

#include "video_filter_interface.h"

namespace cli {

class SquaredError {
 public:
  void Add(const SquaredError& other) {
    sum_ += other.sum_;
    samples_ += other.samples_;
  }
  void AddSamples(uint64_t sum, uint64_t samples) {
    sum_ += sum;
    samples_ += samples;
  }
  uint64_t Sum() const { return sum_; }
  uint64_t Samples() const { return samples_; }
  double Mse() const;  // 0 when no samples were added
  double Psnr() const { return PsnrFromMse(Mse()); }

  static double PsnrFromMse(double mse);  // +infinity for mse 0

 private:
  uint64_t sum_ = 0;  // exact: 255^2 per sample leaves room for 2^47 samples
  uint64_t samples_ = 0;
};

// The squared error between two width x height byte planes.
SquaredError PlaneSquaredError(const uint8_t* a, int pitch_a, const uint8_t* b, int pitch_b, int width, int height);

struct FrameError {
  SquaredError luma;
  SquaredError chroma;  // U and V together
  void Add(const FrameError& other) {
    luma.Add(other.luma);
    chroma.Add(other.chroma);
  }
};

// The planes of both frames must have the same sizes; the caller checks the
// formats. A format without chroma planes leaves chroma empty.
FrameError CompareFrames(const VideoFrame& a, const VideoFrame& b, bool with_chroma = true);

// Two decimals, or "inf".
std::string FormatPsnr(double psnr);

}  // namespace cli

#endif
