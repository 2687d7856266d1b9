// Readers of date and time texts: the free-form and picture readers of
// GDateTime, HTTP dates and character-class pictures; the HTTP date writer.
//
// Numbers are read by the bounded decimal reader, which never overflows.
#include <cstring>

#include "common/base/calendar.h"
#include "common/base/datetime.h"
#include "common/base/datetime_parse.h"
#include "common/base/decimalscan.h"
#include "common/base/powers_of_ten.h"
#include "platform/charclass.h"
#include "platform/clock.h"

namespace {

// The date form of HTTP headers (Last-Modified, Expires).
constexpr const char kHttpDate[] = "%a, %d %b %Y %H:%M:%S GMT";

// The value of the first `count` digits at digits (count at most 18).
int64_t LeadingValue(const char* digits, int count) {
  int64_t value = 0;
  for (int i = 0; i < count; ++i) value = value * 10 + (digits[i] - '0');
  return value;
}

// The local date and time now.
struct tm LocalNow() {
  struct tm now {};
  platform::LocalTime(platform::NowSeconds(), &now);
  return now;
}

bool InRange(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

// ---------------------------------------------------------------- free form

// The fields of a free-form text, in the order the date roles fill them.
enum Field { kDay, kMonth, kYear, kHour, kMinute, kSecond, kFieldCount };

struct FreeFormFields {
  int64_t value[kFieldCount] = {};
  bool given[kFieldCount] = {};
  size_t year_digits = 0;
  bool has_fraction = false;
  int32_t micro = 0;
  int fraction_digits = 0;  // at most 6

  // Stores the number in the first empty field of `order`; false when all
  // three are taken.
  bool FillFirstEmpty(const Field (&order)[3], const ScannedNumber& number) {
    for (Field field : order) {
      if (given[field]) continue;
      given[field] = true;
      value[field] = number.value;
      if (field == kYear) year_digits = number.digit_count;
      return true;
    }
    return false;
  }

  // Microseconds = round(value * 10^(6 - digits) / 100) * 100, from the
  // first ten digits (the rest cannot change the result), and at most
  // 999900 so that a fraction never rounds up to a whole second.
  bool SetFraction(const ScannedNumber& number) {
    if (number.value < 0) return false;
    const int used = number.digit_count < 10 ? static_cast<int>(number.digit_count) : 10;
    const int64_t leading = LeadingValue(number.digits, used);
    const int64_t scale = static_cast<int64_t>(kPowersOfTen[static_cast<size_t>(used <= 4 ? 4 - used : used - 4)]);
    const int64_t hundreds = used <= 4 ? leading * scale : (leading + scale / 2) / scale;
    micro = static_cast<int32_t>(hundreds < 9999 ? hundreds * 100 : 999900);
    fraction_digits = used < 6 ? used : 6;
    has_fraction = true;
    return true;
  }
};

constexpr Field kYearMonthDay[3] = {kYear, kMonth, kDay};
constexpr Field kMonthDayYear[3] = {kMonth, kDay, kYear};
constexpr Field kDayMonthYear[3] = {kDay, kMonth, kYear};
constexpr Field kHourMinuteSecond[3] = {kHour, kMinute, kSecond};

// Gives the number the role its separator decides; false on an error.
bool AssignRole(FreeFormFields& f, char separator, const ScannedNumber& number) {
  switch (separator) {
    case '-':
      return f.FillFirstEmpty(kYearMonthDay, number);
    case '/':
      return f.FillFirstEmpty(kMonthDayYear, number);
    case ':':
      return f.FillFirstEmpty(kHourMinuteSecond, number);
    case '.':
      if (f.given[kMinute] && !f.given[kSecond]) {
        f.given[kSecond] = true;
        f.value[kSecond] = number.value;
        return true;
      }
      if (f.given[kSecond] && !f.has_fraction) return f.SetFraction(number);
      return f.FillFirstEmpty(kDayMonthYear, number);
    default:
      return true;  // any other separator drops the number
  }
}

// Reads the numbers of text into f; false on an error.
bool ReadFreeForm(const char* text, FreeFormFields& f) {
  char previous = '.';
  ScannedNumber number;
  while (ScanNumber(text, 0, &number)) {
    text += number.length;
    char separator = *text;
    if (separator != '\0') ++text;
    if (separator == '\0' || charclass::IsSpace(separator)) {
      separator = previous;
    } else {
      previous = separator;
    }
    if (!AssignRole(f, separator, number)) return false;
  }
  return true;
}

// A time of day within 00:00:00 to 23:59:59, as seconds.
bool TimeOfDay(int64_t hour, int64_t minute, int64_t second, int32_t* seconds) {
  if (!InRange(hour, 0, 23) || !InRange(minute, 0, 59) || !InRange(second, 0, 59)) return false;
  *seconds = static_cast<int32_t>(hour * 3600 + minute * 60 + second);
  return true;
}

// The two-digit years of free-form texts: 00 to 39 are 2000 to 2039.
int64_t FreeFormYear(int64_t year, size_t digits) {
  if (digits > 2 || !InRange(year, 0, 99)) return year;
  return year < 40 ? 2000 + year : 1900 + year;
}

// The two-digit years of pictures: 00 to 49 are 2000 to 2049.
int64_t PictureYear(int64_t year) { return year < 50 ? 2000 + year : 1900 + year; }

// The two-digit years of RFC 850 dates: 00 to 69 are 2000 to 2069.
int HttpYear(int year) { return year < 70 ? 2000 + year : 1900 + year; }

int32_t DayNumberOf(int64_t day, int64_t month, int64_t year) {
  if (!InRange(day, 1, 31) || !InRange(month, 1, 12) || !InRange(year, 0, 9999)) return 0;
  return DayNumber(static_cast<int>(day), static_cast<int>(month), static_cast<int>(year));
}

}  // namespace

void GDateTime::Parse(const char* text) {
  *this = GDateTime();
  if (text == nullptr || *text == '\0') return;
  const size_t length = std::strlen(text);
  if (std::strspn(text, "0123456789") == length) {
    // Compact digits: YYYYMMDD, optionally hhmm or hhmmss.
    constexpr size_t kWidths[] = {4, 2, 2, 2, 2, 2};
    int64_t fields[6] = {};
    size_t count = 0;
    for (size_t at = 0; count < 6 && at < length; ++count) {
      const size_t width = length - at < kWidths[count] ? length - at : kWidths[count];
      fields[count] = LeadingValue(text + at, static_cast<int>(width));
      at += width;
    }
    if (count < 3 || count == 4) return;
    const int32_t daynum = DayNumberOf(fields[2], fields[1], fields[0]);
    int32_t seconds = -1;
    if (daynum == 0 || (count >= 5 && !TimeOfDay(fields[3], fields[4], fields[5], &seconds))) return;
    SetValidDayNumber(daynum);
    seconds_ = seconds;
    return;
  }

  FreeFormFields f;
  if (!ReadFreeForm(text, f)) return;
  int32_t daynum = 0;
  if (f.given[kDay] && f.given[kMonth]) {
    // Without a year: this year.
    const int64_t year = f.given[kYear] ? FreeFormYear(f.value[kYear], f.year_digits) : LocalNow().tm_year + 1900;
    daynum = DayNumberOf(f.value[kDay], f.value[kMonth], year);
    if (daynum == 0) return;
  }
  int32_t seconds = -1;
  if (f.given[kHour]) {
    if (!f.given[kMinute] || !TimeOfDay(f.value[kHour], f.value[kMinute], f.value[kSecond], &seconds)) return;
  }
  SetValidDayNumber(daynum);
  if (seconds < 0) return;
  seconds_ = seconds;
  micro_ = f.has_fraction ? f.micro : -1;
  digits_ = static_cast<int16_t>(f.has_fraction ? f.fraction_digits : -1);
}

// ---------------------------------------------------------------- pictures

namespace {

enum PictureField { kPicDay, kPicMonth, kPicYear, kPicHour, kPicMinute, kPicSecond, kPicFraction, kPicFieldCount };

// The picture letters and their fields.
struct PictureLetter {
  char letter;
  PictureField field;
};
constexpr PictureLetter kPictureLetters[] = {
    {'D', kPicDay},    {'M', kPicMonth},  {'Y', kPicYear},     {'h', kPicHour},
    {'m', kPicMinute}, {'s', kPicSecond}, {'f', kPicFraction},
};

// Returns the field of a picture letter, or kPicFieldCount for a literal.
PictureField FieldOfLetter(char c) {
  for (const PictureLetter& row : kPictureLetters) {
    if (row.letter == c) return row.field;
  }
  return kPicFieldCount;
}

struct PictureFields {
  int64_t value[kPicFieldCount] = {};
  bool given[kPicFieldCount] = {};
  int fraction_digits = 0;

