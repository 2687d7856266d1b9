// The harness of the benchmarks that run a built-in beside PHP 8.2 doing
// the same work (over compare_sides.h): both sides timed by one clock, the
// CPU time the kernel counts (of the engine's thread, of the PHP process)
// around the work alone; the sides take turns, one sample each (a PHP
// process per sample), and a row reports the medians and PHP's time over
// the engine's (above 1 the engine is faster). A row whose two sides
// computed different results fails.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/compare_sides.h"
#include "bench/php_side.h"
#include "platform/process.h"
#include "tests/page/page_runner.h"
#include "tests/temp_dir.h"

namespace bench_support {

inline constexpr char kPhpProgram[] = "/usr/bin/php8.2";

// The CPU seconds the whole process has used (every engine thread), for
// the work that ProcessRequest hands to threads of the engine.
inline double ProcessCpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// How many deliberate extra costs the run plants per row or pass on the
// engine's side (FENNOR_BENCH_PLANT=N, each an extra expression that writes
// nothing; 0 when unset): a row's ratio must follow them, which shows that
// the row measures the engine's work.
inline int PlantedCosts() {
  const char* plant = std::getenv("FENNOR_BENCH_PLANT");
  return plant ? std::atoi(plant) : 0;
}

// A text repeated count times.
inline std::string Repeated(const std::string& text, int count) {
  std::string repeated;
  for (int k = 0; k < count; ++k) repeated += text;
  return repeated;
}

// One PHP sample: the statement timed in a process of its own after the
// input is built, run repeats times (its results kept, so that none is
// freed while timed) and the time divided by them; the text of the result
// is text_code's (written untimed). A negative time when PHP did not run.
inline Sample RunPhp(const std::string& input, const std::string& statement, int repeats, const std::string& text_code,
                     const std::string& out) {
  const std::string program = input +
                              "; function cpu() { $u = getrusage(); return $u['ru_utime.tv_sec'] + "
                              "$u['ru_utime.tv_usec'] / 1e6 + "
                              "$u['ru_stime.tv_sec'] + $u['ru_stime.tv_usec'] / 1e6; }"
                              "$keep = []; $n = " +
                              std::to_string(repeats) + "; $t = cpu(); for ($k = 0; $k < $n; $k++) { " + statement +
                              " $keep[] = $r; } $t = (cpu() - $t) / $n; file_put_contents($argv[1], $t "
                              ". \"\\n\" . " +
                              text_code + ");";
  platform::ChildProcess php;
  Sample sample;
  if (php.Start({kPhpProgram, "-d", "memory_limit=1G", "-r", program, "--", out}, {}) != 0 || !php.Wait(120000) ||
      php.ExitCode() != 0) {
    return sample;
  }
  std::ifstream file(out);
  std::string seconds;
  std::getline(file, seconds);
  sample.seconds = std::stod(seconds);
  sample.text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return sample;
}

// The row of a built-in beside PHP (CompareSides with PHP as the other
// side, named "php"): engine() times one engine sample (of repeats runs);
// agree(engine's text, PHP's text) checks that both computed the same.
template <class EngineSample, class Agree>
void CompareSides(benchmark::State& state, EngineSample engine, Agree agree, const std::string& php_input,
                  const std::string& php_statement, int repeats, const std::string& php_text) {
  const testing_support::TempDir dir("fennor_bench_php_");
  CompareSides(
      state, OtherSide{"php"}, engine,
      [&] { return RunPhp(php_input, php_statement, repeats, php_text, dir / "sample"); },
      [&agree](const Sample& mine, const Sample& php) -> std::string {
        if (php.seconds < 0) return "php8.2 (the package php8.2-cli) did not run";
        if (!agree(mine.text, php.text)) return "the engine and PHP computed different results";
        return "";
      });
}

inline void PrintLoadAverage() {
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("load average before the rows: %s\n", load.c_str());
}

// One engine sample: the CPU seconds of one run of the page at path, and
// its output ("error" when an exception left the run).
inline Sample RunPageSample(testing_support::PageRunner& runner, const char* path) {
  const double start = ThreadCpuSeconds();
  const testing_support::PageRun run = runner.Run(path);
  const double seconds = ThreadCpuSeconds() - start;
  return Sample{seconds, run.exception ? std::string("error") : run.output};
}

}  // namespace bench_support
