// Statement data: parameters sent at execution and their log lines, column
// data read in pieces, values read by SQL type on SQLite and PostgreSQL,
// column attributes and the text form of SQL types.
#include <gtest/gtest.h>
#include <sqlext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base/zendata.h"
#include "common/db/dberror.h"
#include "common/db/dbstmt.h"
#include "common/db/dbtable.h"
#include "platform/odbccalls.h"
#include "tests/db/db_fixture.h"

namespace testing_support {
namespace {

// The SQL type and decimal digits the driver reports for a result column.
std::pair<int, int> Describe(GDBStmt& statement, SQLUSMALLINT column) {
  SQLSMALLINT type = 0;
  SQLULEN size = 0;
  SQLSMALLINT digits = 0;
  SQLSMALLINT nullable = 0;
  // A failed call is reported but does not stop the caller. The column's name is not wanted, so
  // its buffer is null.
  EXPECT_TRUE(SQL_SUCCEEDED(platform::odbc::SQLDescribeCol(statement.GetHandle(), column, nullptr, 0, nullptr, &type,
                                                           &size, &digits, &nullable)));
  return {type, digits};
}

// Holds one context and one connection at a time. Scripted and Source replace both, so a reference
// from an earlier call, and any statement on it, must be finished with before the next call.
class DataTest : public DbTest {
 protected:
  // A scripted connection with the script.
  GDBConn& Scripted(const std::string& script) {
    // The script is written before connecting, so that the new connection works with it.
    OdbcEnv::Get().WriteScript(script);
    return Connect(ScriptContext());
  }
  // A connection to the data source.
  GDBConn& Source(const std::string& dsn) {
    // Removing the file gives SQLite an empty database. Nothing is cleared for the other sources,
    // so tests on PostgreSQL use temporary tables or drop their own.
    if (dsn == kSqliteDsn) std::remove(OdbcEnv::Get().sqlite_database().c_str());
    return Connect(StringContext("DSN=" + dsn));
  }

  // Sends the values to the prepared statement's parameters at execution,
  // as a caller of the data-at-execution sequence does.
  static void SendAtExec(GDBStmt& statement, const std::vector<std::pair<const void*, SQLLEN>>& values) {
    // An ASSERT here returns from this helper only; the calling test goes on with its next line.
    ASSERT_EQ(SQL_NEED_DATA, statement.Execute());
    SQLPOINTER token = nullptr;
    SQLRETURN rc;
    // ParamData names the next parameter that wants data, and its last call executes the
    // statement. With one value the answers are SQL_NEED_DATA with token 1, then the result of the
    // execution.
    while ((rc = statement.ParamData(&token)) == SQL_NEED_DATA) {
      // The token is the parameter's number counted from 1, so parameter 1 takes values[0]. The
      // range is checked before it is used as an index.
      const auto number = reinterpret_cast<uintptr_t>(token);
      ASSERT_GE(number, 1u);
      ASSERT_LE(number, values.size());
      statement.PutData(values[number - 1].first, values[number - 1].second);
    }
    ASSERT_TRUE(SQL_SUCCEEDED(rc));
  }

  // Declared before the connection, so it is destroyed after it: the connection is made from a
  // plain pointer to this context.
  refptr<GDBContext> context_;
  std::unique_ptr<GDBConn> connection_;

