// Date and time values: day numbers, the setters, the free-form and picture
// readers, formatting, Unix and file times, HTTP dates and durations. The
// tables run under TZ=UTC and TZ=Europe/Berlin with the clock fixed at
// 2024-06-15 10:00:00 UTC (the same local date in both zones).
#include "common/base/datetime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/base/datetime_parse.h"
#include "tests/gstr_print.h"
#include "tests/scoped_clock.h"

namespace {

// In milliseconds, while GTime and the Unix time calls count seconds, so a comparison with them
// divides by 1000 first.
constexpr int64_t kFixedNowMs = 1718445600000LL;  // 2024-06-15 10:00:00 UTC

// The expected fields of a value; day 0 means no date.
struct Expected {
  int day, month, year;
  // Seconds since midnight, 0 to 86399, or -1 when the value has no time. 12:30:45 is 12 * 3600 +
  // 30 * 60 + 45 = 45045.
  int32_t seconds;
  // Microseconds within the second, 0 to 999999. A value of -1 means that no fraction was given,
  // which differs from a fraction of zero.
  int32_t micro;
  // The number of fraction digits the value remembers, used by Format when its precision is -1.
  // The free-form reader leaves -1 here for a separated time without a fraction, and 0 for a date
  // alone.
  int16_t digits;
};
// Every part missing. Note that the digits are 0 here and not -1.
constexpr Expected kUnset = {0, 0, 0, -1, -1, 0};

// Failure text for the tables. The raw fields follow the formatted text because Format leaves out
// missing parts, so the text alone does not tell how a value is stored.
std::string Describe(const GDateTime& v) {
  return std::string(v.Format(nullptr, 6).view()) + " [" + std::to_string(v.GetDayNumber()) + " " +
         std::to_string(v.GetSeconds()) + " " + std::to_string(v.GetMicroseconds()) + " " +
         std::to_string(v.GetFractionDigits()) + "]";
}

// Compares all four stored fields instead of using GDateTime::Compare, which skips missing parts
// and would accept an unset value as equal to anything.
void ExpectValue(const GDateTime& v, const Expected& e, const std::string& label) {
  const int32_t daynum = e.day == 0 ? 0 : DayNumber(e.day, e.month, e.year);
  // Guards the tables themselves. An impossible expected date such as 31.4. has day number 0, the
  // same as no date, and would otherwise pass against a value that lost its date.
  EXPECT_TRUE(e.day == 0 || daynum != 0) << label << ": bad expectation";
  EXPECT_EQ(v.GetDayNumber(), daynum) << label << " -> " << Describe(v);
  EXPECT_EQ(v.GetSeconds(), e.seconds) << label << " -> " << Describe(v);
  EXPECT_EQ(v.GetMicroseconds(), e.micro) << label << " -> " << Describe(v);
  EXPECT_EQ(v.GetFractionDigits(), e.digits) << label << " -> " << Describe(v);
}

// Builds a value from parts of which some may be missing: day 0 gives no date, and -1 for seconds
// or micro gives no time or no fraction.
GDateTime At(int day, int month, int year, int32_t seconds, int32_t micro, int digits) {
  // The casts are needed because braces do not allow narrowing from int. The time fields stay
  // zero, as a record has no way to say that the time is missing.
  TimestampRecord ts{static_cast<int16_t>(year), static_cast<uint16_t>(month), static_cast<uint16_t>(day), 0, 0, 0, 0};
  GDateTime v;
  // Must come before the other two setters, since it also stores the time and fraction of the
  // record and would overwrite them.
  v.SetTimestamp(ts, digits);
  v.SetSeconds(seconds);
  v.SetMicroseconds(micro);
  return v;
}

// The edge-case tables, once per time zone.
class DateTimeTable : public ::testing::TestWithParam<const char*> {
 protected:
  // Both scoped objects are members, so zone and clock are in place before a test body starts and
  // last until it ends. Googletest builds a new fixture for each test and zone.
  DateTimeTable() : zone_(GetParam()), now_(kFixedNowMs) {}
  ScopedTimeZone zone_;
  ScopedNow now_;
};

// The lambda supplies the name suffix because googletest accepts only letters, digits and
// underscores there, and "Europe/Berlin" contains a slash.
INSTANTIATE_TEST_SUITE_P(Zones, DateTimeTable, ::testing::Values("UTC", "Europe/Berlin"),
                         [](const auto& info) { return std::string(info.param) == "UTC" ? "Utc" : "Berlin"; });

TEST_P(DateTimeTable, DayNumbersCoverExactlyTheYears1753To2099) {
  // Ties the day count to the constant that stands for 1 January 1970, so the two cannot drift
  // apart.
  EXPECT_EQ(DayNumber(1, 1, 1970), kUnixEpochDayNumber);
  // The rows lie on both sides of each limit. 1900 has no 29 February because it divides by 100
  // but not by 400, while 2000 divides by 400 and has one.
  struct Case {
    int day, month, year;
    bool valid;
  } cases[] = {
      {29, 2, 1900, false}, {31, 12, 1752, false}, {1, 1, 2100, false}, {1, 1, 1753, true},  {31, 12, 2099, true},
      {29, 2, 2000, true},  {29, 2, 2024, true},   {29, 2, 2023, false}, {31, 4, 2023, false}, {30, 4, 2023, true},
      {0, 5, 2023, false},  {1, 0, 2023, false},   {1, 13, 2023, false}, {32, 1, 2023, false}, {-1, -1, -1, false},
  };
  // IsValidDate and DayNumber must agree on each row, since callers can take a day number of 0 as
  // the sign of an invalid date.
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidDate(c.day, c.month, c.year), c.valid) << c.day << "." << c.month << "." << c.year;
    EXPECT_EQ(DayNumber(c.day, c.month, c.year) != 0, c.valid) << c.day << "." << c.month << "." << c.year;
  }
}

