#include "cadence/made_once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace morvane {
namespace {

// Threads asking for the same key at once get one result, made once, and
// those asking for another key are not held up by it.
TEST(MadeOnce, ThreadsAskingAtOnceShareOneMaking) {
  MadeOnce<int> made;
  std::atomic<int> makings{0};
  std::vector<std::thread> askers;
  std::vector<const int*> got(8);
  for (int t = 0; t < 8; ++t) {
    askers.emplace_back([&, t] {
      got[static_cast<size_t>(t)] = made.get(t % 2, [&] {
                                          ++makings;
                                          std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                          return std::make_shared<const int>(t % 2);
                                        }).get();
    });
  }
  for (std::thread& asker : askers) asker.join();
  EXPECT_EQ(makings.load(), 2);
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(got[static_cast<size_t>(t)], got[static_cast<size_t>(t % 2)]);
    EXPECT_EQ(*got[static_cast<size_t>(t)], t % 2);
  }
}

// A result started ahead is the one handed out; forgotten keys are made
// again.
TEST(MadeOnce, AResultStartedAheadIsTheOneHandedOut) {
  MadeOnce<int> made;
  made.startAhead(5, [] { return std::make_shared<const int>(50); });
  made.startAhead(5, [] { return std::make_shared<const int>(-1); });  // already under way
  EXPECT_EQ(*made.get(5, [] { return std::make_shared<const int>(-2); }), 50);
  made.forgetBelow(6);
  EXPECT_EQ(made.size(), 0u);
  EXPECT_EQ(*made.get(5, [] { return std::make_shared<const int>(51); }), 51);
}

// A failure to make a result reaches everyone who asks for it, whether it
// was made on the asker's thread or ahead.
TEST(MadeOnce, AFailureReachesEveryAsker) {
  MadeOnce<int> made;
  auto failing = []() -> std::shared_ptr<const int> { throw std::runtime_error("cannot"); };
  EXPECT_THROW(made.get(1, failing), std::runtime_error);
  EXPECT_THROW(made.get(1, [] { return std::make_shared<const int>(1); }), std::runtime_error);
  made.startAhead(2, failing);
  EXPECT_THROW(made.get(2, [] { return std::make_shared<const int>(2); }), std::runtime_error);
}

}  // namespace
}  // namespace morvane
