// One statement on the default database context for the identity and
// rights objects, its rows read as texts.
#include "common/cache/c_query.h"

#include <sql.h>
#include <sqlext.h>

#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/cache/cachehost.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"

namespace {

// The source name that failed checks of this file report.
constexpr const char kSource[] = "c_query";

// The widest column the objects read (paths of up to 255 characters).
constexpr SQLLEN kColumnBytes = 512;

// A pooled connection of a context, ended by a rollback and given back.
class PooledConnection {
 public:
  explicit PooledConnection(GDBContext& context)
      : context_(context), connection_(context.GetDBConn(nullptr, false, GStr())) {}
  ~PooledConnection() {
    try {
      connection_->Rollback();
    } catch (GSQLExc* failure) {
      // A failed rollback marks the connection broken: the release closes it.
      GExcHolder hold(failure);
    }
    context_.ReleaseDBConn(connection_, -1, false);
  }
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;

  GDBConn* get() const { return connection_; }

 private:
  GDBContext& context_;
  GDBConn* connection_;
};

}  // namespace

std::vector<GQueryRow> QueryDefaultContext(const GStr& sql, const std::vector<GStr>& params) {
  GCacheHost* host = GCacheHost::Get();
  refptr<GDBContext> context = host ? host->GetDefaultDBContext() : nullptr;
  if (!context) ThrowAssertFailure("dbcontext!=NULL", kSource, __LINE__);
  PooledConnection connection(*context);
  std::vector<GQueryRow> rows;
  GDBStmt statement(connection.get());
  std::vector<SQLLEN> lengths(params.size());
  if (params.empty()) {
    statement.ExecDirect(sql);
  } else {
    statement.Prepare(sql);
    for (size_t i = 0; i < params.size(); ++i) {
      lengths[i] = static_cast<SQLLEN>(params[i].GetLength());
      const SQLRETURN rc =
          SQLBindParameter(statement.GetHandle(), static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                           SQL_VARCHAR, params[i].GetLength() + 1, 0,
                           const_cast<char*>(params[i].c_str()), lengths[i] + 1, &lengths[i]);
      if (!SQL_SUCCEEDED(rc)) ThrowAssertFailure("SQLBindParameter", kSource, __LINE__);
    }
    statement.Execute();
  }
  const int columns = statement.NumResultCols();
  std::vector<char> buffers(static_cast<size_t>(columns * kColumnBytes));
  std::vector<SQLLEN> indicators(static_cast<size_t>(columns));
  for (int c = 0; c < columns; ++c) {
    statement.BindCol(static_cast<SQLUSMALLINT>(c + 1), SQL_C_CHAR, &buffers[static_cast<size_t>(c * kColumnBytes)],
                      kColumnBytes, &indicators[static_cast<size_t>(c)]);
  }
  while (statement.Fetch()) {
    GQueryRow row;
    row.reserve(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      const char* text = &buffers[static_cast<size_t>(c * kColumnBytes)];
      row.push_back(indicators[static_cast<size_t>(c)] == SQL_NULL_DATA ? GStr() : GStr(text));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}
