// The query log on SQLite and PostgreSQL: rows written, a flush cut short
// by the deadline leaves the rest and purges nothing, the purge times on
// the engine's clock, and the purge itself in each database's dialect.
#include <gtest/gtest.h>

#include <string>

#include "common/base/datetime.h"
#include "common/db/dialect.h"
#include "common/host/querylog.h"
#include "platform/clock.h"
#include "tests/db/log_tables_fixture.h"

namespace testing_support {
namespace {

class QueryLogDbTest : public LogTablesTest {
 protected:
  void SetUp() override {
    LogTablesTest::SetUp();
    DBQueryLog::SetNextPurgeForTest(0);
    now_ = platform::NowSeconds();
    log_.SetClockForTest([this] { return clock_; });
    clock_ = now_;
  }

  // A local time as the database layer writes it, days before now.
  static std::string DaysAgo(int days) {
    GDateTime time;
    time.SetUnixTime(platform::NowSeconds() - int64_t{days} * 86400, false);
    return time.Format(nullptr, 3).c_str();
  }

  void AddRows(int count, const std::string& timestamp) {
    for (int i = 0; i < count; ++i) {
      log_.Add(timestamp.c_str(), 100 + i, ("SELECT " + std::to_string(i)).c_str(), "line 3 of /page.zml",
               "2026-12-13 10:00:00.000");
    }
  }
  std::string Count() { return Value("SELECT COUNT(*) FROM querylog"); }

  // The purge clock at the first flush.
  int64_t now_ = 0;
  int64_t clock_ = 0;  // the purge clock
  DBQueryLog log_;
};

TEST_P(QueryLogDbTest, RowsAreWrittenWithTheirColumns) {
  AddRows(2, DaysAgo(0));
  log_.Flush(false);
  EXPECT_EQ(0u, log_.GetRows().size()) << ErrorLog();
  const auto rows = Rows("SELECT duration, query, location, req_started FROM querylog ORDER BY duration");
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ((std::vector<std::string>{"100", "SELECT 0", "line 3 of /page.zml", "2026-12-13 10:00:00.000"}), rows[0]);
  EXPECT_EQ(now_ + DBQueryLog::kFirstPurgeSeconds, DBQueryLog::GetNextPurge()) << "set by the first flush";
}

TEST_P(QueryLogDbTest, TheDeadlineLeavesTheRestAndPurgesNothing) {
  AddRows(1, DaysAgo(40));
  log_.Flush(false);
  ASSERT_EQ("1", Count());
  DBQueryLog::SetNextPurgeForTest(now_);  // due
  AddRows(3, DaysAgo(0));
  int64_t run_time = 1000;
  log_.SetRunTimeForTest([&] { return run_time += 6000; });  // the second row passes 10 s
  log_.Flush(false);
  EXPECT_EQ(2u, log_.GetRows().size()) << "left for the next flush";
  EXPECT_EQ("2", Count()) << "the old row is still there";
  EXPECT_EQ(now_, DBQueryLog::GetNextPurge());
  log_.Flush(true);
  EXPECT_EQ(0u, log_.GetRows().size()) << "a final flush has no deadline";
  EXPECT_EQ("3", Count()) << "the old row went, the new ones stay";
  EXPECT_EQ(now_ + DBQueryLog::kPurgeIntervalSeconds, DBQueryLog::GetNextPurge());
}

TEST_P(QueryLogDbTest, PurgeTimes) {
  AddRows(1, DaysAgo(40));
  log_.Flush(false);
  EXPECT_EQ("1", Count()) << "the first flush sets the purge 900 s ahead";
  const struct {
    int64_t seconds_after;  // after the first flush
    bool purges;
  } steps[] = {{899, false}, {900, true}, {900 + 14399, false}, {900 + 14400, true}};
  for (const auto& step : steps) {
    clock_ = now_ + step.seconds_after;
    AddRows(1, DaysAgo(40));
    log_.Flush(false);
    EXPECT_EQ(step.purges, Count() == "0") << step.seconds_after;
  }
}

TEST(Dialect, ThePurgeByDBMSName) {
  const struct {
    const char* dbms;
    const char* part;
  } cases[] = {{"Microsoft SQL Server", "DATEADD( month, -1, CURRENT_TIMESTAMP )"},
               {"SQLite", "'localtime', '-1 month'"},
               {"sqlite3", "'localtime', '-1 month'"},
               {"PostgreSQL", "LOCALTIMESTAMP - INTERVAL '1 month'"},
               {"", "DATEADD"}};
  for (const auto& test : cases) {
    EXPECT_NE(std::string::npos, std::string(DialectText(GDialectText::kPurgeQueryLog, test.dbms)).find(test.part))
        << test.dbms;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, QueryLogDbTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         BackendName);

}  // namespace
}  // namespace testing_support
