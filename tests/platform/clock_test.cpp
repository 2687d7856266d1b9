// Clocks, the fixed "now" of tests, local time at the converted instant and
// time texts in the "C" locale.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include "tests/scoped_clock.h"

namespace {

TEST(ClockTest, MonotonicMillisecondsAdvance) {
  const int64_t start = platform::clock_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int64_t end = platform::clock_ms();
  EXPECT_GE(end - start, 20);
}

TEST(ClockTest, NowFollowsTheRealClockUnlessFixed) {
  const int64_t real = static_cast<int64_t>(time(nullptr));
  EXPECT_NEAR(static_cast<double>(platform::NowSeconds()), static_cast<double>(real), 2.0);
  {
    ScopedNow now(1718445600123);
    EXPECT_EQ(platform::NowMs(), 1718445600123);
    EXPECT_EQ(platform::NowSeconds(), 1718445600);
    int64_t seen_by_other_thread = 0;
    std::thread([&] { seen_by_other_thread = platform::NowMs(); }).join();
    EXPECT_EQ(seen_by_other_thread, 1718445600123);
  }
  EXPECT_NEAR(static_cast<double>(platform::NowSeconds()), static_cast<double>(real), 2.0);
}

// The coarse clock answers "moved" once per tick, again after a wait, and
// every time while the wall clock is fixed (a test that moves it is seen at
// once).
TEST(ClockTest, TheCoarseClockMovesOncePerTick) {
  int64_t last = -1;
  EXPECT_TRUE(platform::CoarseClockMoved(&last));
  bool unmoved = false;
  for (int i = 0; i < 1000 && !unmoved; ++i) unmoved = !platform::CoarseClockMoved(&last);
  EXPECT_TRUE(unmoved) << "two reads within one tick";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(platform::CoarseClockMoved(&last));
  ScopedNow now(1718445600123);
  EXPECT_TRUE(platform::CoarseClockMoved(&last));
  EXPECT_TRUE(platform::CoarseClockMoved(&last));
}

TEST(ClockTest, NowSecondsRoundsDownBefore1970) {
  struct Case {
    int64_t ms;
    int64_t seconds;
  } cases[] = {{-1, -1}, {-1000, -1}, {-1001, -2}, {0, 0}, {999, 0}, {1000, 1}};
  for (const Case& c : cases) {
    ScopedNow now(c.ms);
    EXPECT_EQ(platform::NowSeconds(), c.seconds) << c.ms;
  }
}

TEST(ClockTest, LocalTimeUsesTheOffsetInForceAtTheInstant) {
  struct Case {
    const char* zone;
    int64_t t;
    long offset;
    int hour;
    int isdst;
  } cases[] = {
      {"Europe/Berlin", 1705320000, 3600, 13, 0},      // 2024-01-15 12:00 UTC
      {"Europe/Berlin", 1721044800, 7200, 14, 1},      // 2024-07-15 12:00 UTC
      {"America/New_York", 1705320000, -18000, 7, 0},
      {"America/New_York", 1721044800, -14400, 8, 1},
      {"Australia/Sydney", 1705320000, 39600, 23, 1},  // southern summer
      {"Australia/Sydney", 1721044800, 36000, 22, 0},
      {"UTC", 1721044800, 0, 12, 0},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    struct tm fields;
    ASSERT_TRUE(platform::LocalTime(c.t, &fields)) << c.zone;
    EXPECT_EQ(fields.tm_gmtoff, c.offset) << c.zone << " " << c.t;
    EXPECT_EQ(fields.tm_hour, c.hour) << c.zone << " " << c.t;
    EXPECT_EQ(fields.tm_isdst, c.isdst) << c.zone << " " << c.t;
  }
  struct tm fields;
  EXPECT_FALSE(platform::LocalTime(std::numeric_limits<int64_t>::max(), &fields));
}

// Wall times are written as the seconds a UTC clock would show.
TEST(ClockTest, WallTimesAroundOffsetChanges) {
  struct Case {
    const char* zone;
    int64_t wall;
    int64_t t;
  } cases[] = {
      // Berlin, spring: 02:00 CET jumps to 03:00 CEST at 01:00 UTC.
      {"Europe/Berlin", 1711846800 + 3600 - 1, 1711846800 - 1},      // 01:59:59
      {"Europe/Berlin", 1711846800 + 3600 + 1800, 1711846800 + 1800},  // 02:30 never shown: as 03:30
      {"Europe/Berlin", 1711846800 + 7200, 1711846800},              // 03:00
      // Berlin, autumn: 03:00 CEST goes back to 02:00 CET at 01:00 UTC.
      {"Europe/Berlin", 1729990800 + 7200 - 3600 - 1, 1729990800 - 3600 - 1},  // 01:59:59 CEST
      {"Europe/Berlin", 1729990800 + 5400, 1729990800 - 1800},                // 02:30 twice: first time
      {"Europe/Berlin", 1729990800 + 3600 + 3600, 1729990800 + 3600},          // 03:00 CET
      // New York, autumn: 01:30 on 2024-11-03 is shown first in EDT.
      {"America/New_York", 1730597400, 1730611800},
      // Lord Howe Island moves by half an hour: 01:45 on 2024-04-07 is shown
      // twice, 02:15 on 2024-10-06 never.
      {"Australia/Lord_Howe", 1712454300, 1712414700},
      {"Australia/Lord_Howe", 1728180900, 1728143100},
      {"UTC", 1721044800, 1721044800},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    int64_t t = 0;
    ASSERT_TRUE(platform::LocalWallToUnix(c.wall, &t)) << c.zone;
    EXPECT_EQ(t, c.t) << c.zone << " wall " << c.wall;
  }
  int64_t t = 0;
  EXPECT_FALSE(platform::LocalWallToUnix(std::numeric_limits<int64_t>::max(), &t));
  EXPECT_FALSE(platform::LocalWallToUnix(std::numeric_limits<int64_t>::min(), &t));
}

TEST(ClockTest, FormatTimeUsesTheCLocaleAndRefusesShortBuffers) {
  ScopedTimeZone zone("UTC");
  struct tm fields;
  ASSERT_TRUE(platform::LocalTime(784111777, &fields));
  char buffer[64];
  EXPECT_EQ(platform::FormatTime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S %p", fields), 28u);
  EXPECT_STREQ(buffer, "Sun, 06 Nov 1994 08:49:37 AM");
  EXPECT_EQ(platform::FormatTime(buffer, 5, "%Y-%m", fields), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(platform::FormatTime(buffer, 0, "%Y", fields), 0u);
}

}  // namespace
