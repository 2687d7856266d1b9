// LIST output in the Unix and DOS formats, parsed field by field with fixed
// character classes; nothing in a line is trusted to be well formed.
#include "platform/ftplist.h"

#include <array>
#include <optional>

#include "platform/charclass.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace platform {
namespace {

// Sizes of up to 18 digits fit a signed 64-bit count.
constexpr size_t kMaxSizeDigits = 18;

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The year of a count of days since 1970-01-01.
int64_t YearOfDays(int64_t days) {
  int64_t year = 0;
  int month = 0;
  int day = 0;
  CivilFromDays(days, &year, &month, &day);
  return year;
}

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int64_t year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// A wall time from its fields, or none when they name no real time.
std::optional<int64_t> WallTime(int64_t year, int month, int day, int hour, int minute) {
  if (year < 1601 || year > 9999 || month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59) return std::nullopt;
  return DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60;
}

// The value of a run of 1 to max_digits decimal digits that makes up the
// whole text, or none.
std::optional<int64_t> Number(std::string_view text, size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (!charclass::IsDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Splits a line into blank-separated words, remembering where each ends so
// that the name (the rest of the line) can be taken as it stands.
class Words {
 public:
  explicit Words(std::string_view line) : line_(line) {
    size_t at = 0;
    while (count_ < kMaxWords) {
      while (at < line.size() && charclass::IsBlank(line[at])) ++at;
      if (at == line.size()) break;
      const size_t start = at;
      while (at < line.size() && !charclass::IsBlank(line[at])) ++at;
      words_[count_] = line.substr(start, at - start);
      ends_[count_++] = at;
    }
  }
  size_t count() const { return count_; }
  std::string_view operator[](size_t index) const { return words_[index]; }
  // The line after word index and the one blank that follows it.
  std::string_view RestAfter(size_t index) const {
    const size_t end = ends_[index];
    return end < line_.size() ? line_.substr(end + 1) : std::string_view();
  }
  // The line from the first non-blank after word index on.
  std::string_view RestAfterBlanks(size_t index) const {
    return charclass::TrimLeftBlanks(line_.substr(ends_[index]));
  }

 private:
  static constexpr size_t kMaxWords = 12;
  std::string_view line_;
  std::array<std::string_view, kMaxWords> words_;
  std::array<size_t, kMaxWords> ends_{};
  size_t count_ = 0;
};

// The month number (1 to 12) of a three-letter English month name.
int MonthOfName(std::string_view word) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (charclass::EqualsNoCase(word, kMonths[i])) return static_cast<int>(i) + 1;
  }
  return 0;
}

// "HH:MM" of a Unix line.
bool ParseClock(std::string_view word, int* hour, int* minute) {
  const size_t colon = word.find(':');
  if (colon == std::string_view::npos) return false;
  const auto h = Number(word.substr(0, colon), 2);
  const auto m = Number(word.substr(colon + 1), 2);
  if (!h || !m) return false;
  *hour = static_cast<int>(*h);
  *minute = static_cast<int>(*m);
  return true;
}

// "-rw-r--r-- 1 owner group 1234 Jan 31 12:00 name" (the group or the link
// count may be missing; the last field before the name is a time of day or
// a year). Symbolic links ("name -> target") are listed under their name.
bool ParseUnixLine(const Words& words, int64_t now_wall, FtpFindData* entry) {
  const std::string_view mode = words[0];
  if (mode.size() < 10 || std::string_view("-dlbcps").find(mode[0]) == std::string_view::npos) return false;
  for (size_t m = 2; m + 2 < words.count(); ++m) {
    const int month = MonthOfName(words[m]);
    const auto size = Number(words[m - 1], kMaxSizeDigits);
    const auto day = Number(words[m + 1], 2);
    if (!month || !size || !day) continue;
    int hour = 0;
    int minute = 0;
    std::optional<int64_t> time;
    if (ParseClock(words[m + 2], &hour, &minute)) {
      const int64_t year = YearOfDays(now_wall / kSecondsPerDay);
      time = WallTime(year, month, static_cast<int>(*day), hour, minute);
      if (time && *time > now_wall + kSecondsPerDay) time = WallTime(year - 1, month, static_cast<int>(*day), hour, minute);
    } else if (const auto year = Number(words[m + 2], 4)) {
      time = WallTime(*year, month, static_cast<int>(*day), 0, 0);
    }
    if (!time) continue;
    std::string_view name = words.RestAfter(m + 2);
    if (mode[0] == 'l') name = name.substr(0, name.find(" -> "));
    if (name.empty()) return false;
    const bool directory = mode[0] == 'd';
    entry->attributes = directory ? kAttributeDirectory : kAttributeNormal;
    entry->size = directory ? 0 : static_cast<uint64_t>(*size);
    entry->last_write = *time;
    entry->name.assign(name);
    return true;
  }
  return false;
}

// "MM-DD-YY" or "MM-DD-YYYY" of a DOS line; two-digit years below 70 are
// in 2000 and later.
bool ParseDosDate(std::string_view word, int64_t* year, int* month, int* day) {
  if (word.size() != 8 && word.size() != 10) return false;
  if (word[2] != '-' || word[5] != '-') return false;
  const auto m = Number(word.substr(0, 2), 2);
  const auto d = Number(word.substr(3, 2), 2);
  const auto y = Number(word.substr(6), 4);
  if (!m || !d || !y) return false;
  *year = word.size() == 10 ? *y : *y + (*y < 70 ? 2000 : 1900);
  *month = static_cast<int>(*m);
  *day = static_cast<int>(*d);
  return true;
}

// "HH:MMAM", "HH:MMPM" or the 24-hour "HH:MM" of a DOS line.
bool ParseDosClock(std::string_view word, int* hour, int* minute) {
  int offset = -1;
  if (word.size() > 2) {
    const std::string_view suffix = word.substr(word.size() - 2);
    if (charclass::EqualsNoCase(suffix, "AM")) offset = 0;
    if (charclass::EqualsNoCase(suffix, "PM")) offset = 12;
    if (offset >= 0) word.remove_suffix(2);
  }
  if (!ParseClock(word, hour, minute)) return false;
  if (offset < 0) return true;
  if (*hour < 1 || *hour > 12) return false;
  *hour = *hour % 12 + offset;
  return true;
}

// "01-31-21  09:05PM       <DIR>          name" or "... 1234 name".
bool ParseDosLine(const Words& words, FtpFindData* entry) {
  if (words.count() < 4) return false;
  int64_t year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  if (!ParseDosDate(words[0], &year, &month, &day) || !ParseDosClock(words[1], &hour, &minute)) return false;
  const auto time = WallTime(year, month, day, hour, minute);
  if (!time) return false;
  const bool directory = charclass::EqualsNoCase(words[2], "<DIR>");
  const auto size = directory ? std::optional<int64_t>(0) : Number(words[2], kMaxSizeDigits);
  if (!size) return false;
  const std::string_view name = words.RestAfterBlanks(2);
  if (name.empty()) return false;
  entry->attributes = directory ? kAttributeDirectory : kAttributeNormal;
  entry->size = static_cast<uint64_t>(*size);
  entry->last_write = *time;
  entry->name.assign(name);
  return true;
}

}  // namespace

