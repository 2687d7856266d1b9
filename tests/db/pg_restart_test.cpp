// Pooled connections across a restart of the PostgreSQL server: a request
// whose first statement meets a link the restart cut runs it again on a
// fresh link, whether it runs a text directly or a kept prepared statement
// with bound parameters; a link lost after a statement of the request
// succeeded fails the request as before. The server is a private one (the
// shared test server serves other test processes meanwhile).
#include <gtest/gtest.h>

#include <sqlext.h>

#include <string>
#include <vector>

#include "common/db/dbstmt.h"
#include "tests/command_output.h"
#include "tests/db/db_fixture.h"

namespace testing_support {
namespace {

constexpr char kPostgresFixture[] = FENNOR_FIXTURES_DIR "/postgres/";

// The value of "NAME=value" among the start script's lines ("" when absent).
std::string SettingOf(const std::string& lines, const std::string& name) {
  const size_t start = lines.find(name + "=");
  if (start == std::string::npos) return "";
  const size_t value = start + name.size() + 1;
  return lines.substr(value, lines.find('\n', value) - value);
}

class PgRestartTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    const std::string settings = CommandOutput("bash " + ShellWord(std::string(kPostgresFixture) + "start"));
    port_ = SettingOf(settings, "FENNOR_PG_PORT");
    dir_ = SettingOf(settings, "FENNOR_PG_DIR");
    ASSERT_FALSE(port_.empty()) << "the private server did not start";
    context_ = StringContext("Driver=PGA;Servername=127.0.0.1;Port=" + port_ +
                             ";Database=fennor_test;Username=postgres;Protocol=7.4-2");
  }
  void TearDown() override {
    context_.reset();
    if (!dir_.empty()) CommandOutput("bash " + ShellWord(std::string(kPostgresFixture) + "stop") + " " + ShellWord(dir_));
    DbTest::TearDown();
  }

  void Restart() {
    ASSERT_EQ("ok\n", CommandOutput("bash " + ShellWord(std::string(kPostgresFixture) + "restart") + " " +
                                    ShellWord(dir_) + " && echo ok"));
  }

  // A request's work on a connection of the pool: the prepared query with
  // a bound parameter (kept by the connection once run twice), then a text
  // run directly; committed, the connection given back to the pool.
  void Request(GDBConn* connection) {
    {
      GDBStmt statement(connection);
      statement.PrepareCached("SELECT ? + 1");
      SQLINTEGER number = 41;
      GDBColumn column;
      column.type = SQL_INTEGER;
      column.size = 10;
      statement.BindParameter(1, SQL_C_SLONG, &number, &column);
      statement.Execute();
      SQLINTEGER sum = 0;
      statement.BindColLong(1, &sum);
      ASSERT_TRUE(statement.Fetch());
      EXPECT_EQ(42, sum);
      statement.Reset();
      statement.ExecDirect("SELECT 1");
    }
    connection->Commit();
  }

  // Fills the pool with count idle connections, each having run the
  // request twice.
  void FillPool(int count) {
    std::vector<GDBConn*> connections;
    for (int i = 0; i < count; ++i) connections.push_back(context_->GetDBConn(nullptr, false, ""));
    for (GDBConn* connection : connections) {
      Request(connection);
      Request(connection);
      context_->ReleaseDBConn(connection, -1, false);
    }
    ASSERT_EQ(count, context_->GetIdleCount());
  }

  std::string port_;
  std::string dir_;
  refptr<GDBContext> context_;
};

TEST_F(PgRestartTest, IdleConnectionsOutliveARestart) {
  FillPool(3);
  Restart();
  // Each of the first three requests takes one of the cut links; the
  // fourth runs its first statement directly on a link a retry made.
  for (int request = 1; request <= 4; ++request) {
    GDBConn* connection = nullptr;
    GExcHolder failure = Catch([&] {
      connection = context_->GetDBConn(nullptr, false, "");
      Request(connection);
    });
    EXPECT_EQ("", CodeOf(failure)) << "request " << request << ": " << ParamOf(failure, "status");
    if (connection) context_->ReleaseDBConn(connection, -1, false);
  }
  EXPECT_EQ(3, context_->GetConnectionCount()) << "the cut links were replaced, not added to";
}

TEST_F(PgRestartTest, ALinkLostAfterASuccessFailsTheRequest) {
  GDBConn* connection = context_->GetDBConn(nullptr, false, "");
  GExcHolder failure = Catch([&] {
    GDBStmt statement(connection);
    statement.ExecDirect("SELECT 1");
    statement.Close();
    Restart();
    statement.ExecDirect("SELECT 2");
  });
  EXPECT_TRUE(failure) << "the request's work so far is lost with the link";
  EXPECT_TRUE(connection->IsBroken());
  context_->ReleaseDBConn(connection, -1, false);
  EXPECT_EQ(0, context_->GetConnectionCount());
}

}  // namespace
}  // namespace testing_support
