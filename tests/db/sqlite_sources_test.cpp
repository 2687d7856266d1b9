// The two kinds of SQLite data source: fen_sqlite, whose driver is
// "SQLite3" and which the engine reads through libsqlite3 directly, and
// fen_sqlite_odbc, the same driver under another name, which goes through
// unixODBC. The direct one answers as the driver does (column types, value
// texts, catalogue rows, the states, native codes and messages of errors),
// but keeps each value in its own type and loads no driver; the driver's
// one keeps working for connecting, reading, writing, transactions and
// errors.
#include <gtest/gtest.h>
#include <sqlext.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/db/dberror.h"
#include "common/db/dbstmt.h"
#include "platform/odbccalls.h"
#include "tests/db/db_fixture.h"

namespace {

using testing_support::Catch;
using testing_support::CodeOf;
using testing_support::DbTest;
using testing_support::kSqliteDsn;
using testing_support::kSqliteOdbcDsn;
using testing_support::OdbcEnv;
using testing_support::ParamOf;

// A value as text for the comparisons: "NULL" for NULL.
constexpr char kNullText[] = "NULL";

// The rows of the statement's current result, each value read as text.
std::vector<std::string> ResultRows(GDBStmt& statement) {
  std::vector<std::string> rows;
  const int count = statement.NumResultCols();
  while (statement.Fetch()) {
    std::string row;
    for (int column = 1; column <= count; ++column) {
      char text[512] = {};
      const int length = statement.GetData(static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, text, sizeof text);
      row += (length < 0 ? kNullText : text) + std::string("|");
    }
    rows.push_back(row);
  }
  return rows;
}

// The description of the current result's columns: name, SQL type, size.
std::vector<std::string> ResultColumns(GDBStmt& statement) {
  std::vector<std::string> columns;
  const int count = statement.NumResultCols();
  for (int column = 1; column <= count; ++column) {
    const GDBStmt::ColumnDescription description = statement.DescribeCol(static_cast<SQLUSMALLINT>(column));
    columns.push_back(std::string(description.name.c_str()) + " " + std::to_string(description.sql_type) + " " +
                      std::to_string(description.size));
  }
  return columns;
}

SQLCHAR* Name(const char* text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)); }

class SqliteSourcesTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    std::remove(OdbcEnv::Get().sqlite_database().c_str());
    std::remove(OdbcEnv::Get().sqlite_odbc_database().c_str());
  }

  // A new connection to the data source (a context of its own).
  GDBConn& Open(const std::string& dsn) {
    contexts_.push_back(StringContext("DSN=" + dsn));
    connections_.push_back(std::make_unique<GDBConn>(contexts_.back().get()));
    return *connections_.back();
  }

  // Runs the statements and commits.
  static void Run(GDBConn& connection, const std::vector<std::string>& statements) {
    {
      GDBStmt statement(&connection);
      for (const std::string& sql : statements) {
        statement.ExecDirect(sql.c_str(), 0, nullptr);
        statement.Close();
      }
    }
    connection.Commit();
  }

  // Notes the names of the result columns of queries over two tables.
  static void ReadNames(GDBConn& connection, std::vector<std::string>& answers) {
    Run(connection, {"CREATE TABLE t (id INTEGER, x TEXT)", "CREATE TABLE u (id INTEGER, y TEXT)"});
    GDBStmt statement(&connection);
    for (const char* sql :
         {"SELECT * FROM t JOIN u ON t.id = u.id", "SELECT a.id AS ident, a.x, 1 + 1, a.x || 'z' FROM t a"}) {
      statement.ExecDirect(sql, 0, nullptr);
      const std::vector<std::string> columns = ResultColumns(statement);
      answers.insert(answers.end(), columns.begin(), columns.end());
      statement.Close();
    }
  }

  // Notes how the connection flushes its commits (PRAGMA synchronous).
  static void ReadSynchronous(GDBConn& connection, std::vector<std::string>& answers) {
    GDBStmt statement(&connection);
    statement.ExecDirect("PRAGMA synchronous", 0, nullptr);
    const std::vector<std::string> rows = ResultRows(statement);
    answers.insert(answers.end(), rows.begin(), rows.end());
  }

  // Makes the schema on each source, has read note what it reads there on
  // a statement of a new connection, and expects both notes alike.
  void ExpectAlike(const std::vector<std::string>& schema,
                   const std::function<void(GDBStmt& statement, std::vector<std::string>& answers)>& read) {
    std::vector<std::string> answers[2];
    const char* sources[] = {kSqliteDsn, kSqliteOdbcDsn};
    for (int i = 0; i < 2; ++i) {
      GDBConn& connection = Open(sources[i]);
      Run(connection, schema);
      GDBStmt statement(&connection);
      read(statement, answers[i]);
    }
    EXPECT_EQ(answers[1], answers[0]);
  }

  std::vector<refptr<GDBContext>> contexts_;
  std::vector<std::unique_ptr<GDBConn>> connections_;
};

