// The SQL texts whose wording differs between database systems, as rows:
// the text as the engine writes it for its original server, and the forms
// for SQLite and PostgreSQL, chosen by the DBMS name the context's driver
// reports.
#pragma once

#include "common/base/gstr.h"

class GDBConn;

// The statements that have a dialect row.
enum class GDialectText {
  kPurgeQueryLog,  // deletes the "querylog" rows older than one month
  kLastIdentity,   // the identity value the connection's last insert made
  kTakeWriteLock,  // takes the write lock before a transaction's first
                   // statement (empty: none is taken)
  kReleaseSessionLocks,  // releases the session locks the connection
                         // holds (empty: none outlive a transaction)
};

// The text of the statement for a DBMS name: SQLite's or PostgreSQL's
// form when the name contains "SQLite" or "PostgreSQL" (any case), else
// the text as written.
const char* DialectText(GDialectText text, const GStr& dbms_name);

// The same for the DBMS of the connection's context (read once per context).
const char* DialectText(GDialectText text, GDBConn& connection);
