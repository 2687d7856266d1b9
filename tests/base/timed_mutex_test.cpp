// GTimedMutex: re-entrant for its owner, bounded waits for others, released
// at the end of the hold.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/base/locks.h"
#include "platform/clock.h"

namespace {

// Whether another thread takes mutex within timeout_ms, and how long it waited.
std::pair<bool, int64_t> TryFromOtherThread(GTimedMutex& mutex, uint32_t timeout_ms) {
  return std::async(std::launch::async, [&mutex, timeout_ms] {
           const int64_t start = platform::clock_ms();
           GTimedMutex::GLock hold(mutex, timeout_ms);
           return std::make_pair(hold.IsHeld(), platform::clock_ms() - start);
         })
      .get();
}

TEST(TimedMutexTest, ReentrantForItsOwnerBoundedForOthers) {
  GTimedMutex mutex;
  {
    GTimedMutex::GLock outer(mutex, 0);
    ASSERT_TRUE(outer.IsHeld());
    {
      GTimedMutex::GLock inner(mutex, 0);
      EXPECT_TRUE(inner.IsHeld());
    }
    // Still held after the inner hold ended.
    struct Case {
      uint32_t timeout_ms;
      int64_t min_wait;
    } cases[] = {{0, 0}, {80, 75}};
    for (const Case& c : cases) {
      const auto [taken, waited] = TryFromOtherThread(mutex, c.timeout_ms);
      EXPECT_FALSE(taken) << c.timeout_ms;
      EXPECT_GE(waited, c.min_wait) << c.timeout_ms;
    }
  }
  EXPECT_TRUE(TryFromOtherThread(mutex, 0).first);
}

TEST(TimedMutexTest, AWaiterGetsTheMutexWhenItIsReleased) {
  GTimedMutex mutex;
  std::promise<void> taken;
  std::promise<void> release;
  std::thread holder([&] {
    GTimedMutex::GLock hold(mutex, platform::kInfinite);
    taken.set_value();
    release.get_future().wait();
  });
  taken.get_future().wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    release.set_value();
  });
  GTimedMutex::GLock hold(mutex, 5000);
  EXPECT_TRUE(hold.IsHeld());
  releaser.join();
  holder.join();
}

}  // namespace