bool ParseFtpListLine(std::string_view line, int64_t now_wall, FtpFindData* entry) {
  if (line.find('\0') != std::string_view::npos) return false;
  const Words words(line);
  if (words.count() < 4) return false;
  return ParseDosLine(words, entry) || ParseUnixLine(words, now_wall, entry);
}

bool FtpListParser::Feed(std::string_view data) {
  bytes_ += data.size();
  if (bytes_ > kMaxListingBytes) too_long_ = true;
  while (!data.empty() && !too_long_) {
    const size_t end = data.find('\n');
    const std::string_view piece = data.substr(0, end);
    if (!skipping_) {
      if (partial_.size() + piece.size() > kMaxLineLength) {
        skipping_ = true;
        partial_.clear();
      } else {
        partial_.append(piece);
      }
    }
    if (end == std::string_view::npos) break;
    if (!skipping_) ParseLine(partial_);
    partial_.clear();
    skipping_ = false;
    data.remove_prefix(end + 1);
  }
  return !too_long_;
}

void FtpListParser::Finish() {
  if (!skipping_ && !too_long_ && !partial_.empty()) ParseLine(partial_);
  partial_.clear();
  skipping_ = false;
}

void FtpListParser::ParseLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  FtpFindData entry;
  if (!ParseFtpListLine(line, now_wall_, &entry)) return;
  if (entries_.size() == kMaxEntries) {
    too_long_ = true;
    return;
  }
  entries_.push_back(std::move(entry));
}

}  // namespace platform
