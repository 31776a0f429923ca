#include "analysis/show12breaks.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis_fixtures.h"
#include "frameserver/environment.h"
#include "host/create_functions.h"
#include "support/memory_clip.h"

namespace morvane {
namespace {

using analysis_fixtures::Levels;
using test_support::PlaneBytes;

// Distinct bytes everywhere, so a stray write or a lost pixel shows.
PClip PatternClip(int width, int height, int frames) {
  return test_support::MakeClip(test_support::Yv12Info(width, height, frames), [](int n, int plane, int x, int y) {
    return static_cast<uint8_t>((n * 7 + plane * 31 + x * 3 + y * 11) % 250);
  });
}

PClip MakeFilter(PClip analysed, PClip shown, IScriptEnvironment* env) {
  const AVSValue args[] = {analysed, shown};
  return Create_Show12Breaks(AVSValue(args, 2), nullptr, env).AsClip();
}

// Field 4 is a lone field between black ones, field 11 a 0.25 blend; the
// rest repeats. The chooser's breaks are 4, 5 and 11.75.
std::vector<uint8_t> CutAndBlendLevels() {
  std::vector<uint8_t> levels = {0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 25};
  levels.resize(30, 100);
  return levels;
}

TEST(Show12Breaks, HasOneFrameForEachWholeBlockOfTheAnalysedClip) {
  frameserver::Environment env;
  for (const auto& [analysedFrames, expected] : std::vector<std::pair<int, int>>{{49, 25}, {24, 0}, {50, 50}, {75, 75}}) {
    const PClip filter = MakeFilter(Levels(std::vector<uint8_t>(static_cast<size_t>(analysedFrames), 9)),
                                    PatternClip(8, 4, 10), &env);
    EXPECT_EQ(filter->GetVideoInfo().num_frames, expected) << analysedFrames;
    EXPECT_EQ(filter->GetVideoInfo().width, 8);
  }
}

TEST(Show12Breaks, DrawsEachBreakAsAFullHeightLumaLineInItsFrame) {
  frameserver::Environment env;
  const int width = 24, height = 6;
  const PClip shown = PatternClip(width, height, 30);
  const PClip filter = MakeFilter(Levels(CutAndBlendLevels()), shown, &env);

  // Clean cuts at 4 and 5 draw at column 0; the blend break 11.75 at
  // 0.75 * 24 = 18 of frame 11.
  const std::vector<std::pair<int, int>> lines = {{4, 0}, {5, 0}, {11, 18}};
  for (int n = 0; n < 25; ++n) {
    const PVideoFrame original = shown->GetFrame(n, &env);
    const PVideoFrame drawn = filter->GetFrame(n, &env);
    std::vector<uint8_t> expected = PlaneBytes(original, PLANAR_Y);
    for (const auto& [frame, column] : lines) {
      if (frame != n) continue;
      for (int y = 0; y < height; ++y) expected[static_cast<size_t>(y * width + column)] = 255;
    }
    EXPECT_EQ(PlaneBytes(drawn, PLANAR_Y), expected) << "frame " << n;
    EXPECT_EQ(PlaneBytes(drawn, PLANAR_U), PlaneBytes(original, PLANAR_U)) << "frame " << n;
    EXPECT_EQ(PlaneBytes(drawn, PLANAR_V), PlaneBytes(original, PLANAR_V)) << "frame " << n;
  }
  // The shown clip's own frame was copied before drawing, not changed.
  EXPECT_NE(PlaneBytes(shown->GetFrame(11, &env), PLANAR_Y)[18], 255);
}

TEST(Show12Breaks, DrawsNothingForBreaksThatAreNotANumber) {
  // Alternating black and grey: every field from 1 on has identical
  // neighbours, and the chosen breaks are all not a number. They lie in no
  // frame, so no frame changes.
  frameserver::Environment env;
  std::vector<uint8_t> levels;
  for (int k = 0; k < 30; ++k) levels.push_back(k % 2 == 0 ? 0 : 100);
  const PClip shown = PatternClip(8, 4, 30);
  const PClip filter = MakeFilter(Levels(levels), shown, &env);
  for (int n = 0; n < 25; ++n) {
    EXPECT_EQ(PlaneBytes(filter->GetFrame(n, &env), PLANAR_Y), PlaneBytes(shown->GetFrame(n, &env), PLANAR_Y)) << n;
  }
}

TEST(Show12Breaks, RefusesEveryFrameOfAShownClipThatIsNotYv12) {
  frameserver::Environment env;
  VideoInfo yuy2 = test_support::Yv12Info(8, 4, 30);
  yuy2.pixel_type = VideoInfo::CS_YUY2;
  const PClip shown(new test_support::MemoryClip(yuy2, {}));
  const PClip filter = MakeFilter(Levels(std::vector<uint8_t>(30, 0)), shown, &env);
  ASSERT_TRUE(filter);
  for (const int n : {0, 3}) {
    try {
      filter->GetFrame(n, &env);
      ADD_FAILURE() << "no error for frame " << n;
    } catch (const AvisynthError& error) {
      EXPECT_STREQ(error.msg, "Show12Breaks requires YV12.");
    }
  }
}

}  // namespace
}  // namespace morvane
