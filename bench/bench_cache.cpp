// The object cache's hit path: GetObj on 1,000 mixed-case names with 1, 4
// and 16 threads, against a standard unordered map behind a standard mutex
// with the same lower-casing; the refresh of an unchanged object; and the
// string hash map's find and insert.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/base/hashmap.h"
#include "common/cache/cache.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "platform/codepage.h"

namespace {

constexpr int kNames = 1000;

// Mixed-case names as pages and tables are named.
const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (int i = 0; i < kNames; ++i) list.push_back("/App/Module" + std::to_string(i % 37) + "/Page_" + std::to_string(i) + ".ZML");
    return list;
  }();
  return names;
}

// One engine with its cache holding an object for every name, built.
GCache* FilledCache() {
  static GCache* cache = [] {
    static refptr<GGlobal> global = new GGlobal(nullptr, "bench");
    GCache* made = global->GetCache();
    for (const std::string& name : Names()) made->GetObj(name.c_str(), nullptr, GThread::NewCacheObj, false);
    return made;
  }();
  return cache;
}

void BM_GetObjHit(benchmark::State& state) {
  GCache* cache = FilledCache();
  const std::vector<std::string>& names = Names();
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    refptr<GCacheObj> obj = cache->GetObj(names[i % kNames].c_str(), nullptr, nullptr, false);
    benchmark::DoNotOptimize(obj.get());
    ++i;
  }
}
BENCHMARK(BM_GetObjHit)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// The yardstick: the same lookups in a standard map behind a standard mutex.
struct StdCache {
  std::mutex mutex;
  std::unordered_map<std::string, refptr<GCacheObj>> map;
};

StdCache& FilledStdCache() {
  static StdCache* cache = [] {
    auto* made = new StdCache;
    for (const std::string& name : Names()) {
      std::string key = name;
      for (char& c : key) c = static_cast<char>(codepage::ToLower1252(static_cast<unsigned char>(c)));
      made->map.emplace(key, new GCacheObj(name.c_str(), nullptr));
    }
    return made;
  }();
  return *cache;
}

void BM_StdMapHit(benchmark::State& state) {
  StdCache& cache = FilledStdCache();
  const std::vector<std::string>& names = Names();
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    std::string key = names[i % kNames];
    for (char& c : key) c = static_cast<char>(codepage::ToLower1252(static_cast<unsigned char>(c)));
    refptr<GCacheObj> obj;
    {
      std::lock_guard<std::mutex> hold(cache.mutex);
      auto found = cache.map.find(key);
      if (found != cache.map.end()) obj = found->second;
    }
    benchmark::DoNotOptimize(obj.get());
    ++i;
  }
}
BENCHMARK(BM_StdMapHit)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// Refresh of a built file object inside its polling interval: no lock, no
// file status.
void BM_RefreshUnchanged(benchmark::State& state) {
  GCache* cache = FilledCache();
  char path[] = "/tmp/fennor_bench_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd >= 0) ::close(fd);
  refptr<GCacheObj> obj = cache->GetObj("/bench/file.txt", path, GThread::NewCacheObj, false);
  for (auto _ : state) obj->Refresh();
  cache->RemoveObj(obj.get());
  std::remove(path);
}
BENCHMARK(BM_RefreshUnchanged);

void BM_StringHashMapFind(benchmark::State& state) {
  StringHashMap<int> map;
  const std::vector<std::string>& names = Names();
  for (int i = 0; i < kNames; ++i) map.Set(GStr(names[static_cast<size_t>(i)]), i);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.Find(names[i % kNames]));
    ++i;
  }
}
BENCHMARK(BM_StringHashMapFind);

void BM_StringHashMapInsert(benchmark::State& state) {
  const std::vector<std::string>& names = Names();
  std::vector<GStr> keys(names.begin(), names.end());
  for (auto _ : state) {
    StringHashMap<int> map;
    for (int i = 0; i < kNames; ++i) map.Set(keys[static_cast<size_t>(i)], i);
    benchmark::DoNotOptimize(map.Count());
  }
  state.SetItemsProcessed(state.iterations() * kNames);
}
BENCHMARK(BM_StringHashMapInsert);

}  // namespace
