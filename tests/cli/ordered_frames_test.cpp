// Frames made on several threads and handed on in order: the same frames as
// one thread makes, the same failure at the same place, and a bounded number
// made ahead.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frameserver/bob.h"
#include "frameserver/environment.h"
#include "frameserver/fields.h"
#include "ordered_frames.h"
#include "support/memory_clip.h"
#include "support/shared_clip.h"

namespace {

using frameserver::FieldOrder;
using test_support::SharedClip;

uint8_t Texture(int n, int plane, int x, int y) { return static_cast<uint8_t>((n * 37 + plane * 11 + x * x + y * 7) & 0xFF); }

constexpr int kFrames = 30;

// A thread-safe clip of the frame server: fields split from frames and bobbed.
PClip BobbedClip(std::vector<int> failing_frames = {}) {
  VideoInfo vi = test_support::Yv12Info(48, 32, kFrames / 2, 25);
  vi.image_type = VideoInfo::IT_TFF;
  const PClip frames(new SharedClip(vi, Texture, std::move(failing_frames)));
  return frameserver::BobFields(frameserver::SeparateFields(frames, FieldOrder::TopFirst), FieldOrder::TopFirst);
}

struct Handed {
  test_support::FrameList frames;
  std::string error;  // empty when every frame was handed out
};

Handed HandOut(const PClip& clip, int threads) {
  frameserver::Environment env;
  Handed handed;
  cli::OrderedFrames ordered(clip, &env, threads);
  try {
    for (int n = 0; n < clip->GetVideoInfo().num_frames; ++n) handed.frames.push_back(test_support::FrameBytes(ordered.Next()));
  } catch (const AvisynthError& error) {
    handed.error = error.msg;
  }
  return handed;
}

const int kThreadCounts[] = {1, 2, 4, 8};

TEST(OrderedFrames, HandsOutWhatOneThreadMakesAtEveryThreadCount) {
  frameserver::Environment env;
  const PClip reference = BobbedClip();
  const test_support::FrameList expected = test_support::SequentialFrames(*reference, &env);
  for (int threads : kThreadCounts) {
    const Handed handed = HandOut(BobbedClip(), threads);
    EXPECT_EQ(handed.error, "") << threads << " threads";
    EXPECT_TRUE(handed.frames == expected) << threads << " threads";
  }
}

// Frame k of the clip (fields 2k and 2k + 1 of the bobbed clip) fails; a
// later failure may be met first by another thread, yet the first one is
// reported, after exactly the frames before it.
TEST(OrderedFrames, AFailureArrivesAtItsOwnFrameAfterTheSameFrames) {
  struct Case {
    std::vector<int> failing;  // source frames
    int first_bad_field;
    const char* error;
  } cases[] = {
      {{0}, 0, "frame 0 failed"},
      {{4}, 8, "frame 4 failed"},
      {{4, 5}, 8, "frame 4 failed"},
      {{14}, 28, "frame 14 failed"},
  };
  frameserver::Environment env;
  const PClip reference = BobbedClip();
  const test_support::FrameList all = test_support::SequentialFrames(*reference, &env);
  for (const Case& c : cases) {
    const test_support::FrameList before(all.begin(), all.begin() + c.first_bad_field);
    for (int threads : kThreadCounts) {
      SCOPED_TRACE(testing::Message() << c.error << ", " << threads << " threads");
      const Handed handed = HandOut(BobbedClip(c.failing), threads);
      EXPECT_EQ(handed.error, c.error);
      EXPECT_TRUE(handed.frames == before) << handed.frames.size() << " frames before the failure";
    }
  }
}

// Records how far ahead of the frames handed out the threads start a frame.
class AheadMeter : public GenericVideoFilter {
 public:
  AheadMeter(PClip child, const std::atomic<int>& handed) : GenericVideoFilter(std::move(child)), handed_(handed) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    const int ahead = n - handed_.load();
    int seen = furthest_.load();
    while (ahead > seen && !furthest_.compare_exchange_weak(seen, ahead)) {
    }
    return child->GetFrame(n, env);
  }
  int Furthest() const { return furthest_.load(); }

 private:
  const std::atomic<int>& handed_;
  std::atomic<int> furthest_{0};
};

