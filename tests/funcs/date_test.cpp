// The date and time built-ins over the real general tables: one table of
// every edge run in UTC and in Europe/Berlin, the zone conversions across
// both daylight-saving changes of 2024 (expected values from Python's
// zoneinfo), Unix times past 2038, the current date under a fixed clock,
// HTTP dates under a German process locale, and hostile input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/base/exceptions.h"
#include "tests/funcs/func_fixture.h"
#include "tests/scoped_clock.h"
#include "tests/scoped_env.h"

namespace {

using testing_support::FuncTest;
using testing_support::ZEvalCase;

// 2024-05-17 10:00:00.123 UTC.
constexpr int64_t kMayMorningMs = 1715940000123LL;
// 2024-01-15 12:00:00 UTC and 2024-07-01 12:00:00 UTC.
constexpr int64_t kJanuaryNoonMs = 1705320000000LL;
constexpr int64_t kJulyNoonMs = 1719835200000LL;

class DateFunctions : public FuncTest {
 protected:
  void SetUp() override { session_.Evaluate("d = (datetime) '2024-05-06 07:08:09'"); }

  // The code and the failed condition of the assertion that text raises; ""
  // when it raises none.
  GStr AssertionOf(const GStr& text) {
    try {
      Eval(text);
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      const refptr<ZenItem> expr = e->GetMessage()->GetParam("expr");
      return e->GetMessage()->GetCode() + " " + (expr ? expr->GetCStr() : GStr());
    }
    return GStr();
  }
};

// Sets the process locale for one scope and puts "C" back.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) : set_(std::setlocale(LC_ALL, name) != nullptr) {}
  ~ScopedLocale() { std::setlocale(LC_ALL, "C"); }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  bool IsSet() const { return set_; }

 private:
  bool set_;
};

