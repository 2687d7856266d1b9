// The engine's housekeeping pass, run by the background thread, and the
// look-up of the requests the thread contexts serve.
#include <iterator>
#include <vector>

#include "common/base/locks.h"
#include "common/base/tracer.h"
#include "common/cache/cache.h"
#include "common/db/dbcontext.h"
#include "common/host/bgthread.h"
#include "common/host/dnscache.h"
#include "common/host/excreport.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "common/request/session.h"

namespace {

// The stagger counter runs through these values, one per pass.
constexpr int kGCCounterPeriod = 10;
// The counter value at which a quick pass sweeps the sessions thoroughly.
constexpr int kThoroughSessionsCounter = 0;
// How long a pass tries for the thread map, and for the engine mutex in the
// database step (milliseconds).
constexpr uint32_t kThreadMapWaitMs = 100;
constexpr uint32_t kDBContextsWaitMs = 1000;
// A background run longer than this leaves the staggered steps to later
// passes (milliseconds).
constexpr int64_t kSlowRunMs = 30000;
// The log flushes wait while the default context has this many connections
// handed out, so that housekeeping never takes the last ones from requests.
constexpr int kBusyConnections = 2;

// The staggered steps: a quick pass runs a step only at its counter value,
// a thorough pass runs them all.
struct StaggeredStep {
  GGlobal::GCStep step;
  int counter;
};
constexpr StaggeredStep kStaggeredSteps[] = {
    {GGlobal::GCStep::kQueryLog, 2},
    {GGlobal::GCStep::kRates, 4},
    {GGlobal::GCStep::kCache, 6},
    {GGlobal::GCStep::kDBContexts, 8},
};

}  // namespace

void GGlobal::GC(bool thorough) {
  GTraceScope trace(ThreadTracer(), "GGlobal::GC", "thorough=%s", thorough ? "true" : "false");
  _gc_counter = (_gc_counter + 1) % kGCCounterPeriod;
  const int counter = _gc_counter;
  RunGCStep(GCStep::kSessions, thorough || counter == kThoroughSessionsCounter);
  RunGCStep(GCStep::kDNS, thorough);
  // Whether the default context leaves room for a log flush.
  const auto logs_may_flush = [this] {
    const refptr<GDBContext> context = GetDefaultDBContext();
    return !context || context->GetBusyCount() < kBusyConnections;
  };
  if (GetRequestLog() && logs_may_flush()) RunGCStep(GCStep::kRequestLog, thorough);

  std::vector<refptr<GThread>> dead;
  {
    GCritLock hold(_threadcs, kThreadMapWaitMs);
    if (!hold.IsLocked()) return;
    std::vector<uint32_t> dead_ids;
    _threads.ForEach([&](uint32_t id, const refptr<GThread>& context) {
      if (!context) return;
      if (context->IsAlive()) {
        trace.Printf("Running GC on thread %lX", static_cast<unsigned long>(id));
        context->GC();
      } else {
        trace.Printf("Garbage collecting dead thread %lX", static_cast<unsigned long>(id));
        dead_ids.push_back(id);
      }
    });
    for (uint32_t id : dead_ids) dead.push_back(_threads.Remove(id));
  }
  // The dead contexts go after _threadcs: their teardown may take other locks.
  dead.clear();

  BackgroundThread* background = GetBackgroundThread(false);
  if (background && background->GetRunTime() > kSlowRunMs) {
    trace.Printf("Running too slowly (server under high load) - aborting background run");
    return;
  }
  for (const StaggeredStep& staggered : kStaggeredSteps) {
    if (!thorough && counter != staggered.counter) continue;
    if (staggered.step == GCStep::kQueryLog && (!GetQueryLog() || !logs_may_flush())) continue;
    RunGCStep(staggered.step, thorough);
  }
}

void GGlobal::RunGCStep(GCStep step, bool thorough) {
  switch (step) {
    case GCStep::kSessions:
      if (GSessionManager* sessions = _sessionmanager.load()) {
        // The session table's writes stop once the background run is long;
        // a database that fails leaves the sessions marked for the next pass.
        RunAndReport([&] {
          sessions->GC(thorough, false, [this] {
            BackgroundThread* background = GetBackgroundThread(false);
            return background ? background->GetRunTime() : int64_t{0};
          });
        });
      }
      break;
    case GCStep::kDNS:
      if (_dnscache) _dnscache->GC();
      break;
    case GCStep::kRequestLog:
      if (DBRequestLog* log = GetRequestLog()) log->Flush(false);
      break;
    case GCStep::kQueryLog:
      if (DBQueryLog* log = GetQueryLog()) log->Flush(false);
      break;
    case GCStep::kRates:
      _rates.GC();
      break;
    case GCStep::kCache:
      if (GCache* cache = _cache.load()) cache->GC();
      break;
    case GCStep::kDBContexts: {
      // A busy engine mutex skips the step without error.
      GMutex::GLock hold(*this, kDBContextsWaitMs);
      if (!hold.GetHandle()) break;
      std::vector<refptr<GDBContext>> contexts;
      {
        std::lock_guard<std::mutex> guard(_db_contexts_lock);
        if (_default_dbcontext) contexts.push_back(_default_dbcontext);
        if (_dbcontexts) {
          _dbcontexts->ForEach([&](const GStr&, const refptr<GDBContext>& context) { contexts.push_back(context); });
        }
      }
      for (const refptr<GDBContext>& context : contexts) {
        context->CheckSanity();
        context->GC();
      }
      break;
    }
  }
}

refptr<GHttpRequest> GGlobal::FindRequestById(uint32_t request_id) {
  std::lock_guard<std::recursive_mutex> hold(_threadcs);
  refptr<GHttpRequest> found;
  _threads.ForEach([&](uint32_t, const refptr<GThread>& context) {
    if (found || !context) return;
    refptr<GHttpRequest> request = context->GetExistingRequest();
    if (request && request->GetGlobalId() == request_id) found = request;
  });
  return found;
}

refptr<ZenItem> GGlobal::FindRequests(GSession* session) {
  GTraceScope trace(ThreadTracer(), "GGlobal::FindRequests");
  refptr<ZenItem> list = ZenItem::List();
  std::lock_guard<std::recursive_mutex> hold(_threadcs);
  _threads.ForEach([&](uint32_t, const refptr<GThread>& context) {
    const refptr<GHttpRequest> request = context ? context->GetExistingRequest() : nullptr;
    if (!request || (request->IsEnded() && !request->HasNoClient()) || request->GetGlobalId() < 1) return;
    if (session && request->GetSession().get() != session) return;
    list->ListAdd(*request->GetInfo(), GStr(), true);
  });
  return list;
}
