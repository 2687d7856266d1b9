// The brief run of the benchmarks that the test command makes
// (FENNOR_BENCH_BRIEF=1): a smoke test that every row still runs and its
// sides still agree, not a measurement. A row then takes one sample, round
// or repetition where it would take many, its minimum time is the floor,
// and a large input is small; the figures come from the benchmarks' own
// full runs.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string_view>

namespace bench_support {

inline bool BriefRun() {
  static const bool brief = [] {
    const char* setting = std::getenv("FENNOR_BENCH_BRIEF");
    return setting && *setting && std::string_view(setting) != "0";
  }();
  return brief;
}

// full, or brief in a brief run: the size of a row's input.
inline size_t Sized(size_t full, size_t brief) { return BriefRun() ? brief : full; }

// count, or 1 in a brief run: the samples, rounds or repetitions of a row.
inline int Rounds(int count) { return BriefRun() ? 1 : count; }

// seconds, or Google Benchmark's floor in a brief run: a row's minimum time.
inline double MinSeconds(double seconds) { return BriefRun() ? 0.001 : seconds; }

}  // namespace bench_support
