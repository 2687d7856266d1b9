// A read of the engine's own data: parameters bound as texts, the statement
// run with the ordinary time-out, deadlock handling and query log.
#include "common/cache/tablequery.h"

#include <sqlext.h>

#include <algorithm>

#include "common/cache/tabletext.h"
#include "common/db/dbtable.h"

namespace {

// Texts are read in pieces of this size (NUL included).
constexpr int kQueryTextPiece = 512;

}  // namespace

GTableQuery::GTableQuery(const GStr& sql, std::vector<GStr> params, int deadlock_mode)
    : params_(std::move(params)), statement_(false, nullptr) {
  for (size_t i = 0; i < params_.size(); ++i) {
    // The parameters are described by their own length, so that the driver
    // need not be asked about a statement that is not prepared.
    GDBColumn column;
    column.type = SQL_VARCHAR;
    column.size = static_cast<uint32_t>(std::max<size_t>(params_[i].GetLength(), 1));
    statement_.BindParameter(static_cast<SQLUSMALLINT>(i + 1), SQL_C_CHAR, const_cast<char*>(params_[i].c_str()),
                             &column);
  }
  statement_.ExecDirect(sql, deadlock_mode);
}

GStr GTableQuery::Text(SQLUSMALLINT column) { return ReadColumnText(statement_, column, kQueryTextPiece); }

int32_t GTableQuery::Number(SQLUSMALLINT column) {
  SQLINTEGER number = 0;
  return statement_.GetData(column, SQL_C_SLONG, &number, sizeof number) > 0 ? number : 0;
}
