#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "frameserver/fields.h"
#include "frameserver/frames.h"
#include "frameserver/y4m_writer.h"
#include "support/memory_clip.h"
#include "temp_dir.h"

namespace {

using frameserver::FieldOrder;

// Every pixel records its frame, plane and row, so a field shows which rows it took.
uint8_t Pixel(int n, int plane, int x, int y) { return static_cast<uint8_t>(n * 64 + plane * 16 + y * 2 + x % 2); }

VideoInfo Info(int pixel_type, int width, int height, int frames, int image_type) {
  VideoInfo vi = test_support::Yv12Info(width, height, frames, 25, 1);
  vi.pixel_type = pixel_type;
  vi.image_type = image_type;
  return vi;
}

std::vector<uint8_t> Rows(const PVideoFrame& frame, int plane, int first, int step) {
  const std::vector<uint8_t> all = test_support::PlaneBytes(frame, plane);
  const int width = frame->GetRowSize(plane) == 0 ? 0 : static_cast<int>(all.size()) / frame->GetHeight(plane);
  std::vector<uint8_t> rows;
  for (int y = first; y < frame->GetHeight(plane); y += step)
    rows.insert(rows.end(), all.begin() + y * width, all.begin() + (y + 1) * width);
  return rows;
}

struct Layout {
  const char* label;
  int pixel_type;
  int width, height;
};
const Layout kLayouts[] = {
    {"YV12", VideoInfo::CS_YV12, 8, 8},
    {"YV16", VideoInfo::CS_YV16, 8, 6},
    {"YV24", VideoInfo::CS_YV24, 6, 6},
    {"Y8", VideoInfo::CS_Y8, 6, 2},
};

TEST(SeparateFields, FieldsAreTheRowsOfTheirParityInFieldOrderSharingTheFramesBuffer) {
  for (const Layout& layout : kLayouts) {
    for (FieldOrder order : {FieldOrder::TopFirst, FieldOrder::BottomFirst}) {
      SCOPED_TRACE(std::string(layout.label) + (order == FieldOrder::TopFirst ? " top first" : " bottom first"));
      const VideoInfo vi = Info(layout.pixel_type, layout.width, layout.height, 3, VideoInfo::IT_TFF);
      const PClip frames = test_support::MakeClip(vi, Pixel);
      const PClip fields = frameserver::SeparateFields(frames, order);
      const VideoInfo& fvi = fields->GetVideoInfo();
      EXPECT_EQ(fvi.num_frames, 6);
      EXPECT_EQ(fvi.height, layout.height / 2);
      EXPECT_EQ(fvi.fps_numerator, 50u);
      EXPECT_TRUE(fvi.IsFieldBased());
      EXPECT_EQ(frameserver::FieldOrderOf(fvi), order);

      for (int j = 0; j < 6; ++j) {
        const PVideoFrame frame = frames->GetFrame(j / 2, nullptr);
        const PVideoFrame field = fields->GetFrame(j, nullptr);
        const bool top = (j % 2 == 0) == (order == FieldOrder::TopFirst);
        EXPECT_EQ(fields->GetParity(j), top);
        EXPECT_EQ(field->buffer(), frame->buffer()) << "field " << j << " was copied";
        for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
          if (plane != PLANAR_Y && !vi.HasChromaPlanes()) break;
          EXPECT_EQ(field->GetPitch(plane), 2 * frame->GetPitch(plane));
          EXPECT_EQ(test_support::PlaneBytes(field, plane), Rows(frame, plane, top ? 0 : 1, 2))
              << "field " << j << " plane " << plane;
        }
      }
    }
  }
}

TEST(SeparateFields, WeavingTheFieldsGivesBackTheFramesInBothOrders) {
  for (const Layout& layout : kLayouts) {
    for (FieldOrder order : {FieldOrder::TopFirst, FieldOrder::BottomFirst}) {
      SCOPED_TRACE(layout.label);
      const VideoInfo vi = Info(layout.pixel_type, layout.width, layout.height, 3, 0);
      const PClip frames = test_support::MakeClip(vi, Pixel);
      const PClip woven = frameserver::WeaveFields(frameserver::SeparateFields(frames, order), order);
      const VideoInfo& wvi = woven->GetVideoInfo();
      EXPECT_EQ(wvi.num_frames, 3);
      EXPECT_EQ(wvi.height, layout.height);
      EXPECT_EQ(wvi.fps_numerator, 25u);
      EXPECT_EQ(wvi.fps_denominator, 1u);
      EXPECT_FALSE(wvi.IsFieldBased());
      for (int n = 0; n < 3; ++n)
        EXPECT_EQ(woven->GetFrame(n, nullptr)->buffer(), frames->GetFrame(n, nullptr)->buffer()) << "copied";
      for (int n = 0; n < 3; ++n)
        for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
          if (plane != PLANAR_Y && !vi.HasChromaPlanes()) break;
          EXPECT_EQ(test_support::PlaneBytes(woven->GetFrame(n, nullptr), plane),
                    test_support::PlaneBytes(frames->GetFrame(n, nullptr), plane));
        }
    }
  }
}

