// Connections against the real drivers (SQLite, PostgreSQL) and the
// scripted driver: lazy connecting, connect failures that hide connection
// strings and leave no handle, broken links and the commit that must not
// succeed on them, the DBMS dialect rules and isolation options.
#include <gtest/gtest.h>

#include <sqlext.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/db/dbenv.h"
#include "common/db/dbstmt.h"
#include "tests/db/db_fixture.h"

namespace testing_support {
namespace {

// The text of an exception as every reader of it could see it.
std::string AllText(const GExcHolder& failure) {
  // An exception may carry no message, so both levels are tested before the text and the details
  // are joined.
  if (!failure || !failure->GetMessage()) return "";
  return std::string(failure->GetMessage()->FullText().c_str()) + failure->GetMessage()->GetDetails().c_str();
}

// A first integer column of the statement's next row.
long FetchLong(GDBStmt& statement) {
  // The column is bound to local variables, so the binding serves this one fetch. A missing row is
  // recorded as a test failure and 0 is returned.
  SQLINTEGER value = 0;
  SQLLEN indicator = 0;
  statement.BindCol(1, SQL_C_SLONG, &value, sizeof value, &indicator);
  EXPECT_TRUE(statement.Fetch());
  return value;
}

class ConnTest : public DbTest {
 protected:
  // An empty source writes a section without a "Database Source" value, which is how the tests
  // reach the "<default>" case. The section name and the context name must both be "ctx" for the
  // settings to be found.
  refptr<GDBContext> SourceContext(const std::string& source) {
    UseRegistry(ContextSection("ctx", source.empty() ? "" : "\"Database Source\"=\"" + source + "\"\n"));
    return new GDBContext("ctx", "", false);
  }
};

TEST_F(ConnTest, ConnectsOnFirstUse) {
  refptr<GDBContext> context = SourceContext(kSqliteDsn);
  // Constructing the connection opens nothing: the handle is null and the last use is 0 until
  // MarkUsed connects and hands back the handle.
  GDBConn connection(context.get());
  EXPECT_EQ(SQL_NULL_HDBC, connection.GetHandle());
  EXPECT_EQ(0, connection.GetLastUse());
  EXPECT_FALSE(connection.IsConnected());
  ASSERT_TRUE(connection.MarkUsed() != SQL_NULL_HDBC);
  EXPECT_TRUE(connection.IsConnected());
  EXPECT_GT(connection.GetLastUse(), 0);
  EXPECT_EQ("SQLite", connection.GetDBMSName());
  // No number is read for SQLite, so the id is still 0 after connecting.
  EXPECT_EQ(0, connection.GetConnectionId());
}

TEST_F(ConnTest, FailedConnectNamesTheSourceButNeverAConnectionString) {
  // A row fills either source, which goes through the registry, or connection_string, which goes
  // straight to the context; with both empty the registry section has no source. The operation
  // tells which ODBC call was made: SQLConnect for a source name, SQLDriverConnect for a
  // connection string.
  const struct {
    std::string source;
    std::string connection_string;
    const char* shown;
    const char* operation;
  } cases[] = {
      {"no_such_dsn", "", "no_such_dsn", "SQLConnect"},
      {"", "", "<default>", "SQLConnect"},
      {"", "DSN=no_such_dsn;UID=clerk;PWD=topsecret", "(connection string hidden)", "SQLDriverConnect"},
  };
  for (const auto& test : cases) {
    refptr<GDBContext> context = test.connection_string.empty() ? SourceContext(test.source)
                                                                : StringContext(test.connection_string);
    GDBConn connection(context.get());
    GExcHolder failure = Catch([&] { connection.MarkUsed(); });
    EXPECT_EQ("D020", CodeOf(failure)) << test.shown;
    EXPECT_EQ(test.shown, ParamOf(failure, "source"));
    EXPECT_EQ(test.operation, ParamOf(failure, "operation"));
    EXPECT_TRUE(connection.IsBroken());
    EXPECT_EQ(SQL_NULL_HDBC, connection.GetHandle()) << "a failed connect keeps no handle";
    // The password is looked for in the message text and its details here, and in the error log
    // after the loop, since a connection string could surface in any of them.
    EXPECT_EQ(std::string::npos, AllText(failure).find("topsecret"));
  }
  EXPECT_EQ(std::string::npos, ErrorLog().find("topsecret"));
}

// An environment of the test's own, so that its release can be watched.
class OwnEnv : public GDBEnvSource {
 public:
  // env_ has its initial value before this body runs, so the environment exists by the time the
  // source is registered. The destructor withdraws the source before env_ is destroyed.
  OwnEnv() { Register(this); }
  ~OwnEnv() { Withdraw(this); }
  GDBEnv& GetDBEnv() override { return *env_; }
  // After this GetDBEnv has nothing to return, so no connection may be opened while this source is
  // still registered.
  void Free() { env_.reset(); }

