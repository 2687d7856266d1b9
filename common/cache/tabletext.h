// The texts of the engine's own tables as the application objects read
// them from a fetched row: a column cut to a fixed size, or a column of any
// length read in pieces.
#pragma once

#include <sql.h>

#include "common/base/gstr.h"

class GDBStmt;

// The column's text, at most size - 1 bytes of it (NULL: empty).
GStr ReadColumnPrefix(GDBStmt& statement, SQLUSMALLINT column, int size);
// The column's whole text, read in pieces of at most piece - 1 bytes until
// a piece does not fill its buffer (NULL: empty).
GStr ReadColumnText(GDBStmt& statement, SQLUSMALLINT column, int piece);
