// The engine's log tables on a real database: the default context on
// SQLite or PostgreSQL (a schema of the test process's own there), the
// tables of the example DDL files, their details read, and a background
// thread (the flushes' deadline and the query log need one).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/host/bgthread.h"
#include "tests/db/ident_fixture.h"
#include "tests/db/odbc2.h"

namespace testing_support {

// The statements of an example DDL file (comments dropped, split at ";").
inline std::vector<std::string> ExampleStatements(const std::string& name) {
  std::ifstream file(std::string(FENNOR_SOURCE_DIR) + "/examples/" + name);
  std::string text;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("--", 0) != 0) text += line + "\n";
  }
  std::vector<std::string> statements;
  std::stringstream parts(text);
  for (std::string statement; std::getline(parts, statement, ';');) {
    if (statement.find_first_not_of(" \n") != std::string::npos) statements.push_back(statement);
  }
  return statements;
}

// The rows of a query on a connection of its own ("NULL" for nulls).
inline std::vector<std::vector<std::string>> QueryRows(const std::string& connection_string, const std::string& sql) {
  Odbc2Env env;
  Odbc2Connection connection(env);
  EXPECT_TRUE(SQL_SUCCEEDED(connection.DriverConnect(connection_string))) << Describe(connection.Errors());
  Odbc2Statement statement(connection);
  EXPECT_TRUE(SQL_SUCCEEDED(statement.ExecDirect(sql))) << sql << ": " << Describe(statement.Errors());
  return statement.FetchAll();
}

class LogTablesTest : public DbTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    connection_string_ = std::string("DSN=") + kSqliteDsn;
    std::string ddl = "logtables-sqlite.sql";
    if (GetParam() == Backend::kPostgres) {
      ASSERT_TRUE(OdbcEnv::PostgresRunning());
      const std::string schema = "logs_" + std::to_string(::getpid());
      RunCommitted(std::string("DSN=") + kPostgresDsn,
                   {"DROP SCHEMA IF EXISTS " + schema + " CASCADE", "CREATE SCHEMA " + schema});
      connection_string_ = std::string("DSN=") + kPostgresDsn + ";ConnSettings=SET search_path TO " + schema;
      drop_schema_ = "DROP SCHEMA IF EXISTS " + schema + " CASCADE";
      ddl = "logtables-postgresql.sql";
    }
    std::vector<std::string> statements = {"DROP TABLE IF EXISTS reqlog_row", "DROP TABLE IF EXISTS reqlog_string",
                                           "DROP TABLE IF EXISTS querylog"};
    for (const std::string& statement : ExampleStatements(ddl)) statements.push_back(statement);
    Sql(statements);
    global_->SetDefaultContextName("appdb");
    ASSERT_TRUE(global_->GetDBContext(nullptr, connection_string_.c_str(), false));
    global_->InitAllTables(true);
    ASSERT_TRUE(global_->GetBackgroundThread(true));
  }

  void TearDown() override {
    if (!drop_schema_.empty()) RunCommitted(std::string("DSN=") + kPostgresDsn, {drop_schema_});
    DbTest::TearDown();
  }

  void Sql(const std::vector<std::string>& statements) const { RunCommitted(connection_string_, statements); }

  std::vector<std::vector<std::string>> Rows(const std::string& sql) const { return QueryRows(connection_string_, sql); }
  std::string Value(const std::string& sql) const {
    const auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }

  std::string connection_string_;
  std::string drop_schema_;
};

}  // namespace testing_support
