// Day numbers, the GDateTime setters, readers and formatters, durations and
// GTime. The text readers are in datetime_parse.cpp.
#include "common/base/datetime.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/base/calendar.h"
#include "platform/clock.h"
#include "platform/saturate.h"

namespace {

// Brings dates, Unix times, Windows file times and fractional day counts into one form and formats
// it as text. A date is a day number, 0 meaning none; a time is seconds of the day plus
// microseconds, negative meaning absent. Setters accept days from 1753 to 2099 and treat others as
// no date. Split works out day, month and year from the day number when the stale_ flag asks for
// it, so code that reads those fields directly must call it first. GTime stands apart: it holds a
// Unix time and converts it to local time on first use.
constexpr int kFirstYear = 1753;
constexpr int kLastYear = 2099;
constexpr int32_t kSecondsPerDay = 86400;
constexpr int32_t kMicrosecondsPerSecond = 1000000;

// Windows file times count 100 ns units from 1601-01-01.
constexpr uint64_t kFileTimeOfUnixEpoch = 116444736000000000ULL;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000ULL;

// Powers of ten indexed by a number of decimals; index 6 - places converts between units of that
// many decimals and microseconds.
constexpr double kDecimalScales[] = {1, 10, 100, 1000, 10000, 100000, 1000000};

using calendar::DaysInMonth;
using calendar::JulianDay;
using calendar::kDayNumberOffset;

// Valid dates occupy one unbroken run of day numbers.
constexpr int32_t kFirstDayNumber = JulianDay(1, 1, kFirstYear);
constexpr int32_t kLastDayNumber = JulianDay(31, 12, kLastYear);
// Ties the calendar formula to the epoch constant; if they drifted apart, Unix times would convert
// to the wrong day.
static_assert(JulianDay(1, 1, 1970) == kUnixEpochDayNumber);

// Takes 64 bits so that SetWallTime can test a day number before narrowing it.
constexpr bool IsValidDayNumber(int64_t n) { return n >= kFirstDayNumber && n <= kLastDayNumber; }

// Rounds down for a positive b, where plain division rounds toward zero. FloorDiv(-1, 86400) is
// -1, so the second before the Unix epoch falls on the previous day as second 86399.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

int ClampDigits(int digits) { return digits < 0 ? 0 : digits > 6 ? 6 : digits; }

}  // namespace

bool IsValidDate(int day, int month, int year) {
  return year >= kFirstYear && year <= kLastYear && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(month, year);
}

int32_t DayNumber(int day, int month, int year) {
  return IsValidDate(day, month, year) ? JulianDay(day, month, year) : 0;
}

bool ReadSqlTimestamp(std::string_view text, TimestampRecord& record) {
  // Accepts the date and time alone or followed by a point and 1 to 9 digits. One extra character
  // would be a point without digits and is refused.
  if (text.size() < kShownTimestampLength || text.size() == kShownTimestampLength + 1 ||
      text.size() > kShownTimestampLength + 10) {
    return false;
  }
  // The fields: their first character and width, and the separator that
  // follows each but the last.
  constexpr struct {
    size_t at;
    size_t width;
    char separator;
  } kFields[] = {{0, 4, '-'}, {5, 2, '-'}, {8, 2, ' '}, {11, 2, ':'}, {14, 2, ':'}, {17, 2, '.'}};
  int values[6] = {};
  for (size_t i = 0; i < 6; ++i) {
    for (size_t k = kFields[i].at; k < kFields[i].at + kFields[i].width; ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
      values[i] = values[i] * 10 + (text[k] - '0');
    }
    const size_t after = kFields[i].at + kFields[i].width;
    // The size test lets the text end right after the seconds; if it goes on, a point must follow.
    if (after < text.size() && text[after] != kFields[i].separator) return false;
  }
  uint32_t fraction = 0;
  // Runs over nine places whatever the text holds, counting missing digits as 0, so the fraction
  // is in nanoseconds: ".5" gives 500000000.
  for (size_t k = kShownTimestampLength + 1; k < kShownTimestampLength + 10; ++k) {
    if (k < text.size() && (text[k] < '0' || text[k] > '9')) return false;
    fraction = fraction * 10 + (k < text.size() ? static_cast<uint32_t>(text[k] - '0') : 0);
  }
  // Only digits and separators have been checked, so month 13 gets this far; ranges are left to
  // IsShownTimestamp and DayNumber. A refused text leaves record unchanged.
  record = {static_cast<int16_t>(values[0]),
            static_cast<uint16_t>(values[1]),
            static_cast<uint16_t>(values[2]),
            static_cast<uint16_t>(values[3]),
            static_cast<uint16_t>(values[4]),
            static_cast<uint16_t>(values[5]),
            fraction};
  return true;
}

