// Date and time values of the engine.
//
// GDate is a calendar date held as a Julian day number, limited to the years
// 1753 to 2099. GDateTime adds the seconds of the day, microseconds and the
// number of fraction digits the value carries; it is the payload of datetime
// script values, database timestamps and the date built-ins. GTime is a
// 64-bit Unix time used to expand strftime patterns in log and file names.
// None of these raise errors: invalid input gives an unset value, false or 0.
// Local time always uses the zone's offset in force at the converted instant.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>

#include "common/base/gstr.h"

// The day number of 1970-01-01, the first day of Unix time.
constexpr int32_t kUnixEpochDayNumber = 2440588;

// True for a Gregorian date with year 1753 to 2099, month 1 to 12 and day
// within the month.
bool IsValidDate(int day, int month, int year);

// The Julian day number of a valid date (see IsValidDate), 0 otherwise.
int32_t DayNumber(int day, int month, int year);

// A calendar date. The day number is the value; day, month and year are a
// cache split from it on first use. Day number 0 means "no date".
// Reading the split fields writes the cache, so a value shared between
// threads must not be read concurrently.
class GDate {
 public:
  GDate() = default;

  // Stores n and splits it at once; a number that is not the day number of
  // a date in 1753 to 2099 becomes 0 (no date).
  void SetDayNumber(int32_t n);

  int32_t GetDayNumber() const { return daynum_; }
  bool HasDate() const { return daynum_ != 0; }

  // The split date (1-based month); 0 each without a date.
  int GetDay() const;
  int GetMonth() const;
  int GetYear() const;

  // Recomputes day, month and year from the day number when they are stale.
  void Split() const;

  // The date as text; empty without a date or for an unknown kind.
  // kind 0 "DD.MM.YYYY", 1 "YYYY.MM.DD", 2 "MM/YYYY", 3 "YYYYMMDD",
  // 4 "YYYY-MM-DD".
  GStr Format(int kind) const;

 protected:
  // Stores a day number already known to be valid (or 0); split on demand.
  void SetValidDayNumber(int32_t n) {
    daynum_ = n;
    stale_ = true;
  }

  int32_t daynum_ = 0;
  mutable bool stale_ = false;
  mutable int32_t day_ = 0;
  mutable int32_t month_ = 0;
  mutable int32_t year_ = 0;
};

// A database timestamp record, field for field as the driver delivers it.
struct TimestampRecord {
  int16_t year;
  uint16_t month;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint32_t fraction;  // nanoseconds
};

// The length of a timestamp written "YYYY-MM-DD hh:mm:ss".
constexpr size_t kShownTimestampLength = 19;

// Reads a timestamp as database servers write it: "YYYY-MM-DD hh:mm:ss",
// optionally followed by "." and 1 to 9 fraction digits. False for any
// other text, the record then undefined.
bool ReadSqlTimestamp(std::string_view text, TimestampRecord& record);

// Whether the datetime of a database timestamp record with digits fraction
// digits (0 to 6) is written "YYYY-MM-DD hh:mm:ss" and that text reads back
// the same datetime: a valid date, a time of day, no fraction (6 digits of a
// zero fraction show none).
bool IsShownTimestamp(const TimestampRecord& record, int digits);
// Writes the record "YYYY-MM-DD hh:mm:ss" at text (kShownTimestampLength
// bytes, no NUL).
void WriteShownTimestamp(const TimestampRecord& record, char* text);

// A date, a time of day or both. Seconds since midnight are -1 without a time
// of day, microseconds -1 without a fraction. A value without date and time
// is unset. The fraction digits say how many decimals the value carries
// (0 to 6; -1 for a parsed time written without a fraction).
class GDateTime : public GDate {
 public:
  GDateTime() = default;

  // The current time (NowMs), as UTC or as local time; milliseconds become
  // microseconds, with 3 fraction digits.
  void SetNow(bool utc);

  // Unix time t as UTC or as local time (the offset in force at t). t = 0,
  // or a time whose date falls outside 1753 to 2099, gives an unset value.
  // Microseconds -1, fraction digits 0.
  void SetUnixTime(int64_t t, bool utc);

