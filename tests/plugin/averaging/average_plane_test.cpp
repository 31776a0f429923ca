// The plane kernels on raw memory: the pixel rule on small fixtures, and the
// vector kernels held to the portable kernel's bytes on random guarded planes.
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "averaging/average_plane.h"

namespace {

using morvane::PlaneJob;

struct Kernel {
  const char* name;
  void (*run)(const PlaneJob&);
  bool vector;  // bound by the vector kernels' limits
};

std::vector<Kernel> KernelsOnThisMachine() {
  std::vector<Kernel> kernels = {{"portable", morvane::averagePlane_c, false},
                                 {"sse2", morvane::averagePlane_sse2, true}};
  return kernels;
}

bool WithinVectorLimits(const std::vector<int32_t>& coefficients) {
  if (coefficients.size() % 2 != 0 || coefficients.size() > static_cast<size_t>(morvane::kVectorMaxFrames)) {
    return false;
  }
  for (int32_t q : coefficients) {
    if (q < morvane::kVectorMinCoefficient || q > morvane::kVectorMaxCoefficient) return false;
  }
  return true;
}

// A plane in an allocation that ends right after the last row's width, so
// AddressSanitizer reports any read past it. Rows before the last keep
// pitch - width bytes of padding.
struct TightPlane {
  int width, height, pitch;
  std::vector<uint8_t> bytes;

  TightPlane(int width, int height, int pitch)
      : width(width), height(height), pitch(pitch), bytes(static_cast<size_t>(pitch) * (height - 1) + width) {}
  uint8_t* row(int y) { return bytes.data() + static_cast<size_t>(y) * pitch; }
};

// A destination plane with guard bytes around it; everything outside the
// picture starts as 0x88 so any write there shows.
constexpr uint8_t kUnwritten = 0x88;
constexpr int kGuard = 64;

struct GuardedDestination {
  int width, height, pitch;
  std::vector<uint8_t> bytes;

  GuardedDestination(int width, int height, int pitch)
      : width(width),
        height(height),
        pitch(pitch),
        bytes(static_cast<size_t>(pitch) * (height - 1) + width + 2 * kGuard, kUnwritten) {}
  uint8_t* row(int y) { return bytes.data() + kGuard + static_cast<size_t>(y) * pitch; }
  uint8_t at(int x, int y) { return row(y)[x]; }

  // Offsets of bytes outside the picture that no longer hold 0x88.
  std::vector<size_t> WrittenOutside() {
    std::vector<size_t> hits;
    for (size_t i = 0; i < bytes.size(); ++i) {
      const ptrdiff_t offset = static_cast<ptrdiff_t>(i) - kGuard;
      const bool inside = offset >= 0 && offset / pitch < height && offset % pitch < width;
      if (!inside && bytes[i] != kUnwritten) hits.push_back(i);
    }
    return hits;
  }
  std::vector<uint8_t> Picture() {
    std::vector<uint8_t> picture(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) std::memcpy(&picture[static_cast<size_t>(y) * width], row(y), width);
    return picture;
  }
};

struct Planes {
  std::vector<TightPlane> sources;
  std::vector<const uint8_t*> rows;
  std::vector<int> pitches;

