// The tests of a statement's text: whether it can only read (such a
// statement may run in auto-commit, where it leaves no transaction behind
// to end; the test only saves round trips: a statement it lets through runs
// in a read-only session, which refuses a write the scan missed,
// GDBCommitMode), whether it may change an SQLite connection's own
// settings or leave state in a server's session, and whether it calls a
// function that may take a session lock.
#pragma once

#include <string_view>

// Whether sql is one plain query that cannot change anything: a SELECT (or
// a WITH ... SELECT) with no INTO, no FOR (locking clauses), no writing
// statement inside it, and calls only of the functions known to read (a
// call of any other function or procedure may write). Anything the scan
// cannot read for sure (dollar quotes, ODBC escapes, more statements after
// a ";", a backslash in a literal, an unterminated literal or comment)
// counts as a write. A "--" comment ends at a line feed or a carriage
// return, as the server reads it.
bool IsPlainRead(std::string_view sql);

// Whether sql may change the settings of the SQLite connection it runs on,
// which outlast its transaction: an ATTACH or DETACH, or a PRAGMA with a
// value (or argument) other than those that only read or act on the file
// (table_info(t), integrity_check(n), incremental_vacuum(n), ...), or a
// CREATE TEMP table. A PRAGMA without a value only reads it. The library
// applies a PRAGMA as it prepares it, so an EXPLAIN before it counts too.
bool MayChangeSqliteSettings(std::string_view sql);

// Whether sql may leave state in a database server's session that outlasts
// its transaction once committed: a statement of the text that begins with
// SET (but SET LOCAL, SET TRANSACTION and SET CONSTRAINTS, which end with
// the transaction), RESET, DISCARD, PREPARE, LISTEN, LOAD or DO; a
// temporary table made (CREATE TEMP, INTO TEMP); a cursor declared WITH
// HOLD; or a call of set_config.
// Anything the scan cannot read for sure (dollar quotes, an unterminated
// literal or comment) counts too. A setting a called function or a view
// changes is not seen.
bool MayChangeServerSession(std::string_view sql);

// Whether sql calls a function the scan does not know to compute a value
// only (or to change a sequence): one of the database's own may take a
// session lock, which outlives the transaction. A name followed by "(" is
// a call, but for the keywords a plain read may follow by "(" and a
// table's name after INTO (its column list); anything the scan cannot read
// for sure (dollar quotes, ODBC escapes, an unterminated literal or
// comment) counts as a call. Functions reached where the text does not
// show them (a trigger, a view) are not seen.
bool MayTakeSessionLocks(std::string_view sql);
