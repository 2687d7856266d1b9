// Clocks and local time.
//
// clock_ms() is the one elapsed-time clock of the system (monotonic
// milliseconds). NowMs() is the wall clock; tests may fix it to a chosen
// instant. Local time follows the time-zone database (TZ, tzdata): every
// conversion uses the offset in force at the instant converted, so a January
// and a July time of the same zone may differ by the daylight-saving hour.
// Time texts are formatted in the "C" locale whatever the process locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace platform {

// Milliseconds of CLOCK_MONOTONIC: for elapsed times and time-outs only.
int64_t clock_ms();

// Milliseconds since 1970-01-01 00:00:00 UTC: the real-time clock, or the
// instant fixed by SetNowForTest.
int64_t NowMs();

// Whole seconds since 1970 (NowMs rounded down).
int64_t NowSeconds();

// Whether the coarse monotonic clock (a tick of a few milliseconds, read
// far more cheaply than the exact clocks) moved since *last, which it
// updates; always true while NowMs is fixed for a test. Lets a caller that
// asks very often read the exact clock once per tick.
bool CoarseClockMoved(int64_t* last);

// Fixes NowMs at unix_ms (for every thread) until ClearNowForTest.
void SetNowForTest(int64_t unix_ms);
void ClearNowForTest();

inline constexpr int64_t kSecondsPerDay = 86400;

// The proleptic Gregorian date of a count of days since 1970-01-01
// (month 1..12, day 1..31). Arithmetic only: safe in a signal handler.
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day);

// Breaks the instant t (seconds since 1970, UTC) down as local time with the
// offset in force at t; tm_gmtoff holds that offset (seconds east of UTC).
// False when the C library cannot represent t.
bool LocalTime(int64_t t, struct tm* out);

// UTC minus local time in minutes at the present instant (NowSeconds): the
// zone's bias now, daylight saving included when it is in force now. 0 when
// the C library cannot break the present instant down.
int CurrentBiasMinutes();

// The instant at which the local wall clock reads `wall` (a wall-clock time
// counted in seconds since 1970 as if it were UTC). A wall time that occurs
// twice (clocks set back) gives its first occurrence; one that never occurs
// (clocks set forward) is read with the offset in force before the change,
// so 02:30 on a spring-forward night becomes 03:30 of the new offset.
// False when the C library cannot represent the time.
bool LocalWallToUnix(int64_t wall, int64_t* t);

// strftime in the "C" locale into buffer (size bytes). Returns the length
// written, 0 when the result does not fit (the buffer then holds "").
size_t FormatTime(char* buffer, size_t size, const char* pattern, const struct tm& fields);

// The instant t (seconds since 1970) broken down as UTC and formatted as
// FormatTime does; 0 and "" when the C library cannot represent t.
size_t FormatUtcTime(char* buffer, size_t size, const char* pattern, int64_t t);

}  // namespace platform
