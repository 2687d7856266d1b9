// The engine object's start-up steps that make the common application
// objects of the database: identities, parameters, group members, rights,
// error texts, translations, the query log and the session table.
#include <cstdlib>
#include <memory>

#include "common/base/tracer.h"
#include "common/cache/c_rights.h"
#include "common/cache/cache.h"
#include "common/db/dbtable.h"
#include "common/host/global.h"
#include "common/host/thread.h"

namespace {

// The tables of parameters chosen per identity, each checked only when the
// one before it exists.
constexpr const char* kParamTables[] = {"param_name", "param_value", "param_selection"};

// The tables of identities, rights, group memberships, translations, the
// query log and sessions.
constexpr char kIdentTable[] = "ident";
constexpr char kGroupMembersTable[] = "group_members";
constexpr char kRightsTable[] = "rights";
constexpr char kTranslationTable[] = "translation";
constexpr char kQueryLogTable[] = "querylog";
constexpr char kExprlogTable[] = "exprlog";
constexpr char kRequestLogStrings[] = "reqlog_string";
constexpr char kRequestLogRows[] = "reqlog_row";
constexpr char kSessionTable[] = "session";
// InitLogsAndSessions looks for this column to tell the two kinds of session table apart.
constexpr char kServerNameColumn[] = "servername";

}  // namespace

// Tells whether the database has the table, in two look-ups with a possible Init between them. A
// null from the first ends the check at once. The second one, with its last argument true, gives
// the answer, so a name that yields a table object at first can still count as missing.
bool GGlobal::TableExists(const char* name) {
  // No background thread reads the details of tables on demand yet: the
  // start reads those of the table itself before it waits for them.
  refptr<GDBTable> table = GetTable(name, nullptr, false);
  if (!table) return false;
  if (!table->IsReady(false)) table->Init();
  return GetTable(name, nullptr, true) != nullptr;
}


// Builds the parameter object from either the three per-identity tables or the plain "param"
// table. It reads HasIdentities(), so InitIdentities must have run before. One absent table is
// enough for the fallback: with param_name and param_value there but param_selection missing,
// per_identity ends false.
void GGlobal::InitParameters() {
  GTraceScope trace(ThreadTracer(), "GGlobal::InitParameters");
  GCache* cache = GetCache();
  bool per_identity = false;
  if (HasIdentities()) {
    per_identity = true;
    for (const char* table : kParamTables) {
      if (!TableExists(table)) {
        per_identity = false;
        break;
      }
    }
  }
  _param_tables.store(per_identity, std::memory_order_relaxed);
  // The || looks for "param" only when the per-identity tables are not in use. With neither source
  // the object is still made, with false as its second argument, so _params is set in that case
  // too.
  const refptr<GCParam> params = new GCParam("param", per_identity || TableExists("param"));
  cache->InsertObj(params.get());
  if (per_identity) {
    for (const char* table : kParamTables) {
      cache->InsertObj(GThread::NewCacheObj(table, nullptr));
      params->Uses(table, nullptr, GThread::NewCacheObj);
    }
    params->Uses("ident", nullptr, GThread::NewCacheObj);
  }
  // The values are read before the lock is taken and the pointer published. GetParams therefore
  // hands out either the earlier object or one whose ReadValues has returned, and its callers do
  // not wait for the reading.
  params->ReadValues();
  std::lock_guard<std::mutex> hold(_params_lock);
  _params = params;
}

void GGlobal::InitErrorTexts() {
  GTraceScope trace(ThreadTracer(), "GGlobal::InitErrorTexts");
  // Without the table the step returns before SetErrorObject, so it leaves the engine's error
  // object as it was.
  if (!TableExists("errors")) return;
  GCache* cache = GetCache();
  refptr<GCErrors> errors = dynamic_cast<GCErrors*>(cache->GetObj("errors", nullptr, nullptr, true).get());
  // The cast gives null both when the cache has no such object and when it has one of another
  // class. Refresh runs here just for a newly made object; one found in the cache is passed on as
  // it is.
  if (!errors) {
    errors = new GCErrors("errors");
    cache->InsertObj(errors.get());
    errors->Refresh();
  }
  SetErrorObject(errors);
}

refptr<GCParam> GGlobal::GetParams() const {
  // The returned reference is copied under the lock. It keeps the caller's object alive even if
  // InitParameters puts another in its place meanwhile.
  std::lock_guard<std::mutex> hold(_params_lock);
  return _params;
}

refptr<GCIdentity> GGlobal::GetIdentities() const {
  std::lock_guard<std::mutex> hold(_identities_lock);
  return _identities;
}

