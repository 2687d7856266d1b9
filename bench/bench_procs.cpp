// Procedure calls: a loop of 1,000 passes, each calling a page procedure
// with three arguments (one an expression), against the same body written
// inline in the loop, run as the engine serves a page (calls per second).
#include <benchmark/benchmark.h>

#include <string>

#include "tests/page/page_runner.h"

namespace {

constexpr int kPasses = 1000;
constexpr char kCallPage[] =
    "<zprocdef name='p'><zprocarg name='a'/><zprocarg name='b'/><zprocarg name='c' value='z'/>"
    "<zprocbody>[${a}${b}${c}]</zprocbody></zprocdef>"
    "<zrepeat count='1000'><@p a='$iter' b='x' c='y'/></zrepeat>";
constexpr char kInlinePage[] = "<zrepeat count='1000'>[${iter}${'x'}${'y'}]</zrepeat>";

void RunLoop(benchmark::State& state, const char* page) {
  testing_support::PageRunner runner;
  runner.WriteFile("/loop.zml", page);
  const testing_support::PageRun first = runner.Run("/loop.zml");
  if (first.exception || first.output.empty()) {
    state.SkipWithError(("the page failed: " + first.Code()).c_str());
    return;
  }
  for (auto _ : state) {
    const testing_support::PageRun run = runner.Run("/loop.zml");
    benchmark::DoNotOptimize(run.output.data());
  }
  state.SetItemsProcessed(state.iterations() * kPasses);
}

void BM_ProcedureCallWithThreeArguments(benchmark::State& state) { RunLoop(state, kCallPage); }
void BM_SameBodyInline(benchmark::State& state) { RunLoop(state, kInlinePage); }

}  // namespace

BENCHMARK(BM_ProcedureCallWithThreeArguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameBodyInline)->Unit(benchmark::kMillisecond);