// Walks 347 years, 126739 days, beside a calendar kept by hand. That calendar asks only
// IsValidDate where a month ends, so an error in the day number arithmetic cannot hide in the
// expectation.
TEST_P(DateTimeTable, EveryDayNumberSplitsBackToItsDate) {
  const int32_t first = DayNumber(1, 1, 1753);
  const int32_t last = DayNumber(31, 12, 2099);
  int expected_day = 1, expected_month = 1, expected_year = 1753;
  for (int32_t n = first; n <= last; ++n) {
    GDate d;
    d.SetDayNumber(n);
    // ASSERT rather than EXPECT, because one wrong step would shift all following days and report
    // each of them.
    ASSERT_EQ(d.GetDayNumber(), n);
    ASSERT_EQ(d.GetDay(), expected_day) << n;
    ASSERT_EQ(d.GetMonth(), expected_month) << n;
    ASSERT_EQ(d.GetYear(), expected_year) << n;
    // Steps to the next day. After 31.12.1753 the day becomes 32, which is invalid, so the day
    // returns to 1, the month reaches 13 and wraps to 1, and the year becomes 1754.
    if (!IsValidDate(++expected_day, expected_month, expected_year)) {
      expected_day = 1;
      if (++expected_month > 12) {
        expected_month = 1;
        ++expected_year;
      }
    }
  }
  // Numbers outside the range are stored as 0, not clamped to the nearest date. The two int32_t
  // limits check that the range test itself does not overflow.
  for (int32_t n : {first - 1, last + 1, 1721119, 1, -5, std::numeric_limits<int32_t>::max(),
                    std::numeric_limits<int32_t>::min()}) {
    GDate d;
    d.SetDayNumber(n);
    EXPECT_EQ(d.GetDayNumber(), 0) << n;
    EXPECT_EQ(d.GetYear(), 0) << n;
    EXPECT_EQ(d.Format(4), "") << n;
  }
}

TEST_P(DateTimeTable, DateFormatsByKind) {
  GDate d;
  d.SetDayNumber(DayNumber(7, 5, 2023));
  // The index is the kind. Day 7 and month 5 differ and have one digit each, so a swapped order or
  // a lost leading zero shows. Kind 5 and kind -1 are unknown and give an empty text.
  const char* expected[] = {"07.05.2023", "2023.05.07", "05/2023", "20230507", "2023-05-07", ""};
  for (int kind = 0; kind < 6; ++kind) EXPECT_EQ(d.Format(kind), expected[kind]) << kind;
  EXPECT_EQ(d.Format(-1), "");
}

TEST_P(DateTimeTable, FreeFormTexts) {
  // Compact texts are told apart by length: 8 digits are a date, 12 add hour and minute, 14 add
  // seconds, and 7 mean a one-digit day. Separated numbers go by their separator: dots put the day
  // first, slashes the month, dashes the year. A two-digit year up to 39 belongs to 2000, from 40
  // on to 1900.
  struct Case {
    const char* text;
    // Fractions round to 100 microseconds: .1234567 becomes 1235 units, or 123500. Rounding never
    // carries into the seconds, so .99999 stops at 999900. The digit count keeps what was written,
    // up to 6, even where .00001 rounds to zero.
    Expected expected;
  } cases[] = {
      // Compact digits.
      {"20230517", {17, 5, 2023, -1, -1, 0}},
      {"2023051712", kUnset},  // an hour without minutes
      {"202305171230", {17, 5, 2023, 45000, -1, 0}},
      {"20230517123045", {17, 5, 2023, 45045, -1, 0}},
      {"2023051", {1, 5, 2023, -1, -1, 0}},
      {"202305", kUnset},
      {"20230532", kUnset},
      {"202305172400", kUnset},
      {"202305171260", kUnset},
      // Separated numbers.
      {"17.05.23 12:30", {17, 5, 2023, 45000, -1, -1}},
      {"05/17/2023", {17, 5, 2023, -1, -1, 0}},
      {"2023-05-17T12:30", {0, 0, 0, 45000, -1, -1}},
      {"12:30:45.5", {0, 0, 0, 45045, 500000, 1}},
      {"2023-05-17 08:05:09.123", {17, 5, 2023, 29109, 123000, 3}},
      {"2023-05-17", {17, 5, 2023, -1, -1, 0}},
      {"  17.05.2023", {17, 5, 2023, -1, -1, 0}},
      {"17.05 12:30", {17, 5, 2024, 45000, -1, -1}},  // the year of today
      {"12:30", {0, 0, 0, 45000, -1, -1}},
      {"1.1.39", {1, 1, 2039, -1, -1, 0}},
      {"1.1.40", {1, 1, 1940, -1, -1, 0}},
      {"1.1.00", {1, 1, 2000, -1, -1, 0}},
      {"1.1.0039", kUnset},  // four characters: the year 39
      {"12:30:45.123.17.05.2023", {17, 5, 2023, 45045, 123000, 3}},
      {"12:30:45.1234567", {0, 0, 0, 45045, 123500, 6}},
      {"12:30:45.99999", {0, 0, 0, 45045, 999900, 5}},
      {"12:30:45.00001", {0, 0, 0, 45045, 0, 5}},
      {"23:59:59", {0, 0, 0, 86399, -1, -1}},
      // Errors.
      {"", kUnset},
      {"abc", kUnset},
      {"12", kUnset},
      {"12:", kUnset},
      {"24:00", kUnset},
      {"12:60", kUnset},
      {"12:30:60", kUnset},
      {"-1:30", kUnset},
      {"12:30:45.-5", kUnset},
      {"1.2.3.4", kUnset},
      {"1:2:3:4", kUnset},
      {"2023-05-17-01", kUnset},
      {"31.02.2023", kUnset},
      {"-5.3.2023", kUnset},
      {"17.05.1752", kUnset},
  };
  for (const Case& c : cases) {
    GDateTime v;
    // The value starts out set, so the error rows prove that a failed Parse clears it.
    // ParsePicture behaves differently and leaves the old value.
    v.SetNow(true);
    v.Parse(c.text);
    ExpectValue(v, c.expected, c.text);
  }
  GDateTime v;
  v.SetNow(true);
  // A null text counts as a failed parse and also clears the value.
  v.Parse(nullptr);
  EXPECT_TRUE(v.IsUnset());
}

