// A read of the engine's own data from its default database.
#pragma once

#include <sql.h>

#include <cstdint>
#include <vector>

#include "common/base/enginelink.h"
#include "common/base/gstr.h"
#include "common/db/dbstmt.h"

// A statement of ordinary work on the default database context, in a level
// of its own that ends with it, run as internal work of the calling
// thread's request. The texts given are bound in order to the statement's
// parameter markers; the statement runs when the query is made, and its
// rows are read through Fetch and the column readers.
class GTableQuery {
 public:
  explicit GTableQuery(const GStr& sql, std::vector<GStr> params = {}, int deadlock_mode = -1);
  GTableQuery(const GTableQuery&) = delete;
  GTableQuery& operator=(const GTableQuery&) = delete;

  GDBStmt& Statement() { return statement_; }
  // The next row: false at the end.
  bool Fetch() { return statement_.Fetch(); }
  // A column of the current row as text, read whole (NULL: empty).
  GStr Text(SQLUSMALLINT column);
  // A column of the current row as a number (NULL: 0).
  int32_t Number(SQLUSMALLINT column);

 private:
  GInternalWork internal_;
  // The bound texts: they must stay in place until the statement ran.
  std::vector<GStr> params_;
  GDBStmt statement_;
};