const std::vector<std::string> kItemsTable = {
    "CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL, amount NUMERIC(10,2), "
    "created DATETIME, note TEXT, day DATE, at TIME, big BIGINT, flag BIT, ratio REAL, code CHAR(3), "
    "small SMALLINT, loose)",
    "INSERT INTO items VALUES (1, 'first', 12.5, '2024-01-02 03:04:05', 'a note', '2024-01-02', '03:04:05', "
    "1234567890123, 1, 0.25, 'abc', 7, 'any')",
    "INSERT INTO items (id, name) VALUES (2, 'second')",
    "CREATE TABLE blobs (b BLOB, loose)",
    "INSERT INTO blobs VALUES (x'00abcd', x'ff')",
};

TEST_F(SqliteSourcesTest, ResultsAreDescribedAndReadAsTheDriverDoes) {
  const char* queries[] = {
      "SELECT * FROM items ORDER BY id",
      "SELECT id, count(*), max(created), NULL, 'x', 2.5, id + 1, length(name) FROM items GROUP BY id",
      "SELECT name, amount FROM items WHERE id > 100",
      "PRAGMA table_info(items)",
      "SELECT b, loose, x'0a' FROM blobs",
  };
  ExpectAlike(kItemsTable, [&](GDBStmt& statement, std::vector<std::string>& answers) {
    for (const char* sql : queries) {
      statement.ExecDirect(sql, 0, nullptr);
      for (const std::vector<std::string>& part : {ResultColumns(statement), ResultRows(statement)}) {
        answers.insert(answers.end(), part.begin(), part.end());
      }
      answers.push_back("--");
      statement.Close();
    }
  });
}

