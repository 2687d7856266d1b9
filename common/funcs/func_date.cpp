// The date and time built-ins: the time of day as seconds, the current date,
// conversions between local time, UTC and Unix time (64-bit), the parts of a
// date, values built from parts with upward carries, text output by a C
// library picture or as an HTTP date, and the three picture-driven readers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "common/base/datetime.h"
#include "common/base/datetime_parse.h"
#include "common/base/decimalscan.h"
#include "common/base/gassert.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/functables.h"
#include "platform/clock.h"
#include "platform/saturate.h"

namespace {

constexpr int kMaxDateDigits = 6;
constexpr int32_t kMicrosPerSecond = 1000000;
constexpr int64_t kSecondsOfDay = 86400;
// The largest result of strftime, terminator included.
constexpr size_t kStrftimeBuffer = 512;

// The fraction digits of a datetime result: the count asked for, 0..6.
int DateDigits(double digits) { return std::clamp(platform::SaturateToInt32(std::trunc(digits)), 0, kMaxDateDigits); }

// Argument i as a datetime; null when it is none.
const GDateTime* DateArg(const ZenItem& args, int i) {
  const ZenItemData* data = FuncArg(args, i).GetData();
  return data ? data->GetDateTime() : nullptr;
}

// The fraction digits a datetime argument shows (its payload's precision).
int DateArgDigits(const ZenItem& args, int i) {
  const ZenItemData* data = FuncArg(args, i).GetData();
  return data ? std::clamp<int>(data->Precision(), 0, kMaxDateDigits) : 0;
}

// A datetime result showing `digits` fraction digits (0..6).
void SetDateResult(ZenItem& result, const GDateTime& value, int digits) {
  result.SetDateTime(value);
  result.GetData()->SetPrecision(std::clamp(digits, 0, kMaxDateDigits));
}

// 10^exponent for the scaling of fractions (any sign of exponent).
double PowerOfTen(int64_t exponent) { return std::pow(10.0, static_cast<double>(exponent)); }

// A time of day as text: "h:m:s" (each as "%d" reads it; at least hour and
// minute), else "hhmmss" in fields of at most two characters. Missing
// seconds count as 0; no range checks.
bool ReadClockText(const char* text, int64_t* seconds) {
  int64_t parts[3] = {0, 0, 0};
  int count = 0;
  const char* p = text;
  ScannedNumber number;
  while (count < 3 && ScanNumber(p, 0, &number)) {
    parts[count++] = number.value;
    p += number.length;
    if (count < 3 && *p++ != ':') break;
  }
  if (count < 2) {
    count = 0;
    p = text;
    parts[0] = parts[1] = parts[2] = 0;
    while (count < 3 && ScanNumber(p, 2, &number)) {
      parts[count++] = number.value;
      p += number.length;
    }
  }
  if (count < 2) return false;
  *seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
  return true;
}

// The number after the first '.' of text as "%<width>d%n" reads it; false
// when there is no '.' or no digit after it.
bool ReadFraction(const char* text, size_t width, ScannedNumber* number) {
  const char* dot = std::strchr(text, '.');
  return dot && ScanNumber(dot + 1, width, number);
}

bool DateTime2Secs(ZenItem& result, ZenItem& args) {
  const GDateTime* value = DateArg(args, 0);
  if (!value || value->GetSeconds() < 0) {
    ClearResult(result);
    return true;
  }
  double seconds = value->GetSeconds();
  if (value->GetMicroseconds() >= 1) seconds += value->GetMicroseconds() / 1e6;
  result.SetNumber(seconds, DateArgDigits(args, 0));
  return true;
}

// Up to six fraction digits, rounded to microseconds; the precision is the
// number of characters read.
bool DateText2Secs(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  int64_t seconds = 0;
  if (!ReadClockText(text.c_str(), &seconds)) {
    ClearResult(result);
    return true;
  }
  double micro = 0;
  int precision = 0;
  ScannedNumber number;
  if (ReadFraction(text.c_str(), 6, &number)) {
    precision = static_cast<int>(number.length);
    micro = precision == 6 ? static_cast<double>(number.value)
                           : std::floor(static_cast<double>(number.value) * PowerOfTen(6 - precision) + 0.5);
  }
  result.SetNumber(static_cast<double>(seconds) + micro / 1e6, precision);
  return true;
}

// The first argument with a new time of day: microseconds of a second or
// more carry into the seconds; seconds outside the day and microseconds
// outside the second become unset.
void SetTimeOfDay(ZenItem& result, const ZenItem& args, double seconds, double micro, int digits) {
  GDateTime value;
  if (const GDateTime* date = DateArg(args, 0)) value = *date;
  if (micro >= kMicrosPerSecond) {
    const double carry = std::floor(micro / kMicrosPerSecond);
    seconds += carry;
    micro -= carry * kMicrosPerSecond;
  }
  value.SetSeconds(platform::SaturateToInt32(seconds));
  value.SetMicroseconds(platform::SaturateToInt32(micro));
  SetDateResult(result, value, digits);
}

// The time read as time2secs reads it; the fraction as "%d%n" reads it, at
// a resolution of 100 microseconds.
bool DateSetTimeText(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 1);
  int64_t clock = 0;
  const double seconds = ReadClockText(text.c_str(), &clock) ? static_cast<double>(clock) : -1;
  double micro = -1;
  int precision = 0;
  ScannedNumber number;
  if (ReadFraction(text.c_str(), 0, &number)) {
    precision = static_cast<int>(std::min<size_t>(number.length, kMaxDateDigits + 1));
    micro = std::floor(static_cast<double>(number.value) * PowerOfTen(6 - static_cast<int64_t>(number.length)) / 100 +
                       0.5) *
            100;
  }
  SetTimeOfDay(result, args, seconds, micro, precision);
  return true;
}

