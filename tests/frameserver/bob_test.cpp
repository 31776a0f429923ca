#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "frameserver/bob.h"
#include "frameserver/fields.h"
#include "support/memory_clip.h"

namespace {

using frameserver::BobFields;
using frameserver::FieldOrder;

constexpr double kPi = 3.14159265358979323846;

int LargestDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int largest = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
  return largest;
}

// Smooth from row to row, busy from column to column: the kind of picture
// interlaced production makes, whose two fields carry the same picture.
uint8_t VerticallySmooth(int plane, int x, int y) {
  return static_cast<uint8_t>(128 + 60 * std::sin(2 * kPi * y / 24 + x * 1.3 + plane) + 30 * ((x / 3) % 2));
}

struct Shape {
  int width, height;  // of the progressive frame
};
const Shape kShapes[] = {{64, 48}, {36, 8}, {720, 576}};

TEST(BobFields, BothFieldsOfAPictureComeBackAsThatPicture) {
  for (const FieldOrder order : {FieldOrder::TopFirst, FieldOrder::BottomFirst}) {
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(testing::Message() << (order == FieldOrder::TopFirst ? "top first " : "bottom first ")
                                      << shape.width << "x" << shape.height);
      VideoInfo vi = test_support::Yv12Info(shape.width, shape.height, 1, 25);
      vi.image_type = order == FieldOrder::TopFirst ? VideoInfo::IT_TFF : VideoInfo::IT_BFF;
      const PVideoFrame picture = test_support::MakeFrame(vi, VerticallySmooth);
      const PClip progressive(new test_support::MemoryClip(vi, {picture}));
      const PClip bobbed = BobFields(frameserver::SeparateFields(progressive, order), order);

      const VideoInfo& out = bobbed->GetVideoInfo();
      EXPECT_EQ(out.width, shape.width);
      EXPECT_EQ(out.height, shape.height);
      EXPECT_EQ(out.num_frames, 2);
      EXPECT_EQ(out.fps_numerator, 50u);
      EXPECT_EQ(out.fps_denominator, 1u);
      EXPECT_TRUE(out.IsYV12());
      EXPECT_FALSE(out.IsFieldBased());

      const PVideoFrame first = bobbed->GetFrame(0, nullptr), second = bobbed->GetFrame(1, nullptr);
      // Field 0 is the top field with TopFirst, the bottom one with BottomFirst.
      const int first_parity = order == FieldOrder::TopFirst ? 0 : 1;
      for (const int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
        SCOPED_TRACE(plane);
        const std::vector<uint8_t> original = test_support::PlaneBytes(picture, plane);
        const std::vector<uint8_t> a = test_support::PlaneBytes(first, plane), b = test_support::PlaneBytes(second, plane);
        ASSERT_EQ(first->GetHeight(plane), picture->GetHeight(plane));
        ASSERT_EQ(first->GetRowSize(plane), picture->GetRowSize(plane));
        ASSERT_EQ(a.size(), original.size());
        // Tall planes are compared away from their first and last rows, where
        // one field has to extrapolate.
        const int width = picture->GetRowSize(plane), rows = picture->GetHeight(plane);
        const int margin = rows >= 16 ? 4 * width : 0;
        const std::vector<uint8_t> inner_a(a.begin() + margin, a.end() - margin), inner_b(b.begin() + margin, b.end() - margin),
            inner_original(original.begin() + margin, original.end() - margin);
        if (rows >= 16) {
          EXPECT_LE(LargestDifference(inner_a, inner_b), 2);
          EXPECT_LE(LargestDifference(inner_a, inner_original), 1);
          EXPECT_LE(LargestDifference(inner_b, inner_original), 1);
        }
        // Each field's own rows stand where they came from, unchanged.
        for (int y = 0; y < rows; ++y) {
          const std::vector<uint8_t>& own = (y % 2 == first_parity) ? a : b;
          ASSERT_TRUE(std::equal(own.begin() + y * width, own.begin() + (y + 1) * width, original.begin() + y * width))
              << "row " << y;
        }
      }
    }
  }
}

// A field of rows 0 0 255 255 0 0: the cubic overshoots both ways at the
// edges, which must saturate instead of wrapping round.
TEST(BobFields, InterpolatedRowsSaturateAtHardEdges) {
  const VideoInfo field_vi = test_support::Yv12Info(4, 6, 2);
  const uint8_t levels[] = {0, 0, 255, 255, 0, 0};
  const PVideoFrame field =
      test_support::MakeFrame(field_vi, [&](int plane, int, int y) { return plane == PLANAR_Y ? levels[y] : 128; });
  const PClip fields(new test_support::MemoryClip(field_vi, {field, field}));
  const PClip bobbed = BobFields(fields, FieldOrder::TopFirst);
  struct Case {
    int frame;
    std::vector<uint8_t> rows;
  } cases[] = {{0, {0, 0, 0, 128, 255, 255, 255, 128, 0, 0, 0, 0}},  // top field: own rows even
               {1, {0, 0, 0, 0, 128, 255, 255, 255, 128, 0, 0, 0}}};  // bottom field: own rows odd
  for (const Case& c : cases) {
    const std::vector<uint8_t> luma = test_support::PlaneBytes(bobbed->GetFrame(c.frame, nullptr), PLANAR_Y);
    ASSERT_EQ(luma.size(), 4 * c.rows.size());
    for (size_t y = 0; y < c.rows.size(); ++y)
      for (size_t x = 0; x < 4; ++x) EXPECT_EQ(luma[y * 4 + x], c.rows[y]) << "frame " << c.frame << " row " << y;
  }
}