TEST_F(SqliteSourcesTest, CatalogueRowsAreTheDriversRows) {
  const std::vector<std::string> schema = {
      "CREATE TABLE parent (pid INTEGER PRIMARY KEY AUTOINCREMENT, code VARCHAR(10) UNIQUE, x DECIMAL(8,3) "
      "DEFAULT 4, s VARCHAR(5) NOT NULL DEFAULT 'abc', d DATE DEFAULT CURRENT_DATE, m MEMO, b BLOB, f FLOAT)",
      "CREATE TABLE child (cid INTEGER, pid INTEGER REFERENCES parent (pid) ON DELETE CASCADE, k2 VARCHAR(5) NOT "
      "NULL, PRIMARY KEY (cid, k2))",
      "CREATE INDEX child_k ON child (k2, pid)",
      "CREATE TABLE tagged (name VARCHAR(20) NOT NULL UNIQUE, a INTEGER, b INTEGER, note TEXT, UNIQUE (a, b))",
      "CREATE UNIQUE INDEX tagged_note ON tagged (note)",
      "CREATE VIEW parents AS SELECT * FROM parent",
  };
  using Listing = SQLRETURN (*)(SQLHSTMT handle, const char* table);
  const struct {
    const char* what;
    const char* table;
    Listing list;
  } listings[] = {
      {"tables", "",
       [](SQLHSTMT handle, const char*) {
         return platform::odbc::SQLTables(handle, nullptr, 0, nullptr, 0, nullptr, 0, Name("'TABLE','VIEW'"), SQL_NTS);
       }},
      {"columns", "parent",
       [](SQLHSTMT handle, const char* table) {
         return platform::odbc::SQLColumns(handle, nullptr, 0, nullptr, 0, Name(table), SQL_NTS, nullptr, 0);
       }},
      {"columns", "child",
       [](SQLHSTMT handle, const char* table) {
         return platform::odbc::SQLColumns(handle, nullptr, 0, nullptr, 0, Name(table), SQL_NTS, nullptr, 0);
       }},
      {"primary keys", "child",
       [](SQLHSTMT handle, const char* table) {
         return platform::odbc::SQLPrimaryKeys(handle, nullptr, 0, nullptr, 0, Name(table), SQL_NTS);
       }},
      {"primary keys", "tagged",
       [](SQLHSTMT handle, const char* table) {
         return platform::odbc::SQLPrimaryKeys(handle, nullptr, 0, nullptr, 0, Name(table), SQL_NTS);
       }},
      {"foreign keys", "child",
       [](SQLHSTMT handle, const char* table) {
         return platform::odbc::SQLForeignKeys(handle, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                               Name(table), SQL_NTS);
       }},
      {"indexes", "child",
       [](SQLHSTMT handle, const char* table) {
         return platform::odbc::SQLStatistics(handle, nullptr, 0, nullptr, 0, Name(table), SQL_NTS, SQL_INDEX_ALL,
                                              SQL_QUICK);
       }},
      {"indexes", "parent",
       [](SQLHSTMT handle, const char* table) {
         return platform::odbc::SQLStatistics(handle, nullptr, 0, nullptr, 0, Name(table), SQL_NTS, SQL_INDEX_ALL,
                                              SQL_QUICK);
       }},
  };
  ExpectAlike(schema, [&](GDBStmt& statement, std::vector<std::string>& answers) {
    for (const auto& listing : listings) {
      ASSERT_EQ(SQL_SUCCESS, listing.list(statement.GetHandle(), listing.table)) << listing.what;
      answers.push_back(std::string(listing.what) + " " + listing.table);
      const std::vector<std::string> rows = ResultRows(statement);
      answers.insert(answers.end(), rows.begin(), rows.end());
      statement.Close();
    }
    // The column attributes the table reader asks for.
    statement.ExecDirect("SELECT pid, code FROM parent", 0, nullptr);
    for (const SQLUSMALLINT attribute : {SQL_COLUMN_AUTO_INCREMENT, SQL_COLUMN_UPDATABLE}) {
      for (const SQLUSMALLINT column : {1, 2}) {
        SQLLEN value = -1;
        ASSERT_EQ(SQL_SUCCESS, platform::odbc::SQLColAttributes(statement.GetHandle(), column, attribute, nullptr, 0,
                                                                nullptr, &value));
        answers.push_back("attribute " + std::to_string(attribute) + " of " + std::to_string(column) + ": " +
                          std::to_string(value));
      }
    }
    answers.push_back(std::string("table of 2: ") + statement.ColAttributes(2, SQL_COLUMN_TABLE_NAME));
    statement.Close();
  });
}

TEST_F(SqliteSourcesTest, ValuesKeepTheirOwnTypeReadDirectly) {
  // The driver turns every value into text and back: 0.1 + 0.2 comes back
  // as 0.3. Read directly the number is the one SQLite computed.
  GDBConn& connection = Open(kSqliteDsn);
  GDBStmt statement(&connection);
  statement.ExecDirect("SELECT 0.1 + 0.2, 9007199254740993", 0, nullptr);
  ASSERT_TRUE(statement.Fetch());
  EXPECT_EQ(0.1 + 0.2, statement.ReadData(1, SQL_DOUBLE, 0)->GetData()->AsNumber());
  char text[64] = {};
  ASSERT_EQ(16, statement.GetData(2, SQL_C_CHAR, text, sizeof text));
  EXPECT_STREQ("9007199254740993", text);
}

TEST_F(SqliteSourcesTest, TheDriversLibraryNamedByAPathIsNotLoaded) {
  // A connection string that names the SQLite driver by its library is read
  // directly, so it connects even where that library is missing.
  const std::string connection_string =
      "DRIVER=/nonexistent/folder/libsqlite3odbc.so;Database=" + OdbcEnv::Get().sqlite_database();
  refptr<GDBContext> context = StringContext(connection_string);
  GDBConn connection(context.get());
  Run(connection, {"CREATE TABLE t (id INTEGER)", "INSERT INTO t VALUES (5)"});
  GDBStmt statement(&connection);
  statement.ExecDirect("SELECT id FROM t", 0, nullptr);
  EXPECT_EQ(std::vector<std::string>{"5|"}, ResultRows(statement));
}