bool DateSetTimeNumber(ZenItem& result, ZenItem& args) {
  const double n = FuncArgNumber(args, 1);
  const double seconds = std::floor(n);
  const double micro = std::floor((n - seconds) * 10000 + 0.5) * 100;
  const ZenItemData* data = FuncArg(args, 1).GetData();
  SetTimeOfDay(result, args, seconds, micro, data ? data->Precision() : 0);
  return true;
}

// When the value has no time of day it counts as midnight. A local time not
// after the start of 1970 fails the assertion "t > 0".
bool DateHttpFormat(ZenItem& result, ZenItem& args) {
  const GDateTime* value = DateArg(args, 0);
  if (!value || value->IsUnset()) {
    ClearResult(result);
    return true;
  }
  const int64_t wall = value->ToUnixTime(false);
  int64_t t = wall;
  if (!platform::LocalWallToUnix(wall, &t)) t = 0;
  if (!(t > 0)) ThrowAssertFailure("t > 0", __FILE__, __LINE__);
  result.SetString(FormatHttpDate(t).c_str());
  return true;
}

// Now, with millisecond resolution; the fraction digits shown are the
// optional number's, 0 without it.
template <bool kUtc>
bool DateNow(ZenItem& result, ZenItem& args) {
  GDateTime now;
  now.SetNow(kUtc);
  SetDateResult(result, now, args.GetCountOrNone() > 0 ? DateDigits(FuncArgNumber(args, 0)) : 0);
  return true;
}

// Shifts the value by the seconds `shift` returns for its wall-clock time,
// keeping its fraction digits; an empty value is passed on unchanged.
template <typename Shift>
bool ShiftZone(ZenItem& result, ZenItem& args, Shift shift) {
  const GDateTime* value = DateArg(args, 0);
  if (!value || value->IsUnset()) {
    result.ShareData(FuncArg(args, 0));
    return true;
  }
  const int digits = DateArgDigits(args, 0);
  const int64_t difference = shift(value->ToUnixTime(false));
  GDateTime shifted;
  shifted.SetDays(value->ToDays() + static_cast<double>(difference) / kSecondsOfDay, digits);
  SetDateResult(result, shifted, digits);
  return true;
}

// The zone's daylight rules at the value's own date apply.
bool DateLocalToUtc(ZenItem& result, ZenItem& args) {
  return ShiftZone(result, args, [](int64_t wall) {
    int64_t t = wall;
    return platform::LocalWallToUnix(wall, &t) ? t - wall : 0;
  });
}

bool DateUtcToLocal(ZenItem& result, ZenItem& args) {
  return ShiftZone(result, args, [](int64_t wall) -> int64_t {
    struct tm fields;
    return platform::LocalTime(wall, &fields) ? fields.tm_gmtoff : 0;
  });
}

// Local values are shifted by the zone's bias now, not at the value's date.
bool DateToUnixTime(ZenItem& result, ZenItem& args) {
  const GDateTime* value = DateArg(args, 0);
  if (!value || value->IsUnset()) {
    result.SetNumber(-1, 0);
    return true;
  }
  int64_t t = value->ToUnixTime(false);
  if (!(args.GetCountOrNone() > 1 && FuncArgBool(args, 1))) t += int64_t{platform::CurrentBiasMinutes()} * 60;
  result.SetNumber(static_cast<double>(t), 0);
  return true;
}

// -1 gives the time 00:00:00 without a date and 0 an empty value; other
// numbers, truncated, are Unix times (local ones shifted by the bias now).
bool DateFromUnixTime(ZenItem& result, ZenItem& args) {
  const double n = std::trunc(FuncArgNumber(args, 0));
  GDateTime value;
  value.SetSeconds(0);
  if (n != -1) {
    int64_t t = std::isfinite(n) && std::fabs(n) < 9e18 ? static_cast<int64_t>(n) : 0;
    if (t != 0 && !(args.GetCountOrNone() > 1 && FuncArgBool(args, 1))) {
      t -= int64_t{platform::CurrentBiasMinutes()} * 60;
    }
    value.SetUnixTime(t, true);
  }
  SetDateResult(result, value, 0);
  return true;
}

