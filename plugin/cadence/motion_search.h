// Block motion between two film frames of one run, measured through the
// time of a third: the picture the motion fill carries a sliver from.
//
// The motion is one vector per 16x16 block of the woven luma, per film
// frame, found coarse to fine on a three-level pyramid by matching the two
// references against each other through the sliver's place (r1(x + t1 v)
// against r2(x + t2 v), t the references' distances in film frames), median
// smoothed over neighbouring blocks, refined to 1/16 pixel, and smoothed
// again. The whole-pixel levels match 8-bit means, sixteen pixels to an
// instruction.
#ifndef MORVANE_CADENCE_MOTION_SEARCH_H
#define MORVANE_CADENCE_MOTION_SEARCH_H

#include <algorithm>
#include <cstddef>
#include <vector>

#include "cadence/loop_threads.h"

namespace morvane {
namespace motion {

constexpr int kBlock = 16;  // luma pixels of the woven frame per motion vector, each way

// One plane of a picture, as floats.
struct Image {
  int width = 0, height = 0;
  std::vector<float> px;

  Image() = default;
  Image(int w, int h) : width(w), height(h), px(static_cast<size_t>(w) * static_cast<size_t>(h), 0.0f) {}
  // Edges held.
  float at(int x, int y) const {
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    return px[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
  float& ref(int x, int y) { return px[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
};

struct Vec {
  double x = 0.0, y = 0.0;
};
inline Vec operator*(Vec v, double s) { return Vec{v.x * s, v.y * s}; }
inline Vec operator+(Vec a, Vec b) { return Vec{a.x + b.x, a.y + b.y}; }

struct VectorField {
  int columns = 0, rows = 0;
  std::vector<Vec> v;  // per block, in luma pixels of the woven frame per film frame
  Vec& at(int bx, int by) { return v[static_cast<size_t>(by) * static_cast<size_t>(columns) + static_cast<size_t>(bx)]; }
  // Edges held.
  Vec at(int bx, int by) const {
    bx = std::clamp(bx, 0, columns - 1);
    by = std::clamp(by, 0, rows - 1);
    return v[static_cast<size_t>(by) * static_cast<size_t>(columns) + static_cast<size_t>(bx)];
  }
};

// img at (x, y) through Lanczos-3 taps at 1/64 pixel, edges held:
// line-rate detail survives a sub-pixel move far better than with a cubic.
float lanczosSample(const Image& img, double x, double y);

// The motion from r1 (t1 film frames from the sliver) to r2 (t2 from it),
// whose blocks are searched on the loops' threads to the same field at
// every count. The pictures are whole code values (woven 8-bit luma).
VectorField estimateMotion(const Image& r1, const Image& r2, int t1, int t2, LoopThreads& loops);

// A change of brightness between two references through the motion (a
// fade): r1 = gain r2 + offset.
struct BrightnessChange {
  double gain = 1.0, offset = 0.0;
  double operator()(double value) const { return gain * value + offset; }
  // The same change carried on over `times` the interval it spans (at a
  // steady rate: gain to that power).
  BrightnessChange repeated(double times) const;
};

// The change the blocks' means between r1 and r2, through their vectors,
// show: fitted by least squares, the blocks that the fit leaves far off
// (something moving on its own, uncovered) left out. None (the identity)
// unless it explains most of the blocks' differences, and they amount to
// a code value or more.
BrightnessChange brightnessChange(const Image& r1, const Image& r2, int t1, int t2, const VectorField& field,
                                  LoopThreads& loops);

// The motion and the change of brightness between r1 and r2 at once: a
// fade biases the plain search, so where the blocks show one the search is
// made again through it.
VectorField estimateMotion(const Image& r1, const Image& r2, int t1, int t2, LoopThreads& loops,
                           BrightnessChange* change);

// The motion and change of brightness of estimateMotion, with the
// blocks' trust and residuals of motionTrust through them: the same
// figures, where the references show no change at the cost of one pass
// over the moved blocks fewer.
struct TrustedMotion {
  VectorField field;
  BrightnessChange change;
  std::vector<double> trust, residuals;
};
TrustedMotion estimateTrustedMotion(const Image& r1, const Image& r2, int t1, int t2, LoopThreads& loops);

// Per block, how far the motion's picture is trusted (1) against the tie's
// (0): how well the two references agree through the block's vector, r2
// taken through the change of brightness. With residuals, each block's mean
// absolute difference of the two references through its vector goes there
// too.
std::vector<double> motionTrust(const Image& r1, const Image& r2, int t1, int t2, const VectorField& field,
                                LoopThreads& loops, std::vector<double>* residuals = nullptr,
                                BrightnessChange change = {});

}  // namespace motion
}  // namespace morvane

#endif
