// Loops of pages: a zrepeat of 10,000 passes around a zif, run as the engine
// serves a page (passes per second, and heap allocations per pass counted
// over whole runs once the page is parsed); a zrepeat of 10,000 passes
// writing a built-in's value, by the text evaluator and compiled (in the
// lean walk); the same loop in the PHP 8.2
// command line, timed inside PHP (without its start-up), for comparison; and eight threads
// contending for one shared scope (operations per second).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "bench/bench_builtins.h"
#include "common/base/zendata.h"
#include "common/host/global.h"
#include "common/page/pmodel.h"
#include "common/page/pagetree.h"
#include "common/page/tsscope.h"
#include "platform/process.h"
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

constexpr int kPasses = 10000;
constexpr char kLoopPage[] = "<zrepeat count='10000'><zif cond='iter % 2 == 0'>$iter</zif></zrepeat>";
// The same loop in PHP, into an output buffer as a page writes into the
// request's: runs times, timed inside PHP, the seconds written to a file.
constexpr char kPhpLoop[] =
    "[$n, $runs, $out] = array_slice($argv, 1); $start = hrtime(true);"
    "for ($r = 0; $r < $runs; $r++) { ob_start();"
    "  for ($iter = 1; $iter <= $n; $iter++) { if ($iter % 2 == 0) { echo $iter; } }"
    "  ob_end_clean(); }"
    "file_put_contents($out, (hrtime(true) - $start) / 1e9);";
constexpr char kPhp[] = "/usr/bin/php8.2";
constexpr int kPhpRuns = 50;

// Runs the page of a loop of kPasses passes over and over: passes per
// second and heap allocations per pass.
void RunLoopPage(benchmark::State& state, testing_support::PageRunner& runner, const char* path) {
  int64_t allocations = 0;
  for (auto _ : state) {
    const int64_t before = g_allocations.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(runner.Run(path));
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.SetItemsProcessed(state.iterations() * kPasses);
  state.counters["allocs_per_pass"] = static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * kPasses);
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
  if (first.exception || first.output.size() != 2 * kPasses) {
    state.SkipWithError(("the loop page failed: " + first.Code()).c_str());
    return;
  }
  RunLoopPage(state, runner, "/calls.zml");
}
BENCHMARK(BM_ZRepeatCallingBuiltIn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PhpSameLoop(benchmark::State& state) {
  const testing_support::TempDir dir("fennor_php_");
  const std::string out = dir / "seconds";
  for (auto _ : state) {
    platform::ChildProcess php;
    if (php.Start({kPhp, "-r", kPhpLoop, "--", std::to_string(kPasses), std::to_string(kPhpRuns), out}, {}) != 0 ||
        !php.Wait(60000) || php.ExitCode() != 0) {
      state.SkipWithError("php8.2 (the package php8.2-cli) did not run");
      return;
    }
    double seconds = 0;
    std::ifstream(out) >> seconds;
    state.SetIterationTime(seconds);
  }
  // An iteration is one PHP process running the loop kPhpRuns times.
  state.SetItemsProcessed(state.iterations() * kPasses * kPhpRuns);
}
BENCHMARK(BM_PhpSameLoop)->UseManualTime()->Unit(benchmark::kMillisecond);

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