bool IsShownTimestamp(const TimestampRecord& record, int digits) {
  // WriteShownTimestamp has no place for a fraction, so a record with one is refused.
  return record.fraction == 0 && (digits == 0 || digits == 6) && IsValidDate(record.day, record.month, record.year) &&
         record.hour <= 23 && record.minute <= 59 && record.second <= 59;
}

// ---------------------------------------------------------------- GDate

void GDate::SetDayNumber(int32_t n) {
  SetValidDayNumber(IsValidDayNumber(n) ? n : 0);
  Split();
}

// The inverse of the day number formula (ACM Algorithm 199, JDATE).
void GDate::Split() const {
  // Even a const read can write the cached fields here, so threads sharing one object need a lock
  // of their own.
  if (!stale_) return;
  stale_ = false;
  if (daynum_ == 0) {
    day_ = month_ = year_ = 0;
    return;
  }
  // Years run from March to February here, which puts the leap day last. The divisors come from
  // the days in 400 years (146097), in 4 years (1461) and in five months from March (153). For j =
  // 719469 the steps give century 19, year 69 of it and day 307 of that year, then m = 10 and d =
  // 1.
  int j = daynum_ - kDayNumberOffset;
  int y = (4 * j - 1) / 146097;
  j = 4 * j - 1 - 146097 * y;
  int d = j / 4;
  j = (4 * d + 3) / 1461;
  d = 4 * d + 3 - 1461 * j;
  d = (d + 4) / 4;
  int m = (5 * d - 3) / 153;
  d = 5 * d - 3 - 153 * m;
  d = (d + 5) / 5;
  y = 100 * y + j;
  // m counts from 0 for March, so 10 and 11 are January and February of the next calendar year: m
  // = 10 in 1969 becomes January 1970.
  if (m < 10) {
    m += 3;
  } else {
    m -= 9;
    ++y;
  }
  day_ = d;
  month_ = m;
  year_ = y;
}

int GDate::GetDay() const {
  Split();
  return day_;
}

int GDate::GetMonth() const {
  Split();
  return month_;
}

int GDate::GetYear() const {
  Split();
  return year_;
}

GStr GDate::Format(int kind) const {
  GStr text;
  // No date gives an empty text, and so does a kind not listed below.
  if (daynum_ == 0) return text;
  Split();
  switch (kind) {
    case 0:
      return text.Format("%02d.%02d.%04d", day_, month_, year_);
    case 1:
      return text.Format("%04d.%02d.%02d", year_, month_, day_);
    case 2:
      return text.Format("%02d/%04d", month_, year_);
    case 3:
      return text.Format("%04d%02d%02d", year_, month_, day_);
    case 4:
      return text.Format("%04d-%02d-%02d", year_, month_, day_);
    default:
      return text;
  }
}

// ---------------------------------------------------------------- GDateTime setters

bool GDateTime::ToWallTime(int64_t t, bool utc, int64_t* wall) {
  if (utc) {
    *wall = t;
    return true;
  }
  struct tm local;
  // The offset in force at t is added to it, so the result can be split into days and seconds like
  // a UTC time: at two hours east of UTC, t = 1000 gives 8200.
  if (!platform::LocalTime(t, &local)) return false;
  *wall = t + local.tm_gmtoff;
  return true;
}

void GDateTime::SetWallTime(int64_t wall) {
  *this = GDateTime();
  const int64_t days = FloorDiv(wall, kSecondsPerDay);
  const int64_t n = days + kUnixEpochDayNumber;
  // The object has been reset above, so a day out of range leaves it unset rather than with its
  // old value.
  if (!IsValidDayNumber(n)) return;
  SetValidDayNumber(static_cast<int32_t>(n));
  // Lies in 0 to 86399 even before 1970, because days was rounded down.
  seconds_ = static_cast<int32_t>(wall - days * kSecondsPerDay);
}

