// The list built-ins and two number built-ins beside PHP 8.2 doing the same
// work: sort and rsort of 100,000 numbers and of 100,000 texts, distinct,
// map of x * 2, grep of x % 3 == 0, slice, and a zrepeat of 100,000 passes
// writing round(iter / 7, 2) and sqrt(iter). Both sides are timed by one
// clock, the CPU time the kernel counts (of the engine's thread, of the PHP
// process), around the operation alone. The sides take turns, one sample
// each (PHP one kept process, which builds its input once, untimed), and each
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

#include "bench/php_beside.h"
#include "common/base/zendata.h"
#include "common/page/pagethread.h"
#include "common/request/httpreq.h"
#include "tests/page/page_runner.h"
#include "tools/zeval_session.h"

namespace {

using bench_support::CompareSides;
using bench_support::Sample;
using bench_support::ThreadCpuSeconds;

constexpr int kListItems = 100000;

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
  CompareSides(state, bench_support::Planted(engine), same, PhpInput(row.input), row.php_statement, row.repeats,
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
  const auto engine = [&runner]() { return bench_support::RunPageSample(runner, "/loop.zml"); };
  CompareSides(state, bench_support::Planted(engine), SameNumbers, "", kPhpRoundSqrtLoop, 1, "$r");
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

const bool kListRowsRegistered = [] {
  bench_support::PrintLoadAverage();
  for (const auto& row : kListRows) {
    bench_support::ConfigureRow(
        benchmark::RegisterBenchmark((std::string("BM_ListBesidePhp/") + row.name).c_str(), BM_ListBesidePhp, row.row));
  }
  bench_support::ConfigureRow(benchmark::RegisterBenchmark("BM_RoundSqrtLoopBesidePhp", BM_RoundSqrtLoopBesidePhp));
  return true;
}();

}  // namespace
