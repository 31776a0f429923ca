#include <gtest/gtest.h>

#include "frameserver/environment.h"
#include "frameserver/frames.h"
#include "support/memory_clip.h"

namespace {

TEST(FrameHandles, CountsFollowCopiesAndTheLastReleaseFrees) {
  PVideoFrame a = frameserver::AllocateFrame(test_support::Yv12Info(16, 8, 1));
  EXPECT_EQ(a->RefCount(), 1);
  {
    PVideoFrame b = a;
    EXPECT_EQ(a->RefCount(), 2);
    EXPECT_FALSE(a->IsWritable());
    EXPECT_EQ(a->GetWritePtr(), nullptr);
  }
  EXPECT_EQ(a->RefCount(), 1);
  EXPECT_TRUE(a->IsWritable());
}

TEST(Environment, NewFramesAreBlackAlignedAndPadded) {
  frameserver::Environment env;
  const VideoInfo vi = test_support::Yv12Info(18, 6, 1);
  PVideoFrame f = env.NewVideoFrame(vi, 32);
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f->GetReadPtr(plane)) % 32, 0u);
    EXPECT_EQ(f->GetPitch(plane) % 32, 0);
    EXPECT_GE(f->GetPitch(plane) - f->GetRowSize(plane), frameserver::kRowSlack);
    const uint8_t black = plane == PLANAR_Y ? 16 : 128;
    for (uint8_t byte : test_support::PlaneBytes(f, plane)) ASSERT_EQ(byte, black);
  }
  EXPECT_EQ(f->GetRowSize(PLANAR_U), 9);
  EXPECT_EQ(f->GetHeight(PLANAR_V), 3);
}

TEST(Environment, MakeWritableCopiesASharedFrameOnly) {
  frameserver::Environment env;
  const VideoInfo vi = test_support::Yv12Info(8, 4, 1);
  PVideoFrame original = test_support::UniformFrame(vi, 77, 99);
  PVideoFrame mine = original;
  EXPECT_TRUE(env.MakeWritable(&mine));
  EXPECT_NE(mine.get(), original.get());
  EXPECT_TRUE(mine->IsWritable());
  EXPECT_EQ(test_support::PlaneBytes(mine, PLANAR_Y), test_support::PlaneBytes(original, PLANAR_Y));
  EXPECT_EQ(test_support::PlaneBytes(mine, PLANAR_V), test_support::PlaneBytes(original, PLANAR_V));
  EXPECT_FALSE(env.MakeWritable(&mine));
}

TEST(Environment, ThrowErrorKeepsItsMessageWhileTravelling) {
  frameserver::Environment env;
  std::string text = "Something requires YV12.";
  try {
    env.ThrowError(text.c_str());
  } catch (const AvisynthError& error) {
    text.assign("overwritten");
    AvisynthError copy = error;
    EXPECT_STREQ(copy.msg, "Something requires YV12.");
  }
}

TEST(Environment, HidingSimdClearsTheFlags) {
  frameserver::Environment env;
  env.SetHideSimd(true);
  EXPECT_EQ(env.GetCPUFlags(), 0);
}

// Plug-ins choose their AVX2 kernels by this bit, so it must follow the
// processor (and the system's saving of the AVX registers).
TEST(Environment, ReportsTheProcessorsVectorFeatures) {
#if defined(__x86_64__) || defined(__i386__)
  frameserver::Environment env;
  __builtin_cpu_init();
  EXPECT_EQ((env.GetCPUFlags() & CPUF_SSE2) != 0, __builtin_cpu_supports("sse2") != 0);
  EXPECT_EQ((env.GetCPUFlags() & CPUF_AVX2) != 0, __builtin_cpu_supports("avx2") != 0);
#else
  GTEST_SKIP() << "x86 only";
#endif
}

}  // namespace
