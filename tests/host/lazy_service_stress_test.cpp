// Many threads asking for one lazily made engine service at the same time
// get one object, made once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "common/host/global.h"

namespace {

constexpr int kAskingThreads = 16;

struct Service {
  int id;
};

TEST(LazyServiceStressTest, SixteenThreadsGetOneObjectMadeOnce) {
  refptr<GGlobal> engine = new GGlobal(nullptr, "stress");
  std::atomic<Service*> slot{nullptr};
  std::atomic<int> made{0};
  std::vector<Service*> seen(kAskingThreads);
  std::vector<GCache*> caches(kAskingThreads);
  std::latch start(kAskingThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAskingThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = engine->LazyService(
          slot,
          [&] {
            // A slow construction widens the window for a second one.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return new Service{made.fetch_add(1) + 1};
          },
          __LINE__);
      caches[i] = engine->GetCache();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(1, made.load());
  for (int i = 0; i < kAskingThreads; ++i) {
    EXPECT_EQ(slot.load(), seen[i]);
    EXPECT_EQ(caches[0], caches[i]);
  }
  EXPECT_NE(nullptr, caches[0]);
  delete slot.load();
}

}  // namespace