// A statement prepared before another connection added a column to its
// table fails its runs on both sources alike, with the state, native code
// and message by which the statement layer knows to prepare a kept text
// afresh; prepared again it reads the table as it is.
TEST_F(SqliteSourcesTest, AStatementWhoseTableChangedElsewhereFailsAsTheDriversDoes) {
  std::vector<std::string> answers[2];
  const char* sources[] = {kSqliteDsn, kSqliteOdbcDsn};
  for (int i = 0; i < 2; ++i) {
    GDBConn& connection = Open(sources[i]);
    Run(connection,
        {"CREATE TABLE kept (id INTEGER PRIMARY KEY, title VARCHAR(20))", "INSERT INTO kept VALUES (1, 'one')"});
    GDBStmt statement(&connection);
    statement.Prepare("SELECT * FROM kept");
    // Runs the statement; its rows, or its failure's code, states, native
    // codes and message.
    const auto run = [&] {
      std::string answer;
      const GExcHolder failure = Catch([&] {
        statement.Execute();
        answer = testing::PrintToString(ResultRows(statement));
      });
      if (failure) {
        const GDBError* error = statement.GetLastError();
        answer = CodeOf(failure) + " " + error->GetStates().c_str() + " " + error->GetNativeErrors().c_str() + " " +
                 error->GetMessageText().c_str();
      }
      statement.Close();
      connection.Rollback();
      return answer;
    };
    answers[i].push_back(run());
    Run(Open(sources[i]), {"ALTER TABLE kept ADD COLUMN extra INTEGER"});
    // The first run after the change: the driver reads the columns it
    // described, the direct layer fails at once.
    run();
    answers[i].push_back(run());
    statement.Prepare("SELECT * FROM kept");
    answers[i].push_back(run());
  }
  EXPECT_EQ(answers[0], (std::vector<std::string>{"{ \"1|one|\" }", "D019 S1000 -1 [SQLite]broken result set 2/3",
                                                  "{ \"1|one|NULL|\" }"}));
  EXPECT_EQ(answers[1], answers[0]);
}

// The odbc.ini keys that change what a user reads or keeps, set on each
// source through a connection string, act alike: NoCreat makes no missing
// file, NoTXN only pretends transactions, BigInt describes integer
// columns as BIGINT, LongNames names a table's column "table.column"
// (ShortNames keeps the short names, as without it), SyncPragma sets how
// commits are flushed (and its absence the driver's setting).
TEST_F(SqliteSourcesTest, DataSourceKeysActAsTheDriversDo) {
  using Probe = std::function<void(GDBConn& connection, std::vector<std::string>& answers)>;
  const std::string missing = OdbcEnv::Get().dir() + "/missing/none.db";
  const struct {
    const char* keys;
    Probe probe;
  } cases[] = {
      {"NoCreat=1",
       [](GDBConn& connection, std::vector<std::string>& answers) {
         const GExcHolder failure = Catch([&] { Run(connection, {"CREATE TABLE t (i INTEGER)"}); });
         answers.push_back(CodeOf(failure) + " " + ParamOf(failure, "status"));
       }},
      {"NoTXN=1",
       [](GDBConn& connection, std::vector<std::string>& answers) {
         Run(connection, {"CREATE TABLE t (i INTEGER)"});
         {
           GDBStmt statement(&connection);
           statement.ExecDirect("INSERT INTO t VALUES (1)", 0, nullptr);
         }
         connection.Rollback();
         GDBStmt statement(&connection);
         statement.ExecDirect("SELECT count(*) FROM t", 0, nullptr);
         const std::vector<std::string> rows = ResultRows(statement);
         answers.insert(answers.end(), rows.begin(), rows.end());
       }},
      {"BigInt=1",
       [](GDBConn& connection, std::vector<std::string>& answers) {
         Run(connection, {"CREATE TABLE t (i INTEGER, m MEDIUMINT, s SMALLINT, b BIGINT)",
                          "INSERT INTO t VALUES (5000000000, 1, 2, 3)"});
         GDBStmt statement(&connection);
         statement.ExecDirect("SELECT i, m, s, b, i + 1 FROM t", 0, nullptr);
         for (const std::vector<std::string>& part : {ResultColumns(statement), ResultRows(statement)}) {
           answers.insert(answers.end(), part.begin(), part.end());
         }
       }},
      {"LongNames=1", ReadNames},
      {"ShortNames=1", ReadNames},
      // Without SyncPragma the driver's synchronous setting, not the
      // library's own.
      {"Timeout=5000", ReadSynchronous},
      {"SyncPragma=OFF", ReadSynchronous},
      {"SyncPragma=FULL", ReadSynchronous},
  };
  const char* drivers[] = {"SQLite3", "{SQLite3 through unixODBC}"};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.keys);
    std::vector<std::string> answers[2];
    for (int i = 0; i < 2; ++i) {
      std::remove(OdbcEnv::Get().sqlite_database().c_str());
      const std::string file = std::string(test.keys) == "NoCreat=1" ? missing : OdbcEnv::Get().sqlite_database();
      contexts_.push_back(
          StringContext(std::string("DRIVER=") + drivers[i] + ";Database=" + file + ";" + test.keys));
      connections_.push_back(std::make_unique<GDBConn>(contexts_.back().get()));
      test.probe(*connections_.back(), answers[i]);
      connections_.back().reset();
    }
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