// The free-form reader keeps fractions in units of 100 microseconds.
TEST_P(DateTimeTable, WhatFormatWritesParseReadsBack) {
  // The samples cover the first and last valid day, a time without a date and a date without a
  // time. Their fractions are multiples of 100 microseconds, as .9999 is the largest one that
  // Parse can return.
  const GDateTime values[] = {At(17, 5, 2023, 29109, 123000, 3), At(1, 1, 1753, 0, -1, 0),
                              At(31, 12, 2099, 86399, 999900, 6), At(0, 0, 0, 45045, -1, 0),
                              At(29, 2, 2024, -1, -1, 0)};
  for (const GDateTime& value : values) {
    GDateTime back;
    back.Parse(value.Format(nullptr, -1).c_str());
    // Day and seconds are checked one by one, because Compare gives 0 when a part is missing and
    // would pass even if Parse had failed. The digit count is not compared: a time without a
    // fraction comes back with -1 instead of 0.
    EXPECT_EQ(back.GetDayNumber(), value.GetDayNumber()) << Describe(value);
    EXPECT_EQ(back.GetSeconds(), value.GetSeconds()) << Describe(value);
    EXPECT_EQ(GDateTime::Compare(back, value), 0) << Describe(value) << " / " << Describe(back);
  }
}

TEST_P(DateTimeTable, PictureTexts) {
  // Two letters demand exactly two digits, a single D or M takes one or two, and a single Y takes
  // two or four. The two-digit limit differs from that of the free-form reader: 49 is 2049 and 50
  // is 1950. Hours need minutes beside them and minutes need hours, so "hh" and "mm:ss" fail.
  struct Case {
    const char* text;
    const char* picture;
    // Lenient reading fills missing date fields from today: "17 12:30" becomes 17 June 2024. It
    // also forgives a missing final dot, but not an empty text.
    bool lenient;
    bool ok;
    // A single f takes a run of digits and cuts it after six, so .1234567 gives 123456 where the
    // free-form reader rounds to 123500. A run such as fff demands exactly that many digits.
    Expected expected;
  } cases[] = {
      {"17.05", "DD.MM.YYYY", true, true, {17, 5, 2024, -1, -1, 0}},
      {"17.05", "DD.MM.YYYY", false, false, kUnset},
      {"3.7.2024", "D.M.Y", false, true, {3, 7, 2024, -1, -1, 0}},
      {"3.7.24", "D.M.Y", false, true, {3, 7, 2024, -1, -1, 0}},
      {"3.7.5", "D.M.Y", false, false, kUnset},
      {"3.7.202", "D.M.Y", false, false, kUnset},
      {"1.1.1901", "D.M.Y", false, true, {1, 1, 1901, -1, -1, 0}},
      {"1.1.1900", "D.M.Y", false, false, kUnset},
      {"17.05.49", "DD.MM.YY", false, true, {17, 5, 2049, -1, -1, 0}},
      {"17.05.50", "DD.MM.YY", false, true, {17, 5, 1950, -1, -1, 0}},
      {"17.05.2023", "DD.MM.YY", false, false, kUnset},
      {"2023-05-17", "Y-M-D", false, true, {17, 5, 2023, -1, -1, 0}},
      {"[17.05.2023 12:30:45", "[DD.MM.YYYY hh:mm:ss", false, true, {17, 5, 2023, 45045, -1, 0}},
      {"[2023-05-17 12:30:45", "[YYYY-MM-DD hh:mm:ss", false, true, {17, 5, 2023, 45045, -1, 0}},
      {"2023-05-17 12:30:45.", "YYYY-MM-DD hh:mm:ss.", false, true, {17, 5, 2023, 45045, -1, 0}},
      {"2023-05-17 12:30:45", "YYYY-MM-DD hh:mm:ss.", false, false, kUnset},
      {"2023-05-17 12:30:45", "YYYY-MM-DD hh:mm:ss.", true, true, {17, 5, 2023, 45045, -1, 0}},
      {"  17.05.2023  ", "DD.MM.YYYY", false, true, {17, 5, 2023, -1, -1, 0}},
      {"17.05.2023 x", "DD.MM.YYYY", false, false, kUnset},
      {"17.5.2023", "DD.MM.YYYY", false, false, kUnset},
      {"17/05/2023", "DD.MM.YYYY", false, false, kUnset},
      {"31.02.2023", "D.M.Y", false, false, kUnset},
      {"12:30", "hh:mm", false, true, {0, 0, 0, 45000, -1, 0}},
      {"12", "hh", false, false, kUnset},
      {"30:15", "mm:ss", false, false, kUnset},
      {"24:00", "hh:mm", false, false, kUnset},
      {"12:60", "hh:mm", false, false, kUnset},
      {"12:30:45.5", "hh:mm:ss.f", false, true, {0, 0, 0, 45045, 500000, 1}},
      {"12:30:45.1234567", "hh:mm:ss.f", false, true, {0, 0, 0, 45045, 123456, 6}},
      {"12:30:45.120", "hh:mm:ss.fff", false, true, {0, 0, 0, 45045, 120000, 3}},
      {"12:30:45.12", "hh:mm:ss.fff", false, false, kUnset},
      {"17.05 12:30", "DD.MM.YYYY hh:mm", true, true, {17, 5, 2024, 45000, -1, 0}},
      {"17.05 12:30", "DD.MM.YYYY hh:mm", false, false, kUnset},
      {"17 12:30", "DD.MM.YYYY hh:mm", true, true, {17, 6, 2024, 45000, -1, 0}},
      {"", "DD.MM.YYYY", true, false, kUnset},
      {"17.05.2023", "", false, false, kUnset},
  };
  for (const Case& c : cases) {
    // A new value for each row, so kUnset on a failing row means the value was left untouched.
    GDateTime v;
    const std::string label = std::string(c.text) + " / " + c.picture + (c.lenient ? " lenient" : " strict");
    EXPECT_EQ(v.ParsePicture(c.text, c.picture, c.lenient), c.ok) << label;
    ExpectValue(v, c.expected, label);
  }
}

