// The WeightedAverage engine over in-memory clips: which frames it takes,
// their coefficients, the path it picks, its messages, and the bytes it makes.
#include "averaging/weighted_average.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frameserver/environment.h"
#include "support/memory_clip.h"

namespace {

using morvane::KernelPolicy;
using morvane::PlaneKernel;
using morvane::ToQ14;
using morvane::WeightedAverage;
using morvane::WeightSpan;

// An environment that reports only some of the processor's features.
class MaskedEnvironment : public frameserver::Environment {
 public:
  explicit MaskedEnvironment(long mask) : mask_(mask) {}
  // The mask can only take features away. No test can therefore make the engine run instructions
  // that the real environment did not report.
  long GetCPUFlags() override { return frameserver::Environment::GetCPUFlags() & mask_; }

 private:
  long mask_;
};

// 36x20 frames: chroma rows of 18 bytes, so every kernel runs a row tail.
constexpr int kWidth = 36, kHeight = 20, kFrames = 40;

// The value depends on frame, plane, column and row, so a swapped frame, a wrong plane or a
// slipped pitch changes bytes. The clip and Expected share this function, which lets the expected
// bytes be computed without reading a frame. For example, frame 1, plane 0, x 2, y 3 gives 37 + 0
// + 26 + 87 + 6 = 156.
uint8_t PixelOf(int n, int plane, int x, int y) {
  return static_cast<uint8_t>((n * 37 + plane * 101 + x * 13 + y * 29 + (x * y) % 7) & 0xFF);
}

// A clip that logs the frame numbers asked of it. Tests build a new one for each case, since the
// log would otherwise still hold the requests of the case before.
struct Fixture {
  VideoInfo vi = test_support::Yv12Info(kWidth, kHeight, kFrames);
  PClip clip = test_support::MakeClip(vi, PixelOf);
  test_support::MemoryClip& memory() { return static_cast<test_support::MemoryClip&>(*clip); }
};

// Derives the end from the number of weights, so span and list agree. The end is exclusive: first
// 10 with two weights covers frames 10 and 11.
WeightSpan SpanOf(int32_t first, std::vector<double> weights) {
  WeightSpan span(first, first + static_cast<int32_t>(weights.size()));
  span.weights = std::move(weights);
  return span;
}

// The engine's output by its defining formula, in 64 bits.
std::vector<uint8_t> Expected(const std::vector<int>& frames, const std::vector<int32_t>& coefficients, int plane,
                              int width, int height) {
  std::vector<uint8_t> bytes;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // 8192 is half of 16384, so the final shift rounds to nearest. Two coefficients of 8192 on
      // bytes 10 and 11 give 172032 + 8192 = 180224, which is 11 * 16384, so the result is 11.
      int64_t v = 8192;
      for (size_t i = 0; i < frames.size(); ++i) {
        // Widened before multiplying, because a saturated coefficient times 255 does not fit 32
        // bits.
        v += static_cast<int64_t>(coefficients[i]) * PixelOf(frames[i], plane, x, y);
      }
      // Both ends are tested before the shift. Negative sums become 0, and sums from 4177920 up
      // become 255 instead of wrapping in the cast to a byte.
      bytes.push_back(static_cast<uint8_t>(v < 16384 ? 0 : v >= 255 * 16384 ? 255 : v >> 14));
    }
  }
  return bytes;
}

// The conversion is weight * 16384 + 0.5, cut toward zero. For 0.5 that is 8192.5, giving 8192;
// for -0.25 it is -4095.5, giving -4095. A negative weight that is an exact multiple of 1/16384
// therefore ends one above its exact value. Results that do not fit 32 bits saturate, and a weight
// that is not a number becomes 0.
TEST(ToQ14Test, ConvertsAndSaturates) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  const struct {
    double weight;
    int32_t q14;
  } cases[] = {
      {1.0, 16384},
      {0.5, 8192},
      {-0.25, -4095},  // truncation toward zero, not rounding down
      {2.0, 32768},
      {-2.0, -32767},
      {0.0019532, 32},
      {0.0, 0},
      {131071.0, 2147467264},
      {131072.0, kMax},                     // 2^31 + 0.5 does not fit
      {-131072.0, -2147483647},             // -2^31 + 0.5 truncates inside
      {-131072.0 - 1.0 / 16384.0, kMin},    // -2^31 - 0.5 truncates to INT32_MIN itself
      {-131072.0 - 2.0 / 16384.0, kMin},
      {1e300, kMax},
      {-1e300, kMin},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ToQ14(c.weight), c.q14) << "weight " << c.weight;
}

