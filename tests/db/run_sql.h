// Setting up test databases: statements run on a connection of their own,
// made from a connection string, and committed.
#pragma once

#include <string>
#include <vector>

#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"

namespace testing_support {

// Runs the statements in order and commits; a failing one throws.
inline void RunCommitted(const std::string& connection_string, const std::vector<std::string>& statements) {
  refptr<GDBContext> setup = new GDBContext("setup", connection_string.c_str(), false);
  GDBConn* connection = setup->GetDBConn(nullptr, false, "");
  {
    GDBStmt statement(connection);
    for (const std::string& sql : statements) {
      statement.ExecDirect(sql.c_str());
      statement.Close();
    }
  }
  connection->Commit();
  setup->ReleaseDBConn(connection, 0, false);
}

}  // namespace testing_support
