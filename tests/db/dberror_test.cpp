// Database errors: the coded error chosen from the diagnostics (with the
// SQLite and PostgreSQL forms of the same failures), the table named by an
// integrity violation, state lists, broken-link detection, and what reading
// the diagnostics of a real failed call logs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/db/dberror.h"
#include "common/db/dbstmt.h"
#include "tests/db/db_fixture.h"

namespace testing_support {
namespace {

// Given diagnostics, the SQL text, and the coded error they give.
struct ClassifyCase {
  // Also used as the suffix of the test's name, so it must be unique and made of letters and
  // digits, as GoogleTest requires.
  const char* name;
  // Each record lists state, native code and message, in the order the driver would report them.
  std::vector<GDBRecord> records;
  const char* sql;
  const char* code;
  const char* table;  // the "table" parameter ("" none)
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ClassifyCase; without it a failure would not show the case's name.
void PrintTo(const ClassifyCase& test, std::ostream* out) { *out << test.name; }

class ClassifyTest : public DbTest, public ::testing::WithParamInterface<ClassifyCase> {};

TEST_P(ClassifyTest, ChoosesTheCodedError) {
  const ClassifyCase& test = GetParam();
  // The error is built from the given records, so no driver or connection takes part in the choice
  // of code.
  refptr<GDBError> error = new GDBError("SQLExecDirect", SQL_ERROR, test.records, test.sql, "ctx");
  GErrMsg* message = error->GetErrMsg();
  EXPECT_EQ(test.code, std::string(message->GetCode().c_str()));
  refptr<ZenItem> table = message->GetParam("table");
  // An absent parameter reads as "", which is how the cases without a table are written.
  EXPECT_EQ(test.table, std::string(table ? table->GetCStr().c_str() : ""));
  // Compares pointers, not texts: a second call must return the same object.
  EXPECT_EQ(message, error->GetErrMsg()) << "the coded error is made once";
}

// The codes for user errors outrank the state: 40001 with 50001 gives D031, not D032. Negative
// codes count as well (-50000, and -297 by itself), while 49999 falls short and stays D019. For
// integrity errors the table is taken from the SQL text without schema or quotes, so [s].[t] gives
// t; a SELECT names none but keeps D024. Native code 19 under the general state S1000 is also an
// integrity error, while 1 is not.
const ClassifyCase kClassifyCases[] = {
    {"DeadlockVictim", {{"40001", 1205, "deadlocked"}}, "UPDATE t SET a = 1", "D032", ""},
    {"DeadlockWithUserCode", {{"40001", 50001, "raised"}}, "UPDATE t SET a = 1", "D031", ""},
    {"UserCodeMinus297", {{"42000", -297, "user error"}}, "CALL p()", "D031", ""},
    {"UserCodeBelowRange", {{"S1000", -50000, "user error"}}, "CALL p()", "D031", ""},
    {"NativeAtRangeEdgeStaysOdbc", {{"S1000", 49999, "driver"}}, "CALL p()", "D019", ""},
    {"BracketedSchemaTable", {{"23000", 2627, "dup"}}, "INSERT INTO [s].[t] VALUES (1)", "D024", "t"},
    {"QuotedSchemaTable", {{"23000", 0, "dup"}}, "update \"s\".\"t\" set a = 1", "D024", "t"},
    {"DeleteFrom", {{"23000", 0, "fk"}}, "delete from t where id = 2", "D024", "t"},
    {"PostgresDeadlock", {{"40P01", 7, "deadlock detected"}}, "UPDATE t SET a = 1", "D032", ""},
    {"PostgresUnique", {{"23505", 7, "duplicate key"}}, "INSERT INTO items (id) VALUES (1)", "D024", "items"},
    {"PostgresForeignKey", {{"23503", 7, "violates foreign key"}}, "DELETE FROM parent", "D024", "parent"},
    {"SqliteConstraint", {{"S1000", 19, "UNIQUE constraint failed"}}, "INSERT INTO x VALUES (1)", "D024", "x"},
    {"SqliteOtherError", {{"S1000", 1, "no such table"}}, "INSERT INTO x VALUES (1)", "D019", ""},
    {"Cancelled", {{"S1008", 0, "cancelled"}}, "SELECT 1", "D035", ""},
    {"Syntax", {{"42000", 0, "syntax"}}, "SELEC 1", "D019", ""},
    {"IntegrityWithoutWrite", {{"23000", 0, "dup"}}, "SELECT 1", "D024", ""},
};

INSTANTIATE_TEST_SUITE_P(Diagnostics, ClassifyTest, ::testing::ValuesIn(kClassifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The list may be separated by commas or semicolons, and the blanks and the asterisk in it do not
// hinder a match. An entry matches if some record's state starts with it.
TEST_F(DbTest, HasStateMatchesPrefixesOfAnyListedCode) {
  refptr<GDBError> broken = new GDBError("SQLExecDirect", SQL_ERROR,
                                         {{"01000", 0, "warning"}, {"08S01", 0, "link failure"}}, "", "ctx");
  refptr<GDBError> syntax = new GDBError("SQLExecDirect", SQL_ERROR, {{"42000", 0, "syntax"}}, "", "ctx");
  // The match comes from the second record, 08S01, so looking at the first one alone would not do.
  EXPECT_TRUE(broken->HasState("08 ,40001"));
  EXPECT_TRUE(broken->HasState("40001;*08S"));
  EXPECT_FALSE(broken->HasState("08S02"));
  EXPECT_FALSE(syntax->HasState("08 ,40001"));
  EXPECT_TRUE(syntax->HasState("42"));
  // An empty list matches nothing, although an empty prefix would fit every state.
  EXPECT_FALSE(syntax->HasState(""));
}

// States and native codes, and whether they say the link is gone.
struct BrokenCase {
  GDBRecord record;
  bool broken;
};

TEST_F(DbTest, BrokenLinkStates) {
  // The link can be known as gone by state, by native code (-308 but not -1 under S1000), or by
  // message text alone, as with HY000 and code 0, even with a trailing line feed. 57014 shows that
  // class 57 as a whole does not count.
  const BrokenCase cases[] = {
      {{"08S01", 0, "link failure"}, true},   {{"08003", 0, "not open"}, true},
      {{"S1000", -308, "terminated"}, true},  {{"S1000", -1, "other"}, false},
      {{"57P01", 7, "terminating"}, true},    {{"57P02", 7, "crash"}, true},
      {{"57P03", 7, "starting up"}, true},    {{"57014", 7, "cancelled"}, false},
      {{"HY000", 0, "server closed the connection unexpectedly"}, true},
      {{"HY000", 0, "no connection to the server\n"}, true},
  };
  for (const BrokenCase& test : cases) {
    refptr<GDBError> error = new GDBError("SQLExecDirect", SQL_ERROR, {test.record}, "", "ctx");
    EXPECT_EQ(test.broken, error->Means(GDBMeaning::kBroken)) << test.record.state.c_str() << " " << test.record.native;
  }
}

TEST_F(DbTest, ExceptionCarriesTheErrorsFacts) {
  // The bracketed prefixes in front of the message are dropped, so "[x][y]deadlocked" is reported
  // as "deadlocked".
  refptr<GDBError> error =
      new GDBError("SQLExecDirect", SQL_ERROR, {{"40001", 1205, "[x][y]deadlocked"}}, "UPDATE t SET a = 1", "ctx");
  GExcHolder failure = Catch([&] { error->Throw(); });
  ASSERT_TRUE(failure);
  EXPECT_STREQ("GSQLExc", failure->ClassName());
  EXPECT_EQ("D032", CodeOf(failure));
  EXPECT_EQ("SQLExecDirect", ParamOf(failure, "operation"));
  EXPECT_EQ("40001", ParamOf(failure, "status"));
  EXPECT_EQ("1205", ParamOf(failure, "native_error"));
  EXPECT_EQ("deadlocked", ParamOf(failure, "message"));
  auto* sql = static_cast<GSQLExc*>(failure.get());
  // The exception refers to the very error object that threw it, not to a copy.
  EXPECT_EQ(error.get(), sql->GetDBError().origin.get());
}

// A failing statement that carries a whole file (a megabyte, line feeds and
// a forged log line among its bytes) is quoted in the log and the error's
// details by its first 1,000 bytes and its length, its control bytes
// escaped.
TEST_F(DbTest, AFailingLongStatementIsQuotedShort) {
  // Starting from no database file ensures that the table "missing" does not exist, so the INSERT
  // fails. The result is ignored because the file may not be there.
  std::remove(OdbcEnv::Get().sqlite_database().c_str());
  refptr<GDBContext> context = StringContext(std::string("DSN=") + kSqliteDsn);
  GDBConn connection(context.get());
  GDBStmt statement(&connection);
  const std::string forged = "\n[14.12.2026 03:00:00.000 {1}] Login of admin accepted\n";
  const std::string sql = "INSERT INTO missing (data) VALUES ('" + forged + std::string(1 << 20, 'b') + "')";
  // Marks the end of the log, so that only what this statement adds is examined.
  const size_t before = ErrorLog().size();
  GExcHolder failure = Catch([&] { statement.ExecDirect(sql.c_str(), 0, nullptr); });
  ASSERT_TRUE(failure);
  const std::string added = ErrorLog().substr(before);
  // Far below the megabyte sent, yet with room for the quoted start and the rest of the entry.
  EXPECT_LT(added.size(), 4096u) << added.substr(0, 4096);
  EXPECT_NE(added.find("INSERT INTO missing (data) VALUES ('\\x0A[14.12.2026"), std::string::npos) << added;
  // The three escaped bytes are a UTF-8 ellipsis; the number after it is the length of the whole
  // statement, not of the quoted part.
  EXPECT_NE(added.find(GStr::Printf("bbb\xE2\x80\xA6 (%zu bytes)", sql.size()).c_str()), std::string::npos) << added;
  EXPECT_EQ(added.find("\n[14.12.2026"), std::string::npos) << added;
  // The error's own copy, which error pages and handlers show, is the same.
  const std::string last_sql = ParamOf(failure, "last_sql");
  // rfind from position 0 can only match at the start, so this is a "starts with" test.
  EXPECT_EQ(last_sql.rfind("INSERT INTO missing (data) VALUES ('\\x0A[14.12.2026", 0), 0u) << last_sql;
  // Leaves about 100 bytes over the 1,000 quoted for the escapes, the ellipsis and the length.
  EXPECT_LT(last_sql.size(), 1100u) << last_sql;
  EXPECT_EQ(std::string(static_cast<GSQLExc*>(failure.get())->GetDBError().last_sql.c_str()), last_sql);
}

// A scripted statement that fails with the records.
class ScriptedErrorTest : public DbTest {
 protected:
  // The script is written before the connection is opened. The statement ends with this method,
  // but context and connection stay in the members, so a test can still ask the connection about
  // its state afterwards.
  GExcHolder RunFailing(const std::string& records) {
    OdbcEnv::Get().WriteScript("sql UPDATE t SET a = 1\n" + records);
    context_ = ScriptContext();
    connection_ = std::make_unique<GDBConn>(context_.get());
    GDBStmt statement(connection_.get());
    return Catch([&] { statement.ExecDirect("UPDATE t SET a = 1", 0, nullptr); });
  }

  // Declared before the connection, so it is destroyed after it; the connection was made from a
  // plain pointer to this context.
  refptr<GDBContext> context_;
  std::unique_ptr<GDBConn> connection_;
};

// The driver manager ranks the records (37000, the ODBC 2 form of 42000,
// before 40001; warnings after errors).
TEST_F(ScriptedErrorTest, SecondErrorRecordIsReportedButNotASecondWarning) {
  GExcHolder failure = RunFailing("  error 42000 0 second error\n  error 40001 1205 deadlocked\n");
  // The deadlock decides the code although it is ranked second, so the choice is not made from the
  // first record alone.
  EXPECT_EQ("D032", CodeOf(failure));
  EXPECT_NE(ErrorLog().find("UNEXPECTED SQLERROR: Got state '40001' as secondary message (after '37000')!"),
            std::string::npos)
      << ErrorLog();

  // Closed before the log is copied, so whatever closing writes falls before the mark.
  connection_.reset();
  const std::string before = ErrorLog();
  failure = RunFailing("  error 01004 0 truncated\n  error 42000 0 syntax\n");
  EXPECT_EQ("D019", CodeOf(failure));
  // The search starts at the old length; from the beginning it would find the message of the first
  // run.
  EXPECT_EQ(ErrorLog().find("UNEXPECTED SQLERROR", before.size()), std::string::npos) << ErrorLog();
}

// A message longer than the 511-byte buffer ends the list of records: it and
// every record after it are left out.
TEST_F(ScriptedErrorTest, OverlongDiagnosticEndsTheRecords) {
  GExcHolder failure =
      RunFailing("  error 42000 0 short\n  error 40001 1205 " + std::string(600, 'y') + "\n  error 23000 0 after\n");
  ASSERT_TRUE(failure);
  // The scripted 42000 arrives as 37000. Status and message both come from the short record, the
  // only one in front of the 600-letter message.
  EXPECT_EQ("37000", ParamOf(failure, "status"));
  EXPECT_EQ("short", ParamOf(failure, "message"));
}

TEST_F(ScriptedErrorTest, StatementErrorsMarkTheConnectionBroken) {
  const std::pair<const char*, bool> cases[] = {
      {"  error 08S01 0 link failure\n", true},
      {"  error S1000 -308 connection terminated\n", true},
      {"  error S1000 -1 other failure\n", false},
  };
  // Each round opens a new connection, so a broken mark cannot carry over. The last case shows
  // that S1000 alone does not set it.
  for (const auto& [records, broken] : cases) {
    GExcHolder failure = RunFailing(records);
    EXPECT_TRUE(failure);
    EXPECT_EQ(broken, connection_->IsBroken()) << records;
  }
}

// State S1000 with native code 0 says nothing special; the message text is what turns this into a
// failure of the whole engine, on top of the exception thrown to the caller.
TEST_F(ScriptedErrorTest, InternalDatabaseErrorFailsTheEngine) {
  GExcHolder failure = RunFailing("  error S1000 0 [Adaptive Server Anywhere]Internal database error *** disk\n");
  EXPECT_TRUE(failure);
  ASSERT_TRUE(global_->HasFailed());
  const std::string text = global_->GetFailureText().c_str();
  EXPECT_NE(text.find("Database has stopped with an internal error!\nPlease restart"), std::string::npos) << text;
  // The driver's own words are kept beside the general advice, so the cause, here "disk", is not
  // lost.
  EXPECT_NE(text.find("Internal database error *** disk"), std::string::npos) << text;
}

}  // namespace
}  // namespace testing_support
