// A request through the engine's entry on an SQLite application database
// ends in one row of the database request log, its fields taken from the
// request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/host/global.h"
#include "common/host/reqlog.h"
#include "tests/db/db_fixture.h"
#include "tests/db/log_tables_fixture.h"
#include "tests/db/odbc2.h"
#include "tests/request/ecb_host.h"

namespace testing_support {
namespace {

// Sends one POST through ProcessRequest and reads back the row it leaves in the request log's
// SQLite tables. SetUp points the database context at the data source that connection_ also opens,
// creates the log tables there and only then calls Init. Texts are stored as ids into
// reqlog_string, so Text turns an id back into its string before a comparison.
class RequestRowTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // The test expects exactly one row, so the file of an earlier run has to go. The result is
    // ignored because the file may not exist yet.
    std::remove(OdbcEnv::Get().sqlite_database().c_str());
    const std::string key = std::string("[HKEY_LOCAL_MACHINE\\") + kInitEngineKey;
    UseRegistry(key + "]\n\"error log\"=\"" + log_path_ + "\"\n\n" + key + "\\Database Contexts\\app]\n" +
                "\"Database Source\"=\"" + kSqliteDsn + "\"\n");
    RunCommitted(connection_, ExampleStatements("logtables-sqlite.sql"));
    global_->SetInitTimeoutForTest(1000);
    ASSERT_TRUE(global_->Init()) << global_->GetFailureText().c_str();
    ASSERT_NE(global_->GetRequestLog(), nullptr);
  }

  std::vector<std::vector<std::string>> Rows(const std::string& sql) const { return QueryRows(connection_, sql); }
  std::string Text(const std::string& id) const {
    if (id == "NULL") return id;
    const auto rows = Rows("SELECT string FROM reqlog_string WHERE reqlog_string_id = " + id);
    // An id without a string gives "?", which fails the comparison instead of indexing an empty
    // result.
    return rows.empty() ? "?" : rows[0][0];
  }

  const std::string connection_ = std::string("DSN=") + kSqliteDsn;
};

TEST_F(RequestRowTest, ARequestEndsInARowOfItsTwentyFourFields) {
  EcbHost server;
  server.SetRequest("POST", "/x.zml", "a=1");
  server.SetBody("abc", 3);
  server.SetVariable("REMOTE_ADDR", "127.0.0.1");
  server.SetVariable("SERVER_NAME", "shop.example");
  server.SetVariable("URL", "/app");
  server.SetVariable("ALL_RAW", "User-Agent: Agent/1.0\nReferer: http://elsewhere.example/list?x=2\n");
  global_->ProcessRequest(server.Block());
  // Rows wait in the log's queue until a flush, so the query has to come after this.
  global_->GetRequestLog()->Flush(true);
  // The nine string ids are selected side by side as row[1] to row[9], which lets one loop compare
  // them; the indexes below depend on this order.
  const auto rows = Rows(
      "SELECT tstamp, hostaddr_id, servername_id, script_id, useragent_id, path_id, query_id, referer_path_id, "
      "referer_query_id, logtag_id, identity_id, httpstatus, errlevel, method, bytes_input, bytes_generated, "
      "bytes_output, duration, kernel_time, user_time, db_wait_time, threadid, aborted, gzipped, chunked, keepalive "
      "FROM reqlog_row");
  ASSERT_EQ(rows.size(), 1u) << ErrorLog();
  const std::vector<std::string>& row = rows[0];
  EXPECT_FALSE(row[0].empty());
  // The referer is split at its question mark: its path is expected in row[7] and "x=2" in row[8].
  const std::vector<std::string> texts = {"127.0.0.1", "shop.example", "/app", "Agent/1.0", "/x.zml", "a=1",
                                          "http://elsewhere.example/list", "x=2", "NULL"};
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(Text(row[i + 1]), texts[i]) << "field " << i + 2;
  EXPECT_EQ(row[10], "NULL") << "no identity";
  EXPECT_EQ(row[11], "302") << "sent to the login page";
  EXPECT_EQ(row[12], "0");
  EXPECT_EQ(row[13], "2") << "POST";
  EXPECT_EQ(row[14], "3") << "the announced body";
  EXPECT_NE(row[15], "0") << "the page of the redirect";
  EXPECT_EQ(row[16], row[15]) << "sent as generated";
  // ProcessRequest was called on this thread, so the row carries this thread's id, compared as a
  // signed 32-bit number.
  EXPECT_EQ(row[21], std::to_string(static_cast<int32_t>(GThread::Current(true)->GetThreadId())));
  EXPECT_EQ(row[22], "0") << "not failed";
  EXPECT_EQ(row[23], "0") << "not compressed";
  EXPECT_EQ(row[24], "0") << "not chunked";
}

}  // namespace
}  // namespace testing_support
