// The database logs' shared rules: refused rows and the flush deadline.
#include "common/host/dblogqueue.h"

#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/db/dberror.h"
#include "common/host/excreport.h"
#include "common/host/bgthread.h"
#include "common/host/global.h"

// Sorts out rows the database will not take, reads the running pass's clock and wraps a flush. A
// null error is no refusal.
bool IsRefusedRow(GDBError* error) {
  return error && (error->HasState("22") || error->Means(GDBMeaning::kIntegrity));
}

int64_t BackgroundRunTime() {
  GGlobal* global = GGlobal::Instance();
  BackgroundThread* thread = global ? global->GetBackgroundThread(false) : nullptr;
  // The -1 stays distinct from the 0 of an idle thread.
  return thread ? thread->GetRunTime() : -1;
}

void RunLogFlush(const char* log_name, size_t dropped, const std::function<void()>& flush_nodes) {
  // Logged before the flush, so the loss is on record even if flush_nodes throws.
  if (dropped > 0) {
    LogError(GStr::Printf("The %s queue was full: its %zu oldest rows were dropped", log_name, dropped));
  }
  RunAndReport(flush_nodes);
}