// Cases whose outcome is the same in every zone.
const std::vector<ZEvalCase> kZoneFreeCases = {
    // Day of the week, Monday 1 to Sunday 7; parts need a date.
    {"dow((datetime) '1970-01-01')", "number: 4"},
    {"dow((datetime) '2024-05-06')", "number: 1"},
    {"dow((datetime) '2024-05-12')", "number: 7"},
    {"dow((datetime) '10:00:00')", "undef: "},
    {"year(d)", "number: 2024"},
    {"month(d)", "number: 5"},
    {"day(d)", "number: 6"},
    {"day((datetime) '10:00:00')", "undef: "},
    // Seconds of the day from texts and values.
    {"time2secs('12:30')", "number: 45000"},
    {"time2secs('1230')", "number: 45000"},
    {"time2secs('12')", "undef: "},
    {"time2secs('')", "undef: "},
    {"time2secs('10:00:00.25')", "number: 36000.25"},
    {"time2secs('1:2:3.1234567')", "number: 3723.123456"},
    {"time2secs('25:61:61')", "number: 93721"},
    {"time2secs((datetime) '2024-05-17 10:00:00.5')", "number: 36000.5"},
    {"time2secs((datetime) '2024-05-17')", "undef: "},
    // A new time of day, at 100 microseconds; outside the day it is unset.
    {"settime(d, '10:00:00.123456')", "datetime: 2024-05-06 10:00:00.123500"},
    {"settime(d, '10:00:00.5')", "datetime: 2024-05-06 10:00:00.5"},
    {"settime(d, '23:59:59.99999')", "datetime: 2024-05-06"},
    {"settime(d, 'noon')", "datetime: 2024-05-06"},
    {"settime(d, 90000)", "datetime: 2024-05-06"},
    {"settime(d, 36000.5)", "datetime: 2024-05-06 10:00:00.5"},
    {"settime(d, -1)", "datetime: 2024-05-06"},
    // Parts with upward carries, held in 16 bits.
    {"datetime_from_parts(2024, 1, 30, 23, 59, 60)", "datetime: 2024-01-31 00:00:00"},
    {"datetime_from_parts(2024, 1, 31, 23, 59, 60)", "datetime: 00:00:00"},
    {"datetime_from_parts(2024, 5, 17, 10, 20, 30, 123456)", "datetime: 2024-05-17 10:20:30.123456"},
    {"datetime_from_parts(2024, 5, 17, 10, 20, 30, 1500000)", "datetime: 2024-05-17 10:20:31.500000"},
    {"datetime_from_parts(2024, 5, 17, 10, 20)", "datetime: 2024-05-17 10:20:00"},
    {"date_from_parts(2024, 2, 29)", "datetime: 2024-02-29"},
    {"date_from_parts(2023, 2, 29)", "datetime: "},
    {"date_from_parts(1752, 12, 31)", "datetime: "},
    {"date_from_parts(2024, 1, 65541)", "datetime: 2024-01-05"},
    {"date_from_parts(1000000000, 1, 1)", "datetime: "},
    {"date_from_parts(10000, 1, 1)", "datetime: "},
    {"date_from_parts(-2024, -1, -1)", "datetime: "},
    // Unix times are 64-bit in both directions.
    {"unixtime2datetime(0)", "datetime: "},
    {"unixtime2datetime(-1)", "datetime: 00:00:00"},
    {"unixtime2datetime(86400, true)", "datetime: 1970-01-02 00:00:00"},
    {"unixtime2datetime(2208988800, true)", "datetime: 2040-01-01 00:00:00"},
    {"unixtime2datetime(-1000000000000, true)", "datetime: "},
    {"unixtime2datetime(pow(10, 300), true)", "datetime: "},
    {"datetime2unixtime((datetime) '2040-01-01 00:00:00', true)", "number: 2208988800"},
    {"datetime2unixtime((datetime) '1970-01-02', true)", "number: 86400"},
    {"datetime2unixtime(date_from_parts(2023, 2, 29))", "number: -1"},
    // strftime: the C library's pictures on the wall-clock fields.
    {"strftime(d, '%Y/%m/%d %H-%M-%S %a %b %j')", "string: 2024/05/06 07-08-09 Mon May 127"},
    {"strftime('%A %B', d)", "string: Monday May"},
    {"strftime((datetime) '10:00:00', '%H')", "undef: "},
    {"strftime(d, '')", "undef: "},
    // The readers try their pictures in a fixed order.
    {"parsedate('06.05.2024')", "datetime: 2024-05-06"},
    {"parsedate('2024-05-06')", "datetime: 2024-05-06"},
    {"parsedate('20240506')", "datetime: 2024-05-06"},
    {"parsedate('240506')", "datetime: 2024-05-06"},
    {"parsedate('2024-02-30')", "undef: "},
    {"parsedate('x')", "undef: "},
    {"parsetime('10:20:30.5')", "datetime: 10:20:30.5"},
    {"parsetime('10.20.30')", "datetime: 10:20:30"},
    {"parsetime('102030')", "datetime: 10:20:30"},
    {"parsetime('25:00')", "undef: "},
    {"parsedatetime('2024-05-06')", "datetime: 2024-05-06"},
    {"parsedatetime('06.05.2024 10:20')", "datetime: 2024-05-06 10:20:00"},
    {"parsedatetime('2024-05-06 10:20:30.25')", "datetime: 2024-05-06 10:20:30.25"},
    {"parsedatetime('20240506102030')", "datetime: 2024-05-06 10:20:30"},
    {"parsedatetime('10:20:30')", "datetime: 10:20:30"},
    {"parsedatetime('06.05.2024 10:20', ['Y-M-D', 'D.M.Y h:m'])", "datetime: 2024-05-06 10:20:00"},
    {"parsedatetime('2024/05/06', 'Y/M/D')", "datetime: 2024-05-06"},
    {"parsedatetime('2024/05', 'Y/M/D')", "undef: "},
    {"parsedatetime('2024/05/06', ['h:m', 'D.M.Y'])", "undef: "},
};

TEST_F(DateFunctions, GiveTheValuesOfEveryEdgeInEveryZone) {
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    SCOPED_TRACE(zone);
    ScopedTimeZone tz(zone);
    Expect(kZoneFreeCases);
  }
}

