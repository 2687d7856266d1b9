// Many request threads look one new name up with the background flag while
// the housekeeping collection resolves it: every thread sees the pending or
// the resolved entry, never a torn one, and the cache ends with the name
// and its address filed under one entry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/host/dnscache.h"
#include "tests/host/dns_fixture.h"

namespace {

using testing_support::TableResolver;
using testing_support::TestDNSHost;

constexpr int kLookupThreads = 16;
constexpr int kLookupRounds = 50;
constexpr int kMaxRoundsPerThread = 20000;

TEST(DNSCacheStressTest, SixteenThreadsFindANameWhileTheCollectionResolvesIt) {
  for (int round = 0; round < kLookupRounds; ++round) {
    TableResolver resolver;
    resolver.AddName("busy.example", {"10.5.5.5"});
    resolver.AddReverse("10.5.5.5", "busy.example");
    TestDNSHost host;
    DNSCache cache(resolver, host);
    std::atomic<int> ready{0};
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kLookupThreads; ++t) {
      threads.emplace_back([&] {
        ++ready;
        while (ready.load() < kLookupThreads + 1) std::this_thread::yield();
        for (int i = 0; i < kMaxRoundsPerThread; ++i) {
          const refptr<DNSEntry> entry = cache.Find(" busy.example", true);
          if (entry->host_name != "busy.example") bad = true;
          if (entry->IsComplete()) {
            if (entry->address != "10.5.5.5" || entry->family != DNSEntry::kIPv4) bad = true;
            return;
          }
        }
      });
    }
    ++ready;
    while (ready.load() < kLookupThreads + 1) std::this_thread::yield();
    for (int i = 0; i < kMaxRoundsPerThread && !cache.Find("busy.example", true)->IsComplete(); ++i) cache.GC();
    for (std::thread& thread : threads) thread.join();
    ASSERT_FALSE(bad.load()) << "round " << round;
    const refptr<DNSEntry> by_name = cache.Find("busy.example", true);
    ASSERT_TRUE(by_name->IsComplete()) << "round " << round;
    EXPECT_EQ(by_name.get(), cache.Find("10.5.5.5", true).get()) << "round " << round;
    EXPECT_GE(host.wakes.load(), 1);
  }
}

}  // namespace
