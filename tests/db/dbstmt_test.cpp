// Statements: the still-executing loop and its wait time, the busy wait's
// schedule and client check, deadlock retries by mode, accepted states, and
// the statement calls against SQLite.
#include <gtest/gtest.h>

#include <sqlext.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/db/busywait.h"
#include "common/db/dberror.h"
#include "common/db/dbstmt.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "platform/clock.h"
#include "tests/db/db_fixture.h"

namespace testing_support {
namespace {

// A test writes a script for the driver, runs statements on the connection built over it, then
// compares the driver's call log, the connection's statement count and the error log with what the
// script must cause. Settings such as db_max_busywait go through the request of the current
// thread.
class StmtTest : public DbTest {
 protected:
  // The thread's own request outlives the test: a busy-wait setting made
  // here must not reach the next test of the process.
  void TearDown() override {
    GThread::Current(true)->GetRequest()->SetParam("db_max_busywait", nullptr);
    DbTest::TearDown();
  }

  // A scripted connection with the script.
  GDBConn& Scripted(const std::string& script) {
    OdbcEnv::Get().WriteScript(script);
    context_ = ScriptContext();
    connection_ = std::make_unique<GDBConn>(context_.get());
    return *connection_;
  }

  // Declared before the connection, which is built on the raw context pointer: members are
  // destroyed in reverse order, so the connection goes first.
  refptr<GDBContext> context_;
  std::unique_ptr<GDBConn> connection_;
};

TEST_F(StmtTest, StillExecutingCallsAreRepeatedAndTheirTimeCounted) {
  GDBConn& connection = Scripted("sql SELECT 1\n  column n 4\n  row 7\n  busy 200\n");
  GThread* thread = GThread::Current(true);
  // Spinning all along keeps the test short however slow the polls are.
  thread->GetRequest()->SetParam("db_max_busywait", ZenItem::String("60000").get());
  const double before = thread->GetDBWaitTime();
  const int64_t start = platform::clock_ms();
  GDBStmt statement(&connection);
  // ODBC answers "still executing" only to asynchronous calls, so without this mode there would be
  // no polls to count.
  ASSERT_EQ(1, statement.GetAsyncMode());
  EXPECT_EQ(SQL_SUCCESS, statement.ExecDirect("SELECT 1", 0, nullptr));
  // A poll repeats the same call: 200 busy answers and the one that completes make 201.
  EXPECT_EQ(201, CountLines(OdbcEnv::Get().CallLog(), "SQLExecDirect SELECT 1"));
  const double waited = thread->GetDBWaitTime() - before;
  EXPECT_GE(waited, 200 * 0.1) << "each poll spins 0.1 ms";
  // The clock counts whole milliseconds, so a difference can fall short by almost one: from 10.0
  // to 30.9 it shows 20. The added 1 covers that.
  EXPECT_LE(waited, static_cast<double>(platform::clock_ms() - start) + 1);
  EXPECT_EQ(thread->GetDBWaitTime(), thread->GetRequest()->GetDBWaitTime());
  EXPECT_EQ(1, connection.GetStatementCount());
}

TEST_F(StmtTest, GoneClientCancelsTheStatementAfterHalfASecond) {
  // With this many busy answers the statement cannot finish within the time allowed below, so only
  // a cancel can end it.
  GDBConn& connection = Scripted("sql SELECT pg_sleep(60)\n  busy 100000000\n");
  GThread* thread = GThread::Current(true);
  refptr<GHttpRequest> request = new GHttpRequest(thread, false);
  thread->SetRequest(request.get());
  request->SetAborted(true);
  // The length of the log at this point is where the search for D035 starts, so older entries do
  // not matter.
  const std::string before = ErrorLog();
  GDBStmt statement(&connection);
  const int64_t start = platform::clock_ms();
  GExcHolder failure = Catch([&] { statement.ExecDirect("SELECT pg_sleep(60)", 0, nullptr); });
  const int64_t elapsed = platform::clock_ms() - start;
  // Detached before the local request goes out of scope and before TearDown sets a parameter on
  // the thread's request.
  thread->SetRequest(nullptr);
  EXPECT_EQ("D035", CodeOf(failure));
  EXPECT_GE(elapsed, 500);
  EXPECT_LT(elapsed, 5000);
  EXPECT_GE(CountLines(OdbcEnv::Get().CallLog(), "SQLCancel"), 1);
  EXPECT_EQ(std::string::npos, ErrorLog().find("D035", before.size())) << "a cancelled statement is not logged";
}

TEST_F(StmtTest, WaitSpinsFirstThenSleepsLongerAsTheCallAges) {
  // The age of the call at each step, and the sleep that step takes.
  const std::pair<double, int> steps[] = {
      {5, -1},  // spins: no sleep below db_max_busywait
      {16, 0}, {25, 0}, {50, 1}, {150, 1}, {900, 20}, {1500, 20}, {9000, 200}, {20000, 200}, {25000, 500},
  };
  FakeClock clock;
  GDBBusyWait wait(nullptr, clock);
  std::vector<int> want;
  for (const auto& [age, sleep] : steps) {
    clock.Set(age);
    wait.Wait();
    // A spin leaves no entry, while a sleep of 0 does, so ten steps give nine entries. A longer
    // sleep shows one step after the age that calls for it: at 25 ms the sleep is still 0 and the
    // 1 comes at 50, at 150 it is still 1 and the 20 comes at 900.
    if (sleep >= 0) want.push_back(sleep);
  }
  EXPECT_EQ(want, clock.sleeps());
}

TEST_F(StmtTest, MaxBusyWaitZeroSleepsFromTheStart) {
  GThread::Current(true)->GetRequest()->SetParam("db_max_busywait", ZenItem::String("0").get());
  FakeClock clock;
  GDBBusyWait wait(nullptr, clock);
  wait.Wait();
  wait.Wait();
  // Unlike the 5 ms step of the test above, even the first wait records a sleep.
  EXPECT_EQ(std::vector<int>({0, 0}), clock.sleeps());
}

TEST_F(StmtTest, SleepScheduleByAge) {
  const struct {
    double age;
    int before;
    int after;
  } cases[] = {{10, 0, 0}, {20, 0, 0}, {21, 0, 1}, {100, 0, 1}, {101, 1, 20},
               {1001, 20, 200}, {10000, 20, 200}, {10001, 200, 500}};
  // The bounds 20, 100, 1000 and 10000 belong to the shorter sleep: an age of 20 keeps 0 and 21
  // gives 1, 10000 gives 200 and 10001 gives 500.
  for (const auto& test : cases) EXPECT_EQ(test.after, GDBBusyWait::NextSleep(test.age, test.before)) << test.age;
}

// A deadlock mode as given (argument, statement, request parameter), the
// executions the script fails, and how ExecDirect ends.
struct DeadlockCase {
  const char* name;
  // The argument comes first; -1 passes the choice to the statement's mode, and -1 there passes it
  // to the request parameter. With none set, a deadlock throws at once, as in mode 0.
  int argument;
  int statement_mode;
  const char* request_mode;  // null: unset
  int fail_first;            // 0: every execution fails
  // Counts the first execution too: mode 1 allows 2 and mode 2 allows 5, fewer when a retry
  // succeeds.
  int attempts;
  const char* code;  // "" success
  const char* retry_line;  // the retry line logged ("" none)
};

// GoogleTest finds this by the argument's type and names the case in its messages instead of
// dumping the bytes of the struct.
void PrintTo(const DeadlockCase& test, std::ostream* out) { *out << test.name; }

class DeadlockTest : public StmtTest, public ::testing::WithParamInterface<DeadlockCase> {};

TEST_P(DeadlockTest, RetriesAsTheModeAllows) {
  const DeadlockCase& test = GetParam();
  std::string script = "sql UPDATE t SET a = 1\n  rowcount 1\n  error 40001 1205 deadlocked\n";
  // Left out for 0, so that the scripted error meets every execution; with 2, the third one
  // succeeds.
  if (test.fail_first) script += "  fail-first " + std::to_string(test.fail_first) + "\n";
  GDBConn& connection = Scripted(script);
  if (test.request_mode) {
    GThread::Current(true)->GetRequest()->SetParam("deadlock_mode", ZenItem::String(test.request_mode).get());
  }
  GDBStmt statement(&connection);
  statement.SetDeadlockMode(test.statement_mode);
  GExcHolder failure = Catch([&] { statement.ExecDirect("UPDATE t SET a = 1", test.argument, nullptr); });
  EXPECT_EQ(test.code, CodeOf(failure));
  // Read while the statement still lives, so nothing its destructor might call gets into the
  // counts.
  const std::vector<std::string> log = OdbcEnv::Get().CallLog();
  EXPECT_EQ(test.attempts, CountLines(log, "SQLExecDirect UPDATE t SET a = 1"));
  // The last attempt is followed by no close, whether it succeeds or throws: 5 attempts make 4
  // closes.
  EXPECT_EQ(test.attempts - 1, CountLines(log, "SQLFreeStmt CLOSE")) << "each retry closes first";
  // Each retry counts as a statement of its own, unlike the polls of a busy one.
  EXPECT_EQ(test.attempts, connection.GetStatementCount());
  const std::string log_text = ErrorLog();
  if (*test.retry_line) {
    EXPECT_NE(std::string::npos, log_text.find(test.retry_line)) << log_text;
  } else {
    EXPECT_EQ(std::string::npos, log_text.find("automatically being retried")) << log_text;
  }
}

constexpr const char* kFirstLine =
    "Since this is the first statement in this transaction, the following statement is automatically being retried:\nUPDATE t SET a = 1";
constexpr const char* kNoRowsLine =
    "Since no rows have been updated in this transaction so far, the following statement is automatically being retried:\nUPDATE t SET a = 1";

const DeadlockCase kDeadlockCases[] = {
    {"ModeZeroThrowsAtOnce", 0, -1, nullptr, 0, 1, "D032", ""},
    {"UnsetModeThrowsAtOnce", -1, -1, nullptr, 0, 1, "D032", ""},
    {"ModeOneRetriesTheFirstStatementOnce", 1, -1, nullptr, 0, 2, "D032", kFirstLine},
    {"ModeOneSucceedsOnTheRetry", 1, -1, nullptr, 1, 2, "", kFirstLine},
    {"ModeTwoMakesFiveAttempts", 2, -1, nullptr, 0, 5, "D032", kNoRowsLine},
    {"ModeTwoSucceedsOnTheThirdAttempt", 2, -1, nullptr, 2, 3, "", kNoRowsLine},
    {"StatementModeApplies", -1, 1, "0", 0, 2, "D032", kFirstLine},
    {"RequestModeApplies", -1, -1, "2", 0, 5, "D032", kNoRowsLine},
};

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, DeadlockTest, ::testing::ValuesIn(kDeadlockCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StmtTest, AcceptedStateReturnsTheCode) {
  GDBConn& connection = Scripted("sql SELECT * FROM secret\n  error 42501 0 permission denied\n");
  GDBStmt statement(&connection);
  // 42501 is among the accepted states, so the call returns the error code and keeps the error for
  // GetLastError. With "08" alone, the same failure throws D019.
  EXPECT_EQ(SQL_ERROR, statement.ExecDirect("SELECT * FROM secret", 0, "08 42501"));
  ASSERT_TRUE(statement.GetLastError());
  EXPECT_EQ("42501", statement.GetLastError()->GetStates());
  EXPECT_EQ("D019", CodeOf(Catch([&] { statement.ExecDirect("SELECT * FROM secret", 0, "08"); })));
}

// A statement text holding a NUL byte would reach the driver cut at it: it
// is refused with D039 (the offset of the first NUL byte) before the driver
// sees any of it, whether run at once or prepared.
TEST_F(StmtTest, AStatementHoldingANulByteNeverReachesTheDriver) {
  const struct {
    const char* name;
    // Built with an explicit length, since a string made from a plain literal would end at its
    // first NUL. The first text has 24 bytes before the NUL, hence offset 24 of 28; of two NULs
    // the first is reported.
    std::string text;
    bool prepared;
    const char* offset;
  } kCases[] = {
      {"ValueInTheMiddle", std::string("INSERT INTO t VALUES ('a\0b')", 28), false, "24"},
      {"FirstByte", std::string("\0SELECT 1", 9), false, "0"},
      {"LastByte", std::string("SELECT 1\0", 9), false, "8"},
      {"Prepared", std::string("INSERT INTO t VALUES ('\0\0')", 27), true, "23"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each round needs a fresh call log and a new connection: the round before ended with a
    // successful SQLExecDirect, which would fail the checks on the log and on the count of 0.
    GDBConn& connection = Scripted("sql SELECT 1\n  column n 4\n  row 7\n");
    GDBStmt statement(&connection);
    const GExcHolder failure = Catch([&] {
      if (c.prepared) {
        statement.Prepare(GStr(c.text));
      } else {
        statement.ExecDirect(GStr(c.text), 0, nullptr);
      }
    });
    EXPECT_EQ("D039", CodeOf(failure));
    EXPECT_EQ(c.offset, ParamOf(failure, "offset"));
    for (const std::string& line : OdbcEnv::Get().CallLog()) {
      EXPECT_EQ(line.find("SQLExecDirect"), std::string::npos) << line;
      EXPECT_EQ(line.find("SQLPrepare"), std::string::npos) << line;
    }
    EXPECT_EQ(0, connection.GetStatementCount());
    // The statement runs on.
    EXPECT_EQ(SQL_SUCCESS, statement.ExecDirect("SELECT 1", 0, nullptr));
  }
}

TEST_F(StmtTest, StatementCallsAgainstSqlite) {
  // Starts from an empty database, so that CREATE TABLE succeeds and the inserted rows get the IDs
  // 1 to 3.
  std::remove(OdbcEnv::Get().sqlite_database().c_str());
  refptr<GDBContext> context = StringContext(std::string("DSN=") + kSqliteDsn);
  GDBConn connection(context.get());
  GDBStmt statement(&connection);
  statement.ExecDirect("CREATE TABLE stock (id INTEGER PRIMARY KEY, n INTEGER)", 0, nullptr);
  statement.ExecDirect("INSERT INTO stock (n) VALUES (5), (6), (7)", 0, nullptr);
  EXPECT_EQ(3, statement.RowCount());
  EXPECT_EQ(3, connection.GetRowsAffected());
  connection.Commit();
  EXPECT_EQ(0, connection.GetRowsAffected());

  statement.Prepare("SELECT n FROM stock WHERE n > 5 ORDER BY n");
  // The CREATE and INSERT run before the commit are no longer in this count.
  EXPECT_EQ(1, connection.GetStatementCount()) << "Prepare counts";
  EXPECT_EQ(SQL_SUCCESS, statement.Execute());
  EXPECT_EQ(1, connection.GetStatementCount()) << "Execute does not";
  EXPECT_EQ(1, statement.NumResultCols());
  SQLINTEGER n = 0;
  SQLLEN indicator = 0;
  // Each fetch writes into n, so the variable must outlive the loop.
  statement.BindCol(1, SQL_C_SLONG, &n, sizeof n, &indicator);
  std::vector<int> values;
  while (statement.Fetch()) values.push_back(n);
  EXPECT_EQ(std::vector<int>({6, 7}), values);
  EXPECT_FALSE(statement.MoreResults());
  statement.Reset();
  EXPECT_EQ("", statement.GetSQL());

  statement.Tables("'TABLE'");
  char name[128] = "";
  SQLLEN length = 0;
  // Column 3 of the ODBC table listing is the table's name.
  statement.BindCol(3, SQL_C_CHAR, name, sizeof name, &length);
  ASSERT_TRUE(statement.Fetch());
  EXPECT_STREQ("stock", name);
  // Only one row was fetched, so the cursor is still open, and ODBC refuses to execute on a
  // statement with an open cursor.
  statement.Close();

  // ID 1 is already taken by the first row inserted above, so the primary key is violated.
  GExcHolder failure = Catch([&] { statement.ExecDirect("INSERT INTO stock (id, n) VALUES (1, 0)", 0, nullptr); });
  EXPECT_EQ("D024", CodeOf(failure));
  EXPECT_EQ("stock", ParamOf(failure, "table"));
}

}  // namespace
}  // namespace testing_support
