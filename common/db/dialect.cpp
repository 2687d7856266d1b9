// The dialect table.
#include "common/db/dialect.h"

#include "common/db/dbconn.h"

namespace {

struct DialectRow {
  GDialectText text;
  const char* as_written;
  const char* sqlite;
  const char* postgresql;
};

// The time stamps are the engine's local time; each form compares them
// with the local time a month ago.
constexpr DialectRow kDialectRows[] = {
    {GDialectText::kPurgeQueryLog, "DELETE FROM querylog WHERE tstamp < DATEADD( month, -1, CURRENT_TIMESTAMP )",
     "DELETE FROM querylog WHERE tstamp < strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime', '-1 month')",
     "DELETE FROM querylog WHERE tstamp < LOCALTIMESTAMP - INTERVAL '1 month'"},
    // PostgreSQL must never be sent the server's form: a failed statement
    // aborts the transaction it runs in.
    {GDialectText::kLastIdentity, "SELECT @@IDENTITY", "SELECT last_insert_rowid()", "SELECT lastval()"},
    // SQLite's BEGIN IMMEDIATE cannot be sent through its ODBC driver,
    // which begins a transaction of its own before the first statement; the
    // incremental vacuum begins the write at once, waiting the busy
    // time-out, and changes nothing in a database without incremental
    // auto-vacuum (in one with it, it gives back at most one free page).
    // The servers' row locks need no lock taken beforehand.
    {GDialectText::kTakeWriteLock, "", "PRAGMA main.incremental_vacuum(1)", ""},
    // PostgreSQL's session advisory locks outlive a rollback.
    {GDialectText::kReleaseSessionLocks, "", "", "SELECT pg_advisory_unlock_all()"},
};

// Whether name contains part, without regard to case.
bool Names(const GStr& name, const char* part) {
  GStr upper_name = name;
  GStr upper_part = part;
  upper_name.MakeUpper();
  upper_part.MakeUpper();
  return upper_name.Find(upper_part.view()) >= 0;
}

}  // namespace

const char* DialectText(GDialectText text, const GStr& dbms_name) {
  for (const DialectRow& row : kDialectRows) {
    if (row.text != text) continue;
    if (Names(dbms_name, "SQLite")) return row.sqlite;
    if (Names(dbms_name, "PostgreSQL")) return row.postgresql;
    return row.as_written;
  }
  return "";
}

const char* DialectText(GDialectText text, GDBConn& connection) {
  return DialectText(text, connection.GetDBMSName());
}
