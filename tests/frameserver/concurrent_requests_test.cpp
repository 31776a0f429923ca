// The frame server's clips and environment asked for frames by several threads
// at once give what one thread gets, byte for byte, and fetch each frame of
// their child once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frameserver/bob.h"
#include "frameserver/environment.h"
#include "frameserver/fields.h"
#include "frameserver/prefetch.h"
#include "support/memory_clip.h"
#include "support/shared_clip.h"

namespace {

using frameserver::FieldOrder;
using test_support::SharedClip;

// Shared by the helpers and by the loops that start threads here; the strided loop in the
// Environment test also uses it as its step, so work is split evenly only while it divides the
// task count.
constexpr int kThreads = 8;

// Busy in every direction, different in every frame and plane.
uint8_t Noise(int n, int plane, int x, int y) {
  // Multiplication binds tighter than ^, so each coordinate is scaled by its own odd constant
  // before the four are combined. Unsigned arithmetic wraps by definition, which makes overflow
  // here well defined.
  uint32_t h = static_cast<uint32_t>(n) * 0x9E3779B1u ^ static_cast<uint32_t>(plane) * 0x85EBCA77u ^
               static_cast<uint32_t>(x) * 0xC2B2AE3Du ^ static_cast<uint32_t>(y) * 0x27D4EB2Fu;
  // Folds the high bits into the low ones, so that the next multiplication can carry them upward
  // again.
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  // The top byte is used because carries in a multiplication only travel upward: the high bits
  // depend on far more of the input than the low ones.
  return static_cast<uint8_t>(h >> 24);
}

VideoInfo Frames(int frames, int image_type = VideoInfo::IT_TFF) {
  VideoInfo vi = test_support::Yv12Info(64, 48, frames, 25);
  vi.image_type = image_type;
  return vi;
}

// One chain of filters to compare with itself. The test calls build twice on separate sources, so
// a builder must not keep state between calls.
struct Pipeline {
  const char* label;
  std::function<PClip(PClip source)> build;
  // Has to suit the first filter of the chain: a chain that weaves its source directly needs a
  // field-based one, the others a source of whole frames.
  int image_type;  // of the source
};

const Pipeline kPipelines[] = {
    {"separated fields", [](PClip s) { return frameserver::SeparateFields(s, FieldOrder::TopFirst); }, VideoInfo::IT_TFF},
    {"woven again (views)",
     [](PClip s) {
       // Splitting and weaving must name the same field order, here and in the bobbed chains
       // below, and it matches the source's image_type.
       return frameserver::WeaveFields(frameserver::SeparateFields(s, FieldOrder::BottomFirst), FieldOrder::BottomFirst);
     },
     VideoInfo::IT_BFF},
    {"woven from separate fields (interleaved)",
     [](PClip s) { return frameserver::WeaveFields(s, FieldOrder::TopFirst); }, VideoInfo::IT_FIELDBASED},
    {"bobbed fields",
     [](PClip s) {
       return frameserver::BobFields(frameserver::SeparateFields(s, FieldOrder::TopFirst), FieldOrder::TopFirst);
     },
     VideoInfo::IT_TFF},
    {"bobbed fields read ahead",
     [](PClip s) {
       // The same chain as plain bobbing but bottom field first, with a reader ahead of it, so the
       // filters below are called from the prefetcher's threads as well.
       return frameserver::Prefetch(
           frameserver::BobFields(frameserver::SeparateFields(s, FieldOrder::BottomFirst), FieldOrder::BottomFirst), 4,
           8);
     },
     VideoInfo::IT_BFF},
};

TEST(ConcurrentRequests, GiveTheFramesOneThreadGets) {
  for (const Pipeline& pipeline : kPipelines) {
    SCOPED_TRACE(pipeline.label);
    const VideoInfo vi = Frames(24, pipeline.image_type);
    const PClip sequential = pipeline.build(PClip(new SharedClip(vi, Noise)));
    // A second source and a second chain: reusing the first would let the threads find frames that
    // the sequential run had already made.
    const PClip concurrent = pipeline.build(PClip(new SharedClip(vi, Noise)));
    frameserver::Environment env;
    const test_support::FrameList expected = test_support::SequentialFrames(*sequential, &env);
    const std::vector<test_support::FrameList> seen = test_support::ConcurrentFrames(*concurrent, &env, kThreads);
    // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, so that a mismatch prints the thread
    // number and not the contents of whole frame lists.
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(seen[static_cast<size_t>(t)] == expected) << "thread " << t;
  }
}

TEST(ConcurrentRequests, SplittingFieldsFetchesEachFrameOnce) {
  // The PClip below owns the clip; this raw pointer only reads its request counters and is valid
  // as long as that PClip lives.
  auto* source = new SharedClip(Frames(24), Noise);
  const PClip frames(source);
  const PClip fields = frameserver::SeparateFields(frames, FieldOrder::TopFirst);
  frameserver::Environment env;
  test_support::ConcurrentFrames(*fields, &env, kThreads);
  // Fields 2n and 2n + 1 both come from frame n, and eight threads ask for them, yet the source
  // may be asked only once.
  for (int n = 0; n < 24; ++n) EXPECT_EQ(source->Requests(n), 1) << "frame " << n;
}

TEST(ConcurrentRequests, BobbingMakesEachFieldOnce) {
  // The source's frames already stand for fields, so no SeparateFields sits in between and the
  // counters show what the bobber itself asks for.
  auto* source = new SharedClip(Frames(8, VideoInfo::IT_FIELDBASED | VideoInfo::IT_TFF), Noise);
  const PClip fields(source);
  const PClip bobbed = frameserver::BobFields(fields, FieldOrder::TopFirst);
  frameserver::Environment env;
  test_support::ConcurrentFrames(*bobbed, &env, kThreads);
  for (int n = 0; n < 8; ++n) EXPECT_EQ(source->Requests(n), 1) << "field " << n;
}

// A frame that failed is not kept: every thread waiting for it sees the
// error, and a later request fetches it again.
TEST(ConcurrentRequests, AFailureReachesEveryWaiterAndIsNotKept) {
  // The last argument lists the frames that throw; frame 2 does so on each request, with the text
  // checked below.
  auto* source = new SharedClip(Frames(6), Noise, {2});
  const PClip frames(source);
  const PClip fields = frameserver::SeparateFields(frames, FieldOrder::TopFirst);
  frameserver::Environment env;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        // Threads alternate between fields 4 and 5, the two halves of the failing frame 2. A
        // thread that saw no error would leave its string empty and fail the comparison after the
        // joins.
        fields->GetFrame(4 + t % 2, &env);
      } catch (const AvisynthError& error) {
        errors[static_cast<size_t>(t)] = error.msg;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "frame 2 failed");
  // How often frame 2 was tried depends on timing, since a thread arriving after a failure starts
  // a new fetch. Only the increase by one is therefore checked.
  const int tried = source->Requests(2);
  EXPECT_THROW(fields->GetFrame(4, &env), AvisynthError);
  EXPECT_EQ(source->Requests(2), tried + 1);
  // Field 6 belongs to frame 3, which is unaffected by the failure. A field is 64x24 luma samples
  // plus half as many for the two chroma planes, 2304 bytes.
  EXPECT_EQ(test_support::FrameBytes(fields->GetFrame(6, &env)).size(), 64u * 24 * 3 / 2);
}

