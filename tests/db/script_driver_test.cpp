// The scripted driver FennorScript through unixODBC, called as the engine
// calls ODBC (the ODBC 2 functions): each script capability answers as
// scripted, the driver manager hands the engine the ODBC 2 forms of the
// states (S1000, S1008, S1C00), and every call reaches the driver's log.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/db/odbc2.h"
#include "tests/db/odbc_env.h"

namespace testing_support {
namespace {

// "rc=N" and the diagnostics of the call that gave it, as one line.
template <typename Handle>
std::string CallOutcome(SQLRETURN rc, const Handle& handle) {
  // The call is made while the arguments are evaluated, so by the time this body runs the handle
  // holds that call's diagnostics. Another ODBC call on the same handle in between would replace
  // them.
  std::string text = "rc=" + std::to_string(rc);
  std::vector<OdbcError> errors = handle.Errors();
  // A call without diagnostics gives just "rc=0"; several records follow the code in their order,
  // joined by "; ", as the ErrorWithTwoRecords case expects.
  if (!errors.empty()) text += " " + Describe(errors);
  return text;
}

// The result code and the diagnostics come from the same statement, which the caller keeps, so a
// case can repeat a call on it and collect each outcome in turn.
std::string ExecOutcome(Odbc2Statement& statement, const std::string& sql) {
  return CallOutcome(statement.ExecDirect(sql), statement);
}

std::string InfoText(const Odbc2Connection& connection, SQLUSMALLINT type) {
  // The buffer starts empty and the return code is not looked at: a call that writes nothing gives
  // an empty text, which then shows up as a mismatch in the expected result.
  char text[256] = "";
  SQLSMALLINT length = 0;
  SQLGetInfo(connection.handle(), type, text, sizeof text, &length);
  return text;
}

// Whether want appears in lines in this order (other lines between).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  auto next = lines.begin();
  for (const std::string& line : want) {
    // Taking the earliest match leaves the most lines for the rest of want, so no valid order is
    // missed. Lines must be equal as a whole; a prefix is no match.
    next = std::find(next, lines.end(), line);
    if (next == lines.end()) return false;
    // Steps past the matched line, so a line wanted twice must be there twice: {A, B, A} holds {A,
    // A} but not {B, B}. An empty want is found in anything.
    ++next;
  }
  return true;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// One capability: a script, what the test does on a connection to it, what
// that gives, and lines the call log holds in this order.
struct ScriptCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  const char* script;
  // Makes the calls and folds what they return into one text. It gets an open connection and
  // allocates its own statements, which are gone again when it returns.
  std::function<std::string(Odbc2Connection&)> run;
  // Compared with the whole text from run, so separators and trailing blanks count.
  const char* result;
  std::vector<std::string> log;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ScriptCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const ScriptCase& test, std::ostream* out) { *out << test.name; }

class ScriptCaseTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptCaseTest, AnswersAsScripted) {
  const ScriptCase& test = GetParam();
  const OdbcEnv& env = OdbcEnv::Get();
  // The script has to be in place before the connect: the driver reads it then, and an error in it
  // fails the connect, as the ConnectFailure cases show.
  env.WriteScript(test.script);
  // Declared before the connection and therefore destroyed after it; ODBC wants connections freed
  // before their environment.
  Odbc2Env odbc;
  Odbc2Connection connection(odbc);
  // An assertion that ends the test, because run needs an open connection. The call log is added
  // to the message to show how far the connect came.
  ASSERT_EQ(SQL_SUCCESS, connection.Connect(kScriptDsn))
      << Describe(connection.Errors()) << "\ncall log:\n"
      << Join(env.CallLog());
  EXPECT_EQ(test.result, test.run(connection));
  // Read while the connection is still open, so the lines of disconnecting are not in it and a
  // case cannot expect them.
  std::vector<std::string> log = env.CallLog();
  EXPECT_TRUE(InOrder(log, test.log)) << "call log:\n" << Join(log);
}

