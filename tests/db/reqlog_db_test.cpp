// The database request log on SQLite and PostgreSQL: rows with their 27
// columns and NULL ids, method codes, the referer split, shared string ids
// for long texts, two writers of one new string, a refused row, the queue's
// limit and a database that is down.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/host/reqlog.h"
#include "tests/db/log_tables_fixture.h"
#include "tests/base/engine_fixture.h"
#include "tests/db/odbc2.h"

namespace testing_support {
namespace {

DBRequestLogRow SampleRow() {
  DBRequestLogRow row;
  row.timestamp = "2026-12-13 10:11:12.345";
  row.host_address = "127.0.0.1";
  row.user_agent = "Agent/1.0";
  row.identity_id = 7;
  row.http_status = 200;
  row.error_level = 1;
  row.bytes_input = 10;
  row.bytes_generated = 2000;
  row.bytes_output = 900;
  row.duration = 15;
  row.kernel_time = 2;
  row.user_time = 3;
  row.db_wait_time = 4;
  row.thread_id = 4242;
  row.server_name = "shop.example";
  row.script = "/app/page.zml";
  row.method = "POST";
  row.path = "/page.zml";
  row.query = "a=1";
  row.referer = "http://shop.example/app/page.zml?a=1";
  row.log_tag = "tag";
  row.gzipped = true;
  row.keepalive = true;
  return row;
}

class RequestLogDbTest : public LogTablesTest {
 protected:
  // The text of a string id ("NULL" for none).
  std::string Text(const std::string& id) {
    return id == "NULL" ? id : Value("SELECT string FROM reqlog_string WHERE reqlog_string_id = " + id);
  }
  std::vector<std::vector<std::string>> LoggedRows() {
    return Rows("SELECT tstamp, hostaddr_id, hostname_id, identity_id, servername_id, script_id, useragent_id, "
                "path_id, query_id, referer_path_id, referer_query_id, logtag_id, httpstatus, errlevel, method, "
                "bytes_input, bytes_generated, bytes_output, duration, kernel_time, user_time, db_wait_time, "
                "threadid, aborted, gzipped, chunked, keepalive FROM reqlog_row ORDER BY threadid");
  }

  DBRequestLog log_;
};

TEST_P(RequestLogDbTest, ARowWithItsTwentySevenColumns) {
  log_.Add(SampleRow());
  DBRequestLogRow empty;
  empty.timestamp = "2026-12-13 10:11:13.000";
  empty.method = "get";
  empty.thread_id = 4243;
  empty.referer = "http://elsewhere.example/list?x=2";
  log_.Add(empty);
  log_.Flush(false);
  EXPECT_EQ(0u, log_.GetQueueSize());
  const auto rows = LoggedRows();
  ASSERT_EQ(2u, rows.size()) << "log: " << ErrorLog();
  const auto& full = rows[0];
  EXPECT_EQ(0u, full[0].find("2026-12-13 10:11:12")) << full[0];
  // The host name is the DNS cache's: 127.0.0.1 is its local entry.
  const std::vector<std::string> texts = {"127.0.0.1", "localhost", "7", "shop.example", "/app/page.zml", "Agent/1.0",
                                          "/page.zml", "a=1", "?a=1", "NULL", "tag"};
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i], i == 2 ? full[3] : Text(full[i + 1])) << "column " << i + 2;
  }
  const std::vector<std::string> numbers = {"200", "1", "2", "10", "2000", "900", "15", "2", "3",
                                            "4",   "4242", "0", "1", "0", "1"};
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], full[12 + i]) << "column " << i + 13;
  const auto& bare = rows[1];
  for (int column : {1, 2, 3, 4, 5, 6, 7, 8, 11}) EXPECT_EQ("NULL", bare[column]) << "an id of 0 is NULL: " << column;
  EXPECT_EQ("99", bare[14]) << "\"get\" is not GET";
  EXPECT_EQ("http://elsewhere.example/list", Text(bare[9]));
  EXPECT_EQ("x=2", Text(bare[10]));
}

TEST_P(RequestLogDbTest, LongTextsShareTheIdOfTheirFirst900Characters) {
  const std::string agent(900, 'a');
  DBRequestLog other;
  const int id = log_.GetStringId((agent + std::string(100, 'b')).c_str());
  EXPECT_GT(id, 0);
  EXPECT_EQ(id, log_.GetStringId((agent + std::string(100, 'c')).c_str())) << "from the map";
  EXPECT_EQ(id, other.GetStringId(agent.c_str())) << "from the table";
  EXPECT_EQ(agent, Value("SELECT string FROM reqlog_string WHERE reqlog_string_id = " + std::to_string(id)));
  EXPECT_EQ("1", Value("SELECT COUNT(*) FROM reqlog_string"));
  EXPECT_EQ(0, log_.GetStringId(""));
  // A text with quotes is a parameter, never part of the statement.
  const char* hostile = "x'); DROP TABLE reqlog_row; --";
  const int quoted = log_.GetStringId(hostile);
  EXPECT_EQ(hostile, Value("SELECT string FROM reqlog_string WHERE reqlog_string_id = " + std::to_string(quoted)));
}

