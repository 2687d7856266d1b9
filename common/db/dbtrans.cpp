// Transaction levels: commit, rollback and end of the root, the tables it
// records, and the return of its connection.
#include "common/db/dbtrans.h"

#include <algorithm>

#include "common/base/enginelink.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbenv.h"
#include "common/db/dbhost.h"
#include "common/db/dbtable.h"
#include "platform/clock.h"

namespace {

void AddOnce(std::vector<GStr>& names, const GStr& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace

GDBTransaction::GDBTransaction(GDBThreadLink* owner, GDBTransaction* joined, GDBTransaction* outer)
    : thread(owner), parent(joined), previous(outer) {
  Stamp();
}

GDBTransaction::GDBTransaction(GDBThreadLink* owner, const char* context_name, const GStr& connection_string,
                               const GStr& isolation, GDBTransaction* outer)
    : thread(owner), parent(nullptr), previous(outer) {
  if (GDBHost* host = GDBHost::Get()) {
    context = host->GetDBContext(context_name && *context_name ? context_name : nullptr, connection_string, false);
  }
  if (context) connection = context->GetDBConn(this, true, isolation);
  Stamp();
}

GDBTransaction::~GDBTransaction() {
  if (!connection) return;
  try {
    if (deadlock_priority_set) connection->SetDeadlockPriority("NORMAL");
    if (connection->GetStatementCount() > 0) connection->Rollback();
  } catch (GFatalExc* failure) {
    // The connection is returned all the same; the pool closes a broken one.
    GExcHolder hold(failure);
    LogError("GDBTransaction::~GDBTransaction caught an exception!");
  }
  try {
    context->ReleaseDBConn(connection, pool_mode, true);
  } catch (GFatalExc* failure) {
    GExcHolder hold(failure);
    LogError("GDBTransaction::~GDBTransaction caught an exception!");
  }
}

void GDBTransaction::Stamp() {
  started = platform::NowSeconds();
  if (GEngineLink* engine = GEngineLink::Get()) engine->SetNow(started);
}

void GDBTransaction::MarkTablesDirty() {
  GDBHost* host = GDBHost::Get();
  if (host && !dirty_tables.empty()) host->SetTablesDirty(dirty_tables);
  dirty_tables.clear();
}

void GDBTransaction::ClearTables() {
  dirty_tables.clear();
  schema_changed_tables.clear();
}

GDBTransaction* GDBTransaction::Root() {
  GDBTransaction* level = this;
  while (level->parent) level = level->parent;
  return level;
}

const GDBTransaction* GDBTransaction::Root() const { return const_cast<GDBTransaction*>(this)->Root(); }

void GDBTransaction::Commit() {
  GTraceScope trace(DBTracer(), "GDBTransaction::Commit");
  // Joined levels have no connection: their work is the root's. A level on
  // which no statement ran has nothing to commit, but the objects marked
  // for its commit are marked all the same.
  if (!connection || connection->GetStatementCount() == 0) {
    MarkTablesDirty();
    return;
  }
  connection->Transact(false);
  MarkTablesDirty();
  GDBHost* host = GDBHost::Get();
  for (const GStr& name : schema_changed_tables) {
    context->DBTable(name, true);
    if (host) host->NotifyTableChanged(name);
  }
  schema_changed_tables.clear();
  error_count = 0;
  Stamp();
}

void GDBTransaction::Rollback() {
  GTraceScope trace(DBTracer(), "GDBTransaction::Rollback");
  // The marks recorded for the commit go with the work, also when no
  // statement ran.
  ClearTables();
  if (!connection || connection->GetStatementCount() == 0) return;
  error_count = 0;
  connection->Transact(true);
  Stamp();
}

void GDBTransaction::EndTransaction() {
  GTraceScope trace(DBTracer(), "GDBTransaction::EndTransaction");
  if (parent || !connection) return;
  try {
    if (error_count < 1) {
      Commit();
    } else {
      Rollback();
    }
  } catch (GSQLExc* failure) {
    // Nothing of a failed end reaches the cache.
    ClearTables();
    if (GErrMsg* message = failure->GetMessage()) message->SetParam("context", context->GetDisplayName());
    throw;
  }
}

void GDBTransaction::AddDirtyTable(const GStr& name) { AddOnce(Root()->dirty_tables, name); }

void GDBTransaction::AddSchemaChange(const GStr& name) { AddOnce(Root()->schema_changed_tables, name); }

refptr<ZenItem> GDBTransaction::GetInfo() const {
  refptr<ZenItem> list = ZenItem::List();
  for (const GStr& name : Root()->dirty_tables) list->ListAdd(*ZenItem::String(name), GStr(), true);
  return list;
}

void GDBTransaction::Join() { ++Root()->error_count; }

void GDBTransaction::SetDeadlockPriority(const GStr& priority) {
  // The root owns the connection, so the root resets it at its end.
  Root()->deadlock_priority_set = 1;
  if (GDBConn* root_connection = GetConn()) root_connection->SetDeadlockPriority(priority);
}

void GDBTransaction::SetIsolation(const GStr& name) {
  if (GDBConn* root_connection = GetConn()) root_connection->SetIsolation2(name);
}