  bool AnyDate() const { return given[kPicDay] || given[kPicMonth] || given[kPicYear]; }

  void TakeFromToday(PictureField field, const struct tm& today) {
    const int64_t parts[] = {today.tm_mday, today.tm_mon + 1, today.tm_year + 1900};
    given[field] = true;
    value[field] = parts[field];
  }
};

// Reads a year for a run of `run` Y letters: 2 digits (pivot at 50) or 4
// digits within 1901 to 2099. Returns the characters consumed, 0 on failure.
size_t ReadPictureYear(const char* text, size_t run, int64_t* year) {
  ScannedNumber number;
  if (!ScanNumber(text, run == 2 ? 2 : 4, &number)) return 0;
  if (run > 1 && number.length != run) return 0;
  if (number.length == 2 && InRange(number.value, 0, 99)) {
    *year = PictureYear(number.value);
  } else if (number.length == 4 && InRange(number.value, 1901, 2099)) {
    *year = number.value;
  } else {
    return 0;
  }
  return number.length;
}

// Reads a fraction: any number of digits, the first six significant.
// Returns the characters consumed, 0 on failure.
size_t ReadPictureFraction(const char* text, size_t run, PictureFields& f) {
  ScannedNumber number;
  if (!ScanNumber(text, 0, &number) || number.value < 0) return 0;
  if (run > 1 && number.length != run) return 0;
  const int used = number.digit_count < 6 ? static_cast<int>(number.digit_count) : 6;
  f.value[kPicFraction] = LeadingValue(number.digits, used) * static_cast<int64_t>(kPowersOfTen[6 - used]);
  f.fraction_digits = used;
  f.given[kPicFraction] = true;
  return number.length;
}

// Reads one run of a field letter at text. Returns the characters consumed,
// 0 on failure.
size_t ReadPictureField(const char* text, PictureField field, size_t run, PictureFields& f) {
  if (field == kPicYear) {
    const size_t length = ReadPictureYear(text, run, &f.value[kPicYear]);
    f.given[kPicYear] = length != 0;
    return length;
  }
  if (field == kPicFraction) return ReadPictureFraction(text, run, f);
  ScannedNumber number;
  if (!ScanNumber(text, 2, &number)) return 0;
  if (run > 1 && number.length != run) return 0;
  f.value[field] = number.value;
  f.given[field] = true;
  return number.length;
}

// Walks picture and text together; false on a mismatch. On return *rest_of_
// text and *rest_of_picture point where each stopped.
bool MatchFields(const char* text, const char* picture, bool lenient, PictureFields& f, const char** rest_of_text,
                 const char** rest_of_picture) {
  struct tm today {};
  bool have_today = false;
  while (*picture != '\0' && *text != '\0') {
    if (lenient && charclass::IsSpace(*text) && !charclass::IsSpace(*picture)) {
      // The text skipped the rest of this picture word: its date fields
      // come from today.
      for (; *picture != '\0' && !charclass::IsSpace(*picture); ++picture) {
        const PictureField field = FieldOfLetter(*picture);
        if (field > kPicYear) continue;
        if (!have_today) today = LocalNow();
        have_today = true;
        f.TakeFromToday(field, today);
      }
      continue;
    }
    const char letter = *picture;
    size_t run = 1;
    while (picture[run] == letter) ++run;
    picture += run;
    const PictureField field = FieldOfLetter(letter);
    if (field == kPicFieldCount) {
      for (size_t i = 0; i < run; ++i, ++text) {
        if (*text != letter) return false;
      }
      continue;
    }
    const size_t length = ReadPictureField(text, field, run, f);
    if (length == 0) return false;
    text += length;
  }
  *rest_of_text = text;
  *rest_of_picture = picture;
  return true;
}

}  // namespace

bool GDateTime::ParsePicture(const char* text, const char* picture, bool lenient) {
  if (text == nullptr || picture == nullptr) return false;
  PictureFields f;
  const char* rest_of_text = nullptr;
  const char* rest_of_picture = nullptr;
  if (!MatchFields(SkipScanBlanks(text), picture, lenient, f, &rest_of_text, &rest_of_picture)) return false;
  if (*SkipScanBlanks(rest_of_text) != '\0') return false;
  if (f.given[kPicHour] && !f.given[kPicMinute]) return false;
  if (f.AnyDate()) {
    if (lenient) {
      const struct tm today = LocalNow();
      for (PictureField field : {kPicDay, kPicMonth, kPicYear}) {
        if (!f.given[field]) f.TakeFromToday(field, today);
      }
    }
    if (!f.given[kPicDay] || !f.given[kPicMonth] || !f.given[kPicYear]) return false;
  } else if (!f.given[kPicHour]) {
    return false;
  }
  if (!lenient && *rest_of_picture != '\0') return false;

  int32_t daynum = 0;
  if (f.AnyDate()) {
    daynum = DayNumberOf(f.value[kPicDay], f.value[kPicMonth], f.value[kPicYear]);
    if (daynum == 0) return false;
  }
  int32_t seconds = -1;
  if (f.given[kPicHour] || f.given[kPicMinute] || f.given[kPicSecond]) {
    if (!TimeOfDay(f.value[kPicHour], f.value[kPicMinute], f.value[kPicSecond], &seconds)) return false;
  }
  SetValidDayNumber(daynum);
  seconds_ = seconds;
  if (f.given[kPicFraction]) {
    micro_ = static_cast<int32_t>(f.value[kPicFraction]);
    digits_ = static_cast<int16_t>(f.fraction_digits);
  } else {
    micro_ = -1;
  }
  return daynum != 0 || seconds >= 0;
}

// ---------------------------------------------------------------- HTTP dates

namespace {

// The three HTTP date forms and where their fields stand after the weekday.
struct HttpDateForm {
  const char* picture;
  int day_at;
  int month_at;
  int year_at;
  int year_digits;
  int time_at;
};
constexpr HttpDateForm kHttpDateForms[] = {
    {"## @$$ #### ##:##:## *", 0, 3, 7, 4, 12},  // RFC 1123
    {"##-@$$-## ##:##:## *", 0, 3, 7, 2, 10},    // RFC 850
    {"@$$ ~# ##:##:## ####*", 4, 0, 16, 4, 7},   // asctime
};

constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The number in the digits at text[at..at+count); a leading blank counts as 0.
int FixedNumber(const char* text, int at, int count) {
  int value = 0;
  for (int i = 0; i < count; ++i) value = value * 10 + (text[at + i] == ' ' ? 0 : text[at + i] - '0');
  return value;
}

int MonthOfName(const char* name) {
  for (int i = 0; i < 12; ++i) {
    if (std::strncmp(name, kMonthNames[i], 3) == 0) return i + 1;
  }
  return 0;
}

// A day within its month: no 31 April, no 30 February, no 29 February
// outside a leap year.
bool IsHttpDay(int day, int month, int year) { return day >= 1 && day <= calendar::DaysInMonth(month, year); }

}  // namespace

int64_t ParseHttpDate(const char* text) {
  if (text == nullptr) return 0;
  const char* blank = std::strchr(SkipScanBlanks(text), ' ');
  if (blank == nullptr) return 0;
  const char* date = blank + 1;
  for (const HttpDateForm& form : kHttpDateForms) {
    if (!MatchPicture(date, form.picture)) continue;
    int year = FixedNumber(date, form.year_at, form.year_digits);
    if (form.year_digits == 2) {
      year = HttpYear(year);
    } else if (year < 1900) {
      return 0;
    }
    const int month = MonthOfName(date + form.month_at);
    const int day = FixedNumber(date, form.day_at, 2);
    const int hour = FixedNumber(date, form.time_at, 2);
    const int minute = FixedNumber(date, form.time_at + 3, 2);
    const int second = FixedNumber(date, form.time_at + 6, 2);
    if (month == 0 || !IsHttpDay(day, month, year) || hour > 23 || minute > 59 || second > 61 || year < 1970) {
      return 0;
    }
    const int64_t days = calendar::JulianDay(day, month, year) - kUnixEpochDayNumber;
    return days * 86400 + hour * 3600 + minute * 60 + second;
  }
  return 0;
}

bool MatchPicture(const char* text, const char* picture) {
  for (; *picture != '\0'; ++picture, ++text) {
    const char c = *text;
    bool matches = false;
    switch (*picture) {
      case '*':
        return true;
      case '#':
        matches = charclass::IsDigit(c);
        break;
      case '@':
        matches = c >= 'A' && c <= 'Z';
        break;
      case '$':
        matches = c >= 'a' && c <= 'z';
        break;
      case '&':
        matches = charclass::IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        break;
      case '~':
        matches = c == ' ' || charclass::IsDigit(c);
        break;
      default:
        matches = c == *picture;
        break;
    }
    if (!matches) return false;
  }
  return *text == '\0';
}

GStr FormatHttpDate(int64_t t) {
  char text[64];
  platform::FormatUtcTime(text, sizeof text, kHttpDate, t);
  return GStr(text);
}
