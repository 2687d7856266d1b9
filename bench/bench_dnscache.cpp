// The DNS cache's hits and the match of a 10-entry host list, on 1 and 8
// threads, against a std::unordered_map under one std::mutex doing the same
// lookups; and one collection over 8,000 and 32,000 pending client
// addresses, whose time grows in proportion to their number. The cache is
// filled from a table of names (no name server).
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/host/dnscache.h"
#include "common/host/hostlist.h"
#include "tests/host/dns_fixture.h"

namespace {

constexpr int kNames = 1000;

std::string Name(int i) { return "host" + std::to_string(i) + ".example.com"; }
std::string Address(int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

// A cache holding kNames resolved names (and their addresses).
struct FilledCache {
  FilledCache() {
    for (int i = 0; i < kNames; ++i) {
      resolver.AddName(Name(i), {Address(i)});
      keys.emplace_back(Name(i).c_str());
    }
    for (const GStr& key : keys) cache.Find(key, false);
  }
  testing_support::TableResolver resolver;
  testing_support::TestDNSHost host;
  DNSCache cache{resolver, host};
  std::vector<GStr> keys;
};

FilledCache& Filled() {
  static FilledCache filled;
  return filled;
}

void BM_DNSCacheFindHit(benchmark::State& state) {
  FilledCache& filled = Filled();
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    refptr<DNSEntry> entry = filled.cache.Find(filled.keys[i++ % kNames], true);
    benchmark::DoNotOptimize(entry.get());
  }
}
BENCHMARK(BM_DNSCacheFindHit)->Threads(1)->Threads(8)->UseRealTime();

// One collection over as many pending client addresses as the row says
// (each reverse lookup fails at once: the table knows none). The setting up
// of the cache is not timed.
void BM_DNSCacheCollectPending(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<GStr> clients;
  for (int i = 0; i < count; ++i) clients.emplace_back(Address(i).c_str());
  testing_support::TableResolver resolver;
  testing_support::TestDNSHost host;
  for (auto _ : state) {
    state.PauseTiming();
    auto cache = std::make_unique<DNSCache>(resolver, host);
    cache->SetLimit(static_cast<uint32_t>(count));
    for (const GStr& client : clients) cache->Find(client, true);
    state.ResumeTiming();
    cache->GC();
    state.PauseTiming();
    cache.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(count);
}
BENCHMARK(BM_DNSCacheCollectPending)->Arg(8000)->Arg(32000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// The same lookups in a standard map of shared entries under one mutex.
struct MutexMap {
  MutexMap() {
    for (int i = 0; i < kNames; ++i) {
      map.emplace(Name(i), std::make_shared<std::string>(Address(i)));
      keys.push_back(Name(i));
    }
  }
  std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<std::string>> map;
  std::vector<std::string> keys;
};

MutexMap& Mutexed() {
  static MutexMap mutexed;
  return mutexed;
}

void BM_MutexMapFind(benchmark::State& state) {
  MutexMap& mutexed = Mutexed();
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    std::shared_ptr<std::string> entry;
    {
      std::lock_guard<std::mutex> hold(mutexed.lock);
      entry = mutexed.map.find(mutexed.keys[i++ % kNames])->second;
    }
    benchmark::DoNotOptimize(entry.get());
  }
}
BENCHMARK(BM_MutexMapFind)->Threads(1)->Threads(8)->UseRealTime();

// A list of ten entries of every kind whose last entry admits the client
// 10.0.1.5 (host261.example.com): each match tries all ten.
constexpr char kTenEntries[] =
    "!192.168.0.0/16, 172.16.0.0/12, 10.9., .example.org, !www.example.net, admin.example.com, 127.0.0.1, "
    "10.0.0.7, .lan, 10.0.1.0/24";

void BM_HostListMatch(benchmark::State& state) {
  FilledCache& filled = Filled();
  static const GHostList list = [] {
    GHostList made;
    made.Parse(kTenEntries);
    return made;
  }();
  const GStr client = Address(261).c_str();
  for (auto _ : state) benchmark::DoNotOptimize(list.Match(filled.cache, client));
}
BENCHMARK(BM_HostListMatch)->Threads(1)->Threads(8)->UseRealTime();

// The same decision from a standard map of allowed clients under one mutex.
void BM_MutexMapAllowed(benchmark::State& state) {
  static std::mutex lock;
  static const std::unordered_map<std::string, int> allowed = [] {
    std::unordered_map<std::string, int> made;
    for (int i = 0; i < kNames; ++i) made.emplace(Address(i), 1);
    return made;
  }();
  const std::string client = Address(261);
  for (auto _ : state) {
    std::lock_guard<std::mutex> hold(lock);
    benchmark::DoNotOptimize(allowed.find(client)->second);
  }
}
BENCHMARK(BM_MutexMapAllowed)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
