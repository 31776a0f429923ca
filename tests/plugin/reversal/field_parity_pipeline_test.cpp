#include "reversal/field_parity_pipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frameserver/environment.h"
#include "host/create_functions.h"
#include "host/variant.h"
#include "models/twelve_break_model.h"
#include "reversal_test_models.h"
#include "reversal_test_support.h"
#include "support/memory_clip.h"
#include "support/models_break_clip.h"
#include "support/scratch_working_directory.h"

namespace morvane {
namespace {

using reversal_test::HostErrorOf;
using reversal_test::Share;
using reversal_test::TableModel;
using test_support::MemoryClip;
using test_support::PlaneBytes;

// A clip whose frame k has luma k (so a delivered frame tells where it came
// from), at the given rate.
PClip NumberedClip(int frames, unsigned fpsNumerator = 50) {
  return test_support::MakeClip(test_support::Yv12Info(8, 4, frames, fpsNumerator, 1),
                                [](int n, int plane, int, int) { return plane == PLANAR_Y ? uint8_t(n) : uint8_t{128}; });
}

MemoryClip* Memory(const PClip& clip) { return static_cast<MemoryClip*>(clip.get()); }

class PipelineTest : public testing::Test {
 protected:
  frameserver::Environment env;
};

TEST_F(PipelineTest, FieldPickerKeepsOneParity) {
  const struct {
    int childFrames;
    int parity;
    int kept;
  } cases[] = {{10, 0, 5}, {10, 1, 5}, {11, 0, 6}, {11, 1, 5}, {0, 0, 0}, {0, 1, 0}, {1, 0, 1}, {1, 1, 0}};
  for (const auto& c : cases) {
    FieldPicker picker(NumberedClip(c.childFrames, 25), c.parity, &env);
    EXPECT_EQ(picker.GetVideoInfo().num_frames, c.kept) << c.childFrames << " frames, parity " << c.parity;
    EXPECT_EQ(picker.GetVideoInfo().fps_numerator, 25u);
  }

  const PClip child = NumberedClip(10);
  FieldPicker odd(child, 1, &env);
  FieldPicker even(child, 0, &env);
  odd.GetFrame(3, &env);
  odd.GetFrame(-1, &env);
  even.GetFrame(-2, &env);
  even.GetFrame(7, &env);  // past the picker's end: no range test
  EXPECT_EQ(Memory(child)->Requests(), (std::vector<int>{7, -1, -4, 14}));
}

// With an analysis clip shorter than one block every field shows film frame
// n / 2 alone, so every field is an unmixed copy and the pipeline hands the
// fields through: output j is input j.
TEST_F(PipelineTest, ShortClipPassesFieldsThrough) {
  const struct {
    int fields;
    int frames;
  } cases[] = {{20, 20}, {21, 21}};
  for (const auto& c : cases) {
    const PClip fields = NumberedClip(c.fields);
    TwelveBreakModel model(fields);
    WovenMorvane woven(fields, &model, &env);
    const int expected = kAlternateVariant ? c.fields : c.frames;
    ASSERT_EQ(woven.GetVideoInfo().num_frames, expected) << c.fields << " fields";
    for (int j = 0; j < c.frames; ++j) {
      EXPECT_EQ(woven.GetFrame(j, &env).get(), fields->GetFrame(j, &env).get()) << "output " << j;
    }
  }
}

TEST_F(PipelineTest, WovenFramesComeFromTheBranchOfTheirParity) {
  const PClip fields = NumberedClip(20);
  TwelveBreakModel model(fields);
  WovenMorvane woven(fields, &model, &env);
  // n -> the field it shows: n / 2 of the branch of n's parity, truncated
  // toward zero, so -1 is the odd branch's frame 0.
  const struct {
    int n;
    int field;
  } delivered[] = {{0, 0}, {1, 1}, {2, 2}, {7, 7}, {-1, 1}};
  for (const auto& c : delivered) {
    Memory(fields)->ClearRequests();
    woven.GetFrame(c.n, &env);
    EXPECT_EQ(Memory(fields)->Requests(), std::vector<int>{c.field}) << "output " << c.n;
  }

  // -2 and -3 ask the branches for frame -1, which they reject; frame 20 is
  // past the even branch's 10 frames.
  const std::string rejected =
      kAlternateVariant ? "Morvane: error in WovenMorvane::GetFrame." : "Morvane: error in Morvane::GetFrame.";
  const std::string pastTheEnd =
      kAlternateVariant ? "Morvane: error in WovenMorvane::GetFrame." : "Morvane: invalid frame number requested.";
  EXPECT_EQ(HostErrorOf([&] { woven.GetFrame(-2, &env); }), rejected);
  EXPECT_EQ(HostErrorOf([&] { woven.GetFrame(-3, &env); }), rejected);
  EXPECT_EQ(HostErrorOf([&] { woven.GetFrame(20, &env); }), pastTheEnd);
}

TEST_F(PipelineTest, RatesFollowTheModel) {
  const struct {
    unsigned fields;
    unsigned expected;
  } cases[] = {{50, 48}, {25, 24}};
  for (const auto& c : cases) {
    const PClip fields = NumberedClip(20, c.fields);
    TwelveBreakModel model(fields);
    WovenMorvane woven(fields, &model, &env);
    const unsigned expected = kAlternateVariant ? c.fields : c.expected;
    EXPECT_EQ(woven.GetVideoInfo().fps_numerator, expected);
    EXPECT_EQ(woven.GetVideoInfo().fps_denominator, 1u);
    ParityReversal odd(fields, &model, 1, &env);
    EXPECT_EQ(odd.GetVideoInfo().fps_numerator, expected);
    EXPECT_EQ(odd.GetVideoInfo().num_frames, 10);
  }
}

// Four fields, of which the pickers keep 0, 2 and 1, 3; the last odd field
// starts a new film frame. Even branch: film frames 0 and 1; odd branch: film
// frames 0, 1 (named by no odd field) and 2. The unpaired odd frame is
// dropped, so frame 4, which would need the even branch's frame 2, lies
// outside the count.
TEST_F(PipelineTest, UnpairedTrailingOddFrameIsDropped) {
  TableModel model({{{0, 1.0}}, {{0, 1.0}}, {{1, 1.0}}, {{2, 1.0}}});
  const PClip fields = NumberedClip(4);
  WovenMorvane woven(fields, &model, &env);
  EXPECT_EQ(ParityReversal(fields, &model, 0, &env).GetVideoInfo().num_frames, 2);
  EXPECT_EQ(ParityReversal(fields, &model, 1, &env).GetVideoInfo().num_frames, 3);
  ASSERT_EQ(woven.GetVideoInfo().num_frames, 4);
  const int shownField[] = {0, 1, 2, 1};  // odd frame 1 shows the odd branch's frame 0
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(woven.GetFrame(n, &env).get(), fields->GetFrame(shownField[n], &env).get()) << "output " << n;
  }
  if (!kAlternateVariant) {
    EXPECT_EQ(HostErrorOf([&] { woven.GetFrame(4, &env); }), "Morvane: invalid frame number requested.");
  }
}

TEST_F(PipelineTest, CountIsTheSumWhenTheEvenBranchLeads) {
  // Five fields, of which the pickers keep 0, 2, 4 and 1, 3: even branch film
  // frames 0, 1, 2; odd branch film frames 0, 1.
  TableModel model({{{0, 1.0}}, {{0, 1.0}}, {{1, 1.0}}, {{1, 1.0}}, {{2, 1.0}}});
  WovenMorvane woven(NumberedClip(5), &model, &env);
  EXPECT_EQ(woven.GetVideoInfo().num_frames, 5);
}

// Two blocks of film in the 25/12 cadence with blended fields: every woven
// frame must come back as the film frame it stands for (luma 40 for even
// film frames, 200 for odd ones), the blended fields unmixed by the solve.
TEST_F(PipelineTest, RebuildsFilmFromBlendedFields) {
  const test_support::FilmChanges film = test_support::FilmChanges::Cadence(2);
  // Past the two blocks the clip runs on, so the chooser sees the second
  // block's end the way it sees the first's.
  const PClip fields = film.clip(60);
  TwelveBreakModel model(fields);
  WovenMorvane woven(fields, &model, &env);
  ASSERT_GE(woven.GetVideoInfo().num_frames, 48);
  for (int n = 0; n < 48; ++n) {
    const int filmFrame = n / 2;
    const std::vector<uint8_t> luma = PlaneBytes(woven.GetFrame(n, &env), PLANAR_Y);
    EXPECT_NEAR(luma.front(), filmFrame % 2 == 0 ? 40 : 200, 2) << "output " << n;
  }
}

using ScratchDirectory = test_support::ScratchWorkingDirectory;

AVSValue Arguments(const PClip& toRepair, const PClip& analysis) {
  const AVSValue values[] = {toRepair, analysis};
  return AVSValue(values, 2);
}

TEST_F(PipelineTest, CreateFunctionBuildsTheWovenFilterAndOwnsTheModel) {
  ScratchDirectory scratch;
  const PClip toRepair = NumberedClip(20);
  const PClip analysis = NumberedClip(20);
  const long analysisHolders = analysis->RefCount();
  {
    const AVSValue result = Create_Reverse12Breaks(Arguments(toRepair, analysis), nullptr, &env);
    ASSERT_TRUE(result.IsClip());
    const PClip filter = result.AsClip();
    EXPECT_EQ(filter->GetVideoInfo().num_frames, 20);
    EXPECT_EQ(filter->GetFrame(5, &env).get(), toRepair->GetFrame(5, &env).get());
    EXPECT_GT(analysis->RefCount(), analysisHolders) << "the model holds the analysis clip";
  }
  // The filter is gone, and with it the model and its reference.
  EXPECT_EQ(analysis->RefCount(), analysisHolders);

  if (kAlternateVariant) {
    std::ostringstream expected;
    expected << "int index =10\n";  // picker frame 9 is field 18, film frame 9
    for (int i = 0; i < 600; ++i) expected << i << "\t" << i << "\n";
    expected << "\n";
    EXPECT_EQ(scratch.Read("test output.txt"), expected.str());
  } else {
    EXPECT_FALSE(scratch.Has("test output.txt"));
  }
}

// The alternate variant's diagnostic file must not pass for written when it
// was not; the main variant writes no such file and builds the filter.
TEST_F(PipelineTest, CreateFunctionRaisesAnErrorWhenTheDiagnosticCannotBeWritten) {
  struct Case {
    const char* what;
    void (*prepare)();
  };
  const Case cases[] = {
      {"cannot be created", [] { std::filesystem::create_directory("test output.txt"); }},
      {"cannot be written", [] { std::filesystem::create_symlink("/dev/full", "test output.txt"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory scratch;
    c.prepare();
    const std::string message =
        HostErrorOf([&] { Create_Reverse12Breaks(Arguments(NumberedClip(20), NumberedClip(20)), nullptr, &env); });
    EXPECT_EQ(message, kAlternateVariant ? "ExperimentalReversalAlpha: cannot write test output.txt." : "(no error)");
  }
}

// An analysis clip whose frames from failFrom to failEnd cannot be read.
class FailingClip : public GenericVideoFilter {
 public:
  FailingClip(PClip child, int failFrom, int failEnd)
      : GenericVideoFilter(std::move(child)), failFrom_(failFrom), failEnd_(failEnd) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    if (n >= failFrom_ && n < failEnd_) env->ThrowError("analysis frame unreadable");
    return child->GetFrame(n, env);
  }

 private:
  int failFrom_, failEnd_;
};

TEST_F(PipelineTest, CreateFunctionReportsFailuresWhileBuilding) {
  ScratchDirectory scratch;
  // 80 blocks; block 60 cannot be read. The alternate variant's diagnostic
  // reads blocks 0..47 and the last, so the failure comes while the filter
  // is built.
  const PClip toRepair = NumberedClip(2000);
  const PClip analysis = new FailingClip(NumberedClip(2000), 1500, 1525);
  const std::string message = HostErrorOf([&] { Create_Reverse12Breaks(Arguments(toRepair, analysis), nullptr, &env); });
  if (kAlternateVariant) {
    EXPECT_EQ(message, "Morvane: error in Create_Reverse12Breaks.");
    EXPECT_TRUE(scratch.Has("test output.txt"));
  } else {
    EXPECT_EQ(message, "analysis frame unreadable");
  }
  EXPECT_EQ(analysis->RefCount(), 1) << "nothing keeps the model alive";
}

}  // namespace
}  // namespace morvane
