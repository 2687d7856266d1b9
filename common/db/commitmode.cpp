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
  session_ = Session::kReadWrite;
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

bool GDBCommitMode::MakeSession(GDBConn& connection, Session wanted, SQLHSTMT statement) {
  if (!allowed_ || session_ == wanted) return true;
  const bool read_only = wanted == Session::kReadOnly;
  GTraceScope trace(DBTracer(), "GDBCommitMode::MakeSession", "%s", read_only ? "read only" : "read write");
  const bool made = connection.RunOwnStatement(read_only ? "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"
                                                         : "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE",
                                               statement);
  session_ = made ? wanted : Session::kUnknown;
  return made;
}

void GDBCommitMode::EndReadsFor(GDBConn& connection, std::string_view sql, SQLHSTMT statement) {
  // A read runs in auto-commit only where the session refuses writes.
  if (IsPlainRead(sql) && ReadsMayCommit(connection) && MakeSession(connection, Session::kReadOnly, statement)) {
    return;
  }
  EnterManualCommit(connection, statement);
}

bool GDBCommitMode::RunsAgainAfterRefusal(GDBConn& connection, const GDBError& error, SQLHSTMT statement) {
  if (!reads_ || span_ || !error.Means(GDBMeaning::kReadOnly)) return false;
  // The refused statement's transaction was its own, and its rollback
  // undid what it wrote and set; a session lock it took before the refusal
  // outlives it, and is released when the connection goes back to the
  // pool.
  connection.NoteSessionLocks();
  EnterManualCommit(connection, statement);
  return true;
}

void GDBCommitMode::EnterManualCommit(GDBConn& connection, SQLHSTMT statement) {
  GTraceScope trace(DBTracer(), "GDBCommitMode::EnterManualCommit");
  reads_ = false;
  // A session left read-only by a failed switch refuses the writes
  // themselves: nothing is written beyond a rollback's reach.
  MakeSession(connection, Session::kReadWrite, statement);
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
  // The span runs the engine's own statements, writes among them: each
  // makes the session read-write before it runs (BeforeRun).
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
