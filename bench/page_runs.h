// The loop of the page benchmarks: one run of a page through its model per
// iteration, with the rate of pages and the bytes of output.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "tests/page/page_runner.h"

// Runs the page file name of runner with input once per iteration (a failed
// run skips the benchmark with its code), counts pages per second and the
// bytes written, and gives back the output size of the last run.
inline size_t RunPageLoop(benchmark::State& state, testing_support::PageRunner& runner, const std::string& name,
                          const testing_support::PageInput& input) {
  size_t bytes = 0;
  for (auto _ : state) {
    const testing_support::PageRun run = runner.Run(name, input);
    if (run.exception) state.SkipWithError(run.Code().c_str());
    bytes = run.output.size();
    benchmark::DoNotOptimize(run.output.data());
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  return bytes;
}