 private:
  GDBConn& Connect(refptr<GDBContext> context) {
    // The old connection goes before the context it was made from is replaced.
    connection_.reset();
    context_ = context;
    connection_ = std::make_unique<GDBConn>(context_.get());
    return *connection_;
  }
};

TEST_F(DataTest, TypeNames) {
  // The pairs show what size and scale do to a name. Size 0 turns VARCHAR(40) into VARCHAR(MAX), a
  // scale of 3 turns TIME into TIME(3) and DATETIME into DATETIME2(3), and an unknown type keeps
  // its code in the text.
  const struct {
    int type;
    int size;
    int scale;
    const char* text;
  } cases[] = {
      {SQL_CHAR, 10, 0, "CHAR(10)"},
      {SQL_VARCHAR, 40, 0, "VARCHAR(40)"},
      {SQL_VARCHAR, 0, 0, "VARCHAR(MAX)"},
      {SQL_LONGVARCHAR, 0, 0, "LONG VARCHAR"},
      {SQL_WCHAR, 5, 0, "WCHAR(5)"},
      {SQL_WVARCHAR, 7, 0, "WVARCHAR(7)"},
      {SQL_WVARCHAR, 0, 0, "WVARCHAR(MAX)"},
      {SQL_WLONGVARCHAR, 0, 0, "LONG WVARCHAR"},
      {SQL_DECIMAL, 10, 2, "DECIMAL(10,2)"},
      {SQL_NUMERIC, 18, 0, "NUMERIC(18,0)"},
      {SQL_TINYINT, 3, 0, "TINYINT"},
      {SQL_SMALLINT, 5, 0, "SMALLINT"},
      {SQL_INTEGER, 10, 0, "INTEGER"},
      {SQL_BIGINT, 19, 0, "BIGINT"},
      {SQL_REAL, 7, 0, "REAL"},
      {SQL_FLOAT, 15, 0, "FLOAT"},
      {SQL_DOUBLE, 15, 0, "DOUBLE"},
      {SQL_BIT, 1, 0, "BIT"},
      {SQL_BINARY, 16, 0, "BINARY(16)"},
      {SQL_VARBINARY, 200, 0, "VARBINARY(200)"},
      {SQL_VARBINARY, 0, 0, "VARBINARY(MAX)"},
      {SQL_LONGVARBINARY, 0, 0, "LONG VARBINARY"},
      {SQL_DATE, 10, 0, "DATE"},
      {SQL_TIME, 8, 0, "TIME"},
      {SQL_TIME, 12, 3, "TIME(3)"},
      {-154, 16, 7, "TIME(7)"},
      {-154, 8, 0, "TIME"},
      {SQL_TIMESTAMP, 23, 0, "DATETIME"},
      {SQL_TIMESTAMP, 23, 3, "DATETIME2(3)"},
      {-155, 34, 7, "DATETIMEOFFSET"},
      {-152, 0, 0, "XML"},
      {SQL_GUID, 36, 0, "UNIQUEIDENTIFIER"},
      {99, 4, 0, "(unknown type 99)"},
      {-360, 4, 0, "(unknown type -360)"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(test.text, GDBStmt::TypeName(test.type, test.size, test.scale)) << test.type << " " << test.size;
  }
}

// The scripts answer by statement text, so the script's sql line and the statement are both built
// from this constant.
constexpr const char* kInsert = "INSERT INTO t (v) VALUES (?)";

TEST_F(DataTest, PutDataTellsWhatItSendsInTheStatementText) {
  // The lengths stand around the limit of 30 characters shown. Of 45 characters 15 are left out,
  // of 31 just one, which also needs the singular "char", and 30 fit without a remark.
  const std::string text45(45, 'x');
  const std::string text31 = "abcdefghijklmnopqrstuvwxyz01234";
  const std::string text30 = text31.substr(0, 30);
  const unsigned char bytes[5] = {0, 1, 2, 3, 4};
  const struct {
    const char* name;
    const void* data;
    SQLLEN size;
    std::string line;
  } cases[] = {
      {"45 characters", text45.c_str(), SQL_NTS,
       "\n-- param 1 is 45 chars: '" + std::string(30, 'x') + "'(+15 chars not shown)"},
      {"31 characters", text31.c_str(), SQL_NTS,
       "\n-- param 1 is 31 chars: 'abcdefghijklmnopqrstuvwxyz0123'(+1 char not shown)"},
      {"30 characters", text30.c_str(), SQL_NTS, "\n-- param 1 is 30 chars: 'abcdefghijklmnopqrstuvwxyz0123'"},
      {"1 character", "a", SQL_NTS, "\n-- param 1 is 1 char: 'a'"},
      {"NULL", nullptr, SQL_NULL_DATA, "\n-- param 1 is NULL"},
      {"binary", bytes, 5, "\n-- param 1 is 5 bytes of binary data"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    GDBConn& connection = Scripted(std::string("sql ") + kInsert + "\n  rowcount 1\n");
    GDBStmt statement(&connection);
    statement.Prepare(kInsert);
    // A size of 5 marks the binary case, as the other sizes are the negative constants SQL_NTS and
    // SQL_NULL_DATA. The NULL is therefore bound as characters.
    statement.BindParameterAtExec(1, test.size == 5 ? SQL_C_BINARY : SQL_C_CHAR);
    SendAtExec(statement, {{test.data, test.size}});
    // The log lines are appended to the statement's own text: one by PutData for the value, and
    // the closing one when ParamData finds no more parameters.
    EXPECT_EQ(kInsert + test.line + "\n-- last param, executing statement", std::string(statement.GetSQL().c_str()));
    EXPECT_EQ(1, statement.RowCount());
  }
}

TEST_F(DataTest, LongDataGoesInPiecesExceptWhereTheDriverTakesOnlyOne) {
  const std::vector<unsigned char> data(600000, 0x5a);
  // 600000 bytes go out as 262144 + 262144 + 75712. For SQLite the same bytes must go in a single
  // call.
  const struct {
    const char* dbms;
    std::vector<std::string> puts;
  } cases[] = {
      {"FennorScript", {"SQLPutData 262144", "SQLPutData 262144", "SQLPutData 75712"}},
      {"SQLite", {"SQLPutData 600000"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.dbms);
    // The scripted source merely reports another DBMS name, so it is this name that decides
    // between one piece and several.
    GDBConn& connection =
        Scripted(std::string("info SQL_DBMS_NAME ") + test.dbms + "\nsql " + kInsert + "\n  rowcount 1\n");
    GDBStmt statement(&connection);
    statement.Prepare(kInsert);
    statement.BindParameterAtExec(1, SQL_C_BINARY, nullptr, static_cast<SQLLEN>(data.size()));
    SendAtExec(statement, {{data.data(), static_cast<SQLLEN>(data.size())}});
    std::vector<std::string> puts;
    for (const std::string& line : OdbcEnv::Get().CallLog()) {
      // Position 0 keeps the lines that begin with the call's name, in the order of the calls.
      if (line.rfind("SQLPutData", 0) == 0) puts.push_back(line);
    }
    EXPECT_EQ(test.puts, puts);
  }
}

// SQL_NEED_DATA is an answer only for a statement that bound parameters to
// be sent at execution; a driver asking for data nobody will send fails
// the statement.
TEST_F(DataTest, NeedDataIsAFailureWithoutParametersSentAtExecution) {
  for (const bool bound_by_statement : {true, false}) {
    SCOPED_TRACE(bound_by_statement ? "bound by the statement" : "bound behind its back");
    GDBConn& connection = Scripted(std::string("sql ") + kInsert + "\n  rowcount 1\n");
    GDBStmt statement(&connection);
    // ODBC keeps the address of this indicator and reads it at execution, so it is declared
    // outside the block that binds it and lives until ExecDirect.
    SQLLEN at_exec = SQL_DATA_AT_EXEC;
    if (bound_by_statement) {
      // Without a prepared text the driver cannot describe the parameter.
      GDBColumn column;
      column.type = SQL_VARCHAR;
      column.size = 10;
      statement.BindParameterAtExec(1, SQL_C_CHAR, &column);
    } else {
      // Binding straight through ODBC leaves the statement object unaware of the parameter. The
      // driver answers SQL_NEED_DATA just the same, and the statement must turn that into D019.
      ASSERT_EQ(SQL_SUCCESS,
                platform::odbc::SQLBindParameter(statement.GetHandle(), 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10,
                                                 0, reinterpret_cast<SQLPOINTER>(1), 0, &at_exec));
    }
    // Starts as an error, so that an ExecDirect that throws cannot leave a value that looks like
    // SQL_NEED_DATA.
    SQLRETURN rc = SQL_ERROR;
    GExcHolder failure = Catch([&] { rc = statement.ExecDirect(kInsert, 0, nullptr); });
    if (bound_by_statement) {
      EXPECT_EQ("", CodeOf(failure));
      EXPECT_EQ(SQL_NEED_DATA, rc);
    } else {
      EXPECT_EQ("D019", CodeOf(failure));
    }
  }
}

TEST_F(DataTest, ParametersAreDescribedByTheDriverUnlessAColumnSaysHow) {
  GDBConn& connection = Scripted("sql SELECT ?\n  column n 4\n  row 1\n");
  GDBStmt statement(&connection);
  statement.Prepare("SELECT ?");
  char text[] = "12";
  statement.BindParameter(1, SQL_C_CHAR, text);
  // With a column given, the type, size and digits come from it and the driver is not asked, which
  // the count of 0 for parameter 2 confirms.
  GDBColumn column;
  column.type = SQL_DECIMAL;
  column.size = 10;
  column.digits = 2;
  statement.BindParameter(2, SQL_C_CHAR, text, &column);
  std::vector<std::string> log = OdbcEnv::Get().CallLog();
  EXPECT_EQ(1, CountLines(log, "SQLDescribeParam 1"));
  EXPECT_EQ(0, CountLines(log, "SQLDescribeParam 2"));
  EXPECT_EQ(1, CountLines(log, "SQLBindParameter 1 1 12 255 0")) << "the driver's description";
  EXPECT_EQ(1, CountLines(log, "SQLBindParameter 2 1 3 10 2")) << "the column's description";
  statement.Reset();
  EXPECT_EQ(1, CountLines(OdbcEnv::Get().CallLog(), "SQLFreeStmt RESET_PARAMS")) << "Reset unbinds parameters";
}

// GetData on 25 characters with a 10-byte buffer: 9, 9 and 7 bytes, then
// nothing more, whatever the driver.
class GetDataTest : public DataTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(GetDataTest, CharacterDataComesInBufferSizedPieces) {
  const std::string dsn = GetParam();
  constexpr const char* kQuery = "SELECT 'abcdefghijklmnopqrstuvwxy'";
  if (dsn == kPostgresDsn) {
    // A PostgreSQL server that is not running fails the test; it is not skipped.
    ASSERT_TRUE(OdbcEnv::PostgresRunning());
  }
  GDBConn& connection =
      dsn == kScriptDsn ? Scripted(std::string("sql ") + kQuery + "\n  column s 12\n  row abcdefghijklmnopqrstuvwxy\n")
                        : Source(dsn);
  GDBStmt statement(&connection);
  statement.ExecDirect(kQuery, 0, nullptr);
  ASSERT_TRUE(statement.Fetch());
  // One of the ten bytes goes to the terminating zero, so a call brings at most nine characters.
  char buffer[10];
  std::vector<int> counts;
  std::string text;
  // Three calls bring 9 + 9 + 7 = 25 characters. The fourth must return 0, which is how a caller
  // learns that the value has ended.
  for (int i = 0; i < 4; ++i) {
    counts.push_back(statement.GetData(1, SQL_C_CHAR, buffer, sizeof buffer));
    // Each piece is zero-terminated and can be appended as text. After a call that brought nothing
    // the buffer may still hold the previous piece, so it is left alone.
    if (counts.back() > 0) text += buffer;
  }
  EXPECT_EQ(std::vector<int>({9, 9, 7, 0}), counts);
  EXPECT_EQ("abcdefghijklmnopqrstuvwxy", text);
}

INSTANTIATE_TEST_SUITE_P(Drivers, GetDataTest, ::testing::Values(kScriptDsn, kSqliteDsn, kPostgresDsn));

TEST_F(DataTest, LongColumnsAreReadInOneCallOrInPieces) {
  // A short value of known size gets a buffer for it and its zero, 100 + 1, and one call. A long
  // one is read in pieces of 16384: 40000 characters are 16383 + 16383 + 7234, and a fourth call
  // ends the reading. Without a total, 20000 characters take two pieces and the ending call.
  const struct {
    const char* name;
    const char* column;
    int length;
    int calls;  // SQLGetData calls after the size query
    int buffer;
  } cases[] = {
      {"short", "column s -1", 100, 1, 101},
      {"long", "column s -1", 40000, 4, 16384},
      {"no total", "column s -1 nototal=1", 20000, 3, 16384},
      {"long binary", "column b -4", 40000, 4, 16384},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    GDBConn& connection = Scripted("sql SELECT s FROM t\n  " + std::string(test.column) + "\n  row \\{" +
                                   std::to_string(test.length) + "*a}\n");
    GDBStmt statement(&connection);
    statement.ExecDirect("SELECT s FROM t", 0, nullptr);
    ASSERT_TRUE(statement.Fetch());
    // The type is recognised by its code in the script's column line: -4 is SQL_LONGVARBINARY, -1
    // is SQL_LONGVARCHAR.
    const bool binary = std::string(test.column).find("-4") != std::string::npos;
    refptr<ZenItem> value = statement.ReadData(1, binary ? SQL_LONGVARBINARY : SQL_LONGVARCHAR, 0);
    EXPECT_EQ(binary ? ZEN_BINARY : ZEN_STRING, value->Type());
    EXPECT_EQ(std::string(test.length, 'a'), std::string(value->GetCStr().c_str(), value->GetCStr().GetLength()));
    const std::string read =
        "SQLGetData 1 " + std::to_string(binary ? SQL_C_BINARY : SQL_C_CHAR) + " " + std::to_string(test.buffer);
    const std::vector<std::string> log = OdbcEnv::Get().CallLog();
    // The size query asks for binary data (-2) into a buffer of 0 bytes, for character columns
    // too. It differs from the reads counted below by its buffer size.
    EXPECT_EQ(1, CountLines(log, "SQLGetData 1 -2 0")) << "the size is asked first";
    EXPECT_EQ(test.calls, CountLines(log, read));
  }
}

// A thread outside the engine (a benchmark's, a driver's callback) may run
// a statement on a given connection: nothing was registered with a thread
// context, and nothing is withdrawn from one.
TEST_F(DataTest, StatementOnAThreadOutsideTheEngine) {
  GDBConn& connection = Source(kSqliteDsn);
  std::string value;
  // The thread borrows the connection and the string by reference. Nothing else touches them until
  // join, so no lock is needed.
  std::thread outside([&] {
    GDBStmt statement(&connection);
    statement.ExecDirect("SELECT 'fine'", 0, nullptr);
    // A fetch without a row leaves the string empty, and the comparison after join then fails.
    if (statement.Fetch()) value = statement.ReadData(1, SQL_VARCHAR, 0)->GetCStr().c_str();
  });
  outside.join();
  EXPECT_EQ("fine", value);
}

TEST_F(DataTest, UnknownColumnTypeIsD022) {
  GDBConn& connection = Scripted("sql SELECT x\n  column x 12\n  row 1\n");
  GDBStmt statement(&connection);
  statement.ExecDirect("SELECT x", 0, nullptr);
  ASSERT_TRUE(statement.Fetch());
  // ReadData goes by the type its caller passes, not by the column's own, which is the known type
  // 12 here.
  GExcHolder failure = Catch([&] { statement.ReadData(1, 101, 0); });
  EXPECT_EQ("D022", CodeOf(failure));
  EXPECT_EQ("101", ParamOf(failure, "type"));
}

TEST_F(DataTest, ColumnAttributeLongerThanTheBufferIsReadWhole) {
  const std::string name(200, 'n');
  GDBConn& connection = Scripted("sql SELECT 1\n  column short 4\n  column " + name + " 4\n  row 1|2\n");
  GDBStmt statement(&connection);
  statement.ExecDirect("SELECT 1", 0, nullptr);
  EXPECT_STREQ("short", statement.ColAttributes(1, SQL_COLUMN_NAME));
  EXPECT_EQ(name, statement.ColAttributes(2, SQL_COLUMN_NAME));
  EXPECT_EQ(name, statement.ColAttributes(2, SQL_COLUMN_NAME)) << "the grown buffer is kept";
  // Column 2 takes three calls in all: the first read finds the buffer too small and repeats the
  // call with a larger one, and the second read needs one call because the larger buffer remains.
  EXPECT_EQ(3, CountLines(OdbcEnv::Get().CallLog(), "SQLColAttribute 2 1011"));
}

// The value's type and text (binary values: their bytes; unset date-times:
// "unset").
std::string Shown(const ZenItem& value) {
  std::string text;
  if (value.Type() == ZEN_BINARY) {
    const GStr& bytes = value.GetData()->AsString();
    // The cast keeps a byte such as 0xff from being sign-extended, so it prints as "ff". The loop
    // runs by length because the bytes may include zeros.
    for (size_t i = 0; i < bytes.GetLength(); ++i)
      text += GStr::Printf("%02x", static_cast<unsigned char>(bytes[i])).c_str();
  } else if (value.Type() == ZEN_DATETIME && value.GetData()->GetDateTime()->IsUnset()) {
    text = "unset";
  } else {
    text = value.GetCStr().c_str();
  }
  // The space follows even when there is no text, which is why a NULL is written as "undef " with
  // a trailing space in the tables below.
  return std::string(value.TypeName()) + " " + text;
}

// One column of a value table: its declaration, the value inserted, the
// SQL type the driver reports and the value read.
struct ValueCase {
  const char* declaration;
  // Pasted into the INSERT unchanged, so text and dates carry their own SQL quotes.
  const char* literal;
  int sql_type;
  const char* shown;
  const char* null_shown;  // the value read for NULL
};

// The result's columns as ReadData takes them, bound for it.
void BindAsDescribed(GDBStmt& statement) {
  // Filled from column 1 upwards, so the position in the list stands for the column's number.
  std::vector<GDBStmt::ReadColumn> reads;
  for (int i = 1; i <= statement.NumResultCols(); ++i) {
    const auto [type, scale] = Describe(statement, static_cast<SQLUSMALLINT>(i));
    reads.push_back({type, scale});
  }
  // Needs an executed statement, as the types come from its current result, and has to run before
  // the first Fetch.
  statement.BindReadColumns(reads);
}

// Creates a table of the cases' columns, inserts a row of their values and
// a row of NULLs, and checks what ReadData gives for each, with the columns
// read by SQLGetData and with them bound.
void CheckValues(GDBConn& connection, const std::vector<ValueCase>& cases, const char* create) {
  GDBStmt statement(&connection);
  std::string columns;
  std::string values;
  std::string nulls;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string separator = i ? ", " : "";
    // The first two SQLite cases give "n integer, c0 integer, c1 real". The column n is added in
    // front to number the rows.
    columns += separator + "c" + std::to_string(i) + " " + cases[i].declaration;
    values += separator + cases[i].literal;
    nulls += separator + "NULL";
  }
  statement.ExecDirect((std::string(create) + " v (n integer, " + columns + ")").c_str(), 0, nullptr);
  statement.ExecDirect(("INSERT INTO v VALUES (1, " + values + "), (2, " + nulls + ")").c_str(), 0, nullptr);
  // The same query is run once for each way of reading, on the same rows, so the expected texts
  // hold for both.
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound" : "by SQLGetData");
    statement.ExecDirect("SELECT * FROM v ORDER BY n", 0, nullptr);
    if (bound) BindAsDescribed(statement);
    // The rows come ordered by n: row 1 has the values and row 2 the NULLs, which matches false
    // before true here.
    for (const bool null_row : {false, true}) {
      ASSERT_TRUE(statement.Fetch());
      for (size_t i = 0; i < cases.size(); ++i) {
        // Columns count from 1 and the first is n, so case 0 is column 2.
        const auto column = static_cast<SQLUSMALLINT>(i + 2);
        const auto [type, scale] = Describe(statement, column);
        EXPECT_EQ(cases[i].sql_type, type) << cases[i].declaration;
        refptr<ZenItem> value = statement.ReadData(column, type, scale);
        EXPECT_EQ(null_row ? cases[i].null_shown : cases[i].shown, Shown(*value)) << cases[i].declaration;
      }
    }
    // Ends the open result, so that the statement can execute the next query and drops out of the
    // bound state.
    statement.Close();
  }
}

TEST_F(DataTest, ValuesByTypeOnPostgres) {
  ASSERT_TRUE(OdbcEnv::PostgresRunning());
  // A few values change on the way. The int8 is 2^53 + 1, which a double cannot hold, so it reads
  // one lower. Trailing spaces are kept for text but cut for varchar and for the padded bpchar,
  // and a uuid comes back in upper case.
  const std::vector<ValueCase> cases = {
      {"int2", "-7", SQL_SMALLINT, "number -7", "undef "},
      {"int4", "2147483647", SQL_INTEGER, "number 2147483647", "undef "},
      {"int8", "9007199254740993", SQL_BIGINT, "number 9007199254740992", "undef "},
      {"numeric(10,2)", "12.5", SQL_NUMERIC, "number 12.50", "undef "},
      {"float8", "1.25", SQL_FLOAT, "number 1.250000000", "undef "},
      {"bool", "true", SQL_BIT, "number 1", "undef "},
      {"text", "'text  '", SQL_LONGVARCHAR, "string text  ", "undef "},
      {"varchar(20)", "'vc  '", SQL_VARCHAR, "string vc", "undef "},
      {"bpchar(10)", "'bp'", SQL_CHAR, "string bp", "undef "},
      {"bytea", "'\\x00ff10'", SQL_LONGVARBINARY, "binary 00ff10", "undef "},
      {"uuid", "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", SQL_GUID, "string A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11",
       "undef "},
      {"timestamp", "'2023-05-17 08:05:09.123'", SQL_TIMESTAMP, "datetime 2023-05-17 08:05:09.123000",
       "datetime unset"},
      {"timestamptz", "'2023-05-17 08:05:09+02'", SQL_TIMESTAMP, "datetime 2023-05-17 06:05:09", "datetime unset"},
      {"date", "'2023-05-17'", SQL_DATE, "datetime 2023-05-17", "datetime unset"},
      {"time", "'08:05:09'", SQL_TIME, "datetime 08:05:09", "datetime unset"},
      {"json", "'{\"a\": 1}'", SQL_VARCHAR, "string {\"a\": 1}", "undef "},
      {"xml", "'<a>x</a>'", SQL_LONGVARCHAR, "string <a>x</a>", "undef "},
      {"interval", "'1 day 2 hours'", SQL_VARCHAR, "string 1 day 02:00:00", "undef "},
  };
  GDBConn& connection = Source(kPostgresDsn);
  // The setting belongs to the session, so it is made on the connection that reads the values.
  // With it 08:05:09+02 reads as 06:05:09; otherwise the hour would depend on the server's time
  // zone.
  GDBStmt(&connection).ExecDirect("SET TIME ZONE 'UTC'", 0, nullptr);
  CheckValues(connection, cases, "CREATE TEMPORARY TABLE");
}

TEST_F(DataTest, ValuesByTypeOnSqlite) {
  // SQLite's numeric is reported as SQL_DOUBLE, so 12.5 shows nine decimals here, where
  // PostgreSQL's numeric(10,2) shows two.
  const std::vector<ValueCase> cases = {
      {"integer", "-7", SQL_INTEGER, "number -7", "undef "},
      {"real", "2.5", SQL_DOUBLE, "number 2.500000000", "undef "},
      {"text", "'text  '", SQL_LONGVARCHAR, "string text  ", "undef "},
      {"varchar(20)", "'vc  '", SQL_VARCHAR, "string vc", "undef "},
      {"blob", "x'00ff10'", SQL_BINARY, "binary 00ff10", "undef "},
      {"numeric", "12.5", SQL_DOUBLE, "number 12.500000000", "undef "},
      {"timestamp", "'2023-05-17 08:05:09'", SQL_TIMESTAMP, "datetime 2023-05-17 08:05:09", "datetime unset"},
      {"date", "'2023-05-17'", SQL_DATE, "datetime 2023-05-17", "datetime unset"},
  };
  CheckValues(Source(kSqliteDsn), cases, "CREATE TABLE");
}

// A value SQLite stored against its column's type reads as the driver
// gives it, read directly as through the driver: a text that is no number
// in a numeric column is NULL, not a 0 the page could take for a stored
// one (a text that begins with a number is that number); a blob in a text
// column is its bytes, not its hex form cut at the blob's length.
TEST_F(DataTest, ValuesAgainstTheColumnTypeOnSqlite) {
  // The limits of "begins with a number": '12abc' is 12 and '-.5 m' is -0.5, but ' - 3' has a
  // space between sign and digit, '.' has no digit, and the blob x'3132' is no number although its
  // bytes spell "12". An empty blob in a text column stays an empty binary, not a NULL.
  const std::vector<ValueCase> cases = {
      {"integer", "'not a number'", SQL_INTEGER, "undef ", "undef "},
      {"integer", "''", SQL_INTEGER, "undef ", "undef "},
      {"integer", "' - 3'", SQL_INTEGER, "undef ", "undef "},
      {"integer", "x'3132'", SQL_INTEGER, "undef ", "undef "},
      {"integer", "'12abc'", SQL_INTEGER, "number 12", "undef "},
      {"real", "'-.5 m'", SQL_DOUBLE, "number -0.500000000", "undef "},
      {"real", "'.'", SQL_DOUBLE, "undef ", "undef "},
      {"text", "x'00010203'", SQL_LONGVARCHAR, "binary 00010203", "undef "},
      {"text", "x''", SQL_LONGVARCHAR, "binary ", "undef "},
      {"text", "'plain'", SQL_LONGVARCHAR, "string plain", "undef "},
  };
  // Both SQLite data sources must give the same values for the same rows.
  for (const char* dsn : {kSqliteDsn, kSqliteOdbcDsn}) {
    SCOPED_TRACE(dsn);
    // Source removes just the file of kSqliteDsn. The other database is removed here, or CREATE
    // TABLE would meet the table of an earlier run.
    std::remove(OdbcEnv::Get().sqlite_odbc_database().c_str());
    CheckValues(Source(dsn), cases, "CREATE TABLE");
  }
}

// Long text and binary values go in at execution and come back whole.
class RoundTripTest : public DataTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RoundTripTest, LongValuesRoundTrip) {
  const bool postgres = std::string(GetParam()) == kPostgresDsn;
  if (postgres) {
    ASSERT_TRUE(OdbcEnv::PostgresRunning());
  }
  std::string text;
  // Numbered lines make a lost, repeated or swapped piece visible, which a run of one character
  // would hide.
  for (int i = 0; text.size() < 600000; ++i) text += "line " + std::to_string(i) + "\n";
  std::vector<unsigned char> bytes(600000);
  // The term i * 7 alone repeats after 256 bytes. Adding i / 251 shifts the pattern: byte 0 is 0,
  // while byte 256 is 1792 + 1, which is 1 in a byte. Zero bytes occur as well.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
  GDBConn& connection = Source(GetParam());
  GDBStmt statement(&connection);
  statement.ExecDirect(postgres ? "CREATE TEMPORARY TABLE big (t text, b bytea)" : "CREATE TABLE big (t text, b blob)",
                       0, nullptr);
  // The first length is below the piece size of 262144 seen above, the second well beyond it.
  for (const size_t length : {size_t{40000}, text.size()}) {
    SCOPED_TRACE(length);
    const std::string value = text.substr(0, length);
    statement.Prepare("INSERT INTO big (t) VALUES (?)");
    statement.BindParameterAtExec(1, SQL_C_CHAR);
    SendAtExec(statement, {{value.c_str(), SQL_NTS}});
    // No WHERE is needed, because the table holds one row: the DELETE at the end of the round
    // empties it.
    statement.Prepare("UPDATE big SET b = ?");
    // The length is announced when binding, since SQLite's driver refuses a blob whose length was
    // left open, as the test after this one shows.
    statement.BindParameterAtExec(1, SQL_C_BINARY, nullptr, static_cast<SQLLEN>(bytes.size()));
    SendAtExec(statement, {{bytes.data(), static_cast<SQLLEN>(bytes.size())}});
    EXPECT_NE(std::string::npos,
              std::string(statement.GetSQL().c_str()).find("-- param 1 is 600000 bytes of binary data"));
    statement.ExecDirect("SELECT t, b FROM big", 0, nullptr);
    ASSERT_TRUE(statement.Fetch());
    refptr<ZenItem> read_text = statement.ReadData(1, Describe(statement, 1).first, 0);
    refptr<ZenItem> read_bytes = statement.ReadData(2, Describe(statement, 2).first, 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of thousands of
    // characters.
    EXPECT_TRUE(value == std::string(read_text->GetCStr().c_str(), read_text->GetCStr().GetLength()));
    const GStr& got = read_bytes->GetData()->AsString();
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()) ==
                std::string(got.c_str(), got.GetLength()));
    statement.Close();
    statement.ExecDirect("DELETE FROM big", 0, nullptr);
  }
}

// SQLite's driver stores as many bytes of a value sent at execution as the
// binding announced: a value of a length left open is refused, not lost.
TEST_F(DataTest, SqliteRefusesDataOfALengthLeftOpen) {
  GDBConn& connection = Source(kSqliteDsn);
  GDBStmt statement(&connection);
  statement.ExecDirect("CREATE TABLE big (b blob)", 0, nullptr);
  statement.Prepare("INSERT INTO big (b) VALUES (?)");
  statement.BindParameterAtExec(1, SQL_C_BINARY);
  // Execute and ParamData still ask for the data as usual; the refusal comes with PutData.
  ASSERT_EQ(SQL_NEED_DATA, statement.Execute());
  SQLPOINTER token = nullptr;
  ASSERT_EQ(SQL_NEED_DATA, statement.ParamData(&token));
  const char bytes[] = "abc";
  GExcHolder failure = Catch([&] { statement.PutData(bytes, 3); });
  EXPECT_EQ("D019", CodeOf(failure));
  ASSERT_TRUE(statement.GetLastError());
  // HY090 is ODBC's state for an invalid string or buffer length. The exception has the engine's
  // code, and the driver's state is read from the statement's last error.
  EXPECT_EQ("HY090", statement.GetLastError()->GetStates());
}

INSTANTIATE_TEST_SUITE_P(Drivers, RoundTripTest, ::testing::Values(kSqliteDsn, kPostgresDsn));

// Every value of every row of the statement's current result, as Shown
// gives it, read by the columns' own types.
std::vector<std::string> RowsShown(GDBStmt& statement) {
  // Reads on until Fetch finds no more rows and leaves the result open, so the caller closes it or
  // moves on to the next one.
  std::vector<std::string> rows;
  while (statement.Fetch()) {
    std::string row;
    for (int i = 1; i <= statement.NumResultCols(); ++i) {
      // Described anew for each value, so the function also suits a later result with other
      // columns.
      const auto [type, scale] = Describe(statement, static_cast<SQLUSMALLINT>(i));
      row += (i > 1 ? " | " : "") + Shown(*statement.ReadData(static_cast<SQLUSMALLINT>(i), type, scale));
    }
    rows.push_back(row);
  }
  return rows;
}

// A prepared statement executed again after a commit is work of the new
// transaction: each commit stores it, as a second connection sees.
class ReusedStatementTest : public DataTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ReusedStatementTest, EachExecutionAfterACommitIsCommitted) {
  if (std::string(GetParam()) == kPostgresDsn) {
    ASSERT_TRUE(OdbcEnv::PostgresRunning());
  }
  // The table cannot be temporary, because a second connection has to see it. The process id keeps
  // apart the tables of test runs that use the same PostgreSQL database.
  const std::string table = "reused_inserts_" + std::to_string(::getpid());
  GDBConn& connection = Source(GetParam());
  {
    // The block ends the setup statement before the commit that makes the table visible to others.
    GDBStmt setup(&connection);
    setup.ExecDirect(("DROP TABLE IF EXISTS " + table).c_str(), 0, nullptr);
    setup.Close();
    setup.ExecDirect(("CREATE TABLE " + table + " (n integer)").c_str(), 0, nullptr);
  }
  connection.Commit();
  GDBStmt insert(&connection);
  // Prepared once, before the loop, so the later rounds execute a statement that was prepared
  // before the previous commit.
  insert.Prepare(("INSERT INTO " + table + " VALUES (7)").c_str());
  // Three rounds must leave three rows. If an execution after a commit were not counted as work of
  // a new transaction, its row would be missing from the count below.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(SQL_SUCCEEDED(insert.Execute()));
    connection.Commit();
  }
  // Built by hand, because Source would replace the connection under test and remove the SQLite
  // file. The context is declared first and so outlives its connection.
  const refptr<GDBContext> other_context = StringContext(std::string("DSN=") + GetParam());
  GDBConn other(other_context.get());
  {
    // The block ends the counting statement before the table is dropped on the same connection.
    GDBStmt count(&other);
    count.ExecDirect(("SELECT COUNT(*) FROM " + table).c_str(), 0, nullptr);
    EXPECT_EQ(RowsShown(count), std::vector<std::string>{"number 3"});
  }
  GDBStmt drop(&other);
  drop.ExecDirect(("DROP TABLE " + table).c_str(), 0, nullptr);
  other.Commit();
}

