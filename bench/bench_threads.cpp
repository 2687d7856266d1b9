// The cost of finding the calling thread's engine context: a hit in the
// thread-local slot (every lookup inside a request) against the lookup in
// the thread map after the slot was cleared (the first lookup of every
// request), on one and on eight threads.
#include <benchmark/benchmark.h>

#include "common/base/threadstate.h"
#include "common/host/global.h"
#include "common/host/thread.h"

namespace {

// One engine for the whole program: the benchmark threads share its map.
GGlobal& Engine() {
  static refptr<GGlobal> engine = new GGlobal(nullptr, "bench");
  return *engine;
}

void BM_GetThreadSlotHit(benchmark::State& state) {
  GGlobal& engine = Engine();
  engine.GetThread(true);
  for (auto _ : state) benchmark::DoNotOptimize(engine.GetThread(false));
}
BENCHMARK(BM_GetThreadSlotHit)->Threads(1)->Threads(8);

void BM_GetThreadAfterClear(benchmark::State& state) {
  GGlobal& engine = Engine();
  engine.GetThread(true);
  for (auto _ : state) {
    GThreadState::ClearSlot();
    benchmark::DoNotOptimize(engine.GetThread(false));
  }
}
BENCHMARK(BM_GetThreadAfterClear)->Threads(1)->Threads(8);

}  // namespace
