#include "cadence/loop_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace morvane {
namespace {

// Every index of every loop is worked exactly once, loop after loop on the
// same threads, whatever the loop's size against the thread count.
TEST(LoopThreads, WorksEveryIndexOnceInEveryLoop) {
  LoopThreads loops(6);
  for (int32_t count : {0, 1, 15, 16, 97, 1000, 5, 4096}) {
    std::vector<std::atomic<int>> calls(static_cast<size_t>(count));
    for (auto& c : calls) c = 0;
    loops.forEach(count, [&](int32_t i) { ++calls[static_cast<size_t>(i)]; });
    for (int32_t i = 0; i < count; ++i) ASSERT_EQ(calls[static_cast<size_t>(i)].load(), 1) << count << " " << i;
  }
}

// A failing piece of work reaches the caller once the loop is over, the
// lowest one's where several fail, and the threads serve the next loop.
TEST(LoopThreads, RaisesAFailureAndGoesOn) {
  LoopThreads loops(4);
  std::atomic<int> calls{0};
  try {
    loops.forEach(400, [&](int32_t i) {
      ++calls;
      if (i == 350) throw std::runtime_error("piece 350");
      if (i == 120) throw std::runtime_error("piece 120");
    });
    ADD_FAILURE() << "no failure raised";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "piece 120");
  }
  EXPECT_GE(calls.load(), 301);  // the other parts ran to their ends
  std::atomic<int> again{0};
  loops.forEach(400, [&](int32_t) { ++again; });
  EXPECT_EQ(again.load(), 400);
}

// Loops started from several threads at once all finish, each index once.
TEST(LoopThreads, LoopsFromSeveralThreadsAtOnceAllFinish) {
  LoopThreads loops(4);
  std::vector<std::thread> callers;
  std::vector<std::atomic<int>> sums(6);
  for (auto& s : sums) s = 0;
  for (size_t c = 0; c < sums.size(); ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) loops.forEach(300, [&](int32_t i) { sums[c] += i; });
    });
  }
  for (std::thread& t : callers) t.join();
  for (const auto& s : sums) EXPECT_EQ(s.load(), 20 * (299 * 300 / 2));
}

// Two loops at once share the threads: the second is not left to its
// caller alone while the first holds them.
TEST(LoopThreads, TwoLoopsAtOnceBothGetTheThreads) {
  LoopThreads loops(4);
  std::mutex mutex;
  std::set<std::thread::id> workers[2];
  auto loop = [&](int which) {
    loops.forEach(64, [&](int32_t) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        workers[which].insert(std::this_thread::get_id());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  };
  std::thread first(loop, 0), second(loop, 1);
  first.join();
  second.join();
  EXPECT_GT(workers[0].size(), 1u);
  EXPECT_GT(workers[1].size(), 1u);
}

// Helpers that have gone to sleep between loops are woken for the next one,
// loop after loop: none is left to its caller alone.
TEST(LoopThreads, HelpersAsleepBetweenLoopsAreWokenForTheNext) {
  LoopThreads loops(4);
  for (int round = 0; round < 12; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // long past the helpers' last look
    std::mutex mutex;
    std::set<std::thread::id> workers;
    loops.forEach(64, [&](int32_t) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        workers.insert(std::this_thread::get_id());
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    });
    EXPECT_GT(workers.size(), 2u) << "round " << round;
  }
}

}  // namespace
}  // namespace morvane
