// Auto-commit spans of a connection.
#include "common/db/autocommit.h"

#include <sqlext.h>

#include "common/base/tracer.h"
#include "common/db/dbconn.h"
#include "common/db/dbenv.h"
#include "platform/odbccalls.h"

GDBAutoCommit::GDBAutoCommit(GDBConn& connection) : connection_(connection) {
  if (connection.IsBroken() || connection.GetStatementCount() != 0 || connection.GetRowsAffected() != 0) return;
  GTraceScope trace(DBTracer(), "GDBAutoCommit::GDBAutoCommit");
  const SQLHDBC handle = connection.MarkUsed();
  const SQLRETURN rc = platform::odbc::SQLSetConnectOption(handle, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON);
  GDBEnv::Current().LogError("SQLSetConnectOption", rc, handle, SQL_NULL_HSTMT);
  on_ = SQL_SUCCEEDED(rc);
}

void GDBAutoCommit::Off() {
  if (!on_) return;
  on_ = false;
  GTraceScope trace(DBTracer(), "GDBAutoCommit::Off");
  const SQLHDBC handle = connection_.GetHandle();
  const SQLRETURN rc = platform::odbc::SQLSetConnectOption(handle, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
  GDBEnv::Current().LogError("SQLSetConnectOption", rc, handle, SQL_NULL_HSTMT);
  if (!SQL_SUCCEEDED(rc)) connection_.SetBroken(true);
}
