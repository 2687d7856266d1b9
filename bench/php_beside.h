// The harness of the benchmarks that run the engine beside PHP 8.2 doing
// the same work (over compare_sides.h): PHP is one process kept for the
// whole row, which runs the row's statement as often as a sample asks and
// times it by its own CPU time (getrusage) and wall clock around the work
// alone, as the engine's side times itself; the sides take turns, one
// sample each, and a row reports the medians and PHP's time over the
// engine's (above 1 the engine is faster). A row whose two sides computed
// different results fails with the reason. Run pinned to one core
// (taskset -c N): the PHP process inherits the pinning, so both sides
// share the core and its caches.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bench/compare_sides.h"
#include "platform/process.h"
#include "tests/page/page_runner.h"
#include "tests/temp_dir.h"

namespace bench_support {

inline constexpr char kPhpProgram[] = "/usr/bin/php8.2";

// How many deliberate extra costs the run plants per row, pass or call on
// the engine's side (FENNOR_BENCH_PLANT=N; 0 when unset): a row's ratio
// must follow them, which shows that the row measures the engine's work.
inline int PlantedCosts() {
  const char* plant = std::getenv("FENNOR_BENCH_PLANT");
  return plant ? std::atoi(plant) : 0;
}

// The engine sample of a row that plants no cost of its own: planted
// (FENNOR_BENCH_PLANT=N), sample() is taken 1 + N times and its times are
// added up, the text the last one's.
template <class EngineSample>
auto Planted(EngineSample sample) {
  return [sample]() mutable {
    Sample total = sample();
    for (int k = 0; k < PlantedCosts(); ++k) {
      Sample more = sample();
      total.seconds += more.seconds;
      total.wall = total.wall >= 0 && more.wall >= 0 ? total.wall + more.wall : -1;
      total.text = std::move(more.text);
    }
    return total;
  };
}

// A text repeated count times.
inline std::string Repeated(const std::string& text, int count) {
  std::string repeated;
  for (int k = 0; k < count; ++k) repeated += text;
  return repeated;
}

// One end of a named pipe, opened for reading and writing (so that the
// open waits for no peer), closed with its owner.
class PipeEnd {
 public:
  explicit PipeEnd(const std::string& path) {
    ::mkfifo(path.c_str(), 0600);
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The PHP process of a row, kept for the row's samples: setup runs once
// (its variables global; the arguments after the program's own as $args),
// then each sample runs statement repeats times (its result in $r, kept in
// $keep so that none is freed while timed) and answers the CPU and wall
// seconds per run, and text_code's text of the last result (written
// untimed).
class KeptPhp {
 public:
  KeptPhp(const std::string& setup, const std::string& statement, const std::string& text_code,
          const std::vector<std::string>& arguments = {})
      : commands_(dir_ / "commands"), answers_(dir_ / "answers") {
    const std::string program =
        "[$commands, $answers, $out] = array_slice($argv, 1, 3); $args = array_slice($argv, 4);" + setup +
        "; function cpu() { $u = getrusage(); return $u['ru_utime.tv_sec'] + $u['ru_utime.tv_usec'] / 1e6"
        "  + $u['ru_stime.tv_sec'] + $u['ru_stime.tv_usec'] / 1e6; }"
        "$in = fopen($commands, 'r'); $back = fopen($answers, 'w');"
        "while (($line = fgets($in)) !== false) { $n = (int) $line; $keep = [];"
        "  $w = hrtime(true); $t = cpu();"
        "  for ($k = 0; $k < $n; $k++) { " +
        statement +
        " $keep[] = $r; }"
        "  $t = (cpu() - $t) / $n; $w = (hrtime(true) - $w) / 1e9 / $n;"
        "  file_put_contents($out, " +
        text_code + "); $keep = []; fwrite($back, $t . ' ' . $w . \"\\n\"); fflush($back); }";
    std::vector<std::string> command = {kPhpProgram,
                                        "-d",
                                        "memory_limit=2G",
                                        // parse_str keeps the first 1000 variables of a form text by default.
                                        "-d",
                                        "max_input_vars=100000000",
                                        "-d",
                                        "log_errors=1",
                                        "-d",
                                        "error_log=" + (dir_ / "errors"),
                                        "-r",
                                        program,
                                        "--",
                                        dir_ / "commands",
                                        dir_ / "answers",
                                        dir_ / "result"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    started_ = php_.Start(command, {}) == 0;
  }

  // One sample of repeats runs; seconds negative, and the reason in text,
  // when PHP did not answer.
  Sample Run(int repeats) { return Send(repeats) ? Receive() : Failed(); }

  // Run in two halves, so that several processes run their samples at the
  // same time: asks for a sample of repeats runs (false when PHP cannot
  // be asked), and waits for its answer.
  bool Send(int repeats) {
    const std::string line = std::to_string(repeats) + "\n";
    return started_ && ::write(commands_.fd(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  Sample Receive() {
    std::string answer;
    while (answer.find('\n') == std::string::npos) {
      pollfd ready = {answers_.fd(), POLLIN, 0};
      if (::poll(&ready, 1, 1000) == 0) {
        if (php_.Wait(0)) return Failed();
        continue;
      }
      char buffer[128];
      const ssize_t got = ::read(answers_.fd(), buffer, sizeof buffer);
      if (got <= 0) return Failed();
      answer.append(buffer, static_cast<size_t>(got));
    }
    Sample sample;
    if (std::sscanf(answer.c_str(), "%lf %lf", &sample.seconds, &sample.wall) != 2) return Failed();
    std::ifstream file(dir_ / "result");
    sample.text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return sample;
  }

 private:
  // The failed sample: why PHP did not answer (its last error, if it
  // logged one).
  Sample Failed() {
    std::ifstream log(dir_ / "errors");
    std::string error, line;
    while (std::getline(log, line)) error = line;
    return Sample{-1, "php8.2 (the package php8.2-cli) did not answer" + (error.empty() ? "" : ": " + error)};
  }

  const testing_support::TempDir dir_{"fennor_bench_php_"};
  PipeEnd commands_;
  PipeEnd answers_;
  platform::ChildProcess php_;  // last: ends first
  bool started_ = false;
};

// The row of the engine beside PHP (CompareSides with PHP as the other
// side, named "php"): engine() times one engine sample (of repeats runs);
// PHP runs php_setup once and php_statement repeats times per sample, with
// php_text the text of its result; agree(engine's text, PHP's text) checks
// that both computed the same.
template <class EngineSample, class Agree>
void CompareSides(benchmark::State& state, EngineSample engine, Agree agree, const std::string& php_setup,
                  const std::string& php_statement, int repeats, const std::string& php_text) {
  KeptPhp php(php_setup, php_statement, php_text);
  CompareSides(
      state, OtherSide{"php"}, engine, [&] { return php.Run(repeats); },
      [&agree](const Sample& mine, const Sample& theirs) -> std::string {
        if (theirs.seconds < 0) return theirs.text;
        if (!agree(mine.text, theirs.text)) return "the engine and PHP computed different results";
        return "";
      });
}

inline void PrintLoadAverage() {
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("load average before the rows: %s\n", load.c_str());
}

// One engine sample: runs runs of the page at path, timed per run by the
// thread's CPU time and the wall clock, and the last run's output ("error"
// when an exception left a run).
inline Sample RunPageSample(testing_support::PageRunner& runner, const char* path, int runs = 1) {
  Sample sample;
  const double wall = WallSeconds();
  const double start = ThreadCpuSeconds();
  for (int k = 0; k < runs; ++k) {
    testing_support::PageRun run = runner.Run(path);
    sample.text = run.exception ? std::string("error") : std::move(run.output);
  }
  sample.seconds = (ThreadCpuSeconds() - start) / runs;
  sample.wall = (WallSeconds() - wall) / runs;
  return sample;
}

// The row of a page looping passes times, each pass writing body and a
// line end, beside PHP's closure writing the same into an output buffer
// (php_echo and "\n" for $iter from 1; php_setup runs first). Planted
// (FENNOR_BENCH_PLANT=N), every pass of the page evaluates N more
// expressions, which write nothing.
inline void PageLoopBesidePhp(benchmark::State& state, const std::string& body, const std::string& php_echo,
                              const std::string& php_setup = "", int passes = 100000) {
  testing_support::PageRunner runner;
  runner.WriteFile("/loop.zml", "<zrepeat count='" + std::to_string(passes) + "'>" +
                                    Repeated("${''}", PlantedCosts()) + body + "\n</zrepeat>");
  runner.Run("/loop.zml");
  CompareSides(
      state, [&runner] { return RunPageSample(runner, "/loop.zml"); },
      [](const std::string& mine, const std::string& php) { return mine == php; },
      php_setup + "; $f = function () { ob_start(); for ($iter = 1; $iter <= " + std::to_string(passes) +
          "; $iter++) { echo " + php_echo + ", \"\\n\"; } return ob_get_clean(); }",
      "$r = $f();", 1, "$r");
}

}  // namespace bench_support