TEST(OrderedFrames, MakesAtMostTwoFramesPerThreadAheadOfASlowReader) {
  for (int threads : kThreadCounts) {
    std::atomic<int> handed{0};
    auto* meter = new AheadMeter(BobbedClip(), handed);
    const PClip clip(meter);
    frameserver::Environment env;
    cli::OrderedFrames ordered(clip, &env, threads);
    for (int n = 0; n < kFrames; ++n) {
      ordered.Next();
      handed.store(n + 1);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    EXPECT_LE(meter->Furthest(), 2 * threads) << threads << " threads";
    EXPECT_THROW(ordered.Next(), std::out_of_range);
  }
}

// Every frame of the clip, by number, as FramesAsMade hands them out.
Handed HandOutAsMade(const PClip& clip, int threads, int span) {
  frameserver::Environment env;
  Handed handed;
  const int count = clip->GetVideoInfo().num_frames;
  std::vector<int> times_handed(static_cast<size_t>(count), 0);
  handed.frames.resize(static_cast<size_t>(count));
  cli::FramesAsMade made(clip, &env, threads, span);
  try {
    for (int i = 0; i < count; ++i) {
      const cli::FramesAsMade::Frame frame = made.Next();
      ++times_handed[static_cast<size_t>(frame.n)];
      handed.frames[static_cast<size_t>(frame.n)] = test_support::FrameBytes(frame.frame);
    }
    EXPECT_THROW(made.Next(), std::out_of_range);
  } catch (const AvisynthError& error) {
    handed.error = error.msg;
    EXPECT_THROW(made.Next(), std::out_of_range);
  }
  for (int n = 0; n < count; ++n) EXPECT_LE(times_handed[static_cast<size_t>(n)], 1) << "frame " << n;
  return handed;
}

TEST(FramesAsMade, HandsOutEveryFrameOnceAsOneThreadMakesIt) {
  frameserver::Environment env;
  const PClip reference = BobbedClip();
  const test_support::FrameList expected = test_support::SequentialFrames(*reference, &env);
  for (int threads : kThreadCounts) {
    for (int span : {1, 4, 256}) {
      const Handed handed = HandOutAsMade(BobbedClip(), threads, span);
      EXPECT_EQ(handed.error, "") << threads << " threads, span " << span;
      EXPECT_TRUE(handed.frames == expected) << threads << " threads, span " << span;
    }
  }
}

// However the threads meet the failures, the one reported is that of the
// lowest-numbered frame that fails, as one thread would meet it.
TEST(FramesAsMade, TheFirstFailureInOrderIsTheOneReported) {
  struct Case {
    std::vector<int> failing;  // source frames
    const char* error;
  } cases[] = {
      {{0}, "frame 0 failed"},
      {{4}, "frame 4 failed"},
      {{4, 5}, "frame 4 failed"},
      {{5, 14}, "frame 5 failed"},
  };
  for (const Case& c : cases) {
    for (int threads : kThreadCounts) {
      SCOPED_TRACE(testing::Message() << c.error << ", " << threads << " threads");
      EXPECT_EQ(HandOutAsMade(BobbedClip(c.failing), threads, 256).error, c.error);
    }
  }
}

// Frame 0 is held until the test lets it go; which frames were asked for
// meanwhile is recorded.
class HeldFirstFrame : public GenericVideoFilter {
 public:
  explicit HeldFirstFrame(PClip child) : GenericVideoFilter(std::move(child)), released_(release_.get_future()) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    int seen = furthest_.load();
    while (n > seen && !furthest_.compare_exchange_weak(seen, n)) {
    }
    if (n == 0) released_.wait();
    return child->GetFrame(n, env);
  }
  void Release() { release_.set_value(); }
  int Furthest() const { return furthest_.load(); }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::atomic<int> furthest_{0};
};

// A slow frame holds back neither the frames after it nor their handing
// out, up to `span` frames on; then the threads wait for it.
TEST(FramesAsMade, ASlowFrameHoldsBackNoFrameWithinTheSpan) {
  constexpr int kSpan = 12;
  for (int threads : {2, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    auto* held = new HeldFirstFrame(BobbedClip());
    const PClip clip(held);
    frameserver::Environment env;
    cli::FramesAsMade made(clip, &env, threads, kSpan);
    for (int n = 1; n < kSpan; ++n) EXPECT_NE(made.Next().n, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // time to go too far, if they would
    EXPECT_EQ(held->Furthest(), kSpan - 1);
    held->Release();
    std::vector<bool> seen(kFrames, false);
    for (int i = kSpan - 1; i < kFrames; ++i) seen[static_cast<size_t>(made.Next().n)] = true;
    EXPECT_TRUE(seen[0]);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kFrames - kSpan + 1);
  }
}

TEST(FramesAsMade, MakesAtMostTwoFramesPerThreadAheadOfASlowReader) {
  for (int threads : kThreadCounts) {
    std::atomic<int> handed{0};
    auto* meter = new AheadMeter(BobbedClip(), handed);
    const PClip clip(meter);
    frameserver::Environment env;
    cli::FramesAsMade made(clip, &env, threads, 256);
    for (int n = 0; n < kFrames; ++n) {
      made.Next();
      handed.store(n + 1);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    EXPECT_LE(meter->Furthest(), 2 * threads) << threads << " threads";
  }
}

TEST(FrameThreads, OnlyAThreadSafeClipGetsMoreThanOne) {
  EXPECT_EQ(cli::FrameThreads(8, false), 1);
  EXPECT_EQ(cli::FrameThreads(0, false), 1);
  EXPECT_EQ(cli::FrameThreads(8, true), 8);
  EXPECT_EQ(cli::FrameThreads(0, true), cli::ProcessorCores());
}

}  // namespace
