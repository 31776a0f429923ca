#include <gtest/gtest.h>

#include "frameserver/frames.h"
#include "support/memory_clip.h"

namespace {

// Vector code reads a little past rows; what it finds there must be the same
// black a fully filled frame has, not leftovers of the allocator.
TEST(AllocateFrameToOverwrite, PaddingIsBlackAndTheGeometryMatchesAllocateFrame) {
  for (int pixel_type : {VideoInfo::CS_YV12, VideoInfo::CS_YV16, VideoInfo::CS_Y8}) {
    VideoInfo vi = test_support::Yv12Info(18, 6, 1);
    vi.pixel_type = pixel_type;
    const PVideoFrame filled = frameserver::AllocateFrame(vi);
    const PVideoFrame frame = frameserver::AllocateFrameToOverwrite(vi);
    ASSERT_TRUE(frame->IsWritable());
    for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
      ASSERT_EQ(frame->GetPitch(plane), filled->GetPitch(plane));
      ASSERT_EQ(frame->GetRowSize(plane), filled->GetRowSize(plane));
      ASSERT_EQ(frame->GetHeight(plane), filled->GetHeight(plane));
      const unsigned char black = plane == PLANAR_Y ? 16 : 128;
      for (int row = 0; row < frame->GetHeight(plane); ++row)
        for (int x = frame->GetRowSize(plane); x < frame->GetPitch(plane); ++x)
          ASSERT_EQ(frame->GetReadPtr(plane)[row * frame->GetPitch(plane) + x], black) << plane << " " << row;
    }
    const unsigned char* end = frame->buffer()->data() + frame->buffer()->size();
    for (int i = 1; i <= frameserver::kRowSlack; ++i) EXPECT_EQ(end[-i], 128);
  }
}

}  // namespace
