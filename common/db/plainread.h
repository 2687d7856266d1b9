// The test whether a statement's text can only read: such a statement may
// run in auto-commit, where it leaves no transaction behind to end. The
// test only saves round trips: a statement it lets through runs in a
// read-only session, which refuses a write the scan missed
// (GDBCommitMode).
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