TEST(Environment, FramesMadeCopiedAndFreedOnManyThreadsKeepTheirBytes) {
  frameserver::Environment env;
  // Pooled (frame-sized) and small blocks alike; each task fills its frame,
  // makes a writable copy of it, changes the copy and reads both back.
  auto task = [&](int i) {
    // Every third task is small. As the threads step by 8, which shares no factor with 3, each of
    // them meets both sizes.
    const VideoInfo vi = test_support::Yv12Info(i % 3 == 0 ? 16 : 720, i % 3 == 0 ? 8 : 576, 1);
    PVideoFrame frame = env.NewVideoFrame(vi);
    for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
      unsigned char* row = frame->GetWritePtr(plane);
      // Rows are a pitch apart, which may be more than the row size; the padding is neither
      // written nor compared.
      for (int y = 0; y < frame->GetHeight(plane); ++y, row += frame->GetPitch(plane))
        for (int x = 0; x < frame->GetRowSize(plane); ++x) row[x] = Noise(i, plane, x, y);
    }
    // This copies only the reference. With two holders the frame is no longer writable, so
    // MakeWritable has to give the copy a buffer of its own.
    PVideoFrame copy = frame;
    env.MakeWritable(&copy);
    copy->GetWritePtr(PLANAR_Y)[0] ^= 0xFF;
    std::vector<uint8_t> bytes = test_support::FrameBytes(frame);
    const std::vector<uint8_t> copied = test_support::FrameBytes(copy);
    bytes.insert(bytes.end(), copied.begin(), copied.end());
    return bytes;
  };
  constexpr int kTasks = 96;
  // Filled by one thread before any other starts, with the same task and environment, as the
  // answer the threads must reproduce.
  std::vector<std::vector<uint8_t>> expected;
  for (int i = 0; i < kTasks; ++i) expected.push_back(task(i));
  std::vector<std::vector<uint8_t>> seen(kTasks);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes tasks t, t + 8, t + 16 and so on, 12 of the 96. No index is shared, so the
      // results need no lock.
      for (int i = t; i < kTasks; i += kThreads) seen[static_cast<size_t>(i)] = task(i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kTasks; ++i) EXPECT_TRUE(seen[static_cast<size_t>(i)] == expected[static_cast<size_t>(i)]) << i;
}

// Waits until frame n of source has been asked for; the minute allowed only
// ends a hang, it measures nothing.
void AwaitRequest(const SharedClip& source, int n) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (source.Requests(n) == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // ASSERT returns from this helper only; the calling test records the failure and carries on.
  ASSERT_GT(source.Requests(n), 0) << "frame " << n << " was never asked for";
}