  PlaneJob JobFor(const std::vector<int32_t>& coefficients, GuardedDestination& out) {
    rows.clear();
    pitches.clear();
    for (TightPlane& plane : sources) {
      rows.push_back(plane.row(0));
      pitches.push_back(plane.pitch);
    }
    PlaneJob job;
    job.width = out.width;
    job.height = out.height;
    job.sources = rows.data();
    job.sourcePitches = pitches.data();
    job.coefficients = coefficients.data();
    job.count = static_cast<int>(coefficients.size());
    job.destination = out.row(0);
    job.destinationPitch = out.pitch;
    return job;
  }
};

// Frames of one byte value each, width 19 (not a multiple of 8 or 16) and
// two rows, so the vector kernel runs its groups and its shifted last group.
struct PixelCase {
  const char* name;
  std::vector<int32_t> coefficients;
  std::vector<uint8_t> bytes;  // one value per frame
  uint8_t expected;
};

constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();

const PixelCase kPixelCases[] = {
    {"one frame at 1.0 with a filler", {16384, 0}, {173, 9}, 173},
    {"halves of 10 and 11 round up", {8192, 8192}, {10, 11}, 11},
    {"halves of 10 and 12", {8192, 8192}, {10, 12}, 11},
    {"v = 16383 gives 0", {8191, 0}, {1, 0}, 0},
    {"v = 16384 gives 1", {8192, 0}, {1, 0}, 1},
    {"v = 255 * 16384 - 1 gives 254", {32767, 8318}, {127, 1}, 254},
    {"v = 255 * 16384 gives 255", {32767, 8319}, {127, 1}, 255},
    {"v above 255 * 16384 gives 255", {32767, 8320}, {127, 1}, 255},
    {"v just below 8192 gives 0", {-1, 0}, {255, 0}, 0},
    {"negative v gives 0", {-16384, 0}, {1, 0}, 0},
    {"1.5 and -0.5 on 200 and 0", {24576, -8191}, {200, 0}, 255},
    {"1.5 and -0.5 on 0 and 200", {24576, -8191}, {0, 200}, 0},
    {"16-bit extremes", {32767, -32768}, {255, 255}, 0},
    {"odd count, portable only", {5461, 5461, 5462}, {30, 60, 90}, 60},
    // Products and sums beyond 32 bits: the exact sum decides.
    {"INT32_MAX on 255", {kMax32, 0}, {255, 0}, 255},
    {"INT32_MIN on 255", {kMin32, 0}, {255, 0}, 0},
    {"huge terms cancelling", {kMax32, kMin32, 16384}, {200, 200, 100}, 100},
    {"many huge terms", std::vector<int32_t>(256, kMax32), std::vector<uint8_t>(256, 255), 255},
};

TEST(AveragePlaneTest, EveryKernelFollowsThePixelRule) {
  constexpr int kWidth = 19, kHeight = 2;
  for (const PixelCase& c : kPixelCases) {
    Planes planes;
    for (uint8_t value : c.bytes) {
      planes.sources.emplace_back(kWidth, kHeight, kWidth + 3);
      std::memset(planes.sources.back().bytes.data(), value, planes.sources.back().bytes.size());
    }
    for (const Kernel& kernel : KernelsOnThisMachine()) {
      if (kernel.vector && !WithinVectorLimits(c.coefficients)) continue;
      SCOPED_TRACE(std::string(c.name) + " / " + kernel.name);
      GuardedDestination out(kWidth, kHeight, kWidth + 5);
      kernel.run(planes.JobFor(c.coefficients, out));
      EXPECT_EQ(out.Picture(), std::vector<uint8_t>(kWidth * kHeight, c.expected));
      EXPECT_TRUE(out.WrittenOutside().empty());
    }
  }
}

TEST(AveragePlaneTest, OneFrameAtFullWeightReproducesItsPlane) {
  std::mt19937 random(7);
  constexpr int kWidth = 45, kHeight = 3;
  Planes planes;
  for (int i = 0; i < 2; ++i) {
    planes.sources.emplace_back(kWidth, kHeight, kWidth + 11 * i);
    for (uint8_t& b : planes.sources.back().bytes) b = static_cast<uint8_t>(random());
  }
  std::vector<uint8_t> expected(kWidth * kHeight);
  for (int y = 0; y < kHeight; ++y) std::memcpy(&expected[y * kWidth], planes.sources[0].row(y), kWidth);
  const std::vector<int32_t> coefficients = {16384, 0};
  for (const Kernel& kernel : KernelsOnThisMachine()) {
    SCOPED_TRACE(kernel.name);
    GuardedDestination out(kWidth, kHeight, 64);
    kernel.run(planes.JobFor(coefficients, out));
    EXPECT_EQ(out.Picture(), expected);
  }
}

TEST(AveragePlaneTest, EmptyPlaneIsLeftAlone) {
  Planes planes;
  planes.sources.emplace_back(8, 1, 8);
  planes.sources.emplace_back(8, 1, 8);
  const std::vector<int32_t> coefficients = {8192, 8192};
  for (const Kernel& kernel : KernelsOnThisMachine()) {
    SCOPED_TRACE(kernel.name);
    GuardedDestination out(8, 1, 8);
    PlaneJob job = planes.JobFor(coefficients, out);
    job.width = 0;
    kernel.run(job);
    job.width = 8;
    job.height = 0;
    kernel.run(job);
    EXPECT_EQ(out.Picture(), std::vector<uint8_t>(8, kUnwritten));
  }
}

// Coefficients the engine can hand the vector kernels: ordinary weights, the
// full 16-bit range (mostly saturating), and the extremes themselves.
int32_t RandomCoefficient(std::mt19937& random, int mode) {
  switch (mode) {
    case 0: return std::uniform_int_distribution<int32_t>(-6000, 12000)(random);
    case 1: return std::uniform_int_distribution<int32_t>(-32768, 32767)(random);
    default: {
      static constexpr int32_t kEdges[] = {-32768, 32767, 0, 16384, -32767, 1, -1};
      return kEdges[std::uniform_int_distribution<size_t>(0, std::size(kEdges) - 1)(random)];
    }
  }
}

TEST(AveragePlaneTest, VectorKernelsWriteThePortableBytesOnRandomPlanes) {
  std::mt19937 random(20261222);
  const std::vector<Kernel> kernels = KernelsOnThisMachine();
  for (int width = 1; width <= 100; ++width) {
    for (int trial = 0; trial < 3; ++trial) {
      const int count = 2 * std::uniform_int_distribution<int>(1, morvane::kVectorMaxFrames / 2)(random);
      const int height = std::uniform_int_distribution<int>(1, 4)(random);
      const int mode = trial;
      Planes planes;
      std::vector<int32_t> coefficients;
      for (int i = 0; i < count; ++i) {
        planes.sources.emplace_back(width, height, width + std::uniform_int_distribution<int>(0, 20)(random));
        for (uint8_t& b : planes.sources.back().bytes) b = static_cast<uint8_t>(random());
        coefficients.push_back(RandomCoefficient(random, mode));
      }
      const int destinationPitch = width + std::uniform_int_distribution<int>(0, 20)(random);

      GuardedDestination reference(width, height, destinationPitch);
      morvane::averagePlane_c(planes.JobFor(coefficients, reference));
      for (const Kernel& kernel : kernels) {
        if (!kernel.vector) continue;
        SCOPED_TRACE(std::string(kernel.name) + " width " + std::to_string(width) + " frames " +
                     std::to_string(count) + " mode " + std::to_string(mode));
        GuardedDestination out(width, height, destinationPitch);
        kernel.run(planes.JobFor(coefficients, out));
        ASSERT_EQ(out.Picture(), reference.Picture());
        ASSERT_TRUE(out.WrittenOutside().empty());
      }
    }
  }
}

}  // namespace
