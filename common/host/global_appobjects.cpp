// The engine object's start-up steps that make the common application
// objects of the database: the parameters and the error texts.
#include "common/base/tracer.h"
#include "common/cache/cache.h"
#include "common/host/global.h"
#include "common/host/thread.h"

namespace {

// The tables of parameters chosen per identity, each checked only when the
// one before it exists.
constexpr const char* kParamTables[] = {"param_name", "param_value", "param_selection"};

}  // namespace

bool GGlobal::TableExists(const char* name) {
  // The listing of the default context's tables leaves an object of each
  // table's name in the object cache.
  return GetCache()->GetObj(name, nullptr, nullptr, true) != nullptr;
}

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
  const refptr<GCParam> params = new GCParam("param", per_identity || TableExists("param"));
  cache->InsertObj(params.get());
  if (per_identity) {
    for (const char* table : kParamTables) {
      cache->InsertObj(GThread::NewCacheObj(table, nullptr));
      params->Uses(table, nullptr, GThread::NewCacheObj);
    }
    params->Uses("ident", nullptr, GThread::NewCacheObj);
  }
  params->ReadValues();
  std::lock_guard<std::mutex> hold(_params_lock);
  _params = params;
}

void GGlobal::InitErrorTexts() {
  GTraceScope trace(ThreadTracer(), "GGlobal::InitErrorTexts");
  if (!TableExists("errors")) return;
  GCache* cache = GetCache();
  refptr<GCErrors> errors = dynamic_cast<GCErrors*>(cache->GetObj("errors", nullptr, nullptr, true).get());
  if (!errors) {
    errors = new GCErrors("errors");
    cache->InsertObj(errors.get());
    errors->Refresh();
  }
  SetErrorObject(errors);
}

refptr<GCParam> GGlobal::GetParams() const {
  std::lock_guard<std::mutex> hold(_params_lock);
  return _params;
}