// The smoke subset on both kinds of source.
class SqliteSourceTest : public SqliteSourcesTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SqliteSourceTest, ConnectsReadsWritesAndEndsTransactions) {
  GDBConn& connection = Open(GetParam());
  EXPECT_EQ("SQLite", std::string(connection.GetDBMSName().c_str()));
  Run(connection, {"CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(20), amount DOUBLE, stamp DATETIME)"});
  {
    GDBStmt statement(&connection);
    statement.Prepare("INSERT INTO t VALUES (?, ?, ?, ?)");
    SQLINTEGER id = 1;
    char name[] = "first";
    double amount = 2.5;
    const std::string stamp = "2024-05-06 07:08:09";
    statement.BindParameter(1, SQL_C_SLONG, &id);
    statement.BindParameter(2, SQL_C_CHAR, name);
    statement.BindParameter(3, SQL_C_DOUBLE, &amount);
    statement.BindParameterAtExec(4, SQL_C_CHAR, nullptr, static_cast<SQLLEN>(stamp.size()));
    ASSERT_EQ(SQL_NEED_DATA, statement.Execute());
    SQLPOINTER token = nullptr;
    ASSERT_EQ(SQL_NEED_DATA, statement.ParamData(&token));
    statement.PutData(stamp.data(), static_cast<SQLLEN>(stamp.size()));
    ASSERT_TRUE(SQL_SUCCEEDED(statement.ParamData(&token)));
    EXPECT_EQ(1, statement.RowCount());
    statement.ExecDirect("CREATE TABLE other (i INTEGER)", 0, nullptr);
    EXPECT_EQ(0, statement.RowCount()) << "a definition changes no rows";
  }
  connection.Commit();
  {
    GDBStmt statement(&connection);
    statement.ExecDirect("INSERT INTO t (id, name) VALUES (2, 'rolled back')", 0, nullptr);
  }
  connection.Rollback();
  GDBStmt statement(&connection);
  statement.ExecDirect("SELECT id, name, amount, stamp FROM t ORDER BY id", 0, nullptr);
  ASSERT_TRUE(statement.Fetch());
  EXPECT_EQ(1, statement.ReadData(1, SQL_INTEGER, 0)->GetData()->AsNumber());
  EXPECT_EQ("first", std::string(statement.ReadData(2, SQL_VARCHAR, 0)->GetCStr().c_str()));
  EXPECT_EQ(2.5, statement.ReadData(3, SQL_DOUBLE, 0)->GetData()->AsNumber());
  SQL_TIMESTAMP_STRUCT stamp{};
  ASSERT_EQ(static_cast<int>(sizeof stamp), statement.GetData(4, SQL_C_TIMESTAMP, &stamp, sizeof stamp));
  EXPECT_EQ(2024, stamp.year);
  EXPECT_EQ(9, stamp.second);
  EXPECT_FALSE(statement.Fetch()) << "the rolled back row is gone";
}

