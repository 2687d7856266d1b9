// Many request threads look one new name up with the background flag while
// the housekeeping collection resolves it: every thread sees the pending or
// the resolved entry, never a torn one, and the cache ends with the name
// and its address filed under one entry. And threads that look up more
// clients than the cache holds, while the collection resolves and the
// limit drops them, each get the entry of the client they asked for.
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

TEST(DNSCacheStressTest, EightThreadsFloodASmallCacheWhileTheCollectionResolves) {
  constexpr int kFloodThreads = 8;
  constexpr int kClientsPerThread = 5000;
  constexpr uint32_t kFloodLimit = 50;
  TableResolver resolver;
  for (int i = 0; i < 64; ++i) {
    const std::string address = "10.7.0." + std::to_string(i);
    resolver.AddName("n" + std::to_string(i) + ".example", {address});
    resolver.AddReverse(address, "n" + std::to_string(i) + ".example");
  }
  TestDNSHost host;
  DNSCache cache(resolver, host);
  cache.SetLimit(kFloodLimit);
  std::atomic<int> running{kFloodThreads};
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kFloodThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kClientsPerThread; ++i) {
        // Names and addresses that the table resolves, shared by the
        // threads, among clients of each thread's own.
        const int n = (i * kFloodThreads + t) % 64;
        const std::string key = i % 3 == 0   ? "n" + std::to_string(n) + ".example"
                                : i % 3 == 1 ? "10.7.0." + std::to_string(n)
                                             : "10." + std::to_string(t + 8) + "." + std::to_string(i / 256) + "." +
                                                   std::to_string(i % 256);
        const refptr<DNSEntry> entry = cache.Find(GStr(key.c_str()), i % 7 != 0);
        if (entry->key != key.c_str() && entry->host_name != key.c_str() && entry->address != key.c_str()) {
          bad = true;
        }
      }
      --running;
    });
  }
  while (running.load() > 0) cache.GC();
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(bad.load());
  EXPECT_LE(cache.GetEntryCount(), kFloodLimit + 1);
  EXPECT_LE(cache.GetCount(), 3 * kFloodLimit + 2);
}

}  // namespace
