// Cached blocks of output (zcache): replaying a stored 10 KB block against
// generating the same block again, each as one page run (pages/s and MB/s
// of output).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/page_runs.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::PageInput;
using testing_support::PageRunner;

// About 10 KB of table rows made by a loop with four expressions a row.
constexpr char kBlock[] =
    "<zrepeat count='110'>"
    "<tr><td class=\"row\">${iter}</td><td class=\"name\">${(html)name}</td>"
    "<td class=\"sum\">${iter * 17 + 3}</td><td>${(string)(iter % 7 == 0)}</td></tr>\n"
    "</zrepeat>";

// Runs the page until the loop stops and reports its rate and output.
void RunPage(benchmark::State& state, const std::string& page) {
  PageRunner runner;
  runner.WriteFile("/page.zml", page);
  const PageInput input{{{"name", "Ann & Bob"}}, {}, false, ""};
  state.counters["block bytes"] = static_cast<double>(RunPageLoop(state, runner, "/page.zml", input));
}

// The block replayed from the cache (the first run stores it).
void BM_ZCacheHit(benchmark::State& state) { RunPage(state, std::string("<zcache name='bench'>") + kBlock + "</zcache>"); }
BENCHMARK(BM_ZCacheHit)->Unit(benchmark::kMicrosecond);

// The same block generated at every run.
void BM_ZCacheRegenerate(benchmark::State& state) { RunPage(state, kBlock); }
BENCHMARK(BM_ZCacheRegenerate)->Unit(benchmark::kMicrosecond);

}  // namespace