// Local time and UTC across the spring gap and the autumn fold of 2024 (a
// wall time in the gap is read with the offset before the change, one in
// the fold as its first occurrence), as Python's zoneinfo converts them.
TEST_F(DateFunctions, ShiftBetweenLocalTimeAndUtcByTheDatesOwnRules) {
  {
    ScopedTimeZone tz("Europe/Berlin");
    Expect({
        {"localtime2utc((datetime) '2024-03-31 01:30:00')", "datetime: 2024-03-31 00:30:00"},
        {"localtime2utc((datetime) '2024-03-31 02:30:00')", "datetime: 2024-03-31 01:30:00"},
        {"localtime2utc((datetime) '2024-03-31 03:30:00')", "datetime: 2024-03-31 01:30:00"},
        {"localtime2utc((datetime) '2024-10-27 02:30:00')", "datetime: 2024-10-27 00:30:00"},
        {"localtime2utc((datetime) '2024-10-27 03:30:00')", "datetime: 2024-10-27 02:30:00"},
        {"localtime2utc((datetime) '2024-01-01 00:30:00.25')", "datetime: 2023-12-31 23:30:00.25"},
        {"utc2localtime((datetime) '2024-03-31 00:59:59')", "datetime: 2024-03-31 01:59:59"},
        {"utc2localtime((datetime) '2024-03-31 01:00:00')", "datetime: 2024-03-31 03:00:00"},
        {"utc2localtime((datetime) '2024-10-27 00:30:00')", "datetime: 2024-10-27 02:30:00"},
        {"utc2localtime((datetime) '2024-10-27 01:30:00')", "datetime: 2024-10-27 02:30:00"},
        {"utc2localtime((datetime) '2024-01-15 12:00:00')", "datetime: 2024-01-15 13:00:00"},
        {"utc2localtime(date_from_parts(2023, 2, 29))", "datetime: "},
    });
  }
  ScopedTimeZone tz("UTC");
  Expect({
      {"localtime2utc((datetime) '2024-03-31 02:30:00.5')", "datetime: 2024-03-31 02:30:00.5"},
      {"utc2localtime((datetime) '2024-10-27 02:30:00')", "datetime: 2024-10-27 02:30:00"},
  });
}

// Unix time of local values takes the zone's offset of the present moment,
// whatever the value's own date.
TEST_F(DateFunctions, ConvertLocalUnixTimesWithTheOffsetOfNow) {
  ScopedTimeZone tz("Europe/Berlin");
  {
    ScopedNow now(kJanuaryNoonMs);
    Expect({
        {"datetime2unixtime((datetime) '2024-07-01 12:00:00')", "number: 1719831600"},
        {"datetime2unixtime((datetime) '2024-07-01 12:00:00', false)", "number: 1719831600"},
        {"unixtime2datetime(1719835200)", "datetime: 2024-07-01 13:00:00"},
        {"unixtime2datetime(2208988800)", "datetime: 2040-01-01 01:00:00"},
    });
  }
  ScopedNow now(kJulyNoonMs);
  Expect({
      {"datetime2unixtime((datetime) '2024-07-01 12:00:00')", "number: 1719828000"},
      {"datetime2unixtime((datetime) '2040-01-01 02:00:00')", "number: 2208988800"},
      {"unixtime2datetime(1719835200)", "datetime: 2024-07-01 14:00:00"},
  });
}

TEST_F(DateFunctions, TellTheCurrentDateToTheMillisecond) {
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    ScopedTimeZone tz(zone);
    ScopedNow now(kMayMorningMs);
    const bool utc = std::string(zone) == "UTC";
    Expect({
        {"curdate()", utc ? "datetime: 2024-05-17 10:00:00" : "datetime: 2024-05-17 12:00:00"},
        {"curdate(3)", utc ? "datetime: 2024-05-17 10:00:00.123" : "datetime: 2024-05-17 12:00:00.123"},
        {"curdate(9)", utc ? "datetime: 2024-05-17 10:00:00.123000" : "datetime: 2024-05-17 12:00:00.123000"},
        {"curdate(-3)", utc ? "datetime: 2024-05-17 10:00:00" : "datetime: 2024-05-17 12:00:00"},
        {"curdate_utc()", "datetime: 2024-05-17 10:00:00"},
        {"curdate_utc(2.9)", "datetime: 2024-05-17 10:00:00.12"},
        {"time2secs(curdate_utc())", "number: 36000"},
        {"setprec(time2secs(curdate_utc()), 3)", "number: 36000.123"},
    });
  }
}