// The scripts are C++ literals, so each backslash of the script is written twice: "\\N" here is \N
// in the file, the mark for a NULL value.
const ScriptCase kScriptCases[] = {
    {"DbmsNameVersionAndIsolations",
     "info SQL_DBMS_NAME Adaptive Server Anywhere\n"
     "info SQL_DBMS_VER 12.01.0000\n"
     "info SQL_TXN_ISOLATION_OPTION 0x2F\n",
     [](Odbc2Connection& connection) {
       SQLUINTEGER levels = 0;
       // An integer answer, unlike the two texts below: the script's 0x2F comes back as 47. It is
       // asked for first though it ends the result, and the expected log follows the order of the
       // calls.
       SQLGetInfo(connection.handle(), SQL_TXN_ISOLATION_OPTION, &levels, sizeof levels, nullptr);
       std::string text = InfoText(connection, SQL_DBMS_NAME);
       text += "|" + InfoText(connection, SQL_DBMS_VER);
       return text + "|" + std::to_string(levels);
     },
     "Adaptive Server Anywhere|12.01.0000|47",
     {"SQLGetInfo SQL_TXN_ISOLATION_OPTION", "SQLGetInfo SQL_DBMS_NAME",
      "SQLGetInfo SQL_DBMS_VER"}},

    {"ErrorWithTwoRecords",
     "sql UPDATE stock SET n = 1\n"
     "  error 40001 1205 [Microsoft][SQL Server]Transaction was deadlocked\n"
     "  error 01000 50001 [Microsoft][SQL Server]second record\n",
     [](Odbc2Connection& connection) {
       Odbc2Statement statement(connection);
       return ExecOutcome(statement, "UPDATE stock SET n = 1");
     },
     "rc=-1 40001 1205 [Microsoft][SQL Server]Transaction was deadlocked; "
     "01000 50001 [Microsoft][SQL Server]second record",
     {"SQLExecDirect UPDATE stock SET n = 1"}},

    {"FailTwiceThenSucceed",
     "sql INSERT INTO t VALUES (1)\n"
     "  rowcount 1\n"
     "  error 40001 1205 deadlock victim\n"
     "  fail-first 2\n",
     [](Odbc2Connection& connection) {
       Odbc2Statement statement(connection);
       std::string text;
       // With "fail-first 2" the first two executions give the scripted error and the third
       // succeeds. The script's row count of 1 belongs to that third one, so it is read after the
       // loop.
       for (int attempt = 0; attempt < 3; ++attempt) {
         text += ExecOutcome(statement, "INSERT INTO t VALUES (1)") + "|";
       }
       SQLLEN rows = 0;
       SQLRowCount(statement.handle(), &rows);
       return text + "rows=" + std::to_string(rows);
     },
     "rc=-1 40001 1205 deadlock victim|rc=-1 40001 1205 deadlock victim|rc=0|rows=1",
     {"SQLExecDirect INSERT INTO t VALUES (1)", "SQLExecDirect INSERT INTO t VALUES (1)",
      "SQLExecDirect INSERT INTO t VALUES (1)", "SQLRowCount"}},

    {"StillExecuting200Times",
     "sql SELECT 42\n"
     "  column answer 4\n"
     "  row 42\n"
     "  busy 200\n",
     [](Odbc2Connection& connection) {
       Odbc2Statement statement(connection);
       // Without this option the driver is not asked to run asynchronously. The ODBC 2 call
       // arrives in the driver's log as SQLSetStmtAttr.
       SQLSetStmtOption(statement.handle(), SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_ON);
       // Counts the SQL_STILL_EXECUTING answers. An asynchronous call is polled by repeating it
       // with the same arguments: "busy 200" gives 200 such answers, and call 201 returns the real
       // result, 0.
       int busy = 0;
       SQLRETURN rc;
       while ((rc = statement.ExecDirect("SELECT 42")) == SQL_STILL_EXECUTING) ++busy;
       // Taken before the rows are fetched, since the calls of FetchAll would replace the
       // diagnostics of the execution.
       std::string text = std::to_string(busy) + " " + CallOutcome(rc, statement);
       return text + " " + RowsText(statement.FetchAll());
     },
     "200 rc=0 42",
     {"SQLSetStmtAttr SQL_ASYNC_ENABLE 1", "SQLExecDirect SELECT 42", "SQLFetch"}},

    {"CancelWhileStillExecuting",
     "sql SELECT slow()\n"
     "  column x 4\n"
     "  busy 1000\n",
     [](Odbc2Connection& connection) {
       Odbc2Statement statement(connection);
       SQLSetStmtOption(statement.handle(), SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_ON);
       std::string text;
       // Three calls are far fewer than the 1000 busy answers scripted, so it is the cancel, not
       // the end of the busy count, that finishes the statement.
       for (int call = 0; call < 3; ++call) text += ExecOutcome(statement, "SELECT slow()") + "|";
       SQLCancel(statement.handle());
       // SQLCancel only asks for the end; the outcome comes from repeating the cancelled call,
       // which now gives -1 with S1008 instead of 2.
       return text + ExecOutcome(statement, "SELECT slow()");
     },
     "rc=2|rc=2|rc=2|rc=-1 S1008 0 [FennorScript]Operation canceled",
     {"SQLExecDirect SELECT slow()", "SQLCancel", "SQLExecDirect SELECT slow()"}},

    {"OptionsAcceptedRefusedOrChanged",
     "option statement SQL_ASYNC_ENABLE refuse\n"
     "option connect SQL_ASYNC_ENABLE accept\n"
     "option connect 1227 01S02\n"
     "option statement SQL_QUERY_TIMEOUT refuse\n",
     [](Odbc2Connection& connection) {
       Odbc2Statement statement(connection);
       SQLHSTMT stmt = statement.handle();
       SQLHDBC dbc = connection.handle();
       // Each option is set in a statement of its own, with the diagnostics read from the handle
       // it was set on: the statement for statement options, the connection for the others.
       std::string text = CallOutcome(SQLSetStmtOption(stmt, SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_ON), statement);
       // The same option that the statement refuses is accepted here, so the script's answers are
       // kept apart by level.
       text += "|" + CallOutcome(SQLSetConnectOption(dbc, SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_ON), connection);
       // A state after the option number makes the call succeed with a warning: rc=1 and 01S02.
       // The value 0x20 is logged in decimal, as 32.
       text += "|" + CallOutcome(SQLSetConnectOption(dbc, 1227, 0x20), connection);
       text += "|" + CallOutcome(SQLSetStmtOption(stmt, SQL_QUERY_TIMEOUT, 60), statement);
       // The script has no line for this option; it is accepted all the same, and reading it back
       // below gives the value set, 8.
       text += "|" + CallOutcome(SQLSetConnectOption(dbc, SQL_TXN_ISOLATION, SQL_TXN_SERIALIZABLE), connection);
       SQLUINTEGER isolation = 0;
       SQLGetConnectOption(dbc, SQL_TXN_ISOLATION, &isolation);
       return text + "|isolation=" + std::to_string(isolation);
     },
     "rc=-1 S1C00 0 [FennorScript]Optional feature not implemented|rc=0|"
     "rc=1 01S02 0 [FennorScript]Option value changed|"
     "rc=-1 S1C00 0 [FennorScript]Optional feature not implemented|rc=0|isolation=8",
     {"SQLSetStmtAttr SQL_ASYNC_ENABLE 1", "SQLSetConnectAttr SQL_ASYNC_ENABLE 1",
      "SQLSetConnectAttr 1227 32", "SQLSetStmtAttr SQL_QUERY_TIMEOUT 60",
      "SQLSetConnectAttr SQL_TXN_ISOLATION 8", "SQLGetConnectAttr SQL_TXN_ISOLATION"}},

    {"CallLogLines",
     "sql a\\\\b\n"
     "sql INSERT INTO blobs VALUES (?)\n",
     [](Odbc2Connection& connection) {
       Odbc2Statement statement(connection);
       // The literals for the script, the statement and the log all hold two backslashes, so the
       // text must pass through matching and logging unchanged.
       std::string text = ExecOutcome(statement, "a\\\\b");
       SQLHSTMT stmt = statement.handle();
       SQLPrepare(stmt,
                  reinterpret_cast<SQLCHAR*>(const_cast<char*>("INSERT INTO blobs VALUES (?)")),
                  SQL_NTS);
       // Bound by address and read at SQLExecute, so it has to live until then. It tells the
       // driver that the value will be sent in pieces afterwards.
       SQLLEN at_exec = SQL_DATA_AT_EXEC;
       // The value pointer is no address here but a token, 1, which SQLParamData hands back to say
       // which parameter wants its data.
       SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, 600000, 0,
                        reinterpret_cast<SQLPOINTER>(1), 0, &at_exec);
       // Returns 99, SQL_NEED_DATA: the statement waits for the value. The first SQLParamData
       // gives 99 again with the token, and only then may SQLPutData be called.
       text += "|" + std::to_string(SQLExecute(stmt));
       SQLPOINTER token = nullptr;
       text += "|" + std::to_string(SQLParamData(stmt, &token));
       text += " token " + std::to_string(reinterpret_cast<SQLULEN>(token));
       std::vector<char> data(600000, 'x');
       // 600000 bytes go out as 262144, 262144 and the remaining 75712, the three sizes the log
       // must show.
       for (std::size_t sent = 0; sent < data.size(); sent += 262144) {
         SQLLEN piece = static_cast<SQLLEN>(std::min<std::size_t>(262144, data.size() - sent));
         SQLPutData(stmt, data.data() + sent, piece);
       }
       // With all pieces sent, this second call ends the parameter and completes the execution, so
       // it returns 0 instead of 99.
       text += "|" + std::to_string(SQLParamData(stmt, &token));
       text += "|" + std::to_string(SQLTransact(connection.env(), connection.handle(), SQL_COMMIT));
       return text;
     },
     "rc=0|99|99 token 1|0|0",
     {"SQLExecDirect a\\\\b", "SQLPrepare INSERT INTO blobs VALUES (?)",
      "SQLBindParameter 1 -2 -4 600000 0", "SQLExecute", "SQLParamData", "SQLPutData 262144",
      "SQLPutData 262144", "SQLPutData 75712", "SQLParamData", "SQLEndTran COMMIT"}},

    {"UnknownSqlTextIsAnError",
     "sql SELECT 1\n",
     [](Odbc2Connection& connection) {
       Odbc2Statement statement(connection);
       // The script knows "SELECT 1" alone. A text without an entry fails when it is executed, not
       // at the connect, and the message quotes it.
       return ExecOutcome(statement, "SELECT 2");
     },
     "rc=-1 S1000 0 [FennorScript]no script entry for 'SELECT 2'",
     {"SQLExecDirect SELECT 2"}},

    {"WarningsAndPrefixEntries",
     "sql-prefix SET DEADLOCK_PRIORITY\n"
     "  warning 01000 5701 [Microsoft][SQL Server]Changed setting\n",
     [](Odbc2Connection& connection) {
       Odbc2Statement statement(connection);
       // The entry gives just the start of the text, so the "LOW" after it does not matter. A
       // scripted warning makes the result 1, success with information, and not an error.
       return ExecOutcome(statement, "SET DEADLOCK_PRIORITY LOW");
     },
     "rc=1 01000 5701 [Microsoft][SQL Server]Changed setting",
     {"SQLExecDirect SET DEADLOCK_PRIORITY LOW"}},

    {"CatalogRowsInSchemasDboAndSys",
     "catalog SQLTables\n"
     "  row \\N|dbo|orders|TABLE|\\N\n"
     "  row \\N|sys|objects|VIEW|\\N\n",
     [](Odbc2Connection& connection) {
       Odbc2Statement statement(connection);
       // Null arguments are logged as "-", which tells a missing filter from one that was given.
       SQLTables(statement.handle(), nullptr, 0, nullptr, 0, nullptr, 0,
                 reinterpret_cast<SQLCHAR*>(const_cast<char*>("'TABLE','VIEW'")), SQL_NTS);
       return RowsText(statement.FetchAll());
     },
     "NULL,dbo,orders,TABLE,NULL;NULL,sys,objects,VIEW,NULL",
     {"SQLTables - - - 'TABLE','VIEW'", "SQLFetch"}},

    {"ColumnsWithAttributesAndUnknownTypes",
     "sql SELECT * FROM items WHERE 1 = 2\n"
     "  column id 4 autoinc=1\n"
     "  column stamp -2 size=8 updatable=0\n"
     "  column odd 77\n",
     [](Odbc2Connection& connection) {
       Odbc2Statement statement(connection);
       // No row is fetched: the column attributes can be read as soon as the statement has been
       // executed.
       statement.ExecDirect("SELECT * FROM items WHERE 1 = 2");
       std::string text;
       for (SQLUSMALLINT column = 1; column <= 3; ++column) {
         // Set to zero again for each column, so a call that writes nothing cannot show the value
         // of the column before.
         SQLLEN type = 0, auto_increment = 0, updatable = 0;
         SQLColAttributes(statement.handle(), column, SQL_COLUMN_TYPE, nullptr, 0, nullptr, &type);
         SQLColAttributes(statement.handle(), column, SQL_COLUMN_AUTO_INCREMENT, nullptr, 0,
                          nullptr, &auto_increment);
         SQLColAttributes(statement.handle(), column, SQL_COLUMN_UPDATABLE, nullptr, 0, nullptr,
                          &updatable);
         // Attributes the script leaves out have defaults: "id" is updatable and "stamp" not
         // auto-incrementing, and "odd" gives 0 and 1. Its type 77 is passed on as it stands.
         text += std::to_string(type) + "/" + std::to_string(auto_increment) + "/" +
                 std::to_string(updatable) + " ";
       }
       return text;
     },
     "4/1/1 -2/0/0 77/0/1 ",
     {"SQLExecDirect SELECT * FROM items WHERE 1 = 2"}},

    {"LongValueInPiecesWithoutTotal",
     "sql SELECT body FROM pages\n"
     "  column body -1 nototal=1\n"
     "  row \\{40000*x}\n",
     [](Odbc2Connection& connection) {
       Odbc2Statement statement(connection);
       statement.ExecDirect("SELECT body FROM pages");
       SQLFetch(statement.handle());
       std::string text;
       // One byte of each piece goes to the terminating null, so 40000 characters arrive as 16383,
       // 16383 and 7234.
       std::vector<char> buffer(16384);
       for (;;) {
         SQLLEN indicator = 0;
         SQLRETURN rc = SQLGetData(statement.handle(), 1, SQL_C_CHAR, buffer.data(),
                                   static_cast<SQLLEN>(buffer.size()), &indicator);
         // A truncated piece returns 1, which still counts as success. The loop ends at the call
         // after the last piece, which gives 100, SQL_NO_DATA.
         if (!SQL_SUCCEEDED(rc)) return text + "rc=" + std::to_string(rc);
         // The piece is measured up to its null, because with "nototal=1" the indicator is -4,
         // SQL_NO_TOTAL, until the rest fits; the last piece reports its real length.
         text += std::to_string(indicator) + ":" +
                 std::to_string(std::string(buffer.data()).size()) + " ";
       }
     },
     "-4:16383 -4:16383 7234:7234 rc=100",
     {"SQLFetch", "SQLGetData 1 1 16384", "SQLGetData 1 1 16384"}},

    {"SeveralResultSets",
     "sql EXEC hook\n"
     "  rowcount 3\n"
     "  more\n"
     "  column n 4\n"
     "  row 7\n",
     [](Odbc2Connection& connection) {
       Odbc2Statement statement(connection);
       statement.ExecDirect("EXEC hook");
       SQLLEN rows = 0;
       SQLRowCount(statement.handle(), &rows);
       std::string text = std::to_string(rows);
       // The row count belongs to the first result and must be read before this moves on. It
       // returns 0 when another result follows and 100 when none is left.
       text += " " + std::to_string(SQLMoreResults(statement.handle()));
       text += " " + RowsText(statement.FetchAll());
       return text + " " + std::to_string(SQLMoreResults(statement.handle()));
     },
     "3 0 7 100",
     {"SQLExecDirect EXEC hook", "SQLRowCount", "SQLMoreResults", "SQLMoreResults"}},

    {"ConnectionLevelAsyncCatalogCall",
     "catalog SQLColumns orders\n"
     "  busy 3\n"
     "  row \\N|\\N|orders|id|4|int|10|4|0|10|0|\\N|\\N|4|\\N|\\N|1|NO\n",
     [](Odbc2Connection& connection) {
       // Set on the connection before the statement is allocated; the statement sets no option
       // itself, so the busy answers below show that it took over the connection's setting.
       SQLSetConnectOption(connection.handle(), SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_ON);
       Odbc2Statement statement(connection);
       auto* table = reinterpret_cast<SQLCHAR*>(const_cast<char*>("orders"));
       int busy = 0;
       while (SQLColumns(statement.handle(), nullptr, 0, nullptr, 0, table, SQL_NTS, nullptr, 0) ==
              SQL_STILL_EXECUTING) {
         ++busy;
       }
       std::vector<std::vector<std::string>> rows = statement.FetchAll();
       // The guard turns a call without rows into a failed comparison instead of an access outside
       // the vector. Indexes 3 and 4 are the fourth and fifth values of the scripted row, "id" and
       // "4".
       return std::to_string(busy) + " " + (rows.empty() ? "" : rows[0][3] + "," + rows[0][4]);
     },
     "3 id,4",
     {"SQLSetConnectAttr SQL_ASYNC_ENABLE 1", "SQLColumns - - orders -", "SQLFetch"}},

    {"BoundColumnsParametersAndKeys",
     "sql SELECT id, name FROM people WHERE id = ?\n"
     "  column id 4\n"
     "  column name 12 size=20\n"
     "  row 7|Ann\n"
     "catalog SQLPrimaryKeys people\n"
     "  row \\N|dbo|people|id|1|pk_people\n"
     "catalog SQLForeignKeys people\n"
     "  row \\N|dbo|towns|id|\\N|dbo|people|town|1|0|2|fk_town|pk_towns|7\n",
     [](Odbc2Connection& connection) {
       SQLSetConnectOption(connection.handle(), 1227, 0x20);
       SQLUINTEGER snapshot = 0;
       // The option is not in the script, yet the value set is kept and given back: 0x20 reads as
       // 32.
       SQLGetConnectOption(connection.handle(), 1227, &snapshot);
       Odbc2Statement statement(connection);
       SQLHSTMT stmt = statement.handle();
       SQLPrepare(stmt,
                  reinterpret_cast<SQLCHAR*>(
                      const_cast<char*>("SELECT id, name FROM people WHERE id = ?")),
                  SQL_NTS);
       SQLSMALLINT type = 0;
       SQLULEN size = 0;
       // The type and size go straight into the binding below; the log line "SQLBindParameter 1 1
       // 12 255 0" shows the driver's answer, type 12 and size 255.
       SQLDescribeParam(stmt, 1, &type, &size, nullptr, nullptr);
       // The parameter is bound by address and read at SQLExecute, so this must outlive that call.
       // Without a length pointer it is taken as null-terminated.
       char id_text[] = "7";
       SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, type, size, 0, id_text, 0, nullptr);
       SQLINTEGER id = 0;
       // Too small on purpose for "Ann": two characters and the null fit, so the fetch gives "An",
       // the warning 01004 and the full length, 3.
       char name[3] = "";
       SQLLEN name_length = 0;
       SQLBindCol(stmt, 1, SQL_C_LONG, &id, 0, nullptr);
       SQLBindCol(stmt, 2, SQL_C_CHAR, name, sizeof name, &name_length);
       std::string text = "snapshot=" + std::to_string(snapshot);
       text += " " + std::to_string(SQLExecute(stmt));
       // The fetch is what fills id, name and name_length, so they are put into the text in a
       // later statement.
       text += " " + CallOutcome(SQLFetch(stmt), statement);
       text += " " + std::to_string(id) + "," + name + "," + std::to_string(name_length);
       // The handle is used again for the catalog calls: the cursor has to be closed first, and
       // without the unbinding their rows would be written into id and name.
       SQLFreeStmt(stmt, SQL_CLOSE);
       SQLFreeStmt(stmt, SQL_UNBIND);
       SQLFreeStmt(stmt, SQL_RESET_PARAMS);
       auto* people = reinterpret_cast<SQLCHAR*>(const_cast<char*>("people"));
       SQLPrimaryKeys(stmt, nullptr, 0, nullptr, 0, people, SQL_NTS);
       text += " " + RowsText(statement.FetchAll());
       SQLFreeStmt(stmt, SQL_CLOSE);
       // The table is passed as the foreign key side, the last of the two name groups, so the
       // answer is the tables "people" refers to: index 2 is "towns", index 7 its own column
       // "town".
       SQLForeignKeys(stmt, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, people,
                      SQL_NTS);
       std::vector<std::vector<std::string>> keys = statement.FetchAll();
       return text + " " + (keys.empty() ? "" : keys[0][2] + "," + keys[0][7]);
     },
     "snapshot=32 0 rc=1 01004 0 [FennorScript]String data, right truncated 7,An,3 "
     "NULL,dbo,people,id,1,pk_people towns,town",
     {"SQLSetConnectAttr 1227 32", "SQLGetConnectAttr 1227",
      "SQLPrepare SELECT id, name FROM people WHERE id = ?", "SQLDescribeParam 1",
      "SQLBindParameter 1 1 12 255 0", "SQLBindCol 1 4", "SQLBindCol 2 1", "SQLExecute", "SQLFetch",
      "SQLFreeStmt CLOSE", "SQLFreeStmt UNBIND", "SQLFreeStmt RESET_PARAMS",
      "SQLPrimaryKeys - - people", "SQLForeignKeys - - - - - people"}},
};