TEST_P(SqliteSourceTest, ErrorsCarryTheDriversStatesCodesAndMessages) {
  GDBConn& connection = Open(GetParam());
  Run(connection,
      {"CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(20) NOT NULL)", "INSERT INTO t VALUES (1, 'one')"});
  const struct {
    const char* sql;
    const char* code;
    const char* native;
    const char* message;
  } cases[] = {
      {"INSERT INTO t VALUES (1, 'again')", "D024", "19", "[SQLite]UNIQUE constraint failed: t.id (19)"},
      {"INSERT INTO t (id) VALUES (2)", "D024", "19", "[SQLite]NOT NULL constraint failed: t.name (19)"},
      {"SELECT * FROM missing", "D019", "1", "[SQLite]no such table: missing (1)"},
      {"SELEC 1", "D019", "1", "[SQLite]near \"SELEC\": syntax error (1)"},
      {"SELECT 1; SELECT 2", "D019", "-1", "[SQLite]only one SQL statement allowed"},
      {"BEGIN", "D019", "1", "[SQLite]cannot start a transaction within a transaction (1)"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.sql);
    GDBStmt statement(&connection);
    const GExcHolder failure = Catch([&] { statement.ExecDirect(test.sql, 0, nullptr); });
    EXPECT_EQ(test.code, CodeOf(failure));
    ASSERT_NE(nullptr, statement.GetLastError());
    EXPECT_EQ("S1000", std::string(statement.GetLastError()->GetStates().c_str()));
    EXPECT_EQ(test.native, std::string(statement.GetLastError()->GetNativeErrors().c_str()));
    EXPECT_EQ(test.message, std::string(statement.GetLastError()->GetMessageText().c_str()));
  }
}

// A database that cannot grow (here its page limit, which SQLite answers as
// it answers a full disk) is one the engine cannot use now: D020 naming the
// file with SQLite's words, the driver's state, code and message kept; the
// same write succeeds once there is room again.
TEST_P(SqliteSourceTest, AFullDatabaseCannotBeUsedNowAndIsWrittenOnceThereIsRoom) {
  GDBConn& connection = Open(GetParam());
  Run(connection, {"CREATE TABLE t (id INTEGER PRIMARY KEY, data BLOB)", "INSERT INTO t VALUES (1, x'01')"});
  const std::string file = GetParam() == std::string(kSqliteDsn) ? OdbcEnv::Get().sqlite_database()
                                                                  : OdbcEnv::Get().sqlite_odbc_database();
  const char* insert = "INSERT INTO t VALUES (2, zeroblob(200000))";
  {
    GDBStmt limit(&connection);
    limit.ExecDirect("PRAGMA max_page_count = 1", 0, nullptr);
    limit.Close();
    GDBStmt statement(&connection);
    const GExcHolder failure = Catch([&] { statement.ExecDirect(insert, 0, nullptr); });
    EXPECT_EQ("D020", CodeOf(failure));
    EXPECT_EQ("the database file '" + file + "' cannot be written: database or disk is full (13)",
              ParamOf(failure, "message"));
    ASSERT_NE(nullptr, statement.GetLastError());
    EXPECT_EQ("S1000", std::string(statement.GetLastError()->GetStates().c_str()));
    EXPECT_EQ("13", std::string(statement.GetLastError()->GetNativeErrors().c_str()));
    EXPECT_EQ("[SQLite]database or disk is full (13)", std::string(statement.GetLastError()->GetMessageText().c_str()));
  }
  // SQLite has rolled the transaction back itself, which the driver does
  // not know: its rollback may fail.
  GExcHolder ended = Catch([&] { connection.Rollback(); });
  GDBConn& again = Open(GetParam());
  Run(again, {"PRAGMA max_page_count = 1000000", insert});
  GDBStmt statement(&again);
  statement.ExecDirect("SELECT group_concat(id || ':' || length(data)) FROM t", 0, nullptr);
  EXPECT_EQ(std::vector<std::string>{"1:1,2:200000|"}, ResultRows(statement));
}

INSTANTIATE_TEST_SUITE_P(Sources, SqliteSourceTest, ::testing::Values(kSqliteDsn, kSqliteOdbcDsn));

}  // namespace