// A field of the value's date; undef without a date.
template <int (*Field)(const GDateTime&)>
bool DatePart(ZenItem& result, ZenItem& args) {
  const GDateTime* value = DateArg(args, 0);
  if (!value || !value->HasDate()) {
    ClearResult(result);
    return true;
  }
  result.SetNumber(Field(*value), 0);
  return true;
}

// Monday 1 to Sunday 7.
int DayOfWeek(const GDateTime& value) { return ((value.GetDayNumber() + 1) % 7 + 6) % 7 + 1; }
int YearOf(const GDateTime& value) { return value.GetYear(); }
int MonthOf(const GDateTime& value) { return value.GetMonth(); }
int DayOf(const GDateTime& value) { return value.GetDay(); }

// Argument i truncated to an integer and held in 16 bits.
uint16_t Part16(const ZenItem& args, int i) { return static_cast<uint16_t>(FuncArgInt(args, i)); }

// date_from_parts (y, m, d) and datetime_from_parts (y, m, d, h, mi [, s
// [, us]]): the parts are held in 16 bits (the microseconds as nanoseconds
// in 32), overflow is carried upward (nanoseconds, seconds, minutes, hours
// into the day, which may then leave its month), and an invalid date leaves
// a time of day only.
bool DateFromParts(ZenItem& result, ZenItem& args) {
  const int count = args.GetCountOrNone();
  TimestampRecord parts{};
  parts.year = static_cast<int16_t>(Part16(args, 0));
  parts.month = Part16(args, 1);
  parts.day = Part16(args, 2);
  if (count > 3) parts.hour = Part16(args, 3);
  if (count > 4) parts.minute = Part16(args, 4);
  if (count > 5) parts.second = Part16(args, 5);
  if (count > 6) parts.fraction = static_cast<uint32_t>(FuncArgInt(args, 6)) * 1000u;
  if (parts.fraction >= 1000000000u) {
    parts.second = static_cast<uint16_t>(parts.second + parts.fraction / 1000000000u);
    parts.fraction %= 1000000000u;
  }
  if (parts.second > 59) {
    parts.minute = static_cast<uint16_t>(parts.minute + parts.second / 60);
    parts.second %= 60;
  }
  if (parts.minute >= 60) {
    parts.hour = static_cast<uint16_t>(parts.hour + parts.minute / 60);
    parts.minute %= 60;
  }
  if (parts.hour > 23) {
    parts.day = static_cast<uint16_t>(parts.day + parts.hour / 24);
    parts.hour %= 24;
  }
  GDateTime value;
  value.SetTimestamp(parts, count == 7 ? kMaxDateDigits : 0);
  if (count == 3) value.SetSeconds(-1);
  result.SetDateTime(value);
  return true;
}

// The wall-clock fields as a UTC time through the C library's strftime; undef
// without a date or when the output is empty or does not fit.
bool DateStrftimeAt(ZenItem& result, const GDateTime* value, const GStr& picture) {
  char buffer[kStrftimeBuffer];
  const size_t length = value && value->HasDate()
                            ? platform::FormatUtcTime(buffer, sizeof buffer, picture.c_str(), value->ToUnixTime(false))
                            : 0;
  if (length == 0) {
    ClearResult(result);
  } else {
    result.SetString(buffer, static_cast<long>(length));
  }
  return true;
}

bool DateStrftime(ZenItem& result, ZenItem& args) {
  return DateStrftimeAt(result, DateArg(args, 0), FuncArgText(args, 1));
}
bool DateStrftimeFirst(ZenItem& result, ZenItem& args) {
  return DateStrftimeAt(result, DateArg(args, 1), FuncArgText(args, 0));
}

// A picture tried by a reader, and whether it is read leniently.
struct DatePicture {
  const char* picture;
  bool lenient;
};

constexpr DatePicture kDatePictures[] = {{"D.M.Y", true}, {"Y-M-D", false}, {"YYYYMMDD", false}, {"YYMMDD", false}};
constexpr DatePicture kTimePictures[] = {{"h:m:s.f", true}, {"h.m.s.f", true}, {"hhmmss.f", true}};
constexpr DatePicture kDateTimePictures[] = {{"D.M.Y h:m:s.f", true},
                                             {"Y-M-D h:m:s.f", true},
                                             {"YYYYMMDDhhmmss", false},
                                             {"YYYYMMDD", false},
                                             {"h:m:s.f", true}};

