// Date reading and writing against the C library: the free-form and picture
// readers against strptime, the picture and default writers against
// strftime, HTTP dates against strptime + timegm and local time against
// localtime_r.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>

#include "common/base/datetime.h"
#include "common/base/datetime_parse.h"

namespace {

// Times single conversions of fixed dates, with the library's calls and their C counterparts
// registered as separate benchmarks whose times are read side by side. Results go to DoNotOptimize
// so that the compiler cannot drop the work being measured. TZ belongs to the whole process and
// stays set after a benchmark ends, so the ones that measure local time set their own zone before
// their loop and do not depend on run order.
constexpr int64_t kSample = 1684310709;  // 2023-05-17 08:05:09 UTC

// The 1 makes setenv replace a TZ that is already set. tzset must follow, because localtime_r is
// not required to reread the variable.
void UseUtc() {
  setenv("TZ", "UTC", 1);
  tzset();
}

GDateTime SampleValue() {
  GDateTime v;
  v.SetUnixTime(kSample, true);
  // Set after the whole seconds, to give the writers a non-zero fraction to deal with.
  v.SetMicroseconds(123456);
  return v;
}

void BM_ParseFreeForm(benchmark::State& state) {
  for (auto _ : state) {
    GDateTime v;
    // The text carries a fraction that the strptime pattern of BM_StrptimeIso does not read, so
    // this side parses four characters more.
    v.Parse("2023-05-17 08:05:09.123");
    benchmark::DoNotOptimize(v.GetSeconds());
  }
}
BENCHMARK(BM_ParseFreeForm);

void BM_ParseCompactDigits(benchmark::State& state) {
  for (auto _ : state) {
    GDateTime v;
    v.Parse("20230517080509");
    benchmark::DoNotOptimize(v.GetSeconds());
  }
}
BENCHMARK(BM_ParseCompactDigits);

void BM_StrptimeIso(benchmark::State& state) {
  for (auto _ : state) {
    // Zeroed in every pass, since strptime writes just the fields its pattern names.
    struct tm fields {};
    benchmark::DoNotOptimize(strptime("2023-05-17 08:05:09", "%Y-%m-%d %H:%M:%S", &fields));
    benchmark::DoNotOptimize(fields.tm_sec);
  }
}
BENCHMARK(BM_StrptimeIso);

void BM_ParsePicture(benchmark::State& state) {
  for (auto _ : state) {
    GDateTime v;
    benchmark::DoNotOptimize(v.ParsePicture("[17.05.2023 08:05:09", "[DD.MM.YYYY hh:mm:ss", false));
  }
}
BENCHMARK(BM_ParsePicture);

void BM_StrptimePicture(benchmark::State& state) {
  for (auto _ : state) {
    struct tm fields {};
    benchmark::DoNotOptimize(strptime("[17.05.2023 08:05:09", "[%d.%m.%Y %H:%M:%S", &fields));
    benchmark::DoNotOptimize(fields.tm_sec);
  }
}
BENCHMARK(BM_StrptimePicture);

void BM_FormatPicture(benchmark::State& state) {
  const GDateTime v = SampleValue();
  for (auto _ : state) benchmark::DoNotOptimize(v.Format("DD.MM.YYYY hh:mm:ss", -1));
}
BENCHMARK(BM_FormatPicture);

void BM_FormatDefault(benchmark::State& state) {
  const GDateTime v = SampleValue();
  for (auto _ : state) benchmark::DoNotOptimize(v.Format(nullptr, 0));
}
BENCHMARK(BM_FormatDefault);

void BM_FormatDefaultWithFraction(benchmark::State& state) {
  const GDateTime v = SampleValue();
  for (auto _ : state) benchmark::DoNotOptimize(v.Format(nullptr, 3));
}
BENCHMARK(BM_FormatDefaultWithFraction);

void BM_Strftime(benchmark::State& state) {
  struct tm fields {};
  const time_t t = kSample;
  // Broken down once, outside the loop, so that only the writing is timed; BM_LocaltimeStrftime
  // includes the conversion.
  gmtime_r(&t, &fields);
  char buffer[64];
  for (auto _ : state) {
    benchmark::DoNotOptimize(strftime(buffer, sizeof buffer, "%d.%m.%Y %H:%M:%S", &fields));
  }
}
BENCHMARK(BM_Strftime);

void BM_ParseHttpDate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"));
}
BENCHMARK(BM_ParseHttpDate);

void BM_StrptimeHttpDate(benchmark::State& state) {
  for (auto _ : state) {
    struct tm fields {};
    strptime("Sun, 06 Nov 1994 08:49:37 GMT", "%a, %d %b %Y %H:%M:%S GMT", &fields);
    // timegm takes the fields as UTC whatever TZ holds; here it yields 784111777.
    benchmark::DoNotOptimize(timegm(&fields));
  }
}
BENCHMARK(BM_StrptimeHttpDate);

void BM_GTimeFormat(benchmark::State& state) {
  UseUtc();
  for (auto _ : state) benchmark::DoNotOptimize(GTime(kSample).Format("%Y-%m-%d %H:%M:%S"));
}
BENCHMARK(BM_GTimeFormat);

void BM_LocaltimeStrftime(benchmark::State& state) {
  UseUtc();
  char buffer[64];
  const time_t t = kSample;
  for (auto _ : state) {
    struct tm fields;
    localtime_r(&t, &fields);
    benchmark::DoNotOptimize(strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &fields));
  }
}
BENCHMARK(BM_LocaltimeStrftime);

void BM_SetUnixTimeLocal(benchmark::State& state) {
  // A zone with summer time: in May Berlin is two hours ahead of UTC, so kSample falls at 10:05:09
  // there.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  for (auto _ : state) {
    GDateTime v;
    v.SetUnixTime(kSample, false);
    benchmark::DoNotOptimize(v.GetSeconds());
  }
}
BENCHMARK(BM_SetUnixTimeLocal);

void BM_ToUnixTimeLocal(benchmark::State& state) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const GDateTime v = SampleValue();
  for (auto _ : state) benchmark::DoNotOptimize(v.ToUnixTime(true));
}
BENCHMARK(BM_ToUnixTimeLocal);

void BM_Mktime(benchmark::State& state) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  for (auto _ : state) {
    struct tm fields {};
    // tm_year counts from 1900 and tm_mon from 0, so 123 and 4 mean May 2023.
    fields.tm_year = 123;
    fields.tm_mon = 4;
    fields.tm_mday = 17;
    fields.tm_hour = 8;
    // Negative makes mktime work out itself whether summer time applies. As mktime writes its
    // answer back, the fields are rebuilt in every pass.
    fields.tm_isdst = -1;
    benchmark::DoNotOptimize(mktime(&fields));
  }
}
BENCHMARK(BM_Mktime);

}  // namespace
