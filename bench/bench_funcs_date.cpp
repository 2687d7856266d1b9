// The date, time and formatting built-ins beside PHP 8.2 doing the same
// work, each row a zrepeat of 100,000 passes against the same PHP loop
// writing the same lines: parsedatetime of an ISO text against
// DateTime::createFromFormat, strftime and format of a datetime against
// date() (both from a Unix time), a Unix time through unixtime2datetime and datetime2unixtime
// against date() and strtotime(), format of a number with two decimals
// against sprintf("%.2f") and parsenumber against a (float) cast. The
// harness (one clock on both sides, a kept PHP process, alternating
// samples, medians) is bench/php_beside.h; a row whose two outputs differ
// (a built-in missing or wrong) fails. Planted (FENNOR_BENCH_PLANT=N),
// every pass evaluates N more expressions. Run pinned to one core
// (taskset -c N).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/php_beside.h"
#include "tests/page/page_runner.h"
#include "tests/scoped_clock.h"

namespace {

// PHP's local time is UTC, as the engine's is while the rows run.
constexpr char kPhpSetup[] = "date_default_timezone_set('UTC');";

// A row: the engine's loop body and PHP's echo of the same line for $iter.
struct DateRow {
  const char* body;
  const char* php_echo;
};

void BM_DateBesidePhp(benchmark::State& state, DateRow row) {
  ScopedTimeZone utc("UTC");
  bench_support::PageLoopBesidePhp(state, row.body, row.php_echo, kPhpSetup);
}

constexpr char kPhpDate[] = "date('Y-m-d H:i:s', 1714990830)";

// The rows, registered in this order.
const struct {
  const char* name;
  DateRow row;
} kDateRows[] = {
    {"parsedatetime_iso",
     {"${parsedatetime('2024-05-06 10:20:30')}",
      "DateTime::createFromFormat('Y-m-d H:i:s', '2024-05-06 "
      "10:20:30')->format('Y-m-d H:i:s')"}},
    {"strftime", {"${strftime(unixtime2datetime(1714990830, true), '%Y-%m-%d %H:%M:%S')}", kPhpDate}},
    {"format_datetime", {"${format(unixtime2datetime(1714990830, true), 'YYYY-MM-DD hh:mm:ss')}", kPhpDate}},
    {"unixtime_round_trip",
     {"${datetime2unixtime(unixtime2datetime(1700000000 + iter, true), true)}",
      "strtotime(date('Y-m-d H:i:s', 1700000000 + $iter))"}},
    {"format_number_2", {"${format(iter / 4, 0, 2)}", "sprintf('%.2f', $iter / 4)"}},
    {"parsenumber", {"${parsenumber('1234.5')}", "(float) '1234.5'"}},
};

const bool kDateRowsRegistered = [] {
  bench_support::PrintLoadAverage();
  for (const auto& row : kDateRows) {
    bench_support::ConfigureRow(
        benchmark::RegisterBenchmark((std::string("BM_DateBesidePhp/") + row.name).c_str(), BM_DateBesidePhp, row.row));
  }
  return true;
}();

}  // namespace