void GDateTime::SetNow(bool utc) {
  const int64_t ms = platform::NowMs();
  const int64_t t = FloorDiv(ms, 1000);
  int64_t wall = 0;
  if (!ToWallTime(t, utc, &wall)) {
    *this = GDateTime();
    return;
  }
  SetWallTime(wall);
  if (IsUnset()) return;
  // Must come after SetWallTime, which resets the whole object. The difference is 0 to 999
  // milliseconds, and digits_ = 3 makes Format show exactly those.
  micro_ = static_cast<int32_t>(ms - t * 1000) * 1000;
  digits_ = 3;
}

void GDateTime::SetUnixTime(int64_t t, bool utc) {
  int64_t wall = 0;
  // A time of 0 means no time here, not 1970-01-01 00:00:00.
  if (t == 0 || !ToWallTime(t, utc, &wall)) {
    *this = GDateTime();
    return;
  }
  SetWallTime(wall);
}

// Whole seconds, truncated toward zero as the C division of the signed
// difference does.
void GDateTime::SetFileTime(uint64_t file_time, bool utc) {
  // The smaller value is subtracted from the larger because both are unsigned and the difference
  // would wrap. File times less than a second from the Unix epoch give 0, which SetUnixTime treats
  // as unset.
  const int64_t t = file_time >= kFileTimeOfUnixEpoch
                        ? static_cast<int64_t>((file_time - kFileTimeOfUnixEpoch) / kFileTimeUnitsPerSecond)
                        : -static_cast<int64_t>((kFileTimeOfUnixEpoch - file_time) / kFileTimeUnitsPerSecond);
  SetUnixTime(t, utc);
}

void GDateTime::SetTimestamp(const TimestampRecord& ts, int digits) {
  // An invalid date becomes day number 0, while the time of day below is still stored.
  SetValidDayNumber(DayNumber(ts.day, ts.month, ts.year));
  seconds_ = ts.hour * 3600 + ts.minute * 60 + ts.second;
  micro_ = static_cast<int32_t>(ts.fraction / 1000);
  digits_ = static_cast<int16_t>(ClampDigits(digits));
}

void GDateTime::SetDays(double days, int digits) {
  const double whole = std::floor(days);
  const int32_t n = platform::SaturateToInt32(whole);
  SetDayNumber(n);
  // Day 0 is allowed and gives a time of day without a date: 0.5 is 12:00:00. Any other day out of
  // range unsets the whole value.
  if (n != 0 && daynum_ == 0) {
    *this = GDateTime();
    return;
  }
  const double of_day = (days - whole) * kSecondsPerDay;
  const double whole_seconds = std::floor(of_day);
  const int places = ClampDigits(digits);
  // Rounds to the wanted decimals first, then to steps of 100 microseconds. With 3 digits, 0.12345
  // s becomes 123 and then 123000; with 6 digits, 0.123456 s becomes 123500.
  const double rounded = std::floor((of_day - whole_seconds) * kDecimalScales[places] + 0.5);
  int32_t micro = static_cast<int32_t>(std::floor(rounded * kDecimalScales[6 - places] / 100 + 0.5) * 100);
  int32_t seconds = static_cast<int32_t>(whole_seconds);
  // Rounding can reach a full second: 0.9996 s at 3 digits gives 1000000 microseconds. The carry
  // goes on into the minutes and, at midnight, into the next day.
  if (micro >= kMicrosecondsPerSecond) {
    micro -= kMicrosecondsPerSecond;
    ++seconds;
  }
  if (seconds >= kSecondsPerDay) {
    seconds -= kSecondsPerDay;
    if (daynum_ != 0) SetDayNumber(daynum_ + 1);
  }
  seconds_ = seconds;
  micro_ = micro;
  digits_ = static_cast<int16_t>(places);
}

// A value out of range is stored as -1, the mark for an absent part, which ToDays, Compare and the
// default format skip.
void GDateTime::SetSeconds(int32_t s) { seconds_ = s >= 0 && s < kSecondsPerDay ? s : -1; }

void GDateTime::SetMicroseconds(int32_t us) { micro_ = us >= 0 && us < kMicrosecondsPerSecond ? us : -1; }

// ---------------------------------------------------------------- GDateTime readers

double GDateTime::ToDays() const {
  double days = daynum_;
  if (seconds_ >= 0) days += seconds_ / 86400.0;
  if (micro_ >= 0) days += micro_ / 86400000000.0;
  return days;
}

int64_t GDateTime::ToUnixTime(bool local) const {
  // An absent time counts as midnight, and microseconds are dropped.
  const int64_t wall =
      static_cast<int64_t>(daynum_ - kUnixEpochDayNumber) * kSecondsPerDay + (seconds_ >= 0 ? seconds_ : 0);
  int64_t t = wall;
  // If the local conversion fails, the wall time is returned as though it were UTC.
  if (local && platform::LocalWallToUnix(wall, &t)) return t;
  return wall;
}

