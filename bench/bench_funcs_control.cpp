// The control built-ins beside the direct ways to the same work, in one
// process on one thread: callproc of a procedure with three arguments
// against the call tag a page writes for it (goal: callproc at least 0.9 of
// the tag's speed), and request_stats and server_load called through the
// registry against GetInfo and the rate reads themselves (goal: at least
// 0.5). Both sides of a row are timed by one clock, the CPU time of the
// calling thread, in samples that take turns; a row reports the medians
// per call and the direct side's time over the built-in's (the built-in's
// share of the direct speed). The machine's load average is printed first.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/brief.h"
#include "bench/php_beside.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/page/zenfuncs.h"
#include "common/request/httpreq.h"
#include "common/request/rates.h"
#include "tests/page/page_runner.h"

namespace {

using bench_support::MedianOf;
using bench_support::ThreadCpuSeconds;
using testing_support::PageRun;
using testing_support::PageRunner;

// Calls per sample of each row, enough for the clock's ticks of a few
// milliseconds to count little, and samples per side.
constexpr int kCallProcCalls = 10000;
constexpr int kRequestStatsCalls = 50000;
constexpr int kServerLoadCalls = 200000;
const int kControlSamples = bench_support::Rounds(9);

// One sample of a side: the row's calls; returns a text both sides of a
// row must agree on.
using ControlSide = std::function<std::string()>;

// Takes the samples of both sides in turns and sets the row's counters:
// the medians per call (microseconds) and direct over built-in.
void CompareInTurns(benchmark::State& state, int calls, const ControlSide& builtin, const ControlSide& direct) {
  std::vector<double> builtin_times;
  std::vector<double> direct_times;
  for (auto _ : state) {
    for (int sample = 0; sample < kControlSamples; ++sample) {
      double start = ThreadCpuSeconds();
      const std::string mine = builtin();
      builtin_times.push_back((ThreadCpuSeconds() - start) / calls);
      start = ThreadCpuSeconds();
      const std::string theirs = direct();
      direct_times.push_back((ThreadCpuSeconds() - start) / calls);
      if (mine != theirs) {
        state.SkipWithError(("the sides differ: " + mine.substr(0, 80) + " / " + theirs.substr(0, 80)).c_str());
        return;
      }
    }
    state.SetIterationTime(MedianOf(builtin_times) * calls);
  }
  const double builtin_median = MedianOf(builtin_times);
  const double direct_median = MedianOf(direct_times);
  state.counters["builtin_us"] = builtin_median * 1e6;
  state.counters["direct_us"] = direct_median * 1e6;
  state.counters["direct_over_builtin"] = direct_median / builtin_median;
}

// The procedure both pages call, with three arguments.
constexpr char kControlProcedure[] =
    "<zprocdef name='p'><zprocarg name='a'/><zprocarg name='b'/><zprocarg name='c'/>"
    "<zprocbody>${a}</zprocbody></zprocdef>";

// The output of a page run, or its error code.
std::string PageOutcome(PageRunner& runner, const char* path) {
  const PageRun run = runner.Run(path);
  return run.exception ? "error " + run.Code() : run.output;
}

void BM_CallProcBesideTheCallTag(benchmark::State& state) {
  PageRunner runner;
  const std::string loop = "<zrepeat count='" + std::to_string(kCallProcCalls) + "'>";
  runner.WriteFile("/callproc.zml",
                   std::string(kControlProcedure) + loop + "${r = callproc('p', [a => 1, b => 2, c => 3])}</zrepeat>");
  runner.WriteFile("/tag.zml", std::string(kControlProcedure) + loop + "<@p a='1' b='2' c='3'/></zrepeat>");
  CompareInTurns(
      state, kCallProcCalls, [&] { return PageOutcome(runner, "/callproc.zml"); },
      [&] { return PageOutcome(runner, "/tag.zml"); });
}

// The registry's call of a built-in without arguments, on a thread that
// serves a request, as a page calls it.
class RegistryCalls {
 public:
  RegistryCalls() : thread_(GThread::Current(true)), request_(new GHttpRequest(thread_, true)) {
    thread_->SetRequest(request_.get());
  }
  ~RegistryCalls() { thread_->SetRequest(nullptr); }
  RegistryCalls(const RegistryCalls&) = delete;
  RegistryCalls& operator=(const RegistryCalls&) = delete;

  GHttpRequest& Request() { return *request_; }
  // Calls name calls times; the count of the last result's items.
  std::string Call(GGlobal& engine, const char* name, int calls) {
    ZenItem args(ZenItemData::NewList());
    ZenItem result;
    for (int i = 0; i < calls; ++i) engine.ZenFuncPtr()->Call(name, result, args);
    return std::to_string(result.GetCountOrNone());
  }

 private:
  GThread* thread_;
  refptr<GHttpRequest> request_;
};

void BM_RequestStatsBesideGetInfo(benchmark::State& state) {
  PageRunner runner;
  RegistryCalls calls;
  CompareInTurns(
      state, kRequestStatsCalls, [&] { return calls.Call(runner.Engine(), "request_stats", kRequestStatsCalls); },
      [&] {
        refptr<ZenItem> info;
        for (int i = 0; i < kRequestStatsCalls; ++i) info = calls.Request().GetInfo();
        return std::to_string(info->GetCountOrNone());
      });
}

void BM_ServerLoadBesideTheRates(benchmark::State& state) {
  PageRunner runner;
  runner.Engine().SetBusyThreads(2);
  runner.Engine().SetBusyThreads(1);
  RegistryCalls calls;
  CompareInTurns(
      state, kServerLoadCalls, [&] { return calls.Call(runner.Engine(), "server_load", kServerLoadCalls); },
      [&] {
        double sum = 0;
        for (int i = 0; i < kServerLoadCalls; ++i) sum += runner.Engine().GetRates().LoadAverages()[0];
        benchmark::DoNotOptimize(sum);
        return std::to_string(std::size(kLoadRatePeriods));
      });
}

void ConfigureControlRow(benchmark::internal::Benchmark* row) {
  row->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
}

int PrintControlLoad() {
  bench_support::PrintLoadAverage();
  return 0;
}
const int kControlLoadPrinted = PrintControlLoad();

}  // namespace

BENCHMARK(BM_CallProcBesideTheCallTag)->Apply(ConfigureControlRow);
BENCHMARK(BM_RequestStatsBesideGetInfo)->Apply(ConfigureControlRow);
BENCHMARK(BM_ServerLoadBesideTheRates)->Apply(ConfigureControlRow);
