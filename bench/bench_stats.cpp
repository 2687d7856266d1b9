// One request's minute statistics (hold the current minute, add the
// request, two busy-thread counts, let go of the minute) on 1 and 8 threads,
// against one increment under a std::mutex, the least any shared counter
// costs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>

#include "common/host/global.h"
#include "common/host/rrdstats.h"

namespace {

GGlobal& Engine() {
  static GGlobal* engine = [] {
    GGlobal* made = new GGlobal(nullptr, "bench");
    made->AddRef();
    return made;
  }();
  return *engine;
}

void BM_RequestStats(benchmark::State& state) {
  GGlobal& engine = Engine();
  for (auto _ : state) {
    RRDStatsRecord* minute = engine.HoldCurrentStats();
    engine.AddRequestStats(0, 1, 12.5, 1.0, 2.0);
    engine.SetBusyThreads(2);
    engine.SetBusyThreads(1);
    minute->holders.fetch_sub(1);
  }
  if (state.thread_index() == 0) FreeChain(engine.TakeFinishedStats());
}
BENCHMARK(BM_RequestStats)->Threads(1)->Threads(8)->UseRealTime();

std::mutex g_counter_lock;
int64_t g_counter = 0;

void BM_MutexIncrement(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard<std::mutex> hold(g_counter_lock);
    ++g_counter;
  }
  benchmark::DoNotOptimize(g_counter);
}
BENCHMARK(BM_MutexIncrement)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