// Names the tests after the cases instead of numbering them, so a single capability can be picked
// with a test filter.
INSTANTIATE_TEST_SUITE_P(Capabilities, ScriptCaseTest, ::testing::ValuesIn(kScriptCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A script that makes connecting fail, and the one diagnostic that says so
// (unixODBC puts its own name before the messages of a failed SQLConnect).
struct ConnectFailure {
  const char* name;
  const char* script;
  // The whole text expected from Describe. The word SCRIPT stands for the path of the script file,
  // which is known only when the test runs.
  const char* error;
};

void PrintTo(const ConnectFailure& test, std::ostream* out) { *out << test.name; }

class ConnectFailureTest : public ::testing::TestWithParam<ConnectFailure> {};

TEST_P(ConnectFailureTest, FailsTheConnect) {
  const OdbcEnv& env = OdbcEnv::Get();
  env.WriteScript(GetParam().script);
  Odbc2Env odbc;
  Odbc2Connection connection(odbc);
  // The scripts' mistakes are reported here, before any statement exists, so a broken script
  // cannot pass for a driver that merely answers differently.
  EXPECT_EQ(SQL_ERROR, connection.Connect(kScriptDsn));
  std::string error = GetParam().error;
  // The search is case-sensitive and so passes over the lower-case "script" in the message. The 6
  // below is the length of the placeholder; the case without one keeps its text.
  std::size_t path = error.find("SCRIPT");
  if (path != std::string::npos) error.replace(path, 6, env.script_path());
  EXPECT_EQ(error, Describe(connection.Errors()));
}

// Lines are counted from 1 and the message names the one at fault: in the second script "colum" is
// on the third line.
const ConnectFailure kConnectFailures[] = {
    {"ScriptedConnectError",
     "connect-error 08001 -832 [Sybase][ODBC Driver]Database server not found\n",
     "08001 -832 [unixODBC][Sybase][ODBC Driver]Database server not found"},
    {"UnknownStatementNamesItsLine",
     "info SQL_DBMS_NAME EXCEL\n"
     "sql SELECT 1\n"
     "  colum x 4\n",
     "S1000 0 [unixODBC][FennorScript]script 'SCRIPT' line 3: unknown statement 'colum'"},
    {"RowOfTheWrongWidthNamesItsLine",
     "sql SELECT 1, 2\n"
     "  column a 4\n"
     "  column b 4\n"
     "  row 1\n",
     "S1000 0 [unixODBC][FennorScript]script 'SCRIPT' line 4: row has 1 values for 2 columns"},
    {"BadNumberNamesItsLine",
     "option connect 1227 01S02\n"
     "info SQL_TXN_ISOLATION_OPTION lots\n",
     "S1000 0 [unixODBC][FennorScript]script 'SCRIPT' line 2: bad number 'lots'"},
    {"ResultLineOutsideAnEntry", "row 1\n",
     "S1000 0 [unixODBC][FennorScript]script 'SCRIPT' line 1: result line outside an entry"},
};

INSTANTIATE_TEST_SUITE_P(Scripts, ConnectFailureTest, ::testing::ValuesIn(kConnectFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The script can also be named in the connection string, which then
// overrides the data source's; a missing script fails the connect.
TEST(ScriptDriverTest, ConnectionStringNamesTheScript) {
  const OdbcEnv& env = OdbcEnv::Get();
  // The two scripts give different DBMS names, so the name read below tells which of them the
  // driver used.
  env.WriteScript("info SQL_DBMS_NAME from the data source\n");
  std::string other = env.dir() + "/other.txt";
  WriteFile(other, "info SQL_DBMS_NAME Microsoft SQL Server\ninfo SQL_DBMS_VER 15.00.2000\n");
  Odbc2Env odbc;
  Odbc2Connection connection(odbc);
  // The path is put in braces, the quoting of ODBC connection strings; the failing connect further
  // down gives its path without them.
  std::string text = std::string("DSN=") + kScriptDsn + ";Script={" + other + "}";
  ASSERT_EQ(SQL_SUCCESS, connection.DriverConnect(text)) << Describe(connection.Errors());
  char name[64] = "";
  SQLGetInfo(connection.handle(), SQL_DBMS_NAME, name, sizeof name, nullptr);
  EXPECT_STREQ("Microsoft SQL Server", name);
  // The driver logs the connection string as it was passed, braces included.
  EXPECT_TRUE(InOrder(env.CallLog(), {"SQLDriverConnect " + text}));

  // A second connection in the same environment, with diagnostics of its own, while the first one
  // is still open.
  Odbc2Connection missing(odbc);
  std::string gone = env.dir() + "/gone.txt";
  EXPECT_EQ(SQL_ERROR, missing.DriverConnect(std::string("DSN=") + kScriptDsn + ";Script=" + gone));
  // Unlike the failed SQLConnect calls above, this message comes without the "[unixODBC]" in
  // front.
  EXPECT_EQ("08001 0 [FennorScript]cannot read script '" + gone + "'", Describe(missing.Errors()));
}

}  // namespace
}  // namespace testing_support
