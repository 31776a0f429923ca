/*
 * Exercises the luma distance kernels, the memo of field differences built on them, and the
 * triangle measures that BlendGeometry takes from that memo. The kernel tests take the portable
 * result as the truth, demand bit-for-bit equality from the SSE2 and AVX2 versions, and tie the
 * portable one to a plain double computation. The DifferenceCache tests use a MemoryClip that
 * records the requests it gets, so a hit shows as an empty request list and a miss as two requests
 * in argument order. The geometry tests run on uniform fields, where a distance is simply the
 * difference of two levels and expected values can be worked out by hand.
 */
#include "analysis/difference_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analysis_fixtures.h"
#include "frameserver/environment.h"
#include "frameserver/frames.h"
#include "support/memory_clip.h"

namespace morvane {
namespace {

using analysis_fixtures::Levels;
using test_support::MemoryClip;

// A frame of random luma whose bytes past each row are random too, so a
// kernel that reads past the row size gives a different sum.
PVideoFrame RandomFrame(int width, int height, int align, std::mt19937& random) {
  const VideoInfo vi = test_support::Yv12Info(width, height, 1);
  PVideoFrame frame = frameserver::AllocateFrame(vi, align);
  std::uniform_int_distribution<int> byte(0, 255);
  uint8_t* row = frame->GetWritePtr();
  for (int y = 0; y < frame->GetHeight(); ++y, row += frame->GetPitch()) {
    for (int x = 0; x < frame->GetPitch(); ++x) row[x] = static_cast<uint8_t>(byte(random));
  }
  return frame;
}

// Root of the mean squared byte difference, computed the slow way as a check independent of the
// kernels. Each frame is indexed with its own pitch, because the frames compared may be padded
// differently. The size is taken from a alone, so b must be at least as large. Two uniform frames
// of 100 and 70 give sqrt(900) = 30.
double ReferenceDistance(const VideoFrame& a, const VideoFrame& b) {
  double total = 0;
  for (int y = 0; y < a.GetHeight(); ++y) {
    for (int x = 0; x < a.GetRowSize(); ++x) {
      const double step = a.GetReadPtr()[y * a.GetPitch() + x] - b.GetReadPtr()[y * b.GetPitch() + x];
      total += step * step;
    }
  }
  return std::sqrt(total / (a.GetRowSize() * a.GetHeight()));
}

// The kernels this processor runs: the portable one first, the reference
// the others must match bit for bit.
std::vector<DistanceKernel> RunnableKernels() {
  std::vector<DistanceKernel> kernels;
  for (DistanceKernel k : {DistanceKernel::Portable, DistanceKernel::Sse2, DistanceKernel::Avx2}) {
    // A kernel the processor lacks is left out, because running its instructions would kill the
    // whole test program instead of failing one test.
    if (processorRuns(k)) kernels.push_back(k);
  }
  return kernels;
}

// Widths around every kernel's steps (16, 32) and below them.
const int kOddWidths[] = {2, 4, 14, 16, 18, 30, 32, 34, 46, 48, 50, 62, 64, 66, 98, 720, 722, 750};

// Equality is exact between kernels since they must produce the same integer sum before the final
// division and root. Otherwise a field difference, and every threshold test on it, could depend on
// the machine.
TEST(LumaDistance, KernelsAgreeExactlyOnRandomFramesOfManyWidths) {
  std::mt19937 random(20261222);
  for (const int width : kOddWidths) {
    // Different alignments give the two frames different pitches.
    const PVideoFrame a = RandomFrame(width, 6, 16, random);
    const PVideoFrame b = RandomFrame(width, 6, 64, random);
    const double portable = lumaDistance(*a, *b, false);
    EXPECT_EQ(lumaDistance(*a, *b, true), portable) << "width " << width;
    for (DistanceKernel kernel : RunnableKernels()) {
      EXPECT_EQ(lumaDistance(*a, *b, kernel), portable) << distanceKernelName(kernel) << ", width " << width;
    }
    // Only the reference gets a tolerance: it may round differently on the way to the root, so the
    // last bits are not required to match.
    EXPECT_NEAR(portable, ReferenceDistance(*a, *b), 1e-12) << "width " << width;
  }
}

// lumaDistancesFrom reads the shared field once and compares it with two others. It must give
// exactly what two separate calls give, or a value would depend on which route measured it. The
// separate calls pass the field second and the combined one passes it first, which also holds the
// distance to being symmetric.
TEST(LumaDistance, OnePassOverAFieldGivesBothDistancesOfTwoSeparateOnes) {
  std::mt19937 random(20261225);
  for (const int width : kOddWidths) {
    const PVideoFrame field = RandomFrame(width, 5, 16, random);
    const PVideoFrame previous = RandomFrame(width, 5, 32, random);
    const PVideoFrame beforePrevious = RandomFrame(width, 5, 64, random);
    const double toPrevious = lumaDistance(*previous, *field, DistanceKernel::Portable);
    const double toBeforePrevious = lumaDistance(*beforePrevious, *field, DistanceKernel::Portable);
    for (DistanceKernel kernel : RunnableKernels()) {
      // A distance cannot be negative, so -1 exposes an output that the kernel never wrote.
      double gotPrevious = -1.0, gotBeforePrevious = -1.0;
      lumaDistancesFrom(*field, *previous, *beforePrevious, kernel, &gotPrevious, &gotBeforePrevious);
      EXPECT_EQ(gotPrevious, toPrevious) << distanceKernelName(kernel) << ", width " << width;
      EXPECT_EQ(gotBeforePrevious, toBeforePrevious) << distanceKernelName(kernel) << ", width " << width;
    }
  }
}

// Calls the row kernels directly, without frames, so that starts and lengths no allocated frame
// would have are covered too. The integer sums are compared before any root is taken, which shows
// a difference of a single unit.
TEST(LumaDistance, RowKernelsAgreeOnRandomRowsOfOddLengthsAndStarts) {
  std::mt19937 random(5);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> a(1100), b(1100), c(1100);
  for (int trial = 0; trial < 300; ++trial) {
    for (std::vector<uint8_t>* row : {&a, &b, &c}) {
      for (uint8_t& v : *row) v = static_cast<uint8_t>(byte(random));
    }
    // Unaligned starts, and widths that end anywhere in a step.
    const int offset = trial % 7, width = static_cast<int>(random() % 1000);
    // For a nonzero offset the three starts differ from each other: offset 1 gives 1, 3 and 5,
    // offset 2 gives 2, 6 and 3. A kernel that assumes aligned rows, or rows aligned alike, fails
    // here. The largest start plus the largest width is 6 + 999 = 1005, inside the 1100 bytes.
    const uint8_t *pa = a.data() + offset, *pb = b.data() + (offset * 3) % 7, *pc = c.data() + (offset * 5) % 7;
    const int64_t toB = rowSquareSumPortable(pa, pb, width), toC = rowSquareSumPortable(pa, pc, width);
    EXPECT_EQ(rowSquareSumSse2(pa, pb, width), toB) << width;
    int64_t sums[2] = {-1, -1};
    rowSquareSumsPortable(pa, pb, pc, width, sums);
    EXPECT_EQ(sums[0], toB) << width;
    EXPECT_EQ(sums[1], toC) << width;
    rowSquareSumsSse2(pa, pb, pc, width, sums);
    EXPECT_EQ(sums[0], toB) << width;
    EXPECT_EQ(sums[1], toC) << width;
    // The AVX2 row functions are called by name and not chosen by a dispatcher, so the test itself
    // has to ask whether the processor has the instructions.
    if (processorRuns(DistanceKernel::Avx2)) {
      EXPECT_EQ(rowSquareSumAvx2(pa, pb, width), toB) << width;
      rowSquareSumsAvx2(pa, pb, pc, width, sums);
      EXPECT_EQ(sums[0], toB) << width;
      EXPECT_EQ(sums[1], toC) << width;
    }
  }
}

TEST(LumaDistance, RowKernelsAgreeOnExtremeBytesAndOddLengths) {
  // All-0 against all-255 is the largest square sum a row can have; rows
  // past 65536 and 131072 bytes empty the SSE2 and AVX2 lanes mid-row.
  const std::vector<uint8_t> low(200003, 0), high(200003, 255);
  const bool avx2 = processorRuns(DistanceKernel::Avx2);
  // Width 0 must give 0, and the small widths lie on and beside the 16 and 32 byte steps. 65551 is
  // 65536 + 15 and 131105 is 131072 + 33, so bytes remain to be added after the lanes have been
  // emptied. The largest width equals the length of the vectors; a larger one needs longer
  // vectors.
  for (const int width : {0, 1, 15, 16, 17, 31, 32, 33, 4099, 4200, 65551, 131071, 131072, 131105, 200003}) {
    // The product has to be 64 bits wide: 65025 * 200003 is 13,005,195,075, far beyond a 32-bit
    // sum.
    const int64_t expected = int64_t{255 * 255} * width;
    EXPECT_EQ(rowSquareSumPortable(low.data(), high.data(), width), expected) << width;
    EXPECT_EQ(rowSquareSumSse2(low.data(), high.data(), width), expected) << width;
    // Swapping the rows turns each difference from -255 into +255, so a kernel that loses the sign
    // or clamps at zero is caught in one of the two orders.
    EXPECT_EQ(rowSquareSumSse2(high.data(), low.data(), width), expected) << width;
    int64_t sums[2] = {-1, -1};
    // One output is the maximum and the other 0, which shows any leak between the two running
    // sums.
    rowSquareSumsSse2(low.data(), high.data(), low.data(), width, sums);
    EXPECT_EQ(sums[0], expected) << width;
    EXPECT_EQ(sums[1], 0) << width;
    rowSquareSumsSse2(high.data(), low.data(), low.data(), width, sums);
    EXPECT_EQ(sums[1], expected) << width;
    if (avx2) {
      EXPECT_EQ(rowSquareSumAvx2(low.data(), high.data(), width), expected) << width;
      EXPECT_EQ(rowSquareSumAvx2(high.data(), low.data(), width), expected) << width;
      rowSquareSumsAvx2(low.data(), high.data(), high.data(), width, sums);
      EXPECT_EQ(sums[0], expected) << width;
      EXPECT_EQ(sums[1], expected) << width;
    }
  }
}

// The host's flags and the processor must both allow a kernel. The AVX2 flag without the SSE2 flag
// still gives the portable kernel, so SSE2 is a precondition for either faster one. With both
// flags the answer depends on the machine, hence the computed expectation.
TEST(LumaDistance, TakesAvx2OnlyWhereTheHostAndTheProcessorOfferIt) {
  const DistanceKernel best = processorRuns(DistanceKernel::Avx2) ? DistanceKernel::Avx2 : DistanceKernel::Sse2;
  EXPECT_EQ(fastestDistanceKernel(0), DistanceKernel::Portable);
  EXPECT_EQ(fastestDistanceKernel(CPUF_AVX2), DistanceKernel::Portable);
  EXPECT_EQ(fastestDistanceKernel(CPUF_SSE2), DistanceKernel::Sse2);
  EXPECT_EQ(fastestDistanceKernel(CPUF_SSE2 | CPUF_AVX2), best);
}

TEST(LumaDistance, ComparesLumaOnlyAndGivesTheRmsOfUniformFrames) {
  const VideoInfo vi = test_support::Yv12Info(8, 4, 1);
  const PVideoFrame grey = test_support::UniformFrame(vi, 100, 0);
  const PVideoFrame sameLumaOtherChroma = test_support::UniformFrame(vi, 100, 255);
  const PVideoFrame darker = test_support::UniformFrame(vi, 70, 0);
  for (const bool sse2 : {false, true}) {
    EXPECT_EQ(lumaDistance(*grey, *sameLumaOtherChroma, sse2), 0.0);
    EXPECT_EQ(lumaDistance(*grey, *darker, sse2), 30.0);
  }
}

// The even luma rows hold 10 and the odd ones 200. Reading the view's four rows with the frame's
// pitch instead of the view's would take rows 0 to 3, two of them off by 190, and give about
// 134.35 instead of 0.
TEST(LumaDistance, ReadsEachFieldOfAFrameThroughItsOwnPitch) {
  // Field views step two rows at a time: the other field's rows sit between
  // the rows compared and must not count.
  const VideoInfo vi = test_support::Yv12Info(8, 8, 1);
  const PVideoFrame frame = test_support::MakeFrame(vi, [](int plane, int, int y) {
    return static_cast<uint8_t>(plane == PLANAR_Y && y % 2 == 1 ? 200 : 10);
  });
  const PVideoFrame top = frameserver::FrameView(frame, 0, 0, 2, 4, 2);
  const PVideoFrame flat = test_support::UniformFrame(test_support::Yv12Info(8, 4, 1), 10);
  EXPECT_EQ(lumaDistance(*top, *flat, true), 0.0);
  EXPECT_EQ(lumaDistance(*top, *flat, false), 0.0);
}

// GoogleTest builds a new fixture object for each test, so no test sees an environment another one
// has used.
class DifferenceCacheTest : public ::testing::Test {
 protected:
  frameserver::Environment env;
};

// The raw pointer to the memory clip stays valid because clip holds a reference for the whole
// test. Requests are cleared after the first miss, so the empty list afterwards speaks for the two
// repeated questions alone.
TEST_F(DifferenceCacheTest, SharesOneEntryForBothOrdersAndFetchesNothingOnAHit) {
  PClip clip = Levels({0, 10, 30, 60, 100, 150});
  auto* memory = static_cast<MemoryClip*>(clip.get());
  DifferenceCache cache(clip);

  EXPECT_EQ(cache.difference(3, 5, &env), 90.0);
  EXPECT_EQ(memory->Requests(), (std::vector<int>{3, 5}));
  memory->ClearRequests();

  EXPECT_EQ(cache.difference(5, 3, &env), 90.0);
  EXPECT_EQ(cache.difference(3, 5, &env), 90.0);
  EXPECT_TRUE(memory->Requests().empty());
  EXPECT_EQ(cache.size(), 1u);

  // A miss fetches its first argument first.
  EXPECT_EQ(cache.difference(4, 1, &env), 90.0);
  EXPECT_EQ(memory->Requests(), (std::vector<int>{4, 1}));
  EXPECT_EQ(cache.size(), 2u);
}

TEST_F(DifferenceCacheTest, PassesFieldsOutsideTheClipToTheClipUnchanged) {
  PClip clip = Levels({40, 50, 60});
  auto* memory = static_cast<MemoryClip*>(clip.get());
  DifferenceCache cache(clip);
  // The memory clip answers -1 with field 0 and 3 with field 2.
  EXPECT_EQ(cache.difference(-1, 3, &env), 20.0);
  // The log holds -1 and 3, not 0 and 2: clamping is left to the clip, and the cache must not do
  // it first.
  EXPECT_EQ(memory->Requests(), (std::vector<int>{-1, 3}));
  EXPECT_EQ(cache.fieldCount(), 3);
}

// Two caches are needed, since a shared one would answer the second question from its memo and
// compare a value with itself. The width 38 leaves 6 bytes after two 16-byte steps, so the end of
// a row is covered as well.
TEST_F(DifferenceCacheTest, GivesTheSameValuesWithAndWithoutSse2) {
  const VideoInfo vi = test_support::Yv12Info(38, 6, 4);
  std::mt19937 random(7);
  PClip clip = test_support::MakeClip(vi, [&](int, int, int, int) { return static_cast<uint8_t>(random()); });
  frameserver::Environment plain;
  plain.SetHideSimd(true);
  DifferenceCache withSse2(clip), without(clip);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(withSse2.difference(i, i + 1, &env), without.difference(i, i + 1, &plain));
}

// The clip has no frames, so the first fetch throws. The size must stay 0: an entry left behind
// would later be returned as if it had been measured.
TEST_F(DifferenceCacheTest, LeavesTheMemoAsItWasWhenAFetchFails) {
  PClip empty(new MemoryClip(test_support::Yv12Info(8, 4, 0), {}));
  DifferenceCache cache(empty);
  EXPECT_THROW(cache.difference(0, 1, &env), AvisynthError);
  EXPECT_EQ(cache.size(), 0u);
}

// A clip that fails the request for one field, as a source that cannot
// decode it would.
class FailingAt : public GenericVideoFilter {
 public:
  FailingAt(PClip child, int bad) : GenericVideoFilter(std::move(child)), bad_(bad) {}
  // Throws before asking the child, so the failing field never reaches the wrapped clip; other
  // fields pass through unchanged.
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    if (n == bad_) throw AvisynthError("cannot decode the field");
    return child->GetFrame(n, env);
  }

