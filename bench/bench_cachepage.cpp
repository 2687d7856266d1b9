// The cache's sysinfo page over 10,000 objects: the time to render it in
// each display mode and sorted by requests, and the longest wait of a
// lookup on another thread while pages render (the cache's mutex is shared
// by every request).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/cache/cache.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"

namespace {

constexpr int kObjects = 10000;

// One engine whose cache holds kObjects built objects with a few hits each.
GCache* FilledCache() {
  static GCache* cache = [] {
    static refptr<GGlobal> global = new GGlobal(nullptr, "bench");
    GCache* made = global->GetCache();
    for (int i = 0; i < kObjects; ++i) {
      const std::string name = "/App/Module" + std::to_string(i % 37) + "/Page_" + std::to_string(i) + ".zml";
      refptr<GCacheObj> obj = made->GetObj(name.c_str(), nullptr, GThread::NewCacheObj, false);
      for (int hit = 0; hit < i % 5; ++hit) obj->AddHit();
    }
    return made;
  }();
  return cache;
}

// Renders the cache page once in the mode show, sorted by sort; the page's
// size in bytes.
size_t RenderPage(GCache* cache, const char* show, const char* sort) {
  refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
  refptr<GScope> input = new GScope("input", "", false, false);
  input->SetVar("sort", ZenItem::String(sort).get());
  request->PushScope(input.get());
  cache->Display(request.get(), show);
  return request->GetOutput().GetLength();
}

const char* const kModes[] = {"normal", "prof", "refr"};

// One page; args: the mode (0 normal, 1 profiling, 2 refreshes) and the
// sort (0 by name, 1 by requests then name).
void BM_CachePage(benchmark::State& state) {
  const char* show = kModes[state.range(0)];
  const char* sort = state.range(1) == 0 ? "n" : "rn";
  GCache* cache = FilledCache();
  size_t bytes = 0;
  for (auto _ : state) bytes = RenderPage(cache, show, sort);
  state.counters["page_kB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_CachePage)->Args({0, 0})->Args({1, 0})->Args({2, 0})->Args({0, 1})->Unit(benchmark::kMillisecond);

// Normal pages while another thread looks an object up in a loop: the
// longest and the average wait of a lookup, which every request makes.
void BM_LookupWaitDuringPages(benchmark::State& state) {
  GCache* cache = FilledCache();
  std::atomic<bool> done{false};
  int64_t longest_ns = 0;
  int64_t total_ns = 0;
  int64_t lookups = 0;
  std::thread prober([&] {
    GThread::Current(true);
    while (!done.load(std::memory_order_relaxed)) {
      const auto start = std::chrono::steady_clock::now();
      refptr<GCacheObj> obj = cache->GetObj("/App/Module0/Page_0.zml", nullptr, nullptr, true);
      const int64_t waited =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
      longest_ns = std::max(longest_ns, waited);
      total_ns += waited;
      ++lookups;
    }
  });
  for (auto _ : state) RenderPage(cache, "normal", "n");
  done.store(true);
  prober.join();
  state.counters["longest_wait_ms"] = static_cast<double>(longest_ns) / 1e6;
  state.counters["average_wait_us"] = lookups == 0 ? 0 : static_cast<double>(total_ns) / static_cast<double>(lookups) / 1e3;
}
BENCHMARK(BM_LookupWaitDuringPages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