// Which kernels the coefficients fit: the 16-bit ones, the wide ones, or
// the portable kernel alone.
enum class Fits { Words, Wide, Portable };

// One span and what the planner should make of it. The requests and coefficients run in parallel:
// entry i of one belongs to entry i of the other, so both can go straight to Expected.
struct SpanCase {
  const char* name;
  int32_t first;
  std::vector<double> weights;
  std::vector<int> requests;  // frames fetched, the filler last
  std::vector<int32_t> coefficients;
  // Describes the planned policy only. It can be false while the coefficients fit the 16-bit
  // kernels, as with 33 frames.
  bool optimised;  // with SSE2 offered
  Fits fits;
};

std::vector<double> Repeated(int n, double weight) { return std::vector<double>(static_cast<size_t>(n), weight); }
// The end is exclusive, so Range(0, 3) is 0, 1, 2.
std::vector<int> Range(int first, int end) {
  std::vector<int> frames(static_cast<size_t>(end - first));
  std::iota(frames.begin(), frames.end(), first);
  return frames;
}
// Takes the list by value and returns the longer copy. It appends the filler's frame number or its
// coefficient 0.
template <typename T>
std::vector<T> With(std::vector<T> values, T last) {
  values.push_back(last);
  return values;
}

// Shared by the tests of both policies and built once. Under the planned policy an odd number of
// selected frames is padded with a filler of coefficient 0, whose frame number is the number of
// selected frames, not the next one in the span: three frames from 10, 2 or 6 all get frame 3. The
// threshold case keeps only 0.0019532 and 1.0, at positions 2 and 6 after frame 5, hence frames 7
// and 11. A weight of exactly 0.001953125 is left out.
const std::vector<SpanCase>& SpanCases() {
  static const std::vector<SpanCase> cases = {
      {"two halves", 10, {0.5, 0.5}, {10, 11}, {8192, 8192}, true, Fits::Words},
      {"three frames get frame 3 as filler", 10, {0.25, 0.5, 0.25}, {10, 11, 12, 3}, {4096, 8192, 4096, 0}, true,
       Fits::Words},
      {"threshold edges", 5, {0.001953125, -0.001953125, 0.0019532, std::nan(""), 0.0, 0.001, 1.0},
       {7, 11}, {32, 16384}, true, Fits::Words},
      {"darker when weights add up to less than 1", 0, {0.0, 0.3, 0.2}, {1, 2}, {4915, 3277}, true, Fits::Words},
      {"2.0 forces portable", 4, {2.0, -1.0}, {4, 5}, {32768, -16383}, false, Fits::Wide},
      {"-2.0 stays optimised", 4, {-2.0, 1.5}, {4, 5}, {-32767, 24576}, true, Fits::Words},
      {"-0.25 is -4095", 8, {-0.25, 1.25}, {8, 9}, {-4095, 20480}, true, Fits::Words},
      {"32 frames optimised", 0, Repeated(32, 1.0 / 32), Range(0, 32), std::vector<int32_t>(32, 512), true,
       Fits::Words},
      {"33 frames portable with filler", 0, Repeated(33, 1.0 / 33), With(Range(0, 33), 33),
       With(std::vector<int32_t>(33, 496), 0), false, Fits::Words},
      {"weights far beyond 32 bits", 2, {1e6, -1e6, 0.5}, {2, 3, 4, 3},
       {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(), 8192, 0}, false, Fits::Portable},
      {"least-squares weights beyond 16 bits", 6, {2.5, -1.75, 0.25}, {6, 7, 8, 3}, {40960, -28671, 4096, 0}, false,
       Fits::Wide},
  };
  return cases;
}