 private:
  int bad_;
};

// Field 4 is the second fetch for the pair (3, 4) and the first for (4, 5), so failure is tried at
// both points. The one entry left is the pair (2, 3), measured before them.
TEST_F(DifferenceCacheTest, LeavesANearbyPairUnmeasuredWhenItsFetchFails) {
  PClip clip = Levels({10, 20, 30, 40, 50, 60});
  DifferenceCache cache(PClip(new FailingAt(clip, 4)));
  EXPECT_EQ(cache.difference(2, 3, &env), 10.0);
  EXPECT_THROW(cache.difference(3, 4, &env), AvisynthError);
  EXPECT_THROW(cache.difference(4, 5, &env), AvisynthError);  // still unmeasured: fetched again
  EXPECT_EQ(cache.size(), 1u);
}

// The memo keeps pairs one and two fields apart apart from the others; its
// answers, the frames it fetches and its size must be those of one ordered
// memo of every pair, whatever pairs are asked in whatever order: inside
// and outside the clip, the same field twice, near and far apart, and a
// clip long enough that the arrays grow several times.
TEST_F(DifferenceCacheTest, AnswersAndFetchesAsOneOrderedMemoOfEveryPair) {
  constexpr int kFields = 300;
  std::mt19937 random(12);
  std::vector<uint8_t> levels(kFields);
  for (uint8_t& level : levels) level = static_cast<uint8_t>(random() % 256);
  PClip clip = Levels(levels);
  auto* memory = static_cast<MemoryClip*>(clip.get());
  DifferenceCache cache(clip);
  // Mirrors how the memory clip answers outside its range, with the nearest end field: -4 reads
  // level 0 and 303 reads level 299.
  const auto level = [&](int n) { return static_cast<double>(levels[std::clamp(n, 0, kFields - 1)]); };

  std::map<std::pair<int32_t, int32_t>, double> reference;
  std::uniform_int_distribution<int> field(-4, kFields + 3);
  std::uniform_int_distribution<int> apart(-3, 3);
  for (int call = 0; call < 4000; ++call) {
    const int i = field(random);
    // Every tenth call picks an unrelated second field; the others stay within three fields of i,
    // on either side or on i itself, so near pairs repeat often and yield hits.
    const int j = call % 10 == 0 ? field(random) : i + apart(random);
    memory->ClearRequests();
    const double value = cache.difference(i, j, &env);
    // The key keeps the numbers as asked, without clamping. (-2, 0) and (-1, 0) are therefore
    // separate entries, although both measure 0.
    const auto key = std::make_pair(std::min(i, j), std::max(i, j));
    const bool known = reference.count(key) != 0;
    if (!known) reference[key] = std::fabs(level(i) - level(j));
    ASSERT_EQ(value, reference[key]) << "D(" << i << ", " << j << ")";
    // A miss on the pair (i, i) still expects two requests for the same field. The known flag was
    // read before the insertion above; read later, it would be true on every call.
    const std::vector<int> fetched = known ? std::vector<int>() : std::vector<int>({i, j});
    ASSERT_EQ(memory->Requests(), fetched) << "D(" << i << ", " << j << ")";
    ASSERT_EQ(cache.size(), reference.size());
  }
}

struct GeometryCase {
  const char* name;
  std::vector<uint8_t> levels;  // fields a-1, a, a+1 at 1, 2, 3
  double step;
  double cosine;    // NaN: not a number expected
  double position;  // NaN: not a number expected
};

class BlendGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

// The step is compared exactly because it is a plain difference of levels, while cosine and
// position go through divisions and get a few units of rounding. NaN needs its own branch, as it
// equals nothing, itself included.
TEST_P(BlendGeometryTest, MeasuresTheTriangleAtTheMiddleField) {
  const GeometryCase& c = GetParam();
  frameserver::Environment env;
  DifferenceCache cache(Levels(c.levels));
  BlendGeometry geometry(cache);
  EXPECT_EQ(geometry.stepDifference(2, &env), c.step);
  const double cosine = geometry.cosineAt(2, &env);
  const double position = geometry.blendPosition(2, &env);
  if (std::isnan(c.cosine)) {
    EXPECT_TRUE(std::isnan(cosine)) << cosine;
  } else {
    EXPECT_DOUBLE_EQ(cosine, c.cosine);
  }
  if (std::isnan(c.position)) {
    EXPECT_TRUE(std::isnan(position)) << position;
  } else {
    EXPECT_DOUBLE_EQ(position, c.position);
  }
}

const double kNaN = std::nan("");

// The sides are the distances between fields 1, 2 and 3. For mix30of70 they are 70, 30 and 100:
// the law of cosines gives (4900 + 900 - 10000) / 4200 = -1, and 20 + 0.7 * 100 = 90 gives the
// position. A repeat has a side of 0, so its angle is undefined. Identical neighbours leave no
// length to place the field on, yet the cosine is 7200 / 7200 = 1. The overshoot lies at 10 + 2 *
// 20 = 50, past its successor, hence position 2.
INSTANTIATE_TEST_SUITE_P(
    Fields, BlendGeometryTest,
    ::testing::Values(GeometryCase{"mix30of70", {0, 20, 90, 120, 0}, 70, -1, 0.7},
                      GeometryCase{"repeatOfPredecessor", {0, 50, 50, 90, 0}, 0, kNaN, kNaN},
                      GeometryCase{"neighboursIdentical", {0, 40, 100, 40, 0}, 60, 1, kNaN},
                      GeometryCase{"overshoot", {0, 10, 50, 30, 0}, 40, 1, 2}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) { return std::string(info.param.name); });

TEST(BlendGeometry, CosineOfIdenticalNeighboursIsExactlyOne) {
  frameserver::Environment env;
  DifferenceCache cache(Levels({0, 40, 100, 40, 0}));
  BlendGeometry geometry(cache);
  // Exact equality matters here: the classifier accepts cosines up to its threshold inclusive, so
  // at threshold 1 a result rounded just above 1 would turn such a field from a blend into a cut.
  EXPECT_EQ(geometry.cosineAt(2, &env), 1.0);
  EXPECT_EQ(geometry.fieldCount(), 5);
}

}  // namespace
}  // namespace morvane
