// The harness of the benchmark rows that run the engine beside another
// side doing the same work (PHP, a bare script heap, the sqlite3 library):
// the sides take turns, one sample each, both timed by one clock around the
// work alone (the CPU time the kernel counts, and the wall clock where a
// side reads it), and a row reports the medians and the other side's time
// over the engine's (above 1 the engine is faster). A pair of samples the
// row must not count (the sides computed different results, the other side
// did not run) skips the row with its reason.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "bench/brief.h"
#include "platform/threadtimes.h"

namespace bench_support {

// Samples of each side per row, taken in turns (one in a brief run).
inline int SamplesPerSide() { return Rounds(9); }

// The CPU seconds the calling thread has used (exact, not by scheduler
// ticks).
inline double ThreadCpuSeconds() { return static_cast<double>(platform::ThreadCpuNanoseconds()) / 1e9; }

// The CPU seconds the whole process has used (every engine thread), for
// the work that ProcessRequest hands to threads of the engine.
inline double ProcessCpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Seconds of the monotonic wall clock.
inline double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double MedianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The machine's load average over the last minute.
inline double LoadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// One sample of a side: its CPU seconds, the text of its result, and its
// wall seconds (negative where the side does not read the wall clock).
struct Sample {
  double seconds = -1;
  std::string text;
  double wall = -1;
};

// The side a row compares the engine with: its name in the row's counters
// and the units of work one sample does (0: the row reports no rates).
struct OtherSide {
  const char* name;
  double items = 0;
};

// Takes SamplesPerSide() samples of each side in turns, engine() then
// other(), each timing one sample, and reports the row: the CPU medians
// ("engine_us", "<name>_us"), the other side's over the engine's
// ("<name>_over_engine"), the same of the wall clock when both sides read
// it ("..._wall"), with items the rates ("engine_per_s", "<name>_per_s"),
// and the load. check(engine's sample, other's sample) gives the reason a
// pair must not count, which skips the row ("" when it counts).
template <class EngineSample, class OtherSample, class Check>
void CompareSides(benchmark::State& state, const OtherSide& side, EngineSample engine, OtherSample other,
                  Check check) {
  std::vector<double> engine_times, other_times, engine_walls, other_walls;
  for (auto _ : state) {
    for (int k = 0; k < SamplesPerSide(); ++k) {
      const Sample mine = engine();
      const Sample theirs = other();
      const std::string refused = check(mine, theirs);
      if (!refused.empty()) {
        state.SkipWithError(refused.c_str());
        return;
      }
      engine_times.push_back(mine.seconds);
      other_times.push_back(theirs.seconds);
      if (mine.wall >= 0 && theirs.wall >= 0) {
        engine_walls.push_back(mine.wall);
        other_walls.push_back(theirs.wall);
      }
    }
    state.SetIterationTime(MedianOf(engine_times));
  }
  const double engine_median = MedianOf(engine_times);
  const double other_median = MedianOf(other_times);
  const std::string name = side.name;
  state.counters["engine_us"] = engine_median * 1e6;
  state.counters[name + "_us"] = other_median * 1e6;
  state.counters[name + "_over_engine"] = other_median / engine_median;
  if (engine_walls.size() == engine_times.size()) {
    state.counters["engine_wall_us"] = MedianOf(engine_walls) * 1e6;
    state.counters[name + "_wall_us"] = MedianOf(other_walls) * 1e6;
    state.counters[name + "_over_engine_wall"] = MedianOf(other_walls) / MedianOf(engine_walls);
  }
  if (side.items > 0) {
    state.counters["engine_per_s"] = side.items / engine_median;
    state.counters[name + "_per_s"] = side.items / other_median;
  }
  state.counters["load"] = LoadAverage();
}

// The row of a built-in beside the direct calls it stands for, in the
// same thread: reps calls of each per sample, timed by the thread's CPU
// time (CompareSides with the other side named "direct").
template <class Engine, class Direct>
void CompareInProcess(benchmark::State& state, Engine engine, Direct direct, int reps) {
  const auto timed = [reps](auto& call) {
    const double start = ThreadCpuSeconds();
    for (int k = 0; k < reps; ++k) call();
    return Sample{(ThreadCpuSeconds() - start) / reps, ""};
  };
  CompareSides(
      state, OtherSide{"direct"}, [&] { return timed(engine); }, [&] { return timed(direct); },
      [](const Sample&, const Sample&) { return std::string(); });
}

// How every row beside another side runs: once, timed by CompareSides'
// medians.
inline void ConfigureRow(benchmark::internal::Benchmark* row) {
  row->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
}

}  // namespace bench_support
