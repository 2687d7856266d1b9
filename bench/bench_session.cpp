// The session manager with 100,000 sessions: finding a session by its
// cookie value, creating one more, and a sweep, whose run time is the time
// the manager's mutex is held (it holds it for the whole scan).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "common/request/session.h"

namespace {

constexpr int kSessions = 100000;

// One manager filled once for all benchmarks, with the cookie values of its
// sessions.
struct FilledManager {
  FilledManager() {
    for (int i = 0; i < kSessions; ++i) {
      const refptr<GSession> session = manager.Create(nullptr, 0);
      cookies.push_back(session->GetId() + session->GetToken());
    }
  }
  GSessionManager manager;
  std::vector<GStr> cookies;
};

FilledManager& Filled() {
  static FilledManager* filled = new FilledManager;
  return *filled;
}

void BM_Find(benchmark::State& state) {
  FilledManager& filled = Filled();
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(filled.manager.Find(filled.cookies[next], GSessionManager::kTouchUnlessExpired));
    next = (next + 1) % filled.cookies.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Find);

void BM_Create(benchmark::State& state) {
  FilledManager& filled = Filled();
  for (auto _ : state) benchmark::DoNotOptimize(filled.manager.Create(nullptr, 0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Create);

void BM_GCLockHold(benchmark::State& state) {
  FilledManager& filled = Filled();
  const bool thorough = state.range(0) != 0;
  for (auto _ : state) filled.manager.GC(thorough);
  state.counters["sessions"] = static_cast<double>(filled.manager.GetCount());
}
BENCHMARK(BM_GCLockHold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