TEST(WeightedAverageTest, TakesTheWeightedFramesAndWritesTheirSum) {
  // SIMD hidden, SSE2 alone, and everything the processor has.
  const long masks[] = {0, CPUF_SSE2, ~0L};
  for (const SpanCase& c : SpanCases()) {
    for (long mask : masks) {
      SCOPED_TRACE(std::string(c.name) + ", cpu mask " + std::to_string(mask));
      Fixture fixture;
      MaskedEnvironment env(mask);
      // Declared outside the inner block so that it outlives the engine. The reference count of 1
      // below then proves that the engine gave up its own hold on the frame, which the frame needs
      // to be writable.
      PVideoFrame result;
      {
        const WeightedAverage engine(fixture.clip, SpanOf(c.first, c.weights), &env, fixture.vi);
        EXPECT_EQ(fixture.memory().Requests(), c.requests);
        EXPECT_EQ(engine.Coefficients(), c.coefficients);
        EXPECT_EQ(engine.Count(), static_cast<int32_t>(c.coefficients.size()));
        EXPECT_EQ(engine.Sources().size(), c.coefficients.size());
        const bool sse2 = (env.GetCPUFlags() & CPUF_SSE2) != 0;
        EXPECT_EQ(engine.UsedOptimisedPath(), c.optimised && sse2);
        // The planned policy stops at SSE2: even with every processor feature visible, an AVX2
        // kernel is not expected here.
        EXPECT_EQ(engine.UsedKernel(), c.optimised && sse2 ? PlaneKernel::Sse2 : PlaneKernel::Portable);
        result = engine.GetResult();
      }
      EXPECT_EQ(result->RefCount(), 1);
      ASSERT_TRUE(result->IsWritable());
      EXPECT_EQ(result->GetRowSize(), kWidth);
      EXPECT_EQ(result->GetHeight(), kHeight);
      for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
        // YV12 chroma has half the width and half the height of luma, here 18 by 10.
        const int width = plane == PLANAR_Y ? kWidth : kWidth / 2;
        const int height = plane == PLANAR_Y ? kHeight : kHeight / 2;
        // The filler may stay in these lists, since its coefficient 0 adds nothing to the sum.
        EXPECT_EQ(test_support::PlaneBytes(result, plane), Expected(c.requests, c.coefficients, plane, width, height))
            << "plane " << plane;
      }
    }
  }
}

// The kernel the fast policy should run for a case under a host's flags.
PlaneKernel FastestFor(Fits fits, long hostFlags) {
  // SSE2 is tested first because AVX2 without it still means the portable kernel.
  if ((hostFlags & CPUF_SSE2) == 0 || fits == Fits::Portable) return PlaneKernel::Portable;
  // The host's flag is not enough by itself; the processor must have AVX2 as well. The answer thus
  // depends on the machine running the test.
  const bool avx2 = (hostFlags & CPUF_AVX2) != 0 && morvane::processorHasAvx2();
  if (fits == Fits::Words) return avx2 ? PlaneKernel::Avx2 : PlaneKernel::Sse2;
  return avx2 ? PlaneKernel::Avx2Wide : PlaneKernel::Sse2Wide;
}

