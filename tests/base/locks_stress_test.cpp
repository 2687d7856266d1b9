// Many threads taking the lock wrappers many times: plain counters and
// occupancy counts show any break of exclusion (and, under the thread
// sanitizer, any unordered access).
#include "common/base/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr int kLockingThreads = 8;
constexpr int kLockRounds = 5000;

// Runs body(thread index) on kLockingThreads threads and waits for them all.
template <class F>
void RunThreads(int count, F body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back(body, i);
  for (auto& thread : threads) thread.join();
}

TEST(LocksStress, MutexGuardsAPlainCounter) {
  GMutex mutex;
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  RunThreads(kLockingThreads, [&](int index) {
    // Every other thread waits with a time-out, trying again until it gets in.
    const uint32_t timeout = index % 2 ? 1000 : platform::kInfinite;
    for (int done = 0; done < kLockRounds;) {
      GMutex::GLock hold(mutex, timeout);
      if (!hold.GetHandle()) continue;
      ++done;
      GMutex::GLock nested(mutex, 0);
      if (inside.fetch_add(1) != 0) ++overlaps;
      ++counter;
      inside.fetch_sub(1);
    }
  });
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, long{kLockingThreads} * kLockRounds);
}

TEST(LocksStress, SemaphoreAdmitsAtMostItsMaximum) {
  constexpr long kMaximum = 3;
  GSemaphore semaphore(kMaximum, kMaximum);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<long> entries{0};
  RunThreads(kLockingThreads, [&](int) {
    for (int round = 0; round < kLockRounds; ++round) {
      ASSERT_TRUE(GMutex::Acquire(semaphore.GetHandle(), platform::kInfinite));
      const int now = inside.fetch_add(1) + 1;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      ++entries;
      inside.fetch_sub(1);
      ASSERT_TRUE(GSemaphore::Release(semaphore.GetHandle()));
    }
  });
  EXPECT_LE(most.load(), kMaximum);
  EXPECT_EQ(entries.load(), long{kLockingThreads} * kLockRounds);
}

// Writers keep two plain fields equal; readers, some with short time-outs
// that make them give up while a writer holds the lock, check them.
TEST(LocksStress, ReadersAndWritersExcludeEachOther) {
  constexpr int kWriters = 3;
  GRWLock lock;
  long first = 0;
  long second = 0;
  long writes = 0;
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<int> violations{0};
  std::atomic<long> reads{0};
  RunThreads(kLockingThreads, [&](int index) {
    for (int round = 0; round < kLockRounds; ++round) {
      if (index < kWriters) {
        GRWLock::GWriteLock hold(lock, index == 0 ? platform::kInfinite : 50);
        if (!hold.GetLock()) continue;
        if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) ++violations;
        ++first;
        ++second;
        ++writes;
        writers_inside.fetch_sub(1);
      } else {
        const uint32_t timeout = index % 2 ? platform::kInfinite : static_cast<uint32_t>(round % 3);
        GRWLock::GReadLock hold(lock, timeout);
        if (!hold.GetLock()) continue;
        readers_inside.fetch_add(1);
        if (writers_inside.load() != 0 || first != second) ++violations;
        ++reads;
        readers_inside.fetch_sub(1);
      }
    }
  });
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(first, writes);
  EXPECT_GE(writes, long{kLockRounds});
  EXPECT_GT(reads.load(), 0);
  // Nothing is left held: a writer and then a reader get in at once.
  EXPECT_TRUE(GRWLock::GWriteLock(lock, 0).GetLock());
  EXPECT_TRUE(GRWLock::GReadLock(lock, 0).GetLock());
}

}  // namespace