// The text read by the first picture that matches; undef when none does.
template <const auto& kPictures>
bool DateParseFixed(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  for (const DatePicture& picture : kPictures) {
    GDateTime value;
    if (value.ParsePicture(text.c_str(), picture.picture, picture.lenient)) {
      result.SetDateTime(value);
      return true;
    }
  }
  ClearResult(result);
  return true;
}

// parsedatetime (s, picture [, lenient]) and (s, list [, lenient]): the given
// picture, or the list's items as text in order; strict unless asked.
bool DateParseGiven(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  const bool lenient = args.GetCountOrNone() > 2 && FuncArgBool(args, 2);
  const ZenItem& pictures = FuncArg(args, 1);
  const bool is_list = pictures.GetData() && pictures.GetData()->Type() == ZEN_LIST;
  const int count = is_list ? pictures.GetCountOrNone() : 1;
  for (int i = 0; i < count; ++i) {
    const GStr picture = is_list ? pictures.GetListItem(i)->GetCStr() : pictures.GetCStr();
    GDateTime value;
    if (value.ParsePicture(text.c_str(), picture.c_str(), lenient)) {
      result.SetDateTime(value);
      return true;
    }
  }
  ClearResult(result);
  return true;
}

}  // namespace

const FuncTableRow kDateFunctions[] = {
    {"time2secs", DateTime2Secs, 1, {ZEN_DATETIME}},
    {"time2secs", DateText2Secs, 1, {ZEN_STRING}},
    {"settime", DateSetTimeText, 2, {ZEN_DATETIME, ZEN_STRING}},
    {"settime", DateSetTimeNumber, 2, {ZEN_DATETIME, ZEN_NUMBER}},
    {"http_date_format", DateHttpFormat, 1, {ZEN_DATETIME}},
    {"curdate", DateNow<false>, 0, {}},
    {"curdate", DateNow<false>, 1, {ZEN_NUMBER}},
    {"curdate_utc", DateNow<true>, 0, {}},
    {"curdate_utc", DateNow<true>, 1, {ZEN_NUMBER}},
    {"localtime2utc", DateLocalToUtc, 1, {ZEN_DATETIME}},
    {"utc2localtime", DateUtcToLocal, 1, {ZEN_DATETIME}},
    {"datetime2unixtime", DateToUnixTime, 1, {ZEN_DATETIME}},
    {"datetime2unixtime", DateToUnixTime, 2, {ZEN_DATETIME, ZEN_BOOL}},
    {"unixtime2datetime", DateFromUnixTime, 1, {ZEN_NUMBER}},
    {"unixtime2datetime", DateFromUnixTime, 2, {ZEN_NUMBER, ZEN_BOOL}},
    {"dow", DatePart<DayOfWeek>, 1, {ZEN_DATETIME}},
    {"year", DatePart<YearOf>, 1, {ZEN_DATETIME}},
    {"month", DatePart<MonthOf>, 1, {ZEN_DATETIME}},
    {"day", DatePart<DayOf>, 1, {ZEN_DATETIME}},
    {"date_from_parts", DateFromParts, 3, {ZEN_NUMBER, ZEN_NUMBER, ZEN_NUMBER}},
    {"datetime_from_parts", DateFromParts, 5, {ZEN_NUMBER, ZEN_NUMBER, ZEN_NUMBER, ZEN_NUMBER, ZEN_NUMBER}},
    {"datetime_from_parts", DateFromParts, 6, {ZEN_NUMBER, ZEN_NUMBER, ZEN_NUMBER, ZEN_NUMBER, ZEN_NUMBER, ZEN_NUMBER}},
    {"datetime_from_parts",
     DateFromParts,
     7,
     {ZEN_NUMBER, ZEN_NUMBER, ZEN_NUMBER, ZEN_NUMBER, ZEN_NUMBER, ZEN_NUMBER, ZEN_NUMBER}},
    {"strftime", DateStrftime, 2, {ZEN_DATETIME, ZEN_STRING}},
    {"strftime", DateStrftimeFirst, 2, {ZEN_STRING, ZEN_DATETIME}},
    {"parsedate", DateParseFixed<kDatePictures>, 1, {ZEN_STRING}},
    {"parsetime", DateParseFixed<kTimePictures>, 1, {ZEN_STRING}},
    {"parsedatetime", DateParseFixed<kDateTimePictures>, 1, {ZEN_STRING}},
    {"parsedatetime", DateParseGiven, 2, {ZEN_STRING, ZEN_STRING}},
    {"parsedatetime", DateParseGiven, 2, {ZEN_STRING, ZEN_LIST}},
    {"parsedatetime", DateParseGiven, 3, {ZEN_STRING, ZEN_STRING, ZEN_BOOL}},
    {"parsedatetime", DateParseGiven, 3, {ZEN_STRING, ZEN_LIST, ZEN_BOOL}},
    {nullptr, nullptr, 0, {}},
};