INSTANTIATE_TEST_SUITE_P(Drivers, ReusedStatementTest, ::testing::Values(kSqliteDsn, kPostgresDsn));

// Columns bound for ReadData: a character value longer than its buffer
// (and longer than its column declares, which SQLite allows) is read whole,
// the rows around it and their NULLs stay right, and the next result of the
// statement, of other columns, is bound anew.
class BoundReadTest : public DataTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BoundReadTest, LongTextNullsAndTheNextResultReadAsBySQLGetData) {
  const bool postgres = std::string(GetParam()) == kPostgresDsn;
  if (postgres) {
    ASSERT_TRUE(OdbcEnv::PostgresRunning());
  }
  GDBConn& connection = Source(GetParam());
  GDBStmt statement(&connection);
  // PostgreSQL enforces the declared length, so its column must be wide enough for the 5003
  // characters. SQLite does not, which allows a value far beyond varchar(10).
  statement.ExecDirect(postgres ? "CREATE TEMPORARY TABLE b (n integer, s varchar(6000), a numeric(12,4))"
                                : "CREATE TABLE b (n integer, s varchar(10), a numeric(12,4))",
                       0, nullptr);
  // The different ending shows whether the tail arrived; a value cut short would hold nothing but
  // x.
  const std::string long_text = std::string(5000, 'x') + "end";
  // Short values and NULLs stand before and after the long text, so a length or NULL mark left
  // over from a neighbouring row would show.
  statement.ExecDirect(("INSERT INTO b VALUES (1, 'short  ', 1.5), (2, '" + long_text + "   ', NULL), (3, NULL, " +
                        "-12345678.1234), (4, 'after', 0.0001)")
                           .c_str(),
                       0, nullptr);
  // Each query's rows, with the row (by its position) that holds the long
  // text and the column of it.
  const struct {
    const char* query;
    size_t rows;
    // Counted from 0. The long text is the row with n = 2: second of 1, 2, 3, 4, last of 4, 3, 2
    // in the descending query, and first of 2, 3, 4.
    size_t long_row;
  } cases[] = {
      {"SELECT n, s, a FROM b ORDER BY n", 4, 1},
      {"SELECT s, n FROM b WHERE n > 1 ORDER BY n DESC", 3, 2},
      {"SELECT a, n, s FROM b WHERE n > 1 ORDER BY n", 3, 0},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.query);
    std::vector<std::vector<std::string>> results;
    for (const bool bound : {false, true}) {
      statement.ExecDirect(one.query, 0, nullptr);
      // Bound again after each execution, because the three queries return their columns in
      // different orders and numbers.
      if (bound) BindAsDescribed(statement);
      results.push_back(RowsShown(statement));
      statement.Close();
    }
    // Stops the test on a wrong row count, since long_row is used as an index below.
    ASSERT_EQ(one.rows, results[1].size());
    EXPECT_TRUE(results[0] == results[1]) << "the bound rows differ from the rows read by SQLGetData";
    EXPECT_NE(std::string::npos, results[1][one.long_row].find("string " + long_text))
        << "the long text is not whole";
  }
  // The rest sends two queries in one text, which is tried on PostgreSQL alone.
  if (!postgres) return;
  // Two results of one statement: the second has other columns and types.
  statement.ExecDirect("SELECT n, a FROM b WHERE n = 1; SELECT s, n, a FROM b WHERE n = 2", 0, nullptr);
  BindAsDescribed(statement);
  EXPECT_EQ(std::vector<std::string>{"number 1 | number 1.5000"}, RowsShown(statement));
  ASSERT_TRUE(statement.MoreResults());
  // MoreResults has moved to the second result, so describing now gives its columns s, n, a. The
  // binding made for n and a would not fit them.
  BindAsDescribed(statement);
  const std::vector<std::string> second = RowsShown(statement);
  ASSERT_EQ(1u, second.size());
  EXPECT_EQ(0u, second[0].find("string " + long_text)) << "the long text is not whole";
  // The last " | number" starts the part after the long text, so the two short columns are checked
  // exactly, with the trailing space of "undef ".
  EXPECT_EQ(" | number 2 | undef ", second[0].substr(second[0].rfind(" | number")));
}

INSTANTIATE_TEST_SUITE_P(Drivers, BoundReadTest, ::testing::Values(kSqliteDsn, kPostgresDsn));

}  // namespace
}  // namespace testing_support
