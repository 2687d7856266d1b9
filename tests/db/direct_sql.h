// SQL run beside the engine, on a connection of its own that commits each
// statement at once: setting up fixtures and seeing what others committed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/db/odbc2.h"

namespace testing_support {

// Runs the SQL on the data source.
inline void RunDirect(const char* dsn, const std::string& sql) {
  Odbc2Env env;
  Odbc2Connection connection(env);
  ASSERT_EQ(SQL_SUCCESS, connection.Connect(dsn)) << Describe(connection.Errors());
  Odbc2Statement statement(connection);
  ASSERT_TRUE(SQL_SUCCEEDED(statement.ExecDirect(sql))) << sql << ": " << Describe(statement.Errors());
}

// Runs the statements in turn on one connection to the data source.
inline void RunDirectAll(const char* dsn, const std::vector<std::string>& statements) {
  Odbc2Env env;
  Odbc2Connection connection(env);
  ASSERT_EQ(SQL_SUCCESS, connection.Connect(dsn)) << Describe(connection.Errors());
  for (const std::string& sql : statements) {
    Odbc2Statement statement(connection);
    ASSERT_TRUE(SQL_SUCCEEDED(statement.ExecDirect(sql))) << sql << ": " << Describe(statement.Errors());
  }
}

// The first column of the first row of a query ("" without rows).
inline std::string QueryDirect(const char* dsn, const std::string& sql) {
  Odbc2Env env;
  Odbc2Connection connection(env);
  EXPECT_EQ(SQL_SUCCESS, connection.Connect(dsn)) << Describe(connection.Errors());
  Odbc2Statement statement(connection);
  EXPECT_TRUE(SQL_SUCCEEDED(statement.ExecDirect(sql))) << sql << ": " << Describe(statement.Errors());
  const auto rows = statement.FetchAll();
  return rows.empty() ? "" : rows[0][0];
}

}  // namespace testing_support
