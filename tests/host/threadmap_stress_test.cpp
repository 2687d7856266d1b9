// Threads that start, look their contexts up and end, again and again,
// while another thread walks the thread map with short tries.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/base/threadstate.h"
#include "common/host/global.h"
#include "common/host/thread.h"

namespace {

constexpr int kMapThreads = 16;
constexpr int kMapRounds = 25;
constexpr uint32_t kWalkTryMs = 100;

TEST(ThreadMapStressTest, ThreadsComeAndGoWhileTheMapIsWalked) {
  refptr<GGlobal> engine = new GGlobal(nullptr, "stress");
  // Worker threads and the walker only count mismatches here; the main thread checks the totals
  // once all have ended.
  std::atomic<bool> done{false};
  std::atomic<int> walks{0};
  std::atomic<int> wrong{0};
  std::thread walker([&] {
    while (!done.load()) {
      size_t living = 0;
      if (engine->ForEachThread(kWalkTryMs, [&](GThread* thread) {
            if (thread->IsAlive()) ++living;
            if (thread->GetThreadId() == 0) wrong.fetch_add(1);
          })) {
        // Only a walk that reports success counts; a try that fails within its 100 ms is simply
        // repeated.
        walks.fetch_add(1);
      }
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < kMapRounds; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kMapThreads; ++i) {
      threads.emplace_back([&] {
        GThread* made = engine->GetThread(true);
        if (engine->GetThread(false) != made) wrong.fetch_add(1);
        // With the slot empty, the next lookup has to go through the shared map, while other
        // threads add entries and the walker reads it.
        GThreadState::ClearSlot();
        if (engine->GetThread(false) != made || !made->IsAlive()) wrong.fetch_add(1);
        if (GThread::Current(true) != made) wrong.fetch_add(1);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  // Must come before the join, since the walker loops until it sees the flag.
  done.store(true);
  walker.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(walks.load(), 0);
  // The rounds start 16 * 25 = 400 threads, but a recycled id replaces its dead entry, so only one
  // round's worth is certain.
  EXPECT_GE(engine->GetThreadCount(), static_cast<size_t>(kMapThreads)) << "ended threads leave dead contexts";
  EXPECT_LE(engine->GetThreadCount(), engine->GetThreadBuckets());
  size_t alive = 0;
  engine->ForEachThread(kWalkTryMs, [&](GThread* thread) { alive += thread->IsAlive() ? 1 : 0; });
  EXPECT_EQ(alive, 0u) << "no thread of the rounds lives on";
}

}  // namespace