// Runs the same spans as the planned policy. The case with 2.0 and the one with 33 frames, both
// portable there, should now reach a vector kernel when SSE2 is reported.
TEST(WeightedAverageTest, FastestPolicyWritesTheSameBytesWithoutAFiller) {
  const long masks[] = {0, CPUF_SSE2, CPUF_SSE2 | CPUF_AVX2};
  for (const SpanCase& c : SpanCases()) {
    for (long mask : masks) {
      SCOPED_TRACE(std::string(c.name) + ", cpu mask " + std::to_string(mask));
      // A selected weight never has the Q14 value 0, so a trailing 0 is the
      // planner's filler frame.
      std::vector<int> requests = c.requests;
      std::vector<int32_t> coefficients = c.coefficients;
      // The smallest selected weights lie just past 0.001953125 on either side and convert to 32
      // and -31, so 0 can only mark a filler. Requests 10, 11, 12, 3 become 10, 11, 12. The
      // entries are removed from copies because the case table is shared.
      if (coefficients.back() == 0) {
        requests.pop_back();
        coefficients.pop_back();
      }
      Fixture fixture;
      MaskedEnvironment env(mask);
      PVideoFrame result;
      {
        const WeightedAverage engine(fixture.clip, SpanOf(c.first, c.weights), &env, fixture.vi,
                                     KernelPolicy::Fastest);
        EXPECT_EQ(fixture.memory().Requests(), requests);
        EXPECT_EQ(engine.Coefficients(), coefficients);
        EXPECT_EQ(engine.Count(), static_cast<int32_t>(coefficients.size()));
        EXPECT_EQ(engine.UsedKernel(), FastestFor(c.fits, env.GetCPUFlags()))
            << morvane::planeKernelName(engine.UsedKernel());
        result = engine.GetResult();
      }
      EXPECT_EQ(result->RefCount(), 1);
      for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
        const int width = plane == PLANAR_Y ? kWidth : kWidth / 2;
        const int height = plane == PLANAR_Y ? kHeight : kHeight / 2;
        EXPECT_EQ(test_support::PlaneBytes(result, plane), Expected(requests, coefficients, plane, width, height))
            << "plane " << plane;
      }
    }
  }
}

TEST(WeightedAverageTest, SpanWithoutWeightsFetchesAndChecksNothing) {
  // An empty list and a list whose weights all fall short of the selection threshold must behave
  // alike.
  const std::vector<double> noWeights[] = {{}, {0.001, -0.0019, 0.0, std::nan("")}};
  for (const std::vector<double>& weights : noWeights) {
    Fixture fixture;
    frameserver::Environment env;
    // Deliberately unlike the clip in both directions. With no frame selected the size check must
    // not raise, and the result must still have the destination's size.
    const VideoInfo otherSize = test_support::Yv12Info(kWidth + 8, kHeight + 2, kFrames);
    const WeightedAverage engine(fixture.clip, SpanOf(3, weights), &env, otherSize);
    EXPECT_TRUE(fixture.memory().Requests().empty());
    EXPECT_EQ(engine.Count(), 0);
    ASSERT_TRUE(engine.GetResult());
    EXPECT_EQ(engine.GetResult()->GetRowSize(), kWidth + 8);
  }
}

// The checks run in a fixed order: frame count, then width, then height. A destination wrong in
// both directions reports its width, and 300 frames with a wrong width report the count.
TEST(WeightedAverageTest, RaisesItsMessagesAfterFetching) {
  const VideoInfo right = test_support::Yv12Info(kWidth, kHeight, kFrames);
  const VideoInfo wider = test_support::Yv12Info(kWidth + 2, kHeight, kFrames);
  const VideoInfo taller = test_support::Yv12Info(kWidth, kHeight + 2, kFrames);
  const VideoInfo bothWrong = test_support::Yv12Info(kWidth + 2, kHeight + 2, kFrames);
  const std::string tooMany = "Tessaret: Cannot average more than 256 frames.";
  const std::string width = "Destination width does not match clip width.";
  const std::string height = "Destination height does not match clip height.";
  const struct {
    int frames;
    VideoInfo vi;
    std::string message;
  } cases[] = {
      {257, right, tooMany}, {300, wider, tooMany}, {2, bothWrong, width}, {2, wider, width}, {3, taller, height},
  };
  for (const auto& c : cases) {
    for (KernelPolicy policy : {KernelPolicy::Planned, KernelPolicy::Fastest}) {
      SCOPED_TRACE(c.message + " with " + std::to_string(c.frames) + " frames, policy " +
                   std::to_string(static_cast<int>(policy)));
      Fixture fixture;
      frameserver::Environment env;
      try {
        // A weight of 0.1 is far above the selection threshold, so every frame of the span is
        // selected. Spans of 257 and 300 reach past the clip's 40 frames, and the log is still
        // expected to hold each number as it was asked.
        const WeightedAverage engine(fixture.clip, SpanOf(0, Repeated(c.frames, 0.1)), &env, c.vi, policy);
        ADD_FAILURE() << "no error raised";
      } catch (const AvisynthError& error) {
        EXPECT_EQ(error.msg, c.message);
      }
      // Every selected frame is fetched before the checks, the filler never.
      EXPECT_EQ(fixture.memory().Requests(), Range(0, c.frames));
    }
  }
}