TEST(Prefetch, AnswersEveryRequestAsTheClipDoes) {
  const VideoInfo vi = Frames(30);
  const PClip direct(new SharedClip(vi, Noise));
  const PClip ahead = frameserver::Prefetch(PClip(new SharedClip(vi, Noise)), 3, 8);
  frameserver::Environment env;
  // Walks forward, backward, in jumps and past both ends of the 30 frames. All four run on one
  // prefetching clip, so each order starts with whatever the previous one left behind.
  const std::vector<int> orders[] = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
      {29, 28, 27, 20, 12, 0},
      {5, 3, 7, 6, 21, 22, 2, 29, 28, 1},
      {-3, 0, 29, 30, 1000, 15},
  };
  for (const std::vector<int>& order : orders) {
    for (int n : order)
      EXPECT_EQ(test_support::FrameBytes(ahead->GetFrame(n, &env)), test_support::FrameBytes(direct->GetFrame(n, &env)))
          << n;
  }
}

TEST(Prefetch, MakesTheNextFramesOnItsOwnThreadsAndNoFurther) {
  auto* source = new SharedClip(Frames(30), Noise);
  const PClip ahead = frameserver::Prefetch(PClip(source), 2, 8);
  frameserver::Environment env;
  ahead->GetFrame(0, &env);
  // The frames ahead are made on other threads, so the checks below have to wait until each has
  // been requested.
  for (int n = 1; n <= 8; ++n) AwaitRequest(*source, n);
  for (int n = 1; n <= 8; ++n) EXPECT_TRUE(source->RequestedElsewhere(n, std::this_thread::get_id())) << n;
  // The reach is 8, so a request for frame 0 stops at frame 8. This has to be checked before the
  // next request, which may move the reach on.
  for (int n = 9; n < 30; ++n) EXPECT_EQ(source->Requests(n), 0) << n;
  // Read ahead once, served without a second request.
  ahead->GetFrame(5, &env);
  EXPECT_EQ(source->Requests(5), 1);
}

// Which thread made each frame of its child.
class MakerRecord : public GenericVideoFilter {
 public:
  explicit MakerRecord(PClip child)
      : GenericVideoFilter(std::move(child)), makers_(static_cast<size_t>(vi.num_frames)) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    {
      // Held only for the note and released before the child is called, so that several threads
      // can still make frames at the same time.
      const std::lock_guard<std::mutex> lock(mutex_);
      // Frame numbers are used as they come, so they must lie within the clip. A repeated request
      // replaces the earlier maker.
      makers_[static_cast<size_t>(n)] = std::this_thread::get_id();
    }
    return child->GetFrame(n, env);
  }
  std::thread::id Maker(int n) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return makers_[static_cast<size_t>(n)];
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::thread::id> makers_;
};

// Made two together, the frames of each pair (the fields of one frame) come
// from one thread; one at a time, threads take turns.
TEST(Prefetch, FramesMadeTogetherComeFromOneThread) {
  constexpr int kFrames = 40;
  for (const int together : {1, 2}) {
    SCOPED_TRACE(testing::Message() << together << " together");
    auto* record = new MakerRecord(PClip(new SharedClip(Frames(kFrames), Noise)));
    const PClip ahead = frameserver::Prefetch(PClip(record), 4, 8, together);
    frameserver::Environment env;
    for (int n = 0; n < kFrames; ++n) {
      ahead->GetFrame(n, &env);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a slow reader: the threads keep ahead
    }
    int pairs_of_one_maker = 0;
    // Counts the pairs (4,5) to (38,39), 18 of them; frames 0 to 3 are not judged. Every frame has
    // been read by now, so no default thread id is compared.
    for (int k = 2; k < kFrames / 2; ++k) pairs_of_one_maker += record->Maker(2 * k) == record->Maker(2 * k + 1);
    // Pairs made together must all match, 18 of 18. Singly made frames may still share a thread by
    // chance, so there a single split pair is enough.
    if (together == 2) EXPECT_EQ(pairs_of_one_maker, kFrames / 2 - 2);
    else EXPECT_LT(pairs_of_one_maker, kFrames / 2 - 2);
  }
}

TEST(Prefetch, AFrameFailingAheadFailsOnlyWhenAskedFor) {
  auto* source = new SharedClip(Frames(12), Noise, {5});
  const PClip ahead = frameserver::Prefetch(PClip(source), 2, 8);
  frameserver::Environment env;
  for (int n = 0; n < 5; ++n) EXPECT_NO_THROW(ahead->GetFrame(n, &env)) << n;
  // Ensures that frame 5 has already been tried ahead, so that the request below meets a failure
  // which happened before anyone wanted the frame.
  AwaitRequest(*source, 5);
  try {
    ahead->GetFrame(5, &env);
    ADD_FAILURE() << "frame 5 did not fail";
  } catch (const AvisynthError& error) {
    EXPECT_STREQ(error.msg, "frame 5 failed");
  }
  EXPECT_NO_THROW(ahead->GetFrame(6, &env));
}

}  // namespace
