// The cache under concurrent use: one new name wanted by many threads, a
// dependency cycle expired while it is refreshed, links made while a walk
// runs, and users deleted while their used object expires.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/cache/cache_fixture.h"

namespace {

// Counts factory calls from whichever thread makes them, hence atomic. The test sets it back to 0
// before each round, so the count covers one name only.
std::atomic<int> g_made{0};

// A factory receives just the name and the extra text, so its count has to live outside it.
GCacheObj* CountedFactory(const char* name, const char* extra) {
  g_made.fetch_add(1);
  return new CountingObj(name, extra);
}

// Runs body(i) on n threads at once.
template <class F>
void OnThreads(int n, F&& body) {
  // A starting gate: each thread takes one off and spins until the count is 0, so no body starts
  // before the last thread exists and the bodies overlap as much as possible.
  std::atomic<int> waiting{n};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // The index is copied because the loop goes on changing it while the thread starts.
    threads.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      body(i);
    });
  }
  // The threads use this function's locals by reference, so all must end before it returns.
  for (std::thread& thread : threads) thread.join();
}

using CacheStressTest = CacheTest;

TEST_F(CacheStressTest, SixteenThreadsWantOneNewName) {
  // Every round takes a name not yet in the cache, so the race to make it is run 20 times.
  for (int round = 0; round < 20; ++round) {
    g_made.store(0);
    const GStr name = GStr::Printf("/New%d.zml", round);
    std::vector<GCacheObj*> seen(16);
    // Each thread writes only its own slot, so the vector needs no lock. The raw pointers stay
    // valid because the cache keeps its own reference.
    OnThreads(16, [&](int i) { seen[static_cast<size_t>(i)] = cache_->GetObj(name.c_str(), nullptr, CountedFactory, false).get(); });
    EXPECT_EQ(g_made.load(), 1);
    for (GCacheObj* obj : seen) EXPECT_EQ(obj, seen[0]);
    // Looked up without a refresh, so that reading the count cannot add a build.
    refptr<GCacheObj> obj = cache_->GetObj(name.c_str(), nullptr, nullptr, true);
    EXPECT_EQ(Builds(obj), 1) << "built once";
  }
}

TEST_F(CacheStressTest, ACycleExpiresAndEndsWhileRefreshed) {
  refptr<GCacheObj> a = Get("A");
  refptr<GCacheObj> b = Get("B");
  a->Uses("B", nullptr, nullptr);
  b->Uses("A", nullptr, nullptr);
  OnThreads(8, [&](int i) {
    for (int n = 0; n < 200; ++n) {
      // Threads 0 and 4 expire A, 2 and 6 expire B, and the odd ones refresh both.
      if (i % 2 == 0) {
        (i % 4 == 0 ? a : b)->SetExpired(true);
      } else {
        a->Refresh();
        b->Refresh();
      }
    }
  });
  // The last mark of the race may have come after the last refresh, so each object is refreshed
  // once more in quiet before the flags are checked.
  a->Refresh();
  b->Refresh();
  EXPECT_FALSE(a->IsExpired());
  EXPECT_FALSE(b->IsExpired());
}

TEST_F(CacheStressTest, LinksAreMadeWhileTheUsersAreWalked) {
  refptr<GCacheObj> table = Get("table");
  OnThreads(8, [&](int i) {
    for (int n = 0; n < 100; ++n) {
      if (i == 0) {
        table->SetExpired(true);
      } else {
        refptr<GCacheObj> user = Get(GStr::Printf("user%d_%d", i, n).c_str());
        user->Uses("table", nullptr, nullptr);
      }
    }
  });
  // Threads 1 to 7 link 100 users each under names that never repeat: 7 * 100 = 700.
  EXPECT_EQ(table->CountUsers(), 700u);
}

TEST_F(CacheStressTest, UsersDeletedWhileTheirUsedObjectExpires) {
  refptr<GCacheObj> table = Get("table");
  OnThreads(8, [&](int i) {
    for (int n = 0; n < 100; ++n) {
      if (i == 0) {
        table->SetExpired(true);
        // The other spelling finds the same object, so no placeholder is added and the final count
        // stays 1.
        cache_->SetDirty("TABLE");
      } else {
        const GStr name = GStr::Printf("page%d_%d", i, n);
        refptr<GCacheObj> user = Get(name.c_str());
        user->Uses("table", nullptr, nullptr);
        // Gone from the cache and, with the last reference, deleted.
        user->Detach();
      }
    }
  });
  EXPECT_EQ(table->CountUsers(), 0u);
  EXPECT_EQ(cache_->Count(), 1u);
}

}  // namespace