// The German locale compiled into a folder of its own, so that the test
// needs no locale installed on the machine; empty when that fails.
std::string GermanLocaleDir() {
  char dir[] = "/tmp/date_test_locale_XXXXXX";
  if (!::mkdtemp(dir)) return "";
  const std::string command = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 ? dir : "";
}

// HTTP dates are English whatever the process locale; a value without a time
// of day is midnight, and a local time not after 1970 fails.
TEST_F(DateFunctions, FormatHttpDatesInEnglishUnderAGermanLocale) {
  const std::string dir = GermanLocaleDir();
  ASSERT_FALSE(dir.empty());
  testing_support::ScopedEnv locpath("LOCPATH", dir);
  ScopedLocale german("de_DE.UTF-8");
  ASSERT_TRUE(german.IsSet());
  char german_month[64];
  struct tm january {};
  january.tm_mon = 0;
  std::strftime(german_month, sizeof german_month, "%B", &january);
  EXPECT_STREQ(german_month, "Januar");
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    SCOPED_TRACE(zone);
    ScopedTimeZone tz(zone);
    const bool utc = std::string(zone) == "UTC";
    Expect({
        {utc ? "http_date_format((datetime) '2015-01-01 00:00:00')"
             : "http_date_format((datetime) '2015-01-01 01:00:00')",
         "string: Thu, 01 Jan 2015 00:00:00 GMT"},
        {utc ? "http_date_format((datetime) '2015-01-01')" : "http_date_format((datetime) '2015-01-01 01:00')",
         "string: Thu, 01 Jan 2015 00:00:00 GMT"},
        {"http_date_format(date_from_parts(2023, 2, 29))", "undef: "},
        {"http_date_format((datetime) '2040-07-01 12:00:00')",
         utc ? "string: Sun, 01 Jul 2040 12:00:00 GMT" : "string: Sun, 01 Jul 2040 10:00:00 GMT"},
    });
    EXPECT_EQ(Eval("strftime((datetime) '2015-01-01', '%a %B')"), GStr("string: Thu January"));
    for (const char* before :
         {"http_date_format((datetime) '1969-12-31 23:00:00')", "http_date_format((datetime) '10:00:00')"}) {
      EXPECT_EQ(AssertionOf(before), GStr("W001 t > 0")) << before;
    }
  }
  EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

// Pictures and texts of any size: a bounded result or undef.
TEST_F(DateFunctions, BoundHugePicturesAndTexts) {
  std::string picture;
  std::string year;
  for (int i = 0; i < 100; ++i) picture += "%Y", year += "2024";
  std::string huge_picture;
  std::string digits(1000000, '9');
  for (int i = 0; i < 500000; ++i) huge_picture += "%Y";
  const std::vector<std::string> expressions = {"strftime(d, '" + picture + "')",
                                                "strftime(d, '" + huge_picture + "')",
                                                "time2secs('" + digits + ":" + digits + "')",
                                                "settime(d, '1:2:3." + digits + "')",
                                                "parsedatetime('" + digits + "')",
                                                "parsedatetime('" + digits + "', '" + huge_picture + "')"};
  const std::vector<std::string> outcomes = {
      "string: " + year, "undef: ", "number: 3660000000000000", "datetime: 2024-05-06 01:02:03.000000",
      "undef: ",         "undef: "};
  for (size_t i = 0; i < expressions.size(); ++i) {
    EXPECT_EQ(Eval(expressions[i].c_str()), GStr(outcomes[i].c_str())) << i;
  }
}

}  // namespace