// Every interpolated byte is the rounded, clamped cubic of the four field
// rows around it, on random pictures of widths that leave vector steps a
// tail of every length.
TEST(BobFields, InterpolatedRowsAreTheRoundedCubicOnRandomPictures) {
  for (const int width : {2, 14, 16, 38, 720}) {
    SCOPED_TRACE(width);
    const VideoInfo field_vi = test_support::Yv12Info(width, 10, 2);
    uint32_t state = 12345u + static_cast<uint32_t>(width);
    const PVideoFrame field = test_support::MakeFrame(field_vi, [&](int, int, int) {
      state = state * 1664525u + 1013904223u;
      return static_cast<uint8_t>(state >> 24);
    });
    const PClip fields(new test_support::MemoryClip(field_vi, {field, field}));
    const PClip bobbed = BobFields(fields, FieldOrder::TopFirst);
    for (int n = 0; n < 2; ++n) {
      const int parity = n;  // top field first: field 0 is the top field
      const PVideoFrame frame = bobbed->GetFrame(n, nullptr);
      for (const int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
        const std::vector<uint8_t> in = test_support::PlaneBytes(field, plane), out = test_support::PlaneBytes(frame, plane);
        const int w = field->GetRowSize(plane), rows = field->GetHeight(plane);
        auto at = [&](int r, int x) { return static_cast<int>(in[static_cast<size_t>(std::clamp(r, 0, rows - 1) * w + x)]); };
        for (int y = 0; y < frame->GetHeight(plane); ++y) {
          if ((y - parity) % 2 == 0) continue;  // the field's own rows
          const int r = (y - parity - 1 + 2) / 2 - 1;  // field row just above frame row y
          for (int x = 0; x < w; ++x) {
            const int sum = 9 * (at(r, x) + at(r + 1, x)) - at(r - 1, x) - at(r + 2, x) + 8;
            ASSERT_EQ(out[static_cast<size_t>(y * w + x)], std::clamp(sum, 0, 4095) >> 4)
                << "field " << n << " plane " << plane << " row " << y << " x " << x;
          }
        }
      }
    }
  }
}

// The luma-only bob is the full bob's luma, as a Y8 clip.
TEST(BobFields, TheLumaOnlyBobIsTheFullBobsLuma) {
  const VideoInfo field_vi = test_support::Yv12Info(38, 10, 4);
  uint32_t state = 777u;
  const PClip fields = test_support::MakeClip(field_vi, [&](int, int, int, int) {
    state = state * 1664525u + 1013904223u;
    return static_cast<uint8_t>(state >> 24);
  });
  for (const FieldOrder order : {FieldOrder::TopFirst, FieldOrder::BottomFirst}) {
    const PClip full = BobFields(fields, order);
    const PClip luma = BobFields(fields, order, frameserver::BobbedPlanes::LumaOnly);
    const VideoInfo& vi = luma->GetVideoInfo();
    EXPECT_TRUE(vi.IsY8());
    EXPECT_EQ(vi.height, full->GetVideoInfo().height);
    EXPECT_EQ(vi.num_frames, full->GetVideoInfo().num_frames);
    for (int n = 0; n < vi.num_frames; ++n) {
      EXPECT_EQ(test_support::PlaneBytes(luma->GetFrame(n, nullptr), PLANAR_Y),
                test_support::PlaneBytes(full->GetFrame(n, nullptr), PLANAR_Y))
          << "field " << n;
    }
  }
}

TEST(BobFields, FramesOutsideTheClipReachTheChildUnchanged) {
  const VideoInfo field_vi = test_support::Yv12Info(8, 4, 3);
  std::vector<PVideoFrame> frames;
  for (int n = 0; n < 3; ++n)
    frames.push_back(test_support::MakeFrame(field_vi, [n](int, int x, int y) { return static_cast<uint8_t>(n * 50 + y * 10 + x); }));
  auto* memory = new test_support::MemoryClip(field_vi, frames);
  const PClip fields(memory);
  const PClip bobbed = BobFields(fields, FieldOrder::TopFirst);
  const PVideoFrame before = bobbed->GetFrame(-1, nullptr), past = bobbed->GetFrame(5, nullptr);
  EXPECT_EQ(memory->Requests(), (std::vector<int>{-1, 5}));
  // The child answers with its nearest field, so that field's parity is used.
  EXPECT_EQ(test_support::PlaneBytes(before, PLANAR_Y), test_support::PlaneBytes(bobbed->GetFrame(0, nullptr), PLANAR_Y));
  EXPECT_EQ(test_support::PlaneBytes(past, PLANAR_Y), test_support::PlaneBytes(bobbed->GetFrame(2, nullptr), PLANAR_Y));
  EXPECT_TRUE(bobbed->GetParity(-1));
  EXPECT_TRUE(bobbed->GetParity(5));
  EXPECT_FALSE(bobbed->GetParity(1));
}

TEST(BobFields, RefusesClipsItCannotBob) {
  VideoInfo packed = test_support::Yv12Info(8, 4, 2);
  packed.pixel_type = VideoInfo::CS_YUY2;
  VideoInfo empty = test_support::Yv12Info(8, 4, 0);
  for (const VideoInfo& vi : {packed, empty}) {
    const PClip clip(new test_support::MemoryClip(vi, {}));
    EXPECT_THROW(BobFields(clip, FieldOrder::TopFirst), std::invalid_argument);
  }
}

}  // namespace