 private:
  std::unique_ptr<GDBEnv> env_ = std::make_unique<GDBEnv>();
};

// ODBC refuses to free an environment that still has connection handles. The test therefore frees
// the environment after 100 failed connects and looks for a logged SQLFreeEnv error, which a
// leftover handle would cause.
TEST_F(ConnTest, FailedConnectsLeaveNoConnectionHandle) {
  OwnEnv env;
  OdbcEnv::Get().WriteScript("connect-error 08001 0 server refused\n");
  refptr<GDBContext> scripted = SourceContext(kScriptDsn);
  refptr<GDBContext> missing = StringContext("DSN=no_such_dsn");
  for (int i = 0; i < 100; ++i) {
    // Even rounds use the missing data source and odd rounds the scripted refusal, 50 of each, so
    // failures both before and inside a driver are covered. The connection is destroyed at the end
    // of its round, well before the environment is freed.
    GDBConn connection((i % 2 ? scripted : missing).get());
    EXPECT_EQ("D020", CodeOf(Catch([&] { connection.MarkUsed(); })));
  }
  // Taken just before the release so that the search starts at this length and sees only what
  // freeing the environment logged.
  const std::string before = ErrorLog();
  env.Free();
  EXPECT_EQ(std::string::npos, ErrorLog().find("SQLFreeEnv", before.size())) << ErrorLog();
}

// One statement leaves a statement count of 1. The first Commit sends SQLEndTran and brings the
// count to 0; the second Commit and the Rollback then find no work and send nothing, so the log
// holds one COMMIT and no ROLLBACK.
TEST_F(ConnTest, CommitsOnlyWhenWorkIsHeld) {
  OdbcEnv::Get().WriteScript("sql SELECT 1\n  column n 4\n  row 1\n");
  refptr<GDBContext> context = ScriptContext();
  GDBConn connection(context.get());
  {
    GDBStmt statement(&connection);
    statement.ExecDirect("SELECT 1", 0, nullptr);
    EXPECT_EQ(1, connection.GetStatementCount());
  }
  connection.Commit();
  connection.Commit();
  connection.Rollback();
  EXPECT_EQ(1, CountLines(OdbcEnv::Get().CallLog(), "SQLEndTran COMMIT"));
  EXPECT_EQ(0, CountLines(OdbcEnv::Get().CallLog(), "SQLEndTran ROLLBACK"));
  EXPECT_EQ(0, connection.GetStatementCount());
}

// PostgreSQL's number of a connection is read right after connecting: the
// read's rollback comes before the connection's first work, and asking
// again later runs nothing.
TEST_F(ConnTest, PostgresNumberIsReadBeforeAnyWork) {
  // Reporting PostgreSQL as the DBMS name is what makes the connection ask for its backend number;
  // the scripted driver answers 42.
  OdbcEnv::Get().WriteScript(
      "info SQL_DBMS_NAME PostgreSQL\n"
      "sql SELECT pg_backend_pid()\n  column id 4\n  row 42\n"
      "sql INSERT INTO t VALUES (1)\n  rowcount 1\n");
  refptr<GDBContext> context = ScriptContext();
  GDBConn connection(context.get());
  {
    GDBStmt statement(&connection);
    statement.ExecDirect("INSERT INTO t VALUES (1)", 0, nullptr);
  }
  // The number is already known from connecting. A second query would add another line to the call
  // log and break the comparison below.
  connection.QueryConnectionId();
  EXPECT_EQ(42, connection.GetConnectionId());
  const std::vector<std::string> watched = {"SQLExecDirect SELECT pg_backend_pid()", "SQLEndTran ROLLBACK",
                                            "SQLExecDirect INSERT INTO t VALUES (1)"};
  std::vector<std::string> seen;
  // The log holds other ODBC calls too, so it is reduced to the three watched lines. Comparing the
  // whole sequence then checks the order as well as the counts: a rollback after the INSERT, which
  // would undo it, fails the test.
  for (const std::string& line : OdbcEnv::Get().CallLog()) {
    if (std::find(watched.begin(), watched.end(), line) != watched.end()) seen.push_back(line);
  }
  EXPECT_EQ(seen, watched);
}

// The INSERT is still uncommitted when the SELECT reports 08S01 and marks the connection broken.
// Commit must then throw, because returning normally would tell the caller that the row was saved.
TEST_F(ConnTest, CommitOnABrokenLinkRollsBackAndFails) {
  OdbcEnv::Get().WriteScript(
      "sql INSERT INTO t VALUES (1)\n  rowcount 1\n"
      "sql SELECT 1\n  error 08S01 0 communication link failure\n");
  refptr<GDBContext> context = ScriptContext();
  GDBConn connection(context.get());
  GDBStmt statement(&connection);
  statement.ExecDirect("INSERT INTO t VALUES (1)", 0, nullptr);
  EXPECT_EQ(1, statement.RowCount());
  EXPECT_TRUE(Catch([&] { statement.ExecDirect("SELECT 1", 0, nullptr); }));
  ASSERT_TRUE(connection.IsBroken());

  GExcHolder failure = Catch([&] { connection.Commit(); });
  EXPECT_EQ("D019", CodeOf(failure));
  EXPECT_EQ("SQLTransact", ParamOf(failure, "operation"));
  EXPECT_EQ("08S01", ParamOf(failure, "status"));
  EXPECT_EQ("The connection seems to be broken", ParamOf(failure, "message"));
  // The driver must see no COMMIT and exactly one ROLLBACK.
  const std::vector<std::string> log = OdbcEnv::Get().CallLog();
  EXPECT_EQ(0, CountLines(log, "SQLEndTran COMMIT"));
  EXPECT_EQ(1, CountLines(log, "SQLEndTran ROLLBACK"));
  // The connection's count ends at 0 although the INSERT had reported one row.
  EXPECT_EQ(0, connection.GetRowsAffected());
}

// The scripted broken link replayed on a real server: one connection holds uncommitted work while
// a second one ends its backend. The temporary table belongs to the victim's session, so it goes
// with the backend.
TEST_F(ConnTest, PostgresTerminatedBackendBreaksTheConnection) {
  ASSERT_TRUE(OdbcEnv::PostgresRunning());
  refptr<GDBContext> context = SourceContext(kPostgresDsn);
  GDBConn victim(context.get());
  GDBConn killer(context.get());
  long pid = 0;
  {
    GDBStmt statement(&victim);
    statement.ExecDirect("CREATE TEMPORARY TABLE held (n integer)", 0, nullptr);
    statement.ExecDirect("INSERT INTO held VALUES (1)", 0, nullptr);
    EXPECT_EQ(1, statement.RowCount());
    // The victim reads its own backend number, since the killer needs it and it can be had only
    // from within this session.
    statement.ExecDirect("SELECT pg_backend_pid()", 0, nullptr);
    pid = FetchLong(statement);
  }
  {
    GDBStmt statement(&killer);
    statement.ExecDirect(GStr::Printf("SELECT pg_terminate_backend(%ld)", pid), 0, nullptr);
  }
  {
    GDBStmt statement(&victim);
    GExcHolder failure = Catch([&] { statement.ExecDirect("SELECT n FROM held", 0, nullptr); });
    ASSERT_TRUE(failure);
    // Only the first five characters, the length of an SQLSTATE, are compared. The server's own
    // state is 57P01, not the 08S01 of the scripted test, and it too must mark the connection
    // broken.
    EXPECT_EQ("57P01", ParamOf(failure, "status").substr(0, 5));
  }
  EXPECT_TRUE(victim.IsBroken());
  GExcHolder failure = Catch([&] { victim.Commit(); });
  EXPECT_EQ("D019", CodeOf(failure));
  // Commit reports 08S01 whatever state broke the connection, here 57P01.
  EXPECT_EQ("08S01", ParamOf(failure, "status"));
  EXPECT_FALSE(victim.IsTransactionActive());
}

// A DBMS name and what the connection and its statements do for it.
struct DialectCase {
  const char* name;
  const char* dbms;
  const char* id_query;  // "" none
  int id;
  // The value expected from GetFlags: 1 for both Anywhere names and 0 for the others.
  int flags;
  const char* sent;  // how the SQL text SELECT 'a\b' goes out
  // SQLCancel lines expected in the log for one Cancel call, counted after the statement is
  // destroyed.
  int cancels;
};

void PrintTo(const DialectCase& test, std::ostream* out) { *out << test.name; }

class DialectTest : public DbTest, public ::testing::WithParamInterface<DialectCase> {};

TEST_P(DialectTest, FollowsTheRulesOfTheDbms) {
  const DialectCase& test = GetParam();
  // The prefix stops before the backslash, so the script answers the statement whether the
  // backslash goes out single or doubled, and the call log tells which it was.
  std::string script = std::string("info SQL_DBMS_NAME ") + test.dbms + "\nsql-prefix SELECT 'a\n";
  if (*test.id_query) script += std::string("sql ") + test.id_query + "\n  column id 4\n  row 42\n";
  OdbcEnv::Get().WriteScript(script);
  refptr<GDBContext> context = ScriptContext();
  GDBConn connection(context.get());
  // For PostgreSQL connecting alone already asks for the number, so the count of 1 checked below
  // also shows that this call does not ask twice.
  connection.QueryConnectionId();
  EXPECT_EQ(test.id, connection.GetConnectionId());
  EXPECT_EQ(test.flags, connection.GetFlags());
  {
    GDBStmt statement(&connection);
    statement.ExecDirect("SELECT 'a\\b'", 0, nullptr);
    statement.Cancel();
  }
  const std::vector<std::string> log = OdbcEnv::Get().CallLog();
  if (*test.id_query) {
    EXPECT_EQ(1, CountLines(log, std::string("SQLExecDirect ") + test.id_query));
    // Reading the number is ended by a rollback, so that it leaves no transaction open.
    EXPECT_EQ(1, CountLines(log, "SQLEndTran ROLLBACK"));
  }
  EXPECT_EQ(1, CountLines(log, std::string("SQLExecDirect ") + test.sent));
  EXPECT_EQ(test.cancels, CountLines(log, "SQLCancel"));
}

// After C++ unescaping the first row expects 'a\\b', a doubled backslash, and the others 'a\b' as
// written. The longer Anywhere name shares the id query, the flag and the two cancels with the
// plain name, but not the doubling.
const DialectCase kDialectCases[] = {
    {"Anywhere", "Adaptive Server Anywhere", "SELECT connection_property('number')", 42, 1, "SELECT 'a\\\\b'", 2},
    {"AnywhereInLongerName", "Sybase Adaptive Server Anywhere 9", "SELECT connection_property('number')", 42, 1,
     "SELECT 'a\\b'", 2},
    {"SqlServer", "Microsoft SQL Server", "SELECT @@SPID", 42, 0, "SELECT 'a\\b'", 1},
    // Asked on connecting, before any work; not again when asked later.
    {"PostgreSQL", "PostgreSQL", "SELECT pg_backend_pid()", 42, 0, "SELECT 'a\\b'", 1},
    {"Other", "Scripted DBMS", "", 0, 0, "SELECT 'a\\b'", 1},
};

INSTANTIATE_TEST_SUITE_P(Dbms, DialectTest, ::testing::ValuesIn(kDialectCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnTest, IsolationLevelsAndSnapshot) {
  // The script refuses SQL_TXN_ISOLATION. Level 0x20 still succeeds because it is set through
  // attribute 1227 with the value 32, whereas serializable uses the refused option and throws.
  OdbcEnv::Get().WriteScript("option connect SQL_TXN_ISOLATION refuse\n");
  refptr<GDBContext> context = ScriptContext();
  GDBConn connection(context.get());
  EXPECT_TRUE(connection.SetIsolation(0x20));
  EXPECT_EQ(0x20, connection.GetCurrentIsolation());
  EXPECT_EQ(1, CountLines(OdbcEnv::Get().CallLog(), "SQLSetConnectAttr 1227 32"));

  GExcHolder failure = Catch([&] { connection.SetIsolation(SQL_TXN_SERIALIZABLE); });
  EXPECT_EQ("SQLSetConnectOption(SQL_TXN_ISOLATION)", ParamOf(failure, "operation"));
  // A refused change must leave the recorded level at the one still in force.
  EXPECT_EQ(0x20, connection.GetCurrentIsolation());
}

TEST_F(ConnTest, FailingDeadlockPriorityIsSwallowed) {
  OdbcEnv::Get().WriteScript("sql SET DEADLOCK_PRIORITY LOW\n  error 42000 0 unknown statement\n");
  refptr<GDBContext> context = ScriptContext();
  GDBConn connection(context.get());
  // Called without Catch, so an escaping exception would fail the test; the log line then shows
  // that the statement was really sent.
  connection.SetDeadlockPriority("LOW");
  EXPECT_EQ(1, CountLines(OdbcEnv::Get().CallLog(), "SQLExecDirect SET DEADLOCK_PRIORITY LOW"));
}

}  // namespace
}  // namespace testing_support
