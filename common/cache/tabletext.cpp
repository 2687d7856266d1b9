// Column texts of the engine's own tables.
#include "common/cache/tabletext.h"

#include <sqlext.h>

#include <string_view>
#include <vector>

#include "common/db/dbstmt.h"

GStr ReadColumnPrefix(GDBStmt& statement, SQLUSMALLINT column, int size) {
  std::vector<char> buffer(static_cast<size_t>(size));
  const int got = statement.GetData(column, SQL_C_CHAR, buffer.data(), size);
  return got > 0 ? GStr(buffer.data(), static_cast<size_t>(got)) : GStr();
}

GStr ReadColumnText(GDBStmt& statement, SQLUSMALLINT column, int piece) {
  std::vector<char> buffer(static_cast<size_t>(piece));
  GStr text;
  for (;;) {
    const int got = statement.GetData(column, SQL_C_CHAR, buffer.data(), piece);
    if (got <= 0) return text;
    text += std::string_view(buffer.data(), static_cast<size_t>(got));
    // A piece that did not fill the buffer was the last: asking again would
    // only be answered with no data.
    if (got < piece - 1) return text;
  }
}
