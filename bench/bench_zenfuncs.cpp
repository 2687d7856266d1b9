// The cost of calling a trivial built-in through the function registry: a
// fixed overload (type check and profile timer), the same function as a
// variadic overload (called at once, untimed), and a direct call for the
// baseline, with a one-number argument list. The registry holds 64
// functions besides. The timer of a fixed overload reads the performance
// counter on every call (and no CPU times); the profile timer alone shows
// what counting and timing a run costs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/base/zendata.h"
#include "common/cache/profile.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/page/zenfuncs.h"

namespace {

bool Identity(ZenItem& result, ZenItem& args) {
  result.SetData(args.GetListItem(0)->GetData());
  return true;
}

const FuncTableRow kTable[] = {
    {"timed", Identity, 1, {ZEN_NUMBER}},
    {"untimed", Identity, -1, {}},
    {nullptr, nullptr, 0, {}},
};

// A registry with kTable and 64 other names.
class Registry {
 public:
  Registry() : engine_(new GGlobal(nullptr, "bench")), funcs_(kTable) {
    GThread::Current(true);
    for (int i = 0; i < 64; ++i) names_.push_back("other" + std::to_string(i));
    for (const std::string& name : names_) rows_.push_back({name.c_str(), Identity, 1, {ZEN_STRING}});
    rows_.push_back({nullptr, nullptr, 0, {}});
    funcs_.RegisterScope(nullptr, rows_.data());
    args_->ListAdd(*ZenItem::Number(7, 0), "", true);
  }
  const ZenFuncs& Funcs() const { return funcs_; }
  ZenItem& Args() { return *args_; }

 private:
  refptr<GGlobal> engine_;
  ZenFuncs funcs_;
  std::vector<std::string> names_;
  std::vector<FuncTableRow> rows_;
  refptr<ZenItem> args_ = ZenItem::List();
};

void Dispatch(benchmark::State& state, const char* name) {
  Registry registry;
  const GStr function = name;
  ZenItem result;
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry.Funcs().Call(function, result, registry.Args()));
  }
  if (result.AsNumber() != 7) state.SkipWithError("wrong result");
}

void BM_DispatchTimed(benchmark::State& state) { Dispatch(state, "Timed"); }
BENCHMARK(BM_DispatchTimed);

void BM_DispatchUntimed(benchmark::State& state) { Dispatch(state, "Untimed"); }
BENCHMARK(BM_DispatchUntimed);

void BM_DirectCall(benchmark::State& state) {
  Registry registry;
  ZenItem result;
  ZenFunction function = Identity;
  benchmark::DoNotOptimize(function);
  for (auto _ : state) benchmark::DoNotOptimize(function(result, registry.Args()));
  if (result.AsNumber() != 7) state.SkipWithError("wrong result");
}
BENCHMARK(BM_DirectCall);

void BM_ProfileTimer(benchmark::State& state) {
  GProfile profile;
  for (auto _ : state) GProfileTimer timer(&profile, nullptr);
  if (profile.GetRuns() != state.iterations()) state.SkipWithError("runs not counted");
}
BENCHMARK(BM_ProfileTimer);

}  // namespace
