/*
 * Checks the small value types of the filter interface by themselves, without opening a clip: how
 * VideoInfo classifies pixel types and stores frame rates, and what AVSValue returns when it is
 * indexed or asked for something it does not hold.
 */
#include <gtest/gtest.h>

#include "video_filter_interface.h"

namespace {

TEST(VideoInfo, Yv12TestAcceptsBothFourTwoZeroLayoutsOnly) {
  struct Case {
    int pixel_type;
    bool yv12;
  } cases[] = {
      {VideoInfo::CS_YV12, true}, {VideoInfo::CS_I420, true},  {VideoInfo::CS_YV16, false},
      {VideoInfo::CS_YV24, false}, {VideoInfo::CS_Y8, false},  {VideoInfo::CS_YUY2, false},
      {VideoInfo::CS_BGR32, false}, {VideoInfo::CS_UNKNOWN, false},
  };
  for (const Case& c : cases) {
    VideoInfo vi;
    vi.pixel_type = c.pixel_type;
    EXPECT_EQ(vi.IsYV12(), c.yv12) << c.pixel_type;
  }
}

TEST(VideoInfo, SetFpsStoresTheReducedFraction) {
  // 100663296/4194304 shares the factor 4194304 and becomes 24/1, while 30000/1001 is already in
  // lowest terms. A zero rate reduces to 0/1, whatever its denominator.
  struct Case {
    unsigned num, den, want_num, want_den;
  } cases[] = {{50, 1, 50, 1}, {48, 2, 24, 1}, {100663296, 4194304, 24, 1}, {30000, 1001, 30000, 1001}, {0, 5, 0, 1}};
  for (const Case& c : cases) {
    VideoInfo vi;
    vi.SetFPS(c.num, c.den);
    EXPECT_EQ(vi.fps_numerator, c.want_num);
    EXPECT_EQ(vi.fps_denominator, c.want_den);
  }
}

TEST(AVSValue, IndexingReturnsElementsOfLongEnoughArraysAndTheValueOtherwise) {
  const AVSValue elements[] = {AVSValue(7), AVSValue(9)};
  const AVSValue array(elements, 2);
  EXPECT_EQ(array[0].AsInt(), 7);
  EXPECT_EQ(array[1].AsInt(), 9);
  EXPECT_TRUE(array[2].IsArray());  // past the end: the array itself

  // A value that is no array gives itself for whatever index is tried here.
  const AVSValue single(5);
  EXPECT_EQ(single[0].AsInt(), 5);
  EXPECT_EQ(single[1].AsInt(), 5);
}

TEST(AVSValue, AsClipOfANonClipIsAnEmptyHandle) {
  EXPECT_FALSE(AVSValue(3).AsClip());
  EXPECT_FALSE(AVSValue().AsClip());
}

}  // namespace
