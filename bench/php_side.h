// The PHP side of the built-in benchmarks: one row's work run by PHP 8.2 in
// rounds that alternate with the engine's, both timed by one clock (the CPU
// time of the calling thread here, of the single-threaded PHP process
// there, each without its start-up), each side's figure the median of its
// rounds per call. PHP writes the seconds per call and the signature of its
// last result ("length:crc32" of a text) for the caller to compare.
#pragma once

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/brief.h"
#include "platform/process.h"
#include "platform/threadtimes.h"
#include "tests/temp_dir.h"

namespace php_side {

inline constexpr char kPhpBinary[] = "/usr/bin/php8.2";

// The CPU time the calling thread has used, in seconds.
inline double ThreadCpuSeconds() {
  const platform::ThreadTimes times = platform::GetThreadTimes();
  return static_cast<double>(times.kernel + times.user) / 1e7;
}

// "length:crc32" of bytes, as the PHP side writes it.
inline std::string TextSignature(std::string_view bytes) {
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  return std::to_string(bytes.size()) + ":" + std::to_string(crc);
}

inline double MedianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline double LoadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// One round of the engine's side: reps calls; returns the signature of the
// last result.
using EngineRound = std::function<std::string(int reps)>;

// Runs rounds rounds of the engine's side and of PHP's: php_setup defines
// $f, a closure doing the row's work once, from the arguments $row and the
// inputs it builds; with compare, each round's signatures must agree.
// Sets the counters engine_us and php_us per call, php_per_engine (above 1
// the engine is faster) and load.
inline void CompareWithPhp(benchmark::State& state, const std::string& row, const std::string& php_setup,
                           const EngineRound& engine, int reps, bool compare, int rounds = 5) {
  const testing_support::TempDir dir("fennor_php_side_");
  const std::string out = dir / "timing";
  const std::string script =
      "[$row, $reps, $out] = array_slice($argv, 1);" + php_setup +
      "function cpu() { $u = getrusage(); return $u['ru_utime.tv_sec'] + $u['ru_utime.tv_usec'] / 1e6"
      "  + $u['ru_stime.tv_sec'] + $u['ru_stime.tv_usec'] / 1e6; }"
      "$start = cpu(); for ($k = 0; $k < $reps; $k++) $r = $f(); $spent = (cpu() - $start) / $reps;"
      "$r = is_string($r) ? $r : serialize($r);"
      "file_put_contents($out, $spent . ' ' . strlen($r) . ':' . crc32($r));";
  std::vector<double> engine_times;
  std::vector<double> php_times;
  for (auto _ : state) {
    for (int round = 0; round < bench_support::Rounds(rounds); ++round) {
      const double start = ThreadCpuSeconds();
      const std::string signature = engine(reps);
      engine_times.push_back((ThreadCpuSeconds() - start) / reps);
      platform::ChildProcess php;
      // No limit on the variables a form text gives (parse_str keeps the
      // first 1000 by default).
      if (php.Start({kPhpBinary, "-d", "memory_limit=2G", "-d", "max_input_vars=100000000", "-r", script, "--", row,
                     std::to_string(reps), out},
                    {}) !=
              0 ||
          !php.Wait(300000) || php.ExitCode() != 0) {
        state.SkipWithError("php8.2 (the package php8.2-cli) did not run");
        return;
      }
      double seconds = 0;
      std::string php_signature;
      std::ifstream(out) >> seconds >> php_signature;
      php_times.push_back(seconds);
      if (compare && signature != php_signature) {
        state.SkipWithError(("the results differ: engine " + signature + ", PHP " + php_signature).c_str());
        return;
      }
    }
    state.SetIterationTime(MedianOf(engine_times) * reps);
  }
  const double engine_median = MedianOf(engine_times);
  const double php_median = MedianOf(php_times);
  state.counters["engine_us"] = engine_median * 1e6;
  state.counters["php_us"] = php_median * 1e6;
  state.counters["php_per_engine"] = engine_median > 0 ? php_median / engine_median : 0;
  state.counters["load"] = LoadAverage();
}

}  // namespace php_side
