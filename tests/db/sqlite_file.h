// A default database context of its own for a test: an SQLite file named
// by the driver's path (no ODBC configuration needed, no table shared with
// tests that run beside it), set up by SQL texts that are committed.
#pragma once

#include <string>
#include <vector>

#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"
#include "common/host/global.h"

namespace testing_support {

// Makes the context "main" on the SQLite file at path the engine's default
// one and runs each SQL text on it.
inline refptr<GDBContext> SqliteFileContext(GGlobal& engine, const std::string& path,
                                            const std::vector<std::string>& sql) {
  const std::string connection_string = std::string("DRIVER=") + FENNOR_SQLITE3_ODBC_DRIVER + ";Database=" + path;
  engine.SetDefaultContextName("main");
  refptr<GDBContext> context = engine.GetDBContext("main", connection_string.c_str(), false);
  GDBConn* connection = context->GetDBConn(nullptr, false, "");
  {
    GDBStmt statement(connection);
    for (const std::string& text : sql) {
      statement.ExecDirect(GStr(text.c_str()));
      statement.Close();
    }
  }
  connection->Commit();
  context->ReleaseDBConn(connection, -1, false);
  return context;
}

}  // namespace testing_support
