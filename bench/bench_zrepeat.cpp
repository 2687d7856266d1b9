// Loops of pages: a zrepeat of 10,000 passes around a zif, run as the engine
// serves a page (passes per second, and heap allocations per pass counted
// over whole runs once the page is parsed); a zrepeat of 10,000 passes
// writing a built-in's value, by the text evaluator and compiled (in the
// lean walk); the loop writing every 2nd, 4th or every pass beside the same
// loop in the PHP 8.2 command line, both sides timed by their CPU time in
// alternated samples (bench/php_beside.h); a loop that reads list elements,
// chooses with "?:" and adds to a variable in every pass, beside the same in
// PHP; and eight threads contending for one shared scope (operations per
// second).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "bench/bench_builtins.h"
#include "bench/brief.h"
#include "bench/php_beside.h"
#include "common/base/zendata.h"
#include "common/host/global.h"
#include "common/page/pmodel.h"
#include "common/page/pagetree.h"
#include "common/page/tsscope.h"
#include "tests/page/page_runner.h"
#include "tests/temp_dir.h"

namespace {

std::atomic<int64_t> g_allocations{0};

}  // namespace

// Every allocation of the program is counted, so that a run's allocations
// can be told per pass. Kept out of line, so that the compiler pairs each
// call with these functions, never with the malloc and free inside them.
__attribute__((noinline)) void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* block) noexcept { std::free(block); }
__attribute__((noinline)) void operator delete(void* block, size_t) noexcept { std::free(block); }