// Fields that do not come from one frame are interleaved into a new frame:
// the first field of each pair gives the top rows when top comes first.
TEST(WeaveFields, IndependentFieldsAreInterleavedByOrder) {
  const VideoInfo fvi = Info(VideoInfo::CS_YV12, 4, 4, 4, VideoInfo::IT_FIELDBASED);
  const PClip fields = test_support::MakeClip(fvi, [](int n, int plane, int, int y) {
    return static_cast<uint8_t>(n * 10 + plane + y * 100);
  });
  for (FieldOrder order : {FieldOrder::TopFirst, FieldOrder::BottomFirst}) {
    const PClip woven = frameserver::WeaveFields(fields, order);
    ASSERT_EQ(woven->GetVideoInfo().height, 8);
    const PVideoFrame frame = woven->GetFrame(1, nullptr);
    const PVideoFrame first = fields->GetFrame(2, nullptr), second = fields->GetFrame(3, nullptr);
    const PVideoFrame& top = order == FieldOrder::TopFirst ? first : second;
    const PVideoFrame& bottom = order == FieldOrder::TopFirst ? second : first;
    for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
      EXPECT_EQ(Rows(frame, plane, 0, 2), test_support::PlaneBytes(top, plane));
      EXPECT_EQ(Rows(frame, plane, 1, 2), test_support::PlaneBytes(bottom, plane));
    }
  }
}

// Packed woven frames are what a file stores, so the writer takes them
// without a copy; the file is the one padded frames give.
TEST(WeaveFields, PackedFramesHoldTheSameRowsAndWriteTheSameFile) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.label);
    const VideoInfo fvi = Info(layout.pixel_type, layout.width, layout.height / 2, 4, VideoInfo::IT_FIELDBASED);
    const PClip fields = test_support::MakeClip(fvi, Pixel);
    const PClip padded = frameserver::WeaveFields(fields, FieldOrder::TopFirst);
    const PClip packed = frameserver::WeaveFields(fields, FieldOrder::TopFirst, frameserver::WovenLayout::Packed);
    const VideoInfo& vi = packed->GetVideoInfo();
    fs_test::TempDir dir;
    for (const auto& [clip, name] : {std::pair{padded, "padded.y4m"}, std::pair{packed, "packed.y4m"}}) {
      frameserver::Y4mWriter writer(dir.File(name), vi, frameserver::Y4mWriter::Scan::TopFirst);
      for (int n = 0; n < vi.num_frames; ++n) writer.Write(*clip->GetFrame(n, nullptr));
      writer.Commit();
    }
    for (int n = 0; n < vi.num_frames; ++n) {
      const PVideoFrame frame = packed->GetFrame(n, nullptr);
      EXPECT_TRUE(frameserver::IsPacked(*frame, vi));
      EXPECT_FALSE(frameserver::IsPacked(*padded->GetFrame(n, nullptr), vi));
      for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V})
        EXPECT_EQ(test_support::PlaneBytes(frame, plane), test_support::PlaneBytes(padded->GetFrame(n, nullptr), plane));
    }
    std::ifstream a(dir.File("padded.y4m"), std::ios::binary), b(dir.File("packed.y4m"), std::ios::binary);
    const std::string padded_bytes((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
    const std::string packed_bytes((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
    EXPECT_GT(padded_bytes.size(), static_cast<size_t>(vi.num_frames) * frameserver::PackedSize(vi));
    EXPECT_TRUE(padded_bytes == packed_bytes);
  }
}

TEST(Fields, RequestsOutsideTheClipAnswerTheFirstOrLastFieldOrFrame) {
  const VideoInfo vi = Info(VideoInfo::CS_YV12, 4, 4, 2, 0);
  const PClip frames = test_support::MakeClip(vi, Pixel);
  const PClip fields = frameserver::SeparateFields(frames, FieldOrder::BottomFirst);
  const PClip woven = frameserver::WeaveFields(fields, FieldOrder::BottomFirst);
  struct Request {
    int asked, delivered;
  } field_requests[] = {{-1, 0}, {-7, 0}, {4, 3}, {1000, 3}};
  for (const Request& r : field_requests) {
    EXPECT_EQ(test_support::PlaneBytes(fields->GetFrame(r.asked, nullptr), PLANAR_Y),
              test_support::PlaneBytes(fields->GetFrame(r.delivered, nullptr), PLANAR_Y))
        << r.asked;
    EXPECT_EQ(fields->GetParity(r.asked), fields->GetParity(r.delivered));
  }
  EXPECT_EQ(test_support::PlaneBytes(woven->GetFrame(-3, nullptr), PLANAR_Y),
            test_support::PlaneBytes(frames->GetFrame(0, nullptr), PLANAR_Y));
  EXPECT_EQ(test_support::PlaneBytes(woven->GetFrame(2, nullptr), PLANAR_Y),
            test_support::PlaneBytes(frames->GetFrame(1, nullptr), PLANAR_Y));
}

TEST(Fields, ShapesThatCannotBeSplitOrWovenAreRefused) {
  EXPECT_THROW(frameserver::SeparateFields(test_support::MakeClip(Info(VideoInfo::CS_YV12, 4, 6, 1, 0), Pixel),
                                           FieldOrder::TopFirst),
               std::invalid_argument);  // 3 chroma rows
  EXPECT_THROW(frameserver::SeparateFields(test_support::MakeClip(Info(VideoInfo::CS_Y8, 4, 3, 1, 0), Pixel),
                                           FieldOrder::TopFirst),
               std::invalid_argument);
  EXPECT_THROW(frameserver::WeaveFields(test_support::MakeClip(Info(VideoInfo::CS_YV12, 4, 2, 1, 0), Pixel),
                                        FieldOrder::TopFirst),
               std::invalid_argument);
}

TEST(Fields, FieldOrderComesFromTheImageTypeBits) {
  VideoInfo vi;
  EXPECT_EQ(frameserver::FieldOrderOf(vi), std::nullopt);
  vi.image_type = VideoInfo::IT_BFF;
  EXPECT_EQ(frameserver::FieldOrderOf(vi), FieldOrder::BottomFirst);
  vi.image_type = VideoInfo::IT_TFF | VideoInfo::IT_FIELDBASED;
  EXPECT_EQ(frameserver::FieldOrderOf(vi), FieldOrder::TopFirst);
}

}  // namespace