// 256 is the largest count the engine takes. Each weight converts to 64, well within 16 bits, so
// it is the count alone, above the planned path's 32, that leads to the portable kernel.
TEST(WeightedAverageTest, AcceptsTwoHundredFiftySixFramesOnThePortablePath) {
  Fixture fixture;
  frameserver::Environment env;
  const WeightedAverage engine(fixture.clip, SpanOf(0, Repeated(256, 1.0 / 256)), &env, fixture.vi);
  EXPECT_EQ(engine.Count(), 256);
  EXPECT_FALSE(engine.UsedOptimisedPath());
}

// The vector kernels themselves take up to 256 frames: only the planner's
// SSE2 path stops at 32.
TEST(WeightedAverageTest, FastestPolicyKeepsTwoHundredFiftySixFramesOnAVectorKernel) {
  Fixture fixture;
  MaskedEnvironment env(CPUF_SSE2 | CPUF_AVX2);
  const WeightedAverage engine(fixture.clip, SpanOf(0, Repeated(256, 1.0 / 256)), &env, fixture.vi,
                               KernelPolicy::Fastest);
  EXPECT_EQ(engine.Count(), 256);
  EXPECT_EQ(engine.UsedKernel(), FastestFor(Fits::Words, env.GetCPUFlags()));
  // True for any vector kernel, not just the planner's SSE2 path. This expectation needs a
  // processor that reports SSE2.
  EXPECT_TRUE(engine.UsedOptimisedPath());
}

TEST(WeightedAverageTest, ShortWeightListStopsAtTheFirstMissingFrame) {
  Fixture fixture;
  frameserver::Environment env;
  // Built by hand because SpanOf would make the end match the list. The span promises five frames
  // but has three weights.
  WeightSpan span(0, 5);
  span.weights = {0.5, 0.5, 0.5};
  EXPECT_THROW(WeightedAverage(fixture.clip, span, &env, fixture.vi), std::out_of_range);
  // Frames 0 to 2 were fetched before the error, so weights are read one by one along with the
  // fetching, not checked up front.
  EXPECT_EQ(fixture.memory().Requests(), Range(0, 3));
}

// Frames of mixed sizes, or a destination without chroma planes, must not
// make a kernel run past the smaller frame's rows.
TEST(WeightedAverageTest, EveryFrameBoundsThePlanesWritten) {
  const VideoInfo vi = test_support::Yv12Info(kWidth, kHeight, 2);
  const VideoInfo small = test_support::Yv12Info(20, 10, 2);
  // Binds a frame number and returns the pixel function for that frame. The number is captured by
  // value because the returned function outlives the call.
  const auto pixel = [](int n) { return [n](int plane, int x, int y) { return PixelOf(n, plane, x, y); }; };
  VideoInfo lumaOnly = vi;
  lumaOnly.pixel_type = VideoInfo::CS_Y8;
  const struct {
    const char* name;
    VideoInfo second;  // format of the second source frame
    VideoInfo destination;
    int width, height;  // of the luma written
  } cases[] = {
      {"smaller second frame", small, vi, 20, 10},
      {"destination without chroma", vi, lumaOnly, kWidth, kHeight},
  };
  for (const auto& c : cases) {
    for (long mask : {0L, ~0L}) {
      SCOPED_TRACE(std::string(c.name) + ", cpu mask " + std::to_string(mask));
      MaskedEnvironment env(mask);
      // The clip announces one size while its second frame may have another. The engine's size
      // check compares the destination with the clip, so it raises nothing here, and the kernels
      // must limit themselves by the frames.
      PClip clip(new test_support::MemoryClip(
          vi, {test_support::MakeFrame(vi, pixel(0)), test_support::MakeFrame(c.second, pixel(1))}));
      const WeightedAverage engine(clip, SpanOf(0, {0.5, 0.5}), &env, c.destination);
      const PVideoFrame result = engine.GetResult();
      const std::vector<uint8_t> luma = test_support::PlaneBytes(result, PLANAR_Y);
      const std::vector<uint8_t> expected = Expected({0, 1}, {8192, 8192}, PLANAR_Y, c.width, c.height);
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          // The two buffers have different row lengths: the result is kWidth wide, the expected
          // picture only c.width. For the smaller frame, column 5 of row 2 is byte 77 here and
          // byte 45 there.
          const uint8_t got = luma[static_cast<size_t>(y) * kWidth + x];
          if (x < c.width && y < c.height) {
            ASSERT_EQ(got, expected[static_cast<size_t>(y) * c.width + x]) << x << "," << y;
          } else {
            // A new frame's luma is expected to hold 16 until something is written, so another
            // value here is a stray write.
            ASSERT_EQ(got, 16) << "written outside the smaller frame at " << x << "," << y;
          }
        }
      }
    }
  }
}