TEST_P(RequestLogDbTest, ASecondWriterOfTheSameStringRetries) {
  // Another process inserts the text and commits only while our insert
  // waits: ours then fails on the unique column, pauses and finds its row.
  Odbc2Env env;
  Odbc2Connection other(env);
  ASSERT_TRUE(SQL_SUCCEEDED(other.DriverConnect(connection_string_)));
  SQLSetConnectOption(other.handle(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
  {
    Odbc2Statement insert(other);
    ASSERT_TRUE(SQL_SUCCEEDED(insert.ExecDirect("INSERT INTO reqlog_string (string) VALUES ('raced')")))
        << Describe(insert.Errors());
  }
  std::vector<int> pauses;
  log_.SetRetrySleepForTest([&](int milliseconds) { pauses.push_back(milliseconds); });
  std::future<int> id = std::async(std::launch::async, [&] {
    GThread::Current(true);
    return log_.GetStringId("raced");
  });
  // The commit comes once our insert waits for the other's row. PostgreSQL
  // shows the wait; SQLite does not, and there the insert waits up to 5 s
  // (the data source's Timeout), so the commit comes half way through that.
  if (GetParam() == Backend::kPostgres) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Value("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                 "query LIKE 'INSERT INTO reqlog_string%'") != "1" &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  ASSERT_TRUE(SQL_SUCCEEDED(SQLTransact(env.handle(), other.handle(), SQL_COMMIT)));
  const int found = id.get();
  EXPECT_EQ(Value("SELECT reqlog_string_id FROM reqlog_string WHERE string = 'raced'"), std::to_string(found));
  ASSERT_EQ(1u, pauses.size()) << ErrorLog();
  EXPECT_GE(pauses[0], 500);
  EXPECT_LT(pauses[0], 1500);
}

TEST_P(RequestLogDbTest, ARefusedRowIsDroppedAndTheNextWritten) {
  // A status the column cannot hold is refused for its content.
  Sql({"DROP TABLE reqlog_row",
       "CREATE TABLE reqlog_row (tstamp VARCHAR(30), hostaddr_id INTEGER, hostname_id INTEGER, identity_id "
       "INTEGER, servername_id INTEGER, script_id INTEGER, useragent_id INTEGER, path_id INTEGER, query_id "
       "INTEGER, referer_path_id INTEGER, referer_query_id INTEGER, logtag_id INTEGER, httpstatus SMALLINT "
       "CHECK (httpstatus < 600), errlevel SMALLINT, method SMALLINT, bytes_input INTEGER, bytes_generated "
       "INTEGER, bytes_output INTEGER, duration INTEGER, kernel_time INTEGER, user_time INTEGER, db_wait_time "
       "INTEGER, threadid INTEGER, aborted SMALLINT, gzipped SMALLINT, chunked SMALLINT, keepalive SMALLINT)"});
  global_->InitAllTables(true);
  DBRequestLogRow refused = SampleRow();
  refused.http_status = 999;
  refused.thread_id = 1;
  DBRequestLogRow good = SampleRow();
  good.thread_id = 2;
  log_.Add(refused);
  log_.Add(good);
  log_.Flush(false);
  EXPECT_EQ(0u, log_.GetQueueSize()) << ErrorLog();
  const auto rows = LoggedRows();
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("2", rows[0][22]);
  EXPECT_NE(std::string::npos, ErrorLog().find("was refused and dropped")) << ErrorLog();
  log_.Flush(false);
  EXPECT_EQ(1u, LoggedRows().size()) << "not tried again";
}

TEST_P(RequestLogDbTest, ATableThatIsGoneKeepsTheRows) {
  Sql({"DROP TABLE reqlog_row"});
  global_->InitAllTables(true);
  log_.Add(SampleRow());
  log_.Flush(false);
  EXPECT_EQ(1u, log_.GetQueueSize()) << "kept for the next flush";
}

TEST_P(RequestLogDbTest, AStringThatNeverGetsInGivesW031) {
  if (GetParam() != Backend::kSqlite) GTEST_SKIP() << "an SQLite trigger refuses every insert";
  Sql({"CREATE TRIGGER refuse BEFORE INSERT ON reqlog_string BEGIN SELECT RAISE(ABORT, 'taken'); END"});
  int pauses = 0;
  log_.SetRetrySleepForTest([&](int) { ++pauses; });
  refptr<GErrMsg> message = CaughtMessage([&] { log_.GetStringId("never"); });
  ASSERT_TRUE(message);
  EXPECT_STREQ("W031", message->GetCode().c_str());
  EXPECT_EQ(DBRequestLog::kStringAttempts, pauses);
}

INSTANTIATE_TEST_SUITE_P(Backends, RequestLogDbTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         BackendName);

// The limit of the queue, without a database: the oldest rows go, counted
// in one line at the next flush.
class RequestLogQueueTest : public DbTest {};

TEST_F(RequestLogQueueTest, TheQueueKeepsTheNewestRows) {
  DBRequestLog log;
  for (int i = 0; i < 100005; ++i) {
    DBRequestLogRow row;
    row.thread_id = i;
    log.Add(std::move(row));
  }
  EXPECT_EQ(100000u, log.GetQueueSize());
  log.Flush(false);
  log.Flush(false);
  const std::string text = ErrorLog();
  const std::string line = "The request log queue was full: its 5 oldest rows were dropped";
  EXPECT_NE(std::string::npos, text.find(line)) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << "once";
}

TEST_F(RequestLogQueueTest, ADatabaseThatIsDownKeepsTheRows) {
  global_->SetDefaultContextName("down");
  UseRegistry(ContextSection("down", "\"Database Source\"=\"no_such_source\""));
  global_->SetDBContextsPath(kContextsPath);
  DBRequestLog log;
  log.Add(DBRequestLogRow());
  log.Flush(false);
  EXPECT_EQ(1u, log.GetQueueSize()) << ErrorLog();
}

}  // namespace
}  // namespace testing_support
