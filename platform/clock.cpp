// Clocks on clock_gettime, local time on localtime_r (tzdata), time texts on
// strftime_l with a "C" locale object.
#include "platform/clock.h"

#include <locale.h>

#include <atomic>
#include <climits>

namespace platform {
namespace {

static_assert(sizeof(time_t) == 8, "Unix times are 64-bit");

// No fixed instant.
constexpr int64_t kRealClock = INT64_MIN;
std::atomic<int64_t> g_fixed_now_ms{kRealClock};

// Wall times further out than this (about 30 million years) are refused
// before any arithmetic on them can overflow.
constexpr int64_t kWallLimit = int64_t{1} << 50;

int64_t ReadClockMs(clockid_t clock) {
  struct timespec now;
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Seconds east of UTC in force at t.
bool OffsetAt(int64_t t, int64_t* offset) {
  struct tm fields;
  if (!LocalTime(t, &fields)) return false;
  *offset = fields.tm_gmtoff;
  return true;
}

}  // namespace

int64_t clock_ms() { return ReadClockMs(CLOCK_MONOTONIC); }

int64_t NowMs() {
  const int64_t fixed = g_fixed_now_ms.load(std::memory_order_relaxed);
  return fixed != kRealClock ? fixed : ReadClockMs(CLOCK_REALTIME);
}

int64_t NowSeconds() {
  const int64_t ms = NowMs();
  return ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
}

bool CoarseClockMoved(int64_t* last) {
  if (g_fixed_now_ms.load(std::memory_order_relaxed) != kRealClock) return true;
  const int64_t now = ReadClockMs(CLOCK_MONOTONIC_COARSE);
  if (now == *last) return false;
  *last = now;
  return true;
}

void SetNowForTest(int64_t unix_ms) { g_fixed_now_ms.store(unix_ms, std::memory_order_relaxed); }

void ClearNowForTest() { g_fixed_now_ms.store(kRealClock, std::memory_order_relaxed); }

void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_index = (5 * day_of_year + 2) / 153;
  *day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  *month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
  *year = year_of_era + era * 400 + (*month <= 2 ? 1 : 0);
}

bool LocalTime(int64_t t, struct tm* out) {
  const time_t value = static_cast<time_t>(t);
  return localtime_r(&value, out) != nullptr;
}

int CurrentBiasMinutes() {
  struct tm fields;
  if (!LocalTime(NowSeconds(), &fields)) return 0;
  return static_cast<int>(-fields.tm_gmtoff / 60);
}

// The instant lies within 14 hours of the wall time, so the offsets in force
// a day before and a day after it are the only candidates when at most one
// change of offset falls in between. A candidate is right when the wall
// clock at that instant reads `wall`.
bool LocalWallToUnix(int64_t wall, int64_t* t) {
  if (wall > kWallLimit || wall < -kWallLimit) return false;
  int64_t before = 0;
  int64_t after = 0;
  if (!OffsetAt(wall - kSecondsPerDay, &before) || !OffsetAt(wall + kSecondsPerDay, &after)) return false;
  const int64_t first = wall - before;
  const int64_t second = wall - after;
  int64_t offset = 0;
  const bool first_fits = OffsetAt(first, &offset) && first + offset == wall;
  const bool second_fits = OffsetAt(second, &offset) && second + offset == wall;
  if (first_fits && second_fits) {
    *t = first < second ? first : second;
  } else if (second_fits) {
    *t = second;
  } else {
    *t = first;
  }
  return true;
}

size_t FormatTime(char* buffer, size_t size, const char* pattern, const struct tm& fields) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (size == 0) return 0;
  // Without a locale object (no memory) the process locale is used, which
  // stays "C" as the system never calls setlocale.
  const size_t length = c_locale != static_cast<locale_t>(0) ? strftime_l(buffer, size, pattern, &fields, c_locale)
                                                             : strftime(buffer, size, pattern, &fields);
  if (length == 0) buffer[0] = '\0';
  return length;
}

size_t FormatUtcTime(char* buffer, size_t size, const char* pattern, int64_t t) {
  const time_t seconds = static_cast<time_t>(t);
  struct tm fields {};
  if (::gmtime_r(&seconds, &fields) == nullptr) {
    if (size > 0) buffer[0] = '\0';
    return 0;
  }
  return FormatTime(buffer, size, pattern, fields);
}

}  // namespace platform