// The flag is cleared first and set again after the object is in the cache. If neither table
// exists, HasIdentities() stays false and _identities becomes null, which also drops the object of
// an earlier start.
void GGlobal::InitIdentities() {
  SetHaveIdentities(false);
  refptr<GCIdentity> identities;
  if (!_zivav_ident.IsEmpty() && TableExists(_zivav_ident.c_str())) {
    // The configured table takes precedence, but the object is still named "ident". The Uses calls
    // of the parameters, group members and rights name "ident" and need no knowledge of the
    // setting.
    identities = new GCIdentity(kIdentTable, _zivav_ident);
  } else if (TableExists(kIdentTable)) {
    identities = new GCIdentity(kIdentTable, GStr());
  }
  if (identities) {
    GetCache()->InsertObj(identities.get());
    SetHaveIdentities(true);
  }
  std::lock_guard<std::mutex> hold(_identities_lock);
  _identities = identities;
}

void GGlobal::InitGroupMembersAndRights() {
  if (!HasIdentities()) return;
  GCache* cache = GetCache();
  // InitIdentities raises the flag tested above only along with an object, which is why identities
  // is used below without a null check.
  const refptr<GCIdentity> identities = GetIdentities();
  if (TableExists(kGroupMembersTable)) {
    refptr<GCacheObj> members = GThread::NewCacheObj(kGroupMembersTable, nullptr);
    cache->InsertObj(members.get());
    members->Uses(kIdentTable, nullptr, GThread::NewCacheObj);
    // The tie runs both ways: the members use the identities, and the identities use the members.
    identities->Uses(kGroupMembersTable, nullptr, GThread::NewCacheObj);
    SetHaveGroupMembers(true);
  }
  if (TableExists(kRightsTable)) {
    refptr<GCRights> rights = new GCRights(kRightsTable, nullptr);
    cache->InsertObj(rights.get());
    rights->Uses(kIdentTable, nullptr, GThread::NewCacheObj);
    SetHaveRights(true);
  }
}

void GGlobal::InitTranslations() {
  if (!TableExists(kTranslationTable)) return;
  GCache* cache = GetCache();
  refptr<GCTranslation> translations =
      dynamic_cast<GCTranslation*>(cache->GetObj(kTranslationTable, nullptr, nullptr, true).get());
  if (!translations) {
    translations = new GCTranslation(kTranslationTable);
    cache->InsertObj(translations.get());
  }
  translations->SetDatabase(true);
  translations->SetDirty(false, false);
  if (_module) translations->Refresh();
  SetTranslationObject(translations);
}

// Runs before the table steps, as it needs a source directory and no table. An engine exception is
// marked as handled and leaves the engine without components, so it does not fail the start;
// exceptions of other types go on to Init.
void GGlobal::InitComponents() {
  try {
    GCache* cache = GetCache();
    refptr<GCComponents> components =
        dynamic_cast<GCComponents*>(cache->GetObj(GCComponents::kName, nullptr, nullptr, true).get());
    if (!components && !GetSourceDir().IsEmpty()) {
      // No separator is added between the directory and the name.
      const GStr file = GetSourceDir() + GCComponents::kName;
      components = new GCComponents(GCComponents::kName, file.c_str());
      components->Flush();
      cache->InsertObj(components.get());
    }
    SetComponents(components);
  } catch (GFatalExc* error) {
    GExcHolder hold(error);
    error->Handled();
    SetComponents(nullptr);
  }
}

void GGlobal::InitLogsAndSessions() {
  if (TableExists(kExprlogTable)) {
    _have_exprlog.store(true);
    _exprlog = std::make_unique<Exprlog>();
  }
  // The request log needs both of its tables; with just one of them no log object is made.
  if (TableExists(kRequestLogStrings) && TableExists(kRequestLogRows)) _db_request_log = std::make_unique<DBRequestLog>();
  if (TableExists(kQueryLogTable)) {
    _have_querylog.store(true);
    SetQueryLog(std::make_unique<DBQueryLog>());
  }
  // The stored value is 0 without a session table, 1 for a table without the servername column and
  // 2 for one that has it. GetTable is used unchecked below because TableExists has just had a
  // non-null result from the same call.
  int session_table = 0;
  if (TableExists(kSessionTable)) {
    session_table = GetTable(kSessionTable, nullptr, true)->FindColumn(kServerNameColumn) ? 2 : 1;
  }
  _session_table.store(session_table);
}

void GGlobal::InitAppScope() {
  // The scope is made once. Later calls keep it, with the strictness it was made with, even if the
  // parameter has changed since.
  if (_appscope) return;
  const refptr<ParamNode> strict = _params ? _params->Get("strict_varscopes") : nullptr;
  // A missing parameter or value means not strict. The text is read as a decimal number: "1" gives
  // strict, while "0", an empty text or "yes" all give 0 and so not strict.
  const bool is_strict = strict && strict->GetValue() && std::strtol(strict->GetValue()->GetCStr().c_str(), nullptr, 10) != 0;
  _appscope = new GTSScope("application", is_strict, false, true);
}