int GDateTime::Compare(const GDateTime& a, const GDateTime& b) {
  const auto order = [](int64_t x, int64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  // A part decides only when both sides have it, so a date without a time equals that date at
  // 10:00 and also at 11:00. Equality is thus not transitive; sort only values that have the same
  // parts.
  if (a.daynum_ != 0 && b.daynum_ != 0 && a.daynum_ != b.daynum_) return order(a.daynum_, b.daynum_);
  if (a.seconds_ >= 0 && b.seconds_ >= 0 && a.seconds_ != b.seconds_) return order(a.seconds_, b.seconds_);
  if (a.micro_ >= 0 && b.micro_ >= 0) return order(a.micro_, b.micro_);
  return 0;
}

// ---------------------------------------------------------------- formatting

namespace {

// Writes value (negative as 0, above 999999 its last 6 digits) with at least
// `count` digits (1 to 6) at out; returns the number of characters written.
size_t WriteDigits(char* out, int count, int value) {
  if (value < 0) value = 0;
  value %= kMicrosecondsPerSecond;
  char digits[6];
  int length = 0;
  // Digits come out last first and are reversed below. The loop runs at least once, so 0 gives one
  // digit.
  do {
    digits[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  size_t written = 0;
  // count is a minimum: 7 with count 2 gives "07", but 1234 gives all four digits. Callers need
  // room for six characters.
  for (int pad = count - length; pad > 0; --pad) out[written++] = '0';
  while (length > 0) out[written++] = digits[--length];
  return written;
}

// Collects a formatted text in a stack buffer and appends it to a GStr in
// large pieces; the caller flushes at the end.
}  // namespace

void WriteShownTimestamp(const TimestampRecord& record, char* text) {
  // Writes 19 characters and no NUL. Each field must fit its width, as it does for records that
  // pass IsShownTimestamp, or its digits would run into the next one.
  WriteDigits(text, 4, record.year);
  text[4] = '-';
  WriteDigits(text + 5, 2, record.month);
  text[7] = '-';
  WriteDigits(text + 8, 2, record.day);
  text[10] = ' ';
  WriteDigits(text + 11, 2, record.hour);
  text[13] = ':';
  WriteDigits(text + 14, 2, record.minute);
  text[16] = ':';
  WriteDigits(text + 17, 2, record.second);
}

namespace {

class TextWriter {
 public:
  explicit TextWriter(GStr& text) : text_(text) {}
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  void PutChar(char c, size_t count = 1) {
    for (; count > 0; --count) {
      if (used_ == sizeof buffer_) Flush();
      buffer_[used_++] = c;
    }
  }
  // As FormatDigits.
  void PutDigits(int count, int value) {
    if (count <= 0) return;
    // Room for six is needed whatever count is, since WriteDigits may write more digits than asked
    // for.
    if (sizeof buffer_ - used_ < 6) Flush();
    used_ += WriteDigits(buffer_ + used_, count > 6 ? 6 : count, value);
  }
  void Flush() {
    text_.Append(buffer_, used_);
    used_ = 0;
  }

 private:
  GStr& text_;
  char buffer_[128];
  size_t used_ = 0;
};

// The microseconds rounded to `places` decimals (1 to 6); the result may
// need one digit more than `places` (999999 to 3 places is 1000).
int FractionDigits(int32_t micro, int places) {
  return static_cast<int>(std::floor(micro / kDecimalScales[6 - places] + 0.5));
}

// ".ddd": the decimals of micro / 1000000 printed with `places` decimals.
// When rounding reaches a whole second (which would print as ".000" and lose
// that second) the largest fraction ".999..." is printed instead.
void AppendFraction(GStr& text, int32_t micro, int places) {
  const double fraction = (micro > 0 ? micro : 0) / 1e6;
  char small[32];
  GStr large;
  char* number = small;
  size_t length = static_cast<size_t>(std::snprintf(small, sizeof small, "%.*f", places, fraction));
  // snprintf returns the full length even when the text was cut, so more than 29 places are
  // printed again into a string of sufficient size.
  if (length >= sizeof small) {
    large.Format("%.*f", places, fraction);
    number = large.GetBuffer(length);
  }
  // A leading digit other than 0 means the value was rounded up to 1: 999999 at 3 places prints
  // "1.000", which becomes "1.999", and ".999" is appended.
  if (number[0] != '0') std::memset(number + 2, '9', length - 2);
  text.Append(number + 1, length - 1);
}

}  // namespace

void FormatDigits(GStr& text, int count, int value) {
  if (count <= 0) return;
  char digits[6];
  text.Append(digits, WriteDigits(digits, count > 6 ? 6 : count, value));
}

GStr GDateTime::Format(const char* picture, int precision) const {
  GStr text;
  Split();
  // Without a picture, absent parts are left out: a time without a date prints as "hh:mm:ss"
  // alone.
  if (picture == nullptr) {
    TextWriter out(text);
    if (daynum_ != 0) {
      out.PutDigits(4, year_);
      out.PutChar('-');
      out.PutDigits(2, month_);
      out.PutChar('-');
      out.PutDigits(2, day_);
    }
    if (seconds_ >= 0) {
      if (daynum_ != 0) out.PutChar(' ');
      out.PutDigits(2, seconds_ / 3600);
      out.PutChar(':');
      out.PutDigits(2, seconds_ / 60 % 60);
      out.PutChar(':');
      out.PutDigits(2, seconds_ % 60);
    }
    // AppendFraction writes straight to text, so the buffered date and time must get there first.
    out.Flush();
    const int places = precision < 0 ? digits_ : precision;
    if (seconds_ >= 0 && places > 0) AppendFraction(text, micro_, places);
    return text;
  }
  // In a picture, absent parts print as zeros instead of being left out.
  const int32_t seconds = seconds_ > 0 ? seconds_ : 0;
  const int32_t micro = micro_ > 0 ? micro_ : 0;
  bool two_digit_year = false;
  TextWriter out(text);
  for (const char* p = picture; *p != '\0';) {
    const char letter = *p;
    // A run of one letter is a single field, and its length gives the minimum number of digits.
    size_t run = 1;
    while (p[run] == letter) ++run;
    p += run;
    // Digit runs are at most 6 wide.
    const int width = run > 6 ? 6 : static_cast<int>(run);
    switch (letter) {
      case 'C':
        out.PutDigits(width, year_ / 100);
        // Any run of Y after a C prints only the year within the century: for 2024, "CCYY" gives
        // 20 and 24, while "YYYY" alone gives 2024.
        two_digit_year = true;
        break;
      case 'Y':
        out.PutDigits(width, run == 2 || two_digit_year ? year_ % 100 : year_);
        break;
      case 'M':
        out.PutDigits(width, month_);
        break;
      case 'D':
        out.PutDigits(width, day_);
        break;
      case 'h':
        out.PutDigits(width, seconds / 3600);
        break;
      case 'm':
        out.PutDigits(width, seconds / 60 % 60);
        break;
      case 's':
        out.PutDigits(width, seconds % 60);
        break;
      case 'f':
        out.PutDigits(width, FractionDigits(micro, width));
        break;
      default:
        out.PutChar(letter, run);
        break;
    }
  }
  out.Flush();
  return text;
}

GStr FormatDuration(int64_t seconds) {
  const int64_t minutes = seconds / 60;
  const int64_t hours = minutes / 60;
  const int64_t days = hours / 24;
  GStr text;
  // Each test uses the total in that unit, so once a larger unit appears the smaller ones do too,
  // even as zero: 90000 gives "1d01h00m00s" and 65 gives "01m05s".
  if (days != 0) text.AppendFormat("%" PRId64 "d", days);
  if (hours != 0) text.AppendFormat("%02" PRId64 "h", hours % 24);
  if (minutes != 0) text.AppendFormat("%02" PRId64 "m", minutes % 60);
  text.AppendFormat("%02" PRId64 "s", seconds % 60);
  return text;
}

// ---------------------------------------------------------------- GTime

GTime::GTime() : time_(platform::NowSeconds()) {}

// Zero means no time and is kept as -1; Format gives an empty text for any time not above 0.
GTime::GTime(int64_t t) : time_(t == 0 ? -1 : t) {}

GStr GTime::Format(const char* pattern) const {
  if (time_ <= 0 || pattern == nullptr) return GStr();
  if (stale_) {
    if (!platform::LocalTime(time_, &local_)) return GStr();
    // Cleared only after a successful conversion, so a failed one is tried again on the next call.
    stale_ = false;
  }
  char buffer[4096];
  return GStr(buffer, platform::FormatTime(buffer, sizeof buffer, pattern, local_));
}