TEST_P(DateTimeTable, AFailedPictureLeavesTheValueAsItWas) {
  const GDateTime before = At(17, 5, 2023, 29109, 123000, 3);
  // Each text fails at a different point: the date, the hour, the missing minutes and the text
  // left over at the end. The last ones fail after a valid date was read, so the reader may store
  // its fields only once everything has matched.
  for (const char* text : {"31.02.2023 12:00", "17.05.2023 24:00", "17.05.2023 12", "17.05.2023 12:00 x"}) {
    GDateTime v = before;
    EXPECT_FALSE(v.ParsePicture(text, "D.M.Y h:m", false)) << text;
    EXPECT_EQ(v.GetDayNumber(), before.GetDayNumber()) << text;
    EXPECT_EQ(v.GetSeconds(), before.GetSeconds()) << text;
    EXPECT_EQ(v.GetMicroseconds(), before.GetMicroseconds()) << text;
  }
}

TEST_P(DateTimeTable, PictureAndDefaultFormats) {
  // 08:05:09 is 29109 seconds. The single-digit hour, minute and second make the padding visible.
  const GDateTime v = At(17, 5, 2023, 8 * 3600 + 5 * 60 + 9, 123456, 6);
  // C writes the century, and a run of Y after it only the year within that century, padded to the
  // run: CYYYY gives 20 and 0023. Without C the whole year is written. Characters that are not
  // picture letters are copied.
  struct Case {
    const char* picture;
    // Used when there is no picture; -1 stands for the digit count stored in the value, here 6.
    int precision;
    const char* expected;
  } cases[] = {
      {"DD.MM.YYYY hh:mm:ss.fff", -1, "17.05.2023 08:05:09.123"},
      {"CCYYMMDD", -1, "20230517"},
      {"CCYYMMDD_hhmmss_fff", -1, "20230517_080509_123"},
      {"CYYYY", -1, "200023"},
      {"YY", -1, "23"},
      {"Y", -1, "2023"},
      {"D/M", -1, "17/5"},
      {"f", -1, "1"},
      {"ffffff", -1, "123456"},
      {"fffffff", -1, "123456"},
      {"xx--hh", -1, "xx--08"},
      {nullptr, 3, "2023-05-17 08:05:09.123"},
      {nullptr, -1, "2023-05-17 08:05:09.123456"},
      {nullptr, 0, "2023-05-17 08:05:09"},
      {nullptr, 1, "2023-05-17 08:05:09.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(v.Format(c.picture, c.precision), c.expected) << (c.picture ? c.picture : "(none)") << " " << c.precision;
  }

  // Shows the two ways of shortening a fraction. A picture rounds 999999 to 1000 thousandths
  // without touching the seconds, while the default format cuts it to 999.
  const GDateTime almost = At(17, 5, 2023, 9, 999999, 6);
  EXPECT_EQ(almost.Format("fff", -1), "1000");  // the rounding widens the field
  EXPECT_EQ(almost.Format("ss.ffffff", -1), "09.999999");
  EXPECT_EQ(almost.Format(nullptr, 3), "2023-05-17 00:00:09.999");  // never rounds to ".000"

  // The default format leaves missing parts out, while a picture writes zeros for them because its
  // fields have to appear.
  EXPECT_EQ(At(0, 0, 0, 45045, -1, -1).Format(nullptr, -1), "12:30:45");
  EXPECT_EQ(At(0, 0, 0, 45045, -1, -1).Format("DD.MM.YYYY hh:mm:ss.ff", -1), "00.00.0000 12:30:45.00");
  // The stored digit count of 3 has no effect without a time; no empty fraction is appended to the
  // date.
  EXPECT_EQ(At(17, 5, 2023, -1, -1, 3).Format(nullptr, -1), "2023-05-17");
  EXPECT_EQ(At(17, 5, 2023, -1, -1, 0).Format("hh:mm:ss", -1), "00:00:00");
  EXPECT_EQ(GDateTime().Format(nullptr, 3), "");
}

TEST_P(DateTimeTable, FormatDigitsWidensAndKeepsSixDigits) {
  // The count is a minimum width, so 123 in two places stays 123. Six digits is the limit for
  // both: a count of 8 writes six, and 1234567 loses its leading 1. A negative value is written as
  // zeros, and a count of 0 or less writes nothing.
  struct Case {
    int count;
    int value;
    const char* expected;
  } cases[] = {
      {2, 5, "05"},  {2, 123, "123"}, {3, 1000, "1000"},      {0, 5, ""},           {-1, 5, ""},
      {8, 5, "000005"}, {2, -3, "00"}, {2, 1234567, "234567"}, {6, 999999, "999999"}, {1, 0, "0"},
  };
  for (const Case& c : cases) {
    // The text starts with a letter to prove that FormatDigits appends and does not replace.
    GStr text("x");
    FormatDigits(text, c.count, c.value);
    EXPECT_EQ(text, GStr("x") + c.expected) << c.count << " " << c.value;
  }
}

TEST_P(DateTimeTable, UnixAndFileTimesAsUtc) {
  // Negative times round down to the day before: -1 is 23:59:59 on 31.12.1969. Time 0 means no
  // time and not midnight of 1970. The int64_t limits check that the range is tested before any
  // arithmetic can overflow.
  struct Case {
    int64_t t;
    Expected expected;
  } cases[] = {
      {-86400, {31, 12, 1969, 0, -1, 0}},
      {784111777, {6, 11, 1994, 31777, -1, 0}},
      {1, {1, 1, 1970, 1, -1, 0}},
      {-1, {31, 12, 1969, 86399, -1, 0}},
      {4102444799, {31, 12, 2099, 86399, -1, 0}},
      {-6847804800, {1, 1, 1753, 0, -1, 0}},
      {0, kUnset},
      {4102444800, kUnset},
      {-6847804801, kUnset},
      {std::numeric_limits<int64_t>::max(), kUnset},
      {std::numeric_limits<int64_t>::min(), kUnset},
  };
  for (const Case& c : cases) {
    GDateTime v;
    v.SetUnixTime(c.t, true);
    ExpectValue(v, c.expected, std::to_string(c.t));
    if (!v.IsUnset()) {
      // The two flags have opposite senses: true in SetUnixTime means UTC, while true in
      // ToUnixTime means that the value is local. Passing false here reads the value as UTC, so
      // the result is the same in Berlin.
      EXPECT_EQ(v.ToUnixTime(false), c.t);
    }
  }
  EXPECT_EQ(At(31, 12, 1969, 0, -1, 0).ToUnixTime(false), -86400);

  GDateTime file;
  // File times count 100-nanosecond units from 1601, and the first constant is 1970 on that scale.
  // The surplus of 9999999 units is just under one second; it is dropped and no fraction is
  // stored.
  file.SetFileTime(116444736000000000ULL + 10000000ULL * 784111777 + 9999999, true);
  ExpectValue(file, {6, 11, 1994, 31777, -1, 0}, "file time");
  // Five units before a whole second. Rounding down would give 23:59:59 on 30.12.1969, but the
  // conversion cuts toward 1970 and stays at midnight of the 31st.
  file.SetFileTime(116444736000000000ULL - 10000000ULL * 86400 - 5, true);  // truncated toward 1970
  ExpectValue(file, {31, 12, 1969, 0, -1, 0}, "file time before 1970");
  // Zero is the year 1601, before the first valid year.
  file.SetFileTime(0, true);
  EXPECT_TRUE(file.IsUnset());
  file.SetFileTime(std::numeric_limits<uint64_t>::max(), false);
  EXPECT_TRUE(file.IsUnset());
}

TEST_P(DateTimeTable, NowFromTheFixedClock) {
  // Takes the place of the fixture's clock for this test, adding 250 milliseconds to show that
  // SetNow keeps them as 250000 microseconds with three digits.
  ScopedNow now(kFixedNowMs + 250);
  GDateTime v;
  v.SetNow(true);
  ExpectValue(v, {15, 6, 2024, 36000, 250000, 3}, "utc");
  v.SetNow(false);
  // The fixed day is in June, so Berlin is two hours ahead.
  const int32_t offset = std::string(GetParam()) == "UTC" ? 0 : 7200;
  ExpectValue(v, {15, 6, 2024, 36000 + offset, 250000, 3}, "local");
  // GTime holds whole seconds, so the 250 milliseconds are gone.
  EXPECT_EQ(GTime().GetTime(), kFixedNowMs / 1000);
}

TEST_P(DateTimeTable, TimestampsTakeTheirFields) {
  GDateTime v;
  // The fraction of a record is in nanoseconds and is cut, not rounded, to 123456 microseconds.
  // The digit count of 9 is limited to 6.
  v.SetTimestamp({2023, 5, 17, 8, 5, 9, 123456789}, 9);
  ExpectValue(v, {17, 5, 2023, 29109, 123456, 6}, "timestamp");
  // An impossible date drops only the date and keeps the time. The digit count of -2 becomes 0.
  v.SetTimestamp({2023, 2, 30, 8, 5, 9, 0}, -2);
  ExpectValue(v, {0, 0, 0, 29109, 0, 0}, "invalid date");
}

TEST_P(DateTimeTable, DaysWithFractions) {
  const double day = DayNumber(17, 5, 2023);
  // The whole part is the day number and the rest is the share of 86400 seconds. Below a whole day
  // there is a time but no date. A day number outside the range unsets the time too.
  struct Case {
    double days;
    int digits;
    // The fraction is rounded to the requested digits, at best to 100 microseconds. Unlike in
    // Parse it carries: 0.9996 at three digits moves 12:30:45 to 12:30:46, and the last moment of
    // 17 May moves to midnight of the 18th.
    Expected expected;
  } cases[] = {
      {day + 45000.0 / 86400, 0, {17, 5, 2023, 45000, 0, 0}},
      // A day count near 2.46e6 holds the time to about 40 microseconds.
      {day + (45045 + 0.12349) / 86400, 3, {17, 5, 2023, 45045, 123000, 3}},
      {day + (45045 + 0.12349) / 86400, 6, {17, 5, 2023, 45045, 123500, 6}},
      {day + (45045 + 0.9996) / 86400, 3, {17, 5, 2023, 45046, 0, 3}},
      {day + (86399 + 0.9999) / 86400, 3, {18, 5, 2023, 0, 0, 3}},
      {day, 9, {17, 5, 2023, 0, 0, 6}},
      {0, 0, {0, 0, 0, 0, 0, 0}},
      {0.5, 2, {0, 0, 0, 43200, 0, 2}},
      {DayNumber(31, 12, 2099) + 0.25, 0, {31, 12, 2099, 21600, 0, 0}},
      {DayNumber(31, 12, 2099) + 1.0, 0, kUnset},
      {5.0, 0, kUnset},
      {-0.5, 0, kUnset},
      {std::nan(""), 0, kUnset},
      {std::numeric_limits<double>::infinity(), 0, kUnset},
      {1e300, 0, kUnset},
  };
  // NaN, infinity and 1e300 have to be refused before conversion, as converting such a double to
  // an integer is undefined in C++.
  for (const Case& c : cases) {
    GDateTime v;
    v.SetDays(c.days, c.digits);
    ExpectValue(v, c.expected, std::to_string(c.days) + "/" + std::to_string(c.digits));
  }
  const GDateTime v = At(17, 5, 2023, 43200, 500000, 6);
  // Half a day plus half a second. EXPECT_DOUBLE_EQ allows a few units in the last place, which
  // the order of the additions can change.
  EXPECT_DOUBLE_EQ(v.ToDays(), day + 0.5 + 0.5 / 86400);
  EXPECT_DOUBLE_EQ(At(0, 0, 0, 43200, -1, 0).ToDays(), 0.5);
}

TEST_P(DateTimeTable, SecondsAndMicrosecondsOutOfRangeAreUnset) {
  GDateTime v;
  // Values just outside the range are stored as -1, meaning missing; they are neither clamped nor
  // wrapped into the next day.
  for (int32_t s : {-2, 86400, std::numeric_limits<int32_t>::max()}) {
    v.SetSeconds(s);
    EXPECT_EQ(v.GetSeconds(), -1) << s;
  }
  v.SetSeconds(86399);
  EXPECT_EQ(v.GetSeconds(), 86399);
  for (int32_t us : {-2, 1000000}) {
    v.SetMicroseconds(us);
    EXPECT_EQ(v.GetMicroseconds(), -1) << us;
  }
  v.SetMicroseconds(999999);
  EXPECT_EQ(v.GetMicroseconds(), 999999);
}

TEST_P(DateTimeTable, CompareSkipsMissingParts) {
  // Date outranks seconds and seconds outrank microseconds, but a part missing on either side is
  // skipped. A result of 0 therefore does not mean equal: an unset value gives 0 against both 17
  // and 18 May, so Compare cannot sort values with missing parts.
  struct Case {
    GDateTime a, b;
    int expected;
  } cases[] = {
      {At(17, 5, 2023, 10, 5, 0), At(18, 5, 2023, 0, 0, 0), -1},
      {At(18, 5, 2023, 0, 0, 0), At(17, 5, 2023, 10, 5, 0), 1},
      {At(17, 5, 2023, 10, 5, 0), At(17, 5, 2023, 10, 6, 0), -1},
      {At(17, 5, 2023, 11, 5, 0), At(17, 5, 2023, 10, 6, 0), 1},
      {At(17, 5, 2023, 10, -1, 0), At(17, 5, 2023, 10, 6, 0), 0},
      {At(0, 0, 0, 10, 5, 0), At(17, 5, 2023, 10, 5, 0), 0},
      {At(17, 5, 2023, -1, -1, 0), At(17, 5, 2023, 99, 5, 0), 0},
      {GDateTime(), At(17, 5, 2023, 10, 5, 0), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GDateTime::Compare(c.a, c.b), c.expected) << Describe(c.a) << " vs " << Describe(c.b);
  }
}

TEST_P(DateTimeTable, HttpDates) {
  // The three forms of HTTP: the usual one, the older one with dashes and a two-digit year, and
  // that of asctime. The weekday is not checked against the date, as 16 Nov 1994 was no Sunday.
  // Month names must match in case.
  struct Case {
    const char* text;
    // 0 stands for any failure and for dates before 1970. Two-digit years from 70 on belong to
    // 1900. Second 61 is accepted as a leap second and runs on into the next minute: 784111777 -
    // 37 + 61 = 784111801.
    int64_t expected;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"  Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
      {"Sun Nov  6 08:49:37 1994 trailing", 784111777},
      {"Sat, 15 Feb 1969 10:00:00 GMT", 0},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},  // 1970 at 0 seconds reads as 0
      {"Thursday, 01-Jan-70 00:00:01 GMT", 1},
      {"Wednesday, 01-Jan-69 00:00:00 GMT", 3124224000},  // 69 is 2069
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Thu, 29 Feb 2001 00:00:00 GMT", 0},
      {"Sun, 31 Apr 1994 00:00:00 GMT", 0},
      {"Sun, 30 Feb 1996 00:00:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:49:61 GMT", 784111801},
      {"Sun, 06 Nov 1994 08:49:62 GMT", 0},
      {"Sun, 06 Nov 1994 24:00:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:60:00 GMT", 0},
      {"Sun, 00 Nov 1994 08:00:00 GMT", 0},
      {"Sun, 06 nov 1994 08:49:37 GMT", 0},
      {"Sun, 06 Nox 1994 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1899 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 08:49:37", 0},
      {"Sun,06 Nov 1994 08:49:37 GMT", 0},
      {"", 0},
      {"Sun", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHttpDate(c.text), c.expected) << c.text;
  EXPECT_EQ(ParseHttpDate(nullptr), 0);
}

TEST_P(DateTimeTable, Durations) {
  // Output starts at the largest unit that is not zero, and all smaller ones follow with two
  // digits even when zero. Days are not padded. 90061 is 86400 + 3600 + 60 + 1.
  struct Case {
    int64_t seconds;
    const char* expected;
  } cases[] = {
      {0, "00s"},        {59, "59s"},         {60, "01m00s"},           {3725, "01h02m05s"},
      {3600, "01h00m00s"}, {86400, "1d00h00m00s"}, {90061, "1d01h01m01s"}, {1000 * 86400 + 1, "1000d00h00m01s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.seconds), c.expected) << c.seconds;
}

TEST_P(DateTimeTable, CharacterClassPictures) {
  // # takes a digit, @ an upper-case and $ a lower-case letter, & a hexadecimal digit of either
  // case and ~ a space. A * accepts the rest, even an empty one. Without it the text must end with
  // the picture, so "12" fails against "#".
  struct Case {
    const char* text;
    const char* picture;
    bool matches;
  } cases[] = {
      {"12 Ab", "## @$", true},  {"1a", "#", false},      {"1", "#*", true},       {"1abc", "#*", true},
      {"fF09", "&&&&", true},    {"g", "&", false},       {" 5", "~#", true},      {"x5", "~#", false},
      {"a", "@", false},         {"A", "$", false},       {"-x", "-x", true},      {"", "", true},
      {"", "#", false},          {"", "*", true},         {"\xC4", "@", false},    {"12", "#", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchPicture(c.text, c.picture), c.matches) << c.text << " / " << c.picture;
}

// ---------------------------------------------------------------- local time

// Local conversions in Berlin: +01:00 in winter, +02:00 in summer, at the
// instant converted (not today's offset).
class BerlinTime : public ::testing::Test {
 protected:
  ScopedTimeZone zone_{"Europe/Berlin"};
  // A conversion that used the current offset would get the January rows wrong by an hour.
  ScopedNow now_{kFixedNowMs};  // a summer day: today's offset would be +02:00
};

TEST_F(BerlinTime, UnixTimesUseTheOffsetOfTheirOwnInstant) {
  // The pairs stand one second apart at the two changes of 2024. In March the local time jumps
  // from 01:59:59 to 03:00:00, and in October it falls from 02:59:59 back to 02:00:00.
  struct Case {
    int64_t t;
    Expected local;
  } cases[] = {
      {1705320000, {15, 1, 2024, 13 * 3600, -1, 0}},           // January: +01:00
      {1721044800, {15, 7, 2024, 14 * 3600, -1, 0}},           // July: +02:00
      {1711846800 - 1, {31, 3, 2024, 2 * 3600 - 1, -1, 0}},    // 01:59:59 CET
      {1711846800, {31, 3, 2024, 3 * 3600, -1, 0}},            // 03:00:00 CEST
      {1729990800 - 1, {27, 10, 2024, 3 * 3600 - 1, -1, 0}},   // 02:59:59 CEST
      {1729990800, {27, 10, 2024, 2 * 3600, -1, 0}},           // 02:00:00 CET
      {-86400, {31, 12, 1969, 3600, -1, 0}},
  };
  for (const Case& c : cases) {
    GDateTime v;
    v.SetUnixTime(c.t, false);
    ExpectValue(v, c.local, std::to_string(c.t));
    // The same instant read as UTC has to come back unchanged although the zone is Berlin.
    GDateTime utc;
    utc.SetUnixTime(c.t, true);
    EXPECT_EQ(utc.ToUnixTime(false), c.t);
  }
}

TEST_F(BerlinTime, LocalWallTimesConvertWithTheirOwnOffset) {
  // At both changes the offset in force before the change decides. 02:30 on 31 March minus one
  // hour is 01:30 UTC, and 02:30 on 27 October minus two hours is 00:30 UTC.
  struct Case {
    GDateTime local;
    int64_t t;
  } cases[] = {
      {At(15, 1, 2024, 13 * 3600, -1, 0), 1705320000},
      {At(15, 7, 2024, 14 * 3600, -1, 0), 1721044800},
      {At(31, 3, 2024, 2 * 3600 - 1, -1, 0), 1711846800 - 1},
      {At(31, 3, 2024, 3 * 3600, -1, 0), 1711846800},
      {At(31, 3, 2024, 2 * 3600 + 1800, -1, 0), 1711846800 + 1800},   // never shown: read as 03:30 CEST
      {At(27, 10, 2024, 2 * 3600 + 1800, -1, 0), 1729990800 - 1800},  // shown twice: the first time
      {At(27, 10, 2024, 3 * 3600, -1, 0), 1729990800 + 3600},
      {At(31, 12, 1969, 3600, -1, 0), -86400},
  };
  for (const Case& c : cases) EXPECT_EQ(c.local.ToUnixTime(true), c.t) << Describe(c.local);
}

TEST_F(BerlinTime, EveryHourOfAYearRoundTrips) {
  // From the start of 2024 to the start of 2025 in UTC, 8784 hours because of the leap year.
  for (int64_t t = 1704067200; t < 1735689600; t += 3600) {
    GDateTime local;
    local.SetUnixTime(t, false);
    // This instant is 02:00 CET, but 02:00 CEST was one hour earlier. The local value does not
    // store which one it was, so the way back gives the earlier hour.
    const bool second_pass_of_fall_back_hour = t == 1729990800;
    if (second_pass_of_fall_back_hour) {
      EXPECT_EQ(local.ToUnixTime(true), t - 3600);
    } else {
      ASSERT_EQ(local.ToUnixTime(true), t) << Describe(local);
    }
  }
}

TEST_F(BerlinTime, NowAndGTimeFormatLocalTime) {
  GDateTime v;
  v.SetNow(false);
  EXPECT_EQ(v.Format(nullptr, -1), "2024-06-15 12:00:00.000");
  EXPECT_EQ(GTime().Format("%Y-%m-%d %H:%M:%S %z"), "2024-06-15 12:00:00 +0200");
  // A January time formatted in June still gets the winter offset.
  EXPECT_EQ(GTime(1705320000).Format("%Y-%m-%d %H:%M %z %a %b"), "2024-01-15 13:00 +0100 Mon Jan");
  EXPECT_EQ(GTime(1729990800).Format("%H:%M %Z"), "02:00 CET");
}

TEST(GTimeTest, UnsetOrTooLongGivesAnEmptyText) {
  ScopedTimeZone zone("UTC");
  // GTime treats 0 and negative numbers as unset, in contrast to GDateTime, which accepts times
  // before 1970.
  EXPECT_EQ(GTime(0).GetTime(), -1);
  EXPECT_EQ(GTime(0).Format("%Y"), "");
  EXPECT_EQ(GTime(-5).Format("%Y"), "");
  EXPECT_EQ(GTime(784111777).Format(nullptr), "");
  EXPECT_EQ(GTime(784111777).Format("log-%Y%m%d.txt"), "log-19941106.txt");
  // 4095 characters is the longest result. One more gives an empty text and not a shortened one,
  // so a caller never sees half a name.
  EXPECT_EQ(GTime(784111777).Format(std::string(4095, 'x').c_str()), GStr(std::string(4095, 'x')));
  EXPECT_EQ(GTime(784111777).Format(std::string(4096, 'x').c_str()), "");
  // The year of this time does not fit the C calendar structure, so there is nothing to format.
  EXPECT_EQ(GTime(std::numeric_limits<int64_t>::max()).Format("%Y"), "");
}

// ---------------------------------------------------------------- hostile input

TEST(DateTimeHostile, HugeNumbersAndTextsAreRejectedCleanly) {
  ScopedNow now(kFixedNowMs);
  // Far too many digits for any integer type, so a reader that adds up digits without a limit
  // would overflow.
  const std::string hundred(100, '9');
  // A hundred nines appear in each position of a date and in the minutes. The texts of 10 MiB
  // would expose a reader that recurses per character or rescans the text for each one.
  const std::string texts[] = {
      hundred,
      hundred + ".05.2023",
      "17." + hundred + ".2023",
      "17.05." + hundred,
      "12:" + hundred,
      "-" + hundred + "-05-17",
      hundred + "/" + hundred + "/" + hundred,
      std::string(10 << 20, '7'),
      std::string(10 << 20, '.'),
      std::string(10 << 20, ' '),
      std::string(10 << 20, 'x'),
      "1" + std::string(10 << 20, '0') + ":30",
  };
  for (const std::string& text : texts) {
    GDateTime v;
    v.Parse(text.c_str());
    EXPECT_TRUE(v.IsUnset()) << text.substr(0, 40);
    for (const char* picture : {"D.M.Y", "YYYY-MM-DD hh:mm:ss.f", "hh:mm:ss.fff", "f"}) {
      GDateTime p;
      // Leniency fills in missing fields but does not excuse a number out of range or a text
      // without any field.
      EXPECT_FALSE(p.ParsePicture(text.c_str(), picture, true)) << text.substr(0, 40) << " / " << picture;
      EXPECT_FALSE(p.ParsePicture(text.c_str(), picture, false)) << text.substr(0, 40) << " / " << picture;
    }
    EXPECT_EQ(ParseHttpDate(text.c_str()), 0);
  }
  GDateTime fraction;
  // A long fraction is valid input. The picture reader keeps the first six digits and the
  // free-form reader stops at 9999 units; neither carries into the next second.
  EXPECT_TRUE(fraction.ParsePicture(("12:30:45." + std::string(10 << 20, '9')).c_str(), "hh:mm:ss.f", false));
  EXPECT_EQ(fraction.GetMicroseconds(), 999999);
  fraction.Parse(("12:30:45." + std::string(10 << 20, '9')).c_str());
  EXPECT_EQ(fraction.GetMicroseconds(), 999900);
}

TEST(DateTimeHostile, PicturesWithEveryLetter) {
  ScopedNow now(kFixedNowMs);
  std::string every;
  // Starts at 1 because a zero byte would end the C string. The counter is an int, as an unsigned
  // char could never reach 256.
  for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
  const GDateTime v = At(17, 5, 2023, 45045, 123456, 6);
  const GStr formatted = v.Format(every.c_str(), -1);
  // C, D, M, Y, f, h, m and s become 2, 2, 1, 2, 1, 2, 2 and 2 digits.
  EXPECT_EQ(formatted.GetLength(), every.size() - 8 + 14);
  // The same string as text and picture must not match: its letters stand where the picture
  // demands digits.
  for (bool lenient : {false, true}) {
    GDateTime p;
    EXPECT_FALSE(p.ParsePicture(every.c_str(), every.c_str(), lenient));
    EXPECT_FALSE(p.ParsePicture("17.05.2023", every.c_str(), lenient));
  }
  // Runs of picture letters have a width limit: 10 MiB of f and of Y shrink to six digits each,
  // while the plain q are copied in full.
  const std::string runs = std::string(10 << 20, 'f') + std::string(10 << 20, 'Y') + std::string(10 << 20, 'q');
  const GStr long_format = v.Format(runs.c_str(), -1);
  EXPECT_EQ(long_format.GetLength(), 6 + 6 + (10u << 20));
  GDateTime p;
  EXPECT_FALSE(p.ParsePicture("123456", runs.c_str(), false));
  // The # comes before the * in this string and demands a digit, so matching fails before the *
  // could accept the rest.
  EXPECT_FALSE(MatchPicture(every.c_str(), every.c_str()));
  // The picture is one place shorter than the text, so the mismatch shows only at the very end.
  EXPECT_FALSE(MatchPicture(std::string(10 << 20, '1').c_str(), std::string(10 << 20, '#').c_str() + 1));
}

// The timestamp text of database servers: read field by field, the
// fraction to nanoseconds; anything else is refused. A record is shown as
// that text when its datetime writes it and reads back from it.
TEST(SqlTimestampText, ReadsTheServersFormAndKnowsWhenItIsTheValuesText) {
  // Reading checks the form only: month 13 or hour 24 are read, and it is IsShownTimestamp that
  // turns them down. The widths are fixed, and a dot needs one to nine digits after it, so .5
  // becomes 500000000 nanoseconds.
  struct Case {
    const char* text;
    bool read;
    TimestampRecord record;
    // False when the value could not reproduce the text, as with an impossible date, a year before
    // 1753 or a fraction that 0 digits would drop.
    bool shown;  // at 0 fraction digits
  };
  const Case cases[] = {
      {"2024-03-01 12:34:56", true, {2024, 3, 1, 12, 34, 56, 0}, true},
      {"2024-03-01 12:34:56.5", true, {2024, 3, 1, 12, 34, 56, 500000000}, false},
      {"2024-03-01 12:34:56.123456789", true, {2024, 3, 1, 12, 34, 56, 123456789}, false},
      {"1753-01-01 00:00:00", true, {1753, 1, 1, 0, 0, 0, 0}, true},
      {"2099-12-31 23:59:59", true, {2099, 12, 31, 23, 59, 59, 0}, true},
      {"1752-12-31 23:59:59", true, {1752, 12, 31, 23, 59, 59, 0}, false},
      {"2023-02-29 10:00:00", true, {2023, 2, 29, 10, 0, 0, 0}, false},
      {"2024-13-01 10:00:00", true, {2024, 13, 1, 10, 0, 0, 0}, false},
      {"2024-03-01 24:00:00", true, {2024, 3, 1, 24, 0, 0, 0}, false},
      {"2024-03-01 12:60:00", true, {2024, 3, 1, 12, 60, 0, 0}, false},
      {"2024-03-01 12:34:56.", false, {}, false},
      {"2024-03-01 12:34:56.1234567890", false, {}, false},
      {"2024-03-01 12:34:56+01", false, {}, false},
      {"2024-03-01T12:34:56", false, {}, false},
      {"2024-03-01 12:34", false, {}, false},
      {"2024-3-01 12:34:56", false, {}, false},
      {"infinity", false, {}, false},
      {"12345-01-01 00:00:00", false, {}, false},
      {"2024-03-01 12:34:5x", false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TimestampRecord record{};
    ASSERT_EQ(ReadSqlTimestamp(c.text, record), c.read);
    // After a refusal the content of the record is not examined, as callers should not use it.
    if (!c.read) continue;
    EXPECT_EQ(record.year, c.record.year);
    EXPECT_EQ(record.month, c.record.month);
    EXPECT_EQ(record.day, c.record.day);
    EXPECT_EQ(record.hour, c.record.hour);
    EXPECT_EQ(record.minute, c.record.minute);
    EXPECT_EQ(record.second, c.record.second);
    EXPECT_EQ(record.fraction, c.record.fraction);
    EXPECT_EQ(IsShownTimestamp(record, 0), c.shown);
    GDateTime value;
    value.SetTimestamp(record, 0);
    if (!c.shown) continue;
    EXPECT_TRUE(IsShownTimestamp(record, 6)) << "6 digits of a zero fraction show none";
    // At three digits the answer is no even for a zero fraction, so the shortcut does not apply
    // there.
    EXPECT_FALSE(IsShownTimestamp(record, 3));
    // WriteShownTimestamp fills exactly this many characters and no terminating NUL is expected,
    // which is why the string below is built with a length.
    char text[kShownTimestampLength];
    WriteShownTimestamp(record, text);
    EXPECT_EQ(std::string(text, sizeof text), c.text);
    // The direct writer and the formatter must agree character for character, since either may
    // produce the text.
    EXPECT_EQ(value.Format(nullptr, 0), c.text);
  }
}

}  // namespace