// Calling the kernel directly skips the planner, which would have sent these lists elsewhere. The
// limits are tested in the order count, parity, size: 33 coefficients of 40000 break all three and
// report the count, while 40000, 100, 100 reports the odd number.
TEST(WeightedAverageTest, OptimisedKernelRaisesItsLimitsWhenCalledDirectly) {
  const std::string tooMany = "Optimised WeightedAverage can only process 32 frames.";
  const std::string odd = "Optimised WeightedAverage requires even number of frames.";
  const std::string tooLarge = "Optimised WeightedAverage weight coefficients too large.";
  const struct {
    std::vector<int32_t> coefficients;
    std::string message;
  } cases[] = {
      {std::vector<int32_t>(34, 100), tooMany},
      {std::vector<int32_t>(33, 40000), tooMany},  // the frame limit is tested first
      {{100, 100, 100}, odd},
      {{40000, 100, 100}, odd},
      {{16384, 32768}, tooLarge},
      {{-32769, 0}, tooLarge},
  };
  Fixture fixture;
  frameserver::Environment env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<PVideoFrame> sources;
    for (size_t i = 0; i < c.coefficients.size(); ++i) sources.push_back(fixture.clip->GetFrame(0, &env));
    // Outside the try block, so an error raised by this constructor would fail the test. The
    // limits belong to the plane call, not to the construction.
    WeightedAverage engine(env.NewVideoFrame(fixture.vi, 32), sources, c.coefficients);
    try {
      engine.AveragePlaneOptimised(PLANAR_Y, &env);
      ADD_FAILURE() << "no error raised";
    } catch (const AvisynthError& error) {
      EXPECT_EQ(error.msg, c.message);
    }
  }
}

TEST(WeightedAverageTest, KernelsCalledDirectlyAgreeAtTheLimits) {
  Fixture fixture;
  frameserver::Environment env;
  const std::vector<int> frames = {0, 7, 13, 21};
  // Both 16-bit extremes in an even count, the hardest list the optimised path still accepts
  // without raising.
  const std::vector<int32_t> coefficients = {32767, -32768, 20000, -4095};
  std::vector<PVideoFrame> sources;
  for (int n : frames) sources.push_back(fixture.clip->GetFrame(n, &env));
  // Index 0 holds the portable planes and index 1 the optimised ones, each in the order Y, U, V.
  std::vector<std::vector<uint8_t>> planes[2];
  for (int optimised = 0; optimised < 2; ++optimised) {
    // Each path gets its own new destination. With a shared one, an optimised kernel that wrote
    // nothing would still match the bytes the portable one had left.
    WeightedAverage engine(env.NewVideoFrame(fixture.vi, 32), sources, coefficients);
    for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
      if (optimised) {
        engine.AveragePlaneOptimised(plane, &env);
      } else {
        engine.AveragePlanePortable(plane, &env);
      }
      planes[optimised].push_back(test_support::PlaneBytes(engine.GetResult(), plane));
    }
  }
  EXPECT_EQ(planes[0], planes[1]);
  // Agreement alone would also hold if both paths were wrong in the same way, so the luma is
  // checked against the formula too.
  EXPECT_EQ(planes[0][0], Expected(frames, coefficients, PLANAR_Y, kWidth, kHeight));
}

}  // namespace
