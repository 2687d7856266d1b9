// The list built-ins and two number built-ins beside PHP 8.2 doing the same
// work: sort and rsort of 100,000 numbers and of 100,000 texts, distinct,
// map of x * 2, grep of x % 3 == 0, slice, and a zrepeat of 100,000 passes
// writing round(iter / 7, 2) and sqrt(iter). Both sides are timed by one
// clock, the CPU time the kernel counts (of the engine's thread, of the PHP
// process), around the operation alone. The sides take turns, one sample
// each (a PHP process per sample, which builds its input untimed), and each
// row reports the medians and PHP's time over the engine's (above 1 the
// engine is faster); a row whose two sides computed different results
// fails. The load average is printed first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/zendata.h"
#include "common/page/pagethread.h"
#include "common/request/httpreq.h"
#include "platform/process.h"
#include "platform/threadtimes.h"
#include "tests/page/page_runner.h"
#include "tests/temp_dir.h"
#include "tools/zeval_session.h"

namespace {

constexpr char kPhpProgram[] = "/usr/bin/php8.2";
constexpr int kListItems = 100000;
// Samples of each side per row, taken in turns.
constexpr int kSamplesPerSide = 9;

// The CPU seconds the calling thread has used.
double ThreadCpuSeconds() {
  const platform::ThreadTimes times = platform::GetThreadTimes();
  return static_cast<double>(times.kernel + times.user) / 1e7;
}

double MedianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// What a row's inputs are: 100,000 pseudo-random numbers below 50,000
// (duplicates included), the same as texts "k<number>", or 1 to 100,000.
enum class ListInput { kNumbers, kTexts, kCount };

// The PHP code that builds $l, the same sequence as EngineInput.
const char* PhpInput(ListInput input) {
  switch (input) {
    case ListInput::kNumbers:
      return "$l = []; $s = 1; for ($i = 0; $i < 100000; $i++) { $s = ($s * 1103515245 + 12345) % 2147483648; "
             "$l[] = $s % 50000; }";
    case ListInput::kTexts:
      return "$l = []; $s = 1; for ($i = 0; $i < 100000; $i++) { $s = ($s * 1103515245 + 12345) % 2147483648; "
             "$l[] = 'k' . ($s % 50000); }";
    case ListInput::kCount: return "$l = range(1, 100000);";
  }
  return "";
}

refptr<ZenItem> EngineInput(ListInput input) {
  refptr<ZenItem> list = ZenItem::List();
  int64_t s = 1;
  for (int i = 0; i < kListItems; ++i) {
    s = (s * 1103515245 + 12345) % 2147483648;
    const int value = static_cast<int>(s % 50000);
    if (input == ListInput::kCount) {
      list->ListAdd(*ZenItem::Number(i + 1, 0), GStr(), true);
    } else if (input == ListInput::kTexts) {
      list->ListAdd(*ZenItem::String(GStr::Printf("k%d", value)), GStr(), true);
    } else {
      list->ListAdd(*ZenItem::Number(value, 0), GStr(), true);
    }
  }
  return list;
}

// One sample of a side: its CPU seconds and the text of its result.
struct Sample {
  double seconds = -1;
  std::string text;
};

// One PHP sample: the statement timed in a process of its own after the
// input is built, run repeats times (its results kept, so that none is
// freed while timed) and the time divided by them; the text of the result
// is text_code's (written untimed). A negative time when PHP did not run.
Sample RunPhp(const std::string& input, const std::string& statement, int repeats, const std::string& text_code,
              const std::string& out) {
  const std::string program =
      input +
      "; function cpu() { $u = getrusage(); return $u['ru_utime.tv_sec'] + $u['ru_utime.tv_usec'] / 1e6 + "
      "$u['ru_stime.tv_sec'] + $u['ru_stime.tv_usec'] / 1e6; }"
      "$keep = []; $n = " +
      std::to_string(repeats) + "; $t = cpu(); for ($k = 0; $k < $n; $k++) { " + statement +
      " $keep[] = $r; } $t = (cpu() - $t) / $n; file_put_contents($argv[1], $t . \"\\n\" . " + text_code + ");";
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

// Takes the samples of both sides in turns and reports the row: engine()
// times one engine sample (of repeats runs); agree(engine's text, PHP's
// text) checks that both computed the same.
template <class EngineSample, class Agree>
void CompareSides(benchmark::State& state, EngineSample engine, Agree agree, const std::string& php_input,
                  const std::string& php_statement, int repeats, const std::string& php_text) {
  const testing_support::TempDir dir("fennor_bench_php_");
  std::vector<double> engine_times;
  std::vector<double> php_times;
  for (auto _ : state) {
    for (int k = 0; k < kSamplesPerSide; ++k) {
      const Sample mine = engine();
      const Sample php = RunPhp(php_input, php_statement, repeats, php_text, dir / "sample");
      if (php.seconds < 0) {
        state.SkipWithError("php8.2 (the package php8.2-cli) did not run");
        return;
      }
      if (!agree(mine.text, php.text)) {
        state.SkipWithError("the engine and PHP computed different results");
        return;
      }
      engine_times.push_back(mine.seconds);
      php_times.push_back(php.seconds);
    }
    state.SetIterationTime(MedianOf(engine_times));
  }
  const double engine_median = MedianOf(engine_times);
  const double php_median = MedianOf(php_times);
  state.counters["engine_ms"] = engine_median * 1e3;
  state.counters["php_ms"] = php_median * 1e3;
  state.counters["php_over_engine"] = php_median / engine_median;
}

// A list row: the input, the engine's expression over the variable l,
// PHP's statement over $l leaving its result in $r, and how often a sample
// runs them (so that a sample takes milliseconds: the kernel counts CPU
// time in coarse steps).
struct ListRow {
  ListInput input;
  const char* expression;
  const char* php_statement;
  int repeats;
};

// The texts of a list's items, one a line, as PHP's implode writes $r.
std::string ItemLines(const ZenItem& list) {
  std::string text;
  for (int i = 0; i < list.GetCountOrNone(); ++i) {
    text += list.GetListItem(i)->GetCStr().view();
    text += '\n';
  }
  return text;
}

void BM_ListBesidePhp(benchmark::State& state, ListRow row) {
  ZEvalHost host;
  ZEvalSession session;
  session.Request().SetVariable("l", EngineInput(row.input).get());
  const auto engine = [&row]() {
    refptr<GErrMsg> error;
    // The results are kept, so that none is freed while timed.
    std::vector<refptr<ZenItem>> results;
    const double start = ThreadCpuSeconds();
    for (int k = 0; k < row.repeats; ++k) results.push_back(EvaluateOnThread(row.expression, error));
    const double seconds = (ThreadCpuSeconds() - start) / row.repeats;
    Sample sample{seconds, error ? std::string("error") : ItemLines(*results.back())};
    // The thread's lexer holds its last result until its next evaluation.
    EvaluateOnThread("0", error);
    return sample;
  };
  const auto same = [](const std::string& a, const std::string& b) { return a == b; };
  CompareSides(state, engine, same, PhpInput(row.input), row.php_statement, row.repeats,
               "implode(\"\\n\", $r) . \"\\n\"");
}

// The loop page, and the same loop in PHP into an output buffer, the
// numbers written with as many decimals as the engine shows (2 and 15).
constexpr char kRoundSqrtPage[] = "<zrepeat count='100000'>${round(iter / 7, 2)} ${sqrt(iter)}\n</zrepeat>";
constexpr char kPhpRoundSqrtLoop[] =
    "ob_start(); for ($iter = 1; $iter <= 100000; $iter++) { echo sprintf('%.2f', round($iter / 7, 2)), ' ', "
    "sprintf('%.15f', sqrt($iter)), \"\\n\"; } $r = ob_get_clean();";

// Whether two texts hold the same numbers in the same places, each to 15
// decimals within one unit of the last (the engine rounds its scaled
// double, PHP the exact binary value).
bool SameNumbers(const std::string& a, const std::string& b) {
  std::istringstream x(a);
  std::istringstream y(b);
  double u = 0;
  double v = 0;
  size_t count = 0;
  while (x >> u) {
    if (!(y >> v) || std::fabs(u - v) > 1.5e-15 * std::max(1.0, std::fabs(u))) return false;
    ++count;
  }
  return !(y >> v) && count > 0;
}

void BM_RoundSqrtLoopBesidePhp(benchmark::State& state) {
  testing_support::PageRunner runner;
  runner.WriteFile("/loop.zml", kRoundSqrtPage);
  runner.Run("/loop.zml");
  const auto engine = [&runner]() {
    const double start = ThreadCpuSeconds();
    const testing_support::PageRun run = runner.Run("/loop.zml");
    const double seconds = ThreadCpuSeconds() - start;
    return Sample{seconds, run.exception ? std::string("error") : run.output};
  };
  CompareSides(state, engine, SameNumbers, "", kPhpRoundSqrtLoop, 1, "$r");
}

void PrintLoadAverage() {
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("load average before the rows: %s\n", load.c_str());
}

// The rows, registered in this order.
const struct {
  const char* name;
  ListRow row;
} kListRows[] = {
    {"sort_numbers", {ListInput::kNumbers, "sort(l)", "$r = $l; sort($r);", 4}},
    {"rsort_numbers", {ListInput::kNumbers, "rsort(l)", "$r = $l; rsort($r);", 4}},
    {"sort_texts", {ListInput::kTexts, "sort(l)", "$r = $l; sort($r, SORT_STRING);", 2}},
    {"rsort_texts", {ListInput::kTexts, "rsort(l)", "$r = $l; rsort($r, SORT_STRING);", 2}},
    {"distinct", {ListInput::kNumbers, "distinct(l)", "$r = array_values(array_unique($l));", 2}},
    {"map_times_2", {ListInput::kCount, "map(l, 'x', 'x * 2')", "$r = array_map(fn($x) => $x * 2, $l);", 4}},
    {"grep_mod_3",
     {ListInput::kCount, "grep(l, 'x', 'x % 3 == 0')", "$r = array_values(array_filter($l, fn($x) => $x % 3 == 0));",
      4}},
    {"slice", {ListInput::kNumbers, "slice(l, 1000, 50000)", "$r = array_slice($l, 1000, 50000);", 50}},
};

const bool kRegistered = [] {
  PrintLoadAverage();
  for (const auto& row : kListRows) {
    benchmark::RegisterBenchmark((std::string("BM_ListBesidePhp/") + row.name).c_str(), BM_ListBesidePhp, row.row)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_RoundSqrtLoopBesidePhp", BM_RoundSqrtLoopBesidePhp)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
