// The plane kernels on raw memory: the pixel rule on small fixtures, and the
// vector kernels held to the portable kernel's bytes on random guarded planes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <numeric>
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
  morvane::PlaneKernel id;
  bool vector;
};

// The AVX2 kernels only where the processor has AVX2.
std::vector<Kernel> KernelsOnThisMachine() {
  using morvane::PlaneKernel;
  std::vector<Kernel> kernels = {{"portable", morvane::averagePlane_c, PlaneKernel::Portable, false},
                                 {"sse2", morvane::averagePlane_sse2, PlaneKernel::Sse2, true},
                                 {"sse2wide", morvane::averagePlane_sse2wide, PlaneKernel::Sse2Wide, true}};
  if (morvane::processorHasAvx2()) {
    kernels.push_back({"avx2", morvane::averagePlane_avx2, PlaneKernel::Avx2, true});
    kernels.push_back({"avx2wide", morvane::averagePlane_avx2wide, PlaneKernel::Avx2Wide, true});
  } else {
    std::printf("note: this processor has no AVX2; the AVX2 kernels are not tested\n");
  }
  return kernels;
}

// A plane in an allocation that ends right after the last row's width, so
// AddressSanitizer reports any read past it. Rows before the last keep
// pitch - width bytes of padding; lead bytes before the first row make its
// start unaligned.
struct TightPlane {
  int width, height, pitch, lead;
  std::vector<uint8_t> bytes;

  TightPlane(int width, int height, int pitch, int lead = 0)
      : width(width),
        height(height),
        pitch(pitch),
        lead(lead),
        bytes(static_cast<size_t>(lead) + static_cast<size_t>(pitch) * (height - 1) + width) {}
  uint8_t* row(int y) { return bytes.data() + lead + static_cast<size_t>(y) * pitch; }
};

// A destination plane with guard bytes around it; everything outside the
// picture starts as 0x88 so any write there shows.
constexpr uint8_t kUnwritten = 0x88;
constexpr int kGuard = 64;

struct GuardedDestination {
  int width, height, pitch;
  int guard;  // bytes before the first row
  std::vector<uint8_t> bytes;

  GuardedDestination(int width, int height, int pitch, int lead = 0)
      : width(width),
        height(height),
        pitch(pitch),
        guard(kGuard + lead),
        bytes(static_cast<size_t>(pitch) * (height - 1) + width + 2 * kGuard + lead, kUnwritten) {}
  uint8_t* row(int y) { return bytes.data() + guard + static_cast<size_t>(y) * pitch; }
  uint8_t at(int x, int y) { return row(y)[x]; }