  // A Windows file time (100 ns units since 1601) in whole seconds, then as
  // SetUnixTime.
  void SetFileTime(uint64_t file_time, bool utc);

  // A database timestamp: the date (none when invalid), the time fields as
  // they come, microseconds = nanoseconds / 1000, digits clamped to 0..6.
  void SetTimestamp(const TimestampRecord& ts, int digits);

  // A day count with a fraction of a day (the numeric form of a datetime).
  // A whole part that is neither 0 nor a valid day number gives an unset
  // value. The microseconds are rounded to `digits` decimals (clamped to
  // 0..6) and to units of 100, carrying into the seconds and the day.
  void SetDays(double days, int digits);

  // Seconds since midnight; outside 0..86399 means no time of day (-1).
  void SetSeconds(int32_t s);
  // Microseconds; outside 0..999999 means no fraction (-1).
  void SetMicroseconds(int32_t us);

  // Reads a free-form date and/or time text ("20230517", "17.05.23 12:30",
  // "05/17/2023", "2023-05-17 08:05:09.123", "12:30:45.5"). The value is
  // unset first and stays unset when the text cannot be read.
  void Parse(const char* text);

  // Reads a text by a picture (D day, M month, Y year, h hour, m minute,
  // s second, f fraction; other characters literally). Lenient reading
  // takes missing date fields from today and lets the text end early. Returns
  // false, leaving the value as it was, when the text does not match.
  bool ParsePicture(const char* text, const char* picture, bool lenient);

  int32_t GetSeconds() const { return seconds_; }
  int32_t GetMicroseconds() const { return micro_; }
  int16_t GetFractionDigits() const { return digits_; }
  bool IsUnset() const { return daynum_ == 0 && seconds_ < 0; }

  // Days with a fraction: day number + seconds / 86400 + microseconds /
  // 86400000000, missing parts left out.
  double ToDays() const;

  // Seconds since 1970: the date and time as UTC, or with `local` as local
  // wall-clock time converted with the offset in force at that time.
  int64_t ToUnixTime(bool local) const;

  // -1, 0 or 1 by day number, then seconds, then microseconds; a part
  // missing on either side is skipped.
  static int Compare(const GDateTime& a, const GDateTime& b);

  using GDate::Format;
  // Without a picture (null): "YYYY-MM-DD hh:mm:ss" with the parts present
  // and, after a time of day, `precision` decimals (the value's own fraction
  // digits when precision is negative). With a picture: runs of C (century;
  // makes later years two-digit), Y, M, D, h, m, s and f (fraction rounded to
  // the run's digits) become zero-padded numbers as wide as the run; any
  // other character is copied.
  GStr Format(const char* picture, int precision) const;

 private:
  // Sets date and time from seconds since 1970 of a wall clock; unset when
  // the date lies outside 1753 to 2099.
  void SetWallTime(int64_t wall);
  // Splits t as UTC or local time into a wall time; false when the C
  // library cannot break t down.
  static bool ToWallTime(int64_t t, bool utc, int64_t* wall);

  int32_t seconds_ = -1;
  int32_t micro_ = -1;
  int16_t digits_ = 0;
};

// Appends value (negative as 0) with at least `count` digits, zero-padded,
// widening up to 6 digits when the value needs more; a value above 999999
// keeps its last 6 digits. A count above 6 counts as 6; 0 or less appends
// nothing.
void FormatDigits(GStr& text, int count, int value);

// A duration such as "59s", "01m00s", "01h02m05s" or "1d01h01m01s".
GStr FormatDuration(int64_t seconds);

// A Unix time with its local broken-down time computed on first use.
// Formatting writes that cache, so a value shared between threads must not
// be formatted concurrently.
class GTime {
 public:
  // Now (NowSeconds).
  GTime();
  // The instant t; 0 means unset.
  explicit GTime(int64_t t);

  // Seconds since 1970; -1 when unset.
  int64_t GetTime() const { return time_; }

  // The local time formatted by a strftime pattern ("C" locale, at most 4095
  // bytes); empty when the time is not positive or the result does not fit.
  GStr Format(const char* pattern) const;

 private:
  int64_t time_;
  mutable bool stale_ = true;
  mutable struct tm local_ {};
};