namespace {

constexpr int kRepeatPasses = 10000;
constexpr char kLoopPage[] = "<zrepeat count='10000'><zif cond='iter % 2 == 0'>$iter</zif></zrepeat>";
// Runs of a loop page in one sample of the rows beside PHP.
const int kLoopRunsPerSample = bench_support::Rounds(100);

// Runs the page of a loop of kRepeatPasses passes over and over: passes per
// second and heap allocations per pass.
void RunLoopPage(benchmark::State& state, testing_support::PageRunner& runner, const char* path) {
  int64_t allocations = 0;
  for (auto _ : state) {
    const int64_t before = g_allocations.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(runner.Run(path));
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.SetItemsProcessed(state.iterations() * kRepeatPasses);
  state.counters["allocs_per_pass"] = static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * kRepeatPasses);
}

void BM_ZRepeatAroundZif(benchmark::State& state) {
  testing_support::PageRunner runner;
  runner.WriteFile("/loop.zml", kLoopPage);
  const testing_support::PageRun first = runner.Run("/loop.zml");
  if (first.exception || first.output.empty()) {
    state.SkipWithError(("the loop page failed: " + first.Code()).c_str());
    return;
  }
  RunLoopPage(state, runner, "/loop.zml");
}
BENCHMARK(BM_ZRepeatAroundZif)->Unit(benchmark::kMillisecond);

constexpr char kCallLoopPage[] =
    "${s = 'abcdef'}<zrepeat count='10000'>${mid(page::s, iter % 4, 2)}</zrepeat>";

// The loop calling a built-in; range 0: prepared before the registry knew
// the built-in (each call by the text evaluator, in the general walk), 1:
// prepared with it known (compiled, in the lean walk).
void BM_ZRepeatCallingBuiltIn(benchmark::State& state) {
  testing_support::PageRunner runner;
  runner.WriteFile("/calls.zml", kCallLoopPage);
  if (state.range(0) == 0) GPageTree::Clone(*runner.Model("/calls.zml"), nullptr);
  runner.Engine().ZenFuncPtr()->RegisterScope(nullptr, kBenchFunctions);
  const testing_support::PageRun first = runner.Run("/calls.zml");
  if (first.exception || first.output.size() != 2 * kRepeatPasses) {
    state.SkipWithError(("the loop page failed: " + first.Code()).c_str());
    return;
  }
  RunLoopPage(state, runner, "/calls.zml");
}
BENCHMARK(BM_ZRepeatCallingBuiltIn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The loop page writing every range(0)-th pass, beside the same loop in PHP
// (into an output buffer, as a page writes into the request's), each side
// timed by its CPU time. Planted (FENNOR_BENCH_PLANT=N), the engine's page
// evaluates N more expressions in every pass, which write nothing.
void BM_LoopBesidePhp(benchmark::State& state) {
  const std::string every = std::to_string(state.range(0));
  std::string page = "<zrepeat count='" + std::to_string(kRepeatPasses) + "'>";
  page += bench_support::Repeated("${''}", bench_support::PlantedCosts());
  page += "<zif cond='iter % " + every + " == 0'>$iter</zif></zrepeat>";
  testing_support::PageRunner runner;
  runner.WriteFile("/loop.zml", page);
  const auto engine = [&runner] { return bench_support::RunPageSample(runner, "/loop.zml", kLoopRunsPerSample); };
  const std::string php_loop = "$f = function () { ob_start(); for ($iter = 1; $iter <= " + std::to_string(kRepeatPasses) +
                               "; $iter++) { if ($iter % " + every +
                               " == 0) { echo $iter; } } return ob_get_clean(); }";
  bench_support::CompareSides(
      state, engine, [](const std::string& mine, const std::string& php) { return mine == php; }, php_loop,
      "$r = $f();", kLoopRunsPerSample, "$r");
  state.SetLabel(every == "1" ? "write every pass" : "write every " + every + (every == "2" ? "nd" : "th") + " pass");
}
BENCHMARK(BM_LoopBesidePhp)->Arg(2)->Arg(4)->Arg(1)->Apply(bench_support::ConfigureRow);

// A loop over the expressions of stores and accesses: each pass adds to a
// variable of the page ("+="), every 2nd reads an element of the page's list
// ("x[i]") and chooses a text ("?:"), beside the same loop in PHP, each side
// timed by its CPU time.
// Planted (FENNOR_BENCH_PLANT=N), the engine's page evaluates N more
// expressions in every pass, which write nothing.
void BM_StoresLoopBesidePhp(benchmark::State& state) {
  std::string page = "${l = [0, 1, 2, 3]}${n = 0}<zrepeat count='" + std::to_string(kRepeatPasses) + "'>";
  page += bench_support::Repeated("${''}", bench_support::PlantedCosts());
  page += "${page::n += 1}<zif cond='iter % 2 == 0'>${page::l[iter % 4]}${iter > 5000 ? 'b' : 'a'}</zif></zrepeat>$n";
  testing_support::PageRunner runner;
  runner.WriteFile("/stores.zml", page);
  const auto engine = [&runner] { return bench_support::RunPageSample(runner, "/stores.zml", kLoopRunsPerSample); };
  const std::string php_loop = "$f = function () { ob_start(); $l = [0, 1, 2, 3]; $n = 0; for ($iter = 1; $iter <= " +
                               std::to_string(kRepeatPasses) +
                               "; $iter++) { $n += 1; if ($iter % 2 == 0) { echo $l[$iter % 4]; echo $iter > 5000 ? "
                               "'b' : 'a'; } } echo $n; return ob_get_clean(); }";
  bench_support::CompareSides(
      state, engine, [](const std::string& mine, const std::string& php) { return mine == php; }, php_loop,
      "$r = $f();", kLoopRunsPerSample, "$r");
}
BENCHMARK(BM_StoresLoopBesidePhp)->Apply(bench_support::ConfigureRow);

// Each thread sets, reads and walks one shared scope.
void BM_SharedScopeContention(benchmark::State& state) {
  static const refptr<GTSScope> scope = new GTSScope("application", false, false, true);
  const GStr name = GStr::Printf("v%d", state.thread_index());
  const refptr<ZenItem> value = ZenItem::Number(1, 0);
  for (auto _ : state) {
    scope->SetVar(name, value.get());
    benchmark::DoNotOptimize(scope->GetVar(name, -1));
    benchmark::DoNotOptimize(scope->GetVar("v0", -1));
  }
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_SharedScopeContention)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
