// The commit mode of a connection: reads in auto-commit, the rest in
// manual commit, and auto-commit spans.
#include "common/db/commitmode.h"

#include <sqlext.h>

#include "common/base/exceptions.h"
#include "common/base/tracer.h"
#include "common/db/dbconn.h"
#include "common/db/dbenv.h"
#include "common/db/dberror.h"
#include "common/db/plainread.h"
#include "platform/odbccalls.h"

namespace {

// The DBMS names (a part of the name the driver reports) whose plain reads
// may commit themselves: each statement at read committed reads a snapshot
// of its own, in a transaction or not.
constexpr const char* kReadsCommitThemselves[] = {"PostgreSQL"};

// Switches the link's auto-commit; whether the driver took it.
SQLRETURN SetAutoCommit(GDBConn& connection, bool on) {
  const SQLHDBC handle = connection.GetHandle();
  const SQLRETURN rc = platform::odbc::SQLSetConnectOption(handle, SQL_AUTOCOMMIT, on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF);
  GDBEnv::Current().LogError("SQLSetConnectOption", rc, handle, SQL_NULL_HSTMT);
  return rc;
}

}  // namespace

void GDBCommitMode::Connected(GDBConn& connection) {
  reads_ = false;
  span_ = false;
  allowed_ = false;
  try {
    const GStr dbms = connection.GetDBMSName();
    for (const char* name : kReadsCommitThemselves) {
      if (dbms.Find(name) >= 0) allowed_ = true;
    }
  } catch (GSQLExc* failure) {
    // A DBMS that does not tell its name keeps manual commit.
    GExcHolder hold(failure);
    return;
  }
  WorkEnded(connection);
}

bool GDBCommitMode::ReadsMayCommit(const GDBConn& connection) const {
  return allowed_ && !connection.IsBroken() && connection.RunsReadCommitted();
}

void GDBCommitMode::WorkEnded(GDBConn& connection) {
  if (reads_ || span_ || !ReadsMayCommit(connection)) return;
  GTraceScope trace(DBTracer(), "GDBCommitMode::WorkEnded", "reads in auto-commit");
  // A link that keeps manual commit only costs the rollback of its reads.
  reads_ = SQL_SUCCEEDED(SetAutoCommit(connection, true));
}

void GDBCommitMode::EndReadsFor(GDBConn& connection, std::string_view sql) {
  if (IsPlainRead(sql) && ReadsMayCommit(connection)) return;
  GTraceScope trace(DBTracer(), "GDBCommitMode::EndReadsFor", "manual commit");
  reads_ = false;
  const SQLRETURN rc = SetAutoCommit(connection, false);
  if (SQL_SUCCEEDED(rc)) return;
  // The statement would commit itself at once, beyond a rollback's reach.
  connection.SetBroken(true);
  refptr<GDBError> error = new GDBError("SQLSetConnectOption", rc, &connection);
  error->Throw();
}

bool GDBCommitMode::StartSpan(GDBConn& connection) {
  if (connection.IsBroken()) return false;
  if (!reads_ && (connection.GetStatementCount() != 0 || connection.GetRowsAffected() != 0)) return false;
  GTraceScope trace(DBTracer(), "GDBCommitMode::StartSpan");
  connection.MarkUsed();
  span_ = reads_ || SQL_SUCCEEDED(SetAutoCommit(connection, true));
  return span_;
}

void GDBCommitMode::EndSpan(GDBConn& connection) {
  span_ = false;
  if (reads_) return;
  GTraceScope trace(DBTracer(), "GDBCommitMode::EndSpan");
  // The span began on a link without pending work, and each of its
  // statements committed itself: reads may go on in auto-commit.
  if (ReadsMayCommit(connection)) {
    reads_ = true;
    return;
  }
  if (!SQL_SUCCEEDED(SetAutoCommit(connection, false))) connection.SetBroken(true);
}
