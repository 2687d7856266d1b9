// The LIST parser: Unix and DOS lines, the year of recent Unix entries,
// garbage lines, lines split across pieces and very long listings.
#include "platform/ftplist.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"

namespace {

using platform::FtpFindData;
using platform::FtpListParser;
using platform::ParseFtpListLine;

constexpr int64_t kDay = 86400;
// 2024-03-05 10:00 on the local wall clock.
constexpr int64_t kNow = 19787 * kDay + 10 * 3600;

// Wall time of a date and time.
constexpr int64_t Wall(int64_t days_since_1970, int hour, int minute) {
  return days_since_1970 * kDay + hour * 3600 + minute * 60;
}

struct LineCase {
  const char* line;
  const char* name;
  bool directory;
  uint64_t size;
  int64_t last_write;
};

TEST(FtpListTest, ParsesUnixAndDosLines) {
  const LineCase cases[] = {
      // Unix: the time of day of a recent entry takes this year...
      {"-rw-r--r--    1 ftp      ftp          1234 Mar 01 09:30 report.txt", "report.txt", false, 1234,
       Wall(19783, 9, 30)},
      // ...or last year when this year would put it in the future.
      {"-rw-r--r--    1 ftp      ftp             5 Dec 24 18:00 old.txt", "old.txt", false, 5, Wall(19715, 18, 0)},
      {"drwxr-xr-x    2 ftp      ftp          4096 Jan  2  2020 archive", "archive", true, 0, Wall(18263, 0, 0)},
      // No group column; blanks inside and after the name kept.
      {"-rw-------   1 owner  77 Feb 29  2024 a name with  blanks ", "a name with  blanks ", false, 77,
       Wall(19782, 0, 0)},
      // A symbolic link is listed under its own name.
      {"lrwxrwxrwx 1 root root 7 Mar  5 08:00 current -> release", "current", false, 7, Wall(19787, 8, 0)},
      // An owner named like a month does not confuse the columns.
      {"-rw-r--r-- 1 Jan staff 9 Mar 5 2021 x", "x", false, 9, Wall(18691, 0, 0)},
      // DOS: 12-hour clock, two- and four-digit years.
      {"03-04-24  09:05PM                 2048 data.csv", "data.csv", false, 2048, Wall(19786, 21, 5)},
      {"12-31-99  12:00AM       <DIR>          Old Stuff", "Old Stuff", true, 0, Wall(10956, 0, 0)},
      {"01-02-2021  12:30PM              0 noon.txt", "noon.txt", false, 0, Wall(18629, 12, 30)},
      // A 24-hour clock; two-digit years below 70 are this century.
      {"07-04-69  13:45                  1 y2k.txt", "y2k.txt", false, 1, Wall(36344, 13, 45)},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    FtpFindData entry;
    ASSERT_TRUE(ParseFtpListLine(c.line, kNow, &entry));
    EXPECT_EQ(entry.name, c.name);
    EXPECT_EQ(entry.attributes, c.directory ? platform::kAttributeDirectory : platform::kAttributeNormal);
    EXPECT_EQ(entry.size, c.size);
    EXPECT_EQ(entry.last_write, c.last_write);
  }
}

TEST(FtpListTest, SkipsLinesThatFitNeitherFormat) {
  const char* const lines[] = {
      "",
      "total 12",
      "garbage",
      "-rw-r--r-- 1 ftp ftp 12 Mar 5 10:00",          // no name
      "-rw-r--r-- 1 ftp ftp 12 Foo 5 10:00 name",     // no month
      "-rw-r--r-- 1 ftp ftp 12 Feb 30 2024 name",     // no such day
      "-rw-r--r-- 1 ftp ftp 12 Mar 5 25:00 name",     // no such hour
      "-rw-r--r-- 1 ftp ftp -12 Mar 5 10:00 name",    // negative size
      "-rw-r--r-- 1 ftp ftp 1234567890123456789012 Mar 5 10:00 name",  // size beyond 64 bits
      "?rw-r--r-- 1 ftp ftp 12 Mar 5 10:00 name",     // unknown kind
      "13-01-24  09:05PM  12 name",                   // no such month
      "01-01-24  13:05PM  12 name",                   // no such 12-hour time
      "01-01-24  09:05PM  <DIR>",                     // no name
      "01-01-24  09:05PM  1x2 name",                  // bad size
  };
  for (const char* line : lines) {
    FtpFindData entry;
    EXPECT_FALSE(ParseFtpListLine(line, kNow, &entry)) << line;
  }
  FtpFindData entry;
  EXPECT_FALSE(ParseFtpListLine(std::string("-rw-r--r-- 1 ftp ftp 12 Mar 5 10:00 a") + '\0' + "b", kNow, &entry));
}

TEST(FtpListTest, ListingInPiecesKeepsGoingAfterGarbage) {
  const std::string listing =
      "total 3\r\n"
      "-rw-r--r-- 1 ftp ftp 1 Mar 5 08:00 one\r\n"
      "\x01\xff garbage \r\n" +
      std::string(FtpListParser::kMaxLineLength + 10, 'x') +
      " Mar 5 08:00 too-long\r\n"
      "03-04-24  09:05PM  2 two\n"
      "-rw-r--r-- 1 ftp ftp 3 Mar 5 08:00 three";
  for (size_t piece : {size_t{1}, size_t{7}, listing.size()}) {
    SCOPED_TRACE(piece);
    FtpListParser parser(kNow);
    for (size_t at = 0; at < listing.size(); at += piece) parser.Feed(std::string_view(listing).substr(at, piece));
    parser.Finish();
    ASSERT_EQ(parser.entries().size(), 3u);
    EXPECT_EQ(parser.entries()[0].name, "one");
    EXPECT_EQ(parser.entries()[1].name, "two");
    EXPECT_EQ(parser.entries()[2].name, "three");
  }
}

TEST(FtpListTest, HundredThousandEntries) {
  std::string listing;
  for (int i = 0; i < 100000; ++i) {
    listing += "-rw-r--r-- 1 ftp ftp " + std::to_string(i) + " Jan 1 2023 file" + std::to_string(i) + ".dat\r\n";
  }
  FtpListParser parser(kNow);
  parser.Feed(listing);
  parser.Finish();
  ASSERT_EQ(parser.entries().size(), 100000u);
  EXPECT_EQ(parser.entries()[99999].name, "file99999.dat");
  EXPECT_EQ(parser.entries()[99999].size, 99999u);
}

}  // namespace