  // Offsets of bytes outside the picture that no longer hold 0x88.
  std::vector<size_t> WrittenOutside() {
    std::vector<size_t> hits;
    for (size_t i = 0; i < bytes.size(); ++i) {
      const ptrdiff_t offset = static_cast<ptrdiff_t>(i) - guard;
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
    {"odd count", {5461, 5461, 5462}, {30, 60, 90}, 60},
    // The largest sums the 16-bit kernels take: 256 frames at the extremes.
    {"256 frames of 32767 on 255", std::vector<int32_t>(256, 32767), std::vector<uint8_t>(256, 255), 255},
    {"256 frames of -32768 on 255", std::vector<int32_t>(256, -32768), std::vector<uint8_t>(256, 255), 0},
    // The wide kernels' range: q = h * 65536 + l with both words in 16 bits.
    {"largest wide coefficient on 255", {morvane::kWideMaxCoefficient, 0}, {255, 0}, 255},
    {"wide giants cancelling to 1", {morvane::kWideMaxCoefficient, kMin32, 40961}, {1, 1, 1}, 1},
    {"wide giants cancelling to 0", {morvane::kWideMaxCoefficient, kMin32, 40960}, {1, 1, 1}, 0},
    {"256 largest wide coefficients on 255", std::vector<int32_t>(256, morvane::kWideMaxCoefficient),
     std::vector<uint8_t>(256, 255), 255},
    {"256 of INT32_MIN on 255", std::vector<int32_t>(256, kMin32), std::vector<uint8_t>(256, 255), 0},
    {"low words all -32768", {32768, 98304, -32768}, {255, 10, 255}, 60},
    // Products and sums beyond 32 bits: the exact sum decides.
    {"INT32_MAX on 255", {kMax32, 0}, {255, 0}, 255},
    {"INT32_MIN on 255", {kMin32, 0}, {255, 0}, 0},
    {"huge terms cancelling", {kMax32, kMin32, 16384}, {200, 200, 100}, 100},
    {"many huge terms", std::vector<int32_t>(256, kMax32), std::vector<uint8_t>(256, 255), 255},
};

// Every kernel runs every case: outside its range a vector kernel hands the
// plane to the portable one. Width 19 runs the 128-bit groups and their
// shifted last group, width 45 the AVX2 kernels' 32-column groups too.
TEST(AveragePlaneTest, EveryKernelFollowsThePixelRule) {
  constexpr int kHeight = 2;
  for (const int width : {19, 45}) {
    for (const PixelCase& c : kPixelCases) {
      Planes planes;
      for (uint8_t value : c.bytes) {
        planes.sources.emplace_back(width, kHeight, width + 3);
        std::memset(planes.sources.back().bytes.data(), value, planes.sources.back().bytes.size());
      }
      for (const Kernel& kernel : KernelsOnThisMachine()) {
        SCOPED_TRACE(std::string(c.name) + " / " + kernel.name + " / width " + std::to_string(width));
        GuardedDestination out(width, kHeight, width + 5);
        kernel.run(planes.JobFor(c.coefficients, out));
        EXPECT_EQ(out.Picture(), std::vector<uint8_t>(static_cast<size_t>(width) * kHeight, c.expected));
        EXPECT_TRUE(out.WrittenOutside().empty());
      }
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

// Coefficient families, each on the planes it needs to reach the interesting
// sums (random planes saturate most sums of large coefficients; planes close
// to one another let large weights cancel to in-range bytes).
enum Family {
  kOrdinary,        // weights of a blend
  kFull16,          // the whole 16-bit range, mostly saturating
  kEdges16,         // the 16-bit extremes themselves
  kWideRecipe,      // weights up to +-8 adding up to 1, as least squares makes them
  kFullWide,        // the whole range of the wide kernels
  kEdgesWide,       // the wide kernels' word boundaries
  kBeyondWide,      // at least one coefficient past the wide range
  kCancellingGiants,  // pairs (G, r - G) on identical planes
  kFamilies
};

constexpr int32_t kWideMax = morvane::kWideMaxCoefficient;

int32_t Pick(std::mt19937& random, std::initializer_list<int32_t> values) {
  return *(values.begin() + std::uniform_int_distribution<size_t>(0, values.size() - 1)(random));
}

std::vector<int32_t> RandomCoefficients(std::mt19937& random, Family family, int count) {
  const auto uniform = [&](int64_t low, int64_t high) {
    return static_cast<int32_t>(std::uniform_int_distribution<int64_t>(low, high)(random));
  };
  std::vector<int32_t> q(static_cast<size_t>(count));
  switch (family) {
    case kOrdinary:
      for (int32_t& c : q) c = uniform(-6000, 12000);
      break;
    case kFull16:
      for (int32_t& c : q) c = uniform(-32768, 32767);
      break;
    case kEdges16:
      for (int32_t& c : q) c = Pick(random, {-32768, 32767, 0, 16384, -32767, 1, -1});
      break;
    case kWideRecipe: {
      double sum = 0;
      for (int i = 0; i + 1 < count; ++i) {
        const double weight = std::uniform_real_distribution<double>(-8.0, 8.0)(random);
        q[i] = static_cast<int32_t>(weight * 16384 + 0.5);
        sum += weight;
      }
      q.back() = static_cast<int32_t>((1.0 - sum) * 16384 + 0.5);
      break;
    }
    case kFullWide:
      for (int32_t& c : q) c = uniform(std::numeric_limits<int32_t>::min(), kWideMax);
      break;
    case kEdgesWide:
      for (int32_t& c : q) {
        c = Pick(random, {kWideMax, kWideMax - 1, kMin32, kMin32 + 1, 32768, -32769, 65535, 65536, -65536, -65537,
                          98304, 0, 16384});
      }
      break;
    case kBeyondWide:
      for (int32_t& c : q) c = uniform(-40000, 40000);
      q[std::uniform_int_distribution<size_t>(0, q.size() - 1)(random)] = uniform(int64_t{kWideMax} + 1, kMax32);
      break;
    case kCancellingGiants:
      for (int i = 0; i < count; ++i) {
        q[i] = uniform(-6000, 12000);
        if (i % 2 == 1) {
          const int32_t giant = uniform(1 << 24, kWideMax);
          q[i - 1] = giant;
          q[i] = q[i] - giant;
        }
      }
      break;
    case kFamilies: break;
  }
  return q;
}

// Every kernel against the portable one on seeded random planes: every width
// from 1 to 100 and a few frame-sized ones, counts odd and even up to 256,
// random pitches, unaligned rows, sources that end right after their last
// row, a destination guarded by 0x88.
TEST(AveragePlaneTest, VectorKernelsWriteThePortableBytesOnRandomPlanes) {
  std::mt19937 random(20261222);
  const std::vector<Kernel> kernels = KernelsOnThisMachine();
  std::vector<int> widths(100);
  std::iota(widths.begin(), widths.end(), 1);
  widths.insert(widths.end(), {255, 360, 719, 720, 1920});
  for (const int width : widths) {
    for (int f = 0; f < kFamilies; ++f) {
      const Family family = static_cast<Family>(f);
      const bool manyFrames = (width + f) % 13 == 0;
      const int count = manyFrames ? std::uniform_int_distribution<int>(33, morvane::kKernelMaxFrames)(random)
                                   : std::uniform_int_distribution<int>(1, morvane::kVectorMaxFrames)(random);
      const int height = std::uniform_int_distribution<int>(1, width > 100 ? 2 : 4)(random);
      const bool closePlanes = family == kWideRecipe;
      const std::vector<int32_t> coefficients = RandomCoefficients(random, family, count);

      Planes planes;
      std::vector<uint8_t> base(static_cast<size_t>(width) * height);
      for (uint8_t& b : base) b = static_cast<uint8_t>(random());
      for (int i = 0; i < count; ++i) {
        planes.sources.emplace_back(width, height, width + std::uniform_int_distribution<int>(0, 40)(random),
                                    std::uniform_int_distribution<int>(0, 31)(random));
        TightPlane& plane = planes.sources.back();
        const bool copy = family == kCancellingGiants && i % 2 == 1;
        for (int y = 0; y < height; ++y) {
          for (int x = 0; x < width; ++x) {
            uint8_t value = static_cast<uint8_t>(random());
            if (closePlanes) {
              const int noise = std::uniform_int_distribution<int>(-3, 3)(random);
              const int noisy = base[static_cast<size_t>(y) * width + x] + noise;
              value = static_cast<uint8_t>(std::clamp(noisy, 0, 255));
            }
            if (copy) value = planes.sources[i - 1].row(y)[x];
            plane.row(y)[x] = value;
          }
        }
      }
      const int destinationPitch = width + std::uniform_int_distribution<int>(0, 40)(random);
      const int destinationLead = std::uniform_int_distribution<int>(0, 31)(random);

      GuardedDestination reference(width, height, destinationPitch, destinationLead);
      morvane::averagePlane_c(planes.JobFor(coefficients, reference));
      for (const Kernel& kernel : kernels) {
        if (!kernel.vector) continue;
        SCOPED_TRACE(std::string(kernel.name) + " width " + std::to_string(width) + " frames " +
                     std::to_string(count) + " family " + std::to_string(f));
        GuardedDestination out(width, height, destinationPitch, destinationLead);
        kernel.run(planes.JobFor(coefficients, out));
        ASSERT_EQ(out.Picture(), reference.Picture());
        ASSERT_TRUE(out.WrittenOutside().empty());
      }
    }
  }
}

}  // namespace
