// The connection pool of a database context: handing connections out and
// taking them back, the hook statements, and the closing of stale idle
// connections.
//
// The semaphore counts open connections, not handed-out ones: a connection
// taken back into the pool keeps its unit, so a hand-out waiting for a unit
// is woken only by a connection that is closed.
#include <vector>

#include "common/base/enginelink.h"
#include "common/base/exceptions.h"
#include "common/base/tracer.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbenv.h"
#include "common/db/dberror.h"
#include "common/db/dbhost.h"
#include "common/db/dblock.h"
#include "common/db/dbstmt.h"

namespace {

// The source name that lock time-outs of contexts report.
constexpr char kSource[] = "dbcontext";

constexpr long kSnapshot = 0x20;

// How long GC tries for the context lock before it skips its pass.
constexpr uint32_t kGCLockMs = 1000;

// The DBMS whose connections are not pooled by default.
constexpr char kExcel[] = "EXCEL";

unsigned long Hex(const void* pointer) { return reinterpret_cast<unsigned long>(pointer); }

// Whether the text holds nothing but blanks, tabs and line breaks.
bool IsBlank(const GStr& text) {
  for (size_t i = 0; i < text.GetLength(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// Names the context in a failure of its pool and throws it on.
[[noreturn]] void ThrowWithContext(GFatalExc* failure, const GStr& context) {
  if (GErrMsg* message = failure->GetMessage()) message->SetParam("context", context);
  throw failure;
}

}  // namespace

void GDBContext::GiveUnitBack() { GSemaphore::Release(semaphore_->GetHandle()); }

void GDBContext::CloseUncounted(GDBConn* connection) {
  delete connection;
  GiveUnitBack();
}

void GDBContext::Discard(GDBConn* connection) {
  {
    GLockHold hold(*this, kSource, __LINE__);
    --connection_count_;
  }
  CloseUncounted(connection);
}

GDBConn* GDBContext::TakeIdle(long isolation, GTraceScope& trace) {
  GDBConn* sacrificed = nullptr;
  GDBConn* picked = nullptr;
  {
    GLockHold hold(*this, kSource, __LINE__);
    if (!sentinel_) {
      sentinel_.reset(new GDBConn(this));
      semaphore_.reset(new GSemaphore(GetConnectionsLimit(), GetConnectionsLimit()));
    }
    GDBConn* previous = sentinel_.get();
    while (GDBConn* candidate = previous->next_idle) {
      if (isolation != kSnapshot || candidate->GetCurrentIsolation() == kSnapshot) {
        previous->next_idle = candidate->next_idle;
        candidate->next_idle = nullptr;
        picked = candidate;
        break;
      }
      previous = candidate;
    }
    if (!picked && isolation == kSnapshot && connection_count_ == GetConnectionsLimit() && sentinel_->next_idle) {
      trace.Printf(
          "No idle snapshot-enabled connections and connection limit reached - sacrificing a connection to make "
          "room..");
      sacrificed = sentinel_->next_idle;
      sentinel_->next_idle = sacrificed->next_idle;
      --connection_count_;
    }
  }
  if (sacrificed) CloseUncounted(sacrificed);
  return picked;
}

GDBConn* GDBContext::Open(long isolation) {
  GDBConn* connection = new GDBConn(this);
  try {
    connection->Init();
    if (isolation == kSnapshot) connection->SetIsolation(kSnapshot);
  } catch (GFatalExc*) {
    delete connection;
    throw;
  }
  return connection;
}

GDBConn* GDBContext::OpenNew(long isolation, GTraceScope& trace) {
  trace.Printf("Creating a new ODBC-connection..");
  if (!GMutex::Acquire(semaphore_->GetHandle(), connection_wait_ms_.load())) {
    refptr<GErrMsg> message = new GErrMsg('D', 16);
    throw new GFatalExc(message.get(), true);
  }
  GDBConn* connection = nullptr;
  try {
    connection = Open(isolation);
  } catch (GFatalExc* failure) {
    GiveUnitBack();
    ThrowWithContext(failure, GetName());
  }
  GLockHold hold(*this, kSource, __LINE__);
  if (++connection_count_ > peak_) peak_ = connection_count_;
  return connection;
}

GDBConn* GDBContext::GetDBConn(GDBTransaction* transaction, bool starts, const GStr& isolation_name) {
  GTraceScope trace(DBTracer(), "GDBContext::GetDBConn", "context='%.128s'", GetDisplayName().c_str());
  long isolation = isolation_name.IsEmpty() ? GetIsolation() : FindValidIsolation(isolation_name);
  if (isolation < 0) ThrowInvalidIsolation(isolation_name);

  GDBConn* connection = TakeIdle(isolation, trace);
  if (!connection) connection = OpenNew(isolation, trace);
  try {
    if (isolation != 0 && isolation != connection->GetCurrentIsolation()) connection->SetIsolation(isolation);
    if (connection->IsBroken()) {
      trace.Printf("The connection %lX is broken, trying to create a new one", Hex(connection));
      // The replacement takes over the broken one's unit and count.
      delete connection;
      connection = nullptr;
      connection = Open(isolation);
      if (isolation != 0 && isolation != connection->GetCurrentIsolation()) connection->SetIsolation(isolation);
    }
  } catch (GFatalExc* failure) {
    Discard(connection);
    ThrowWithContext(failure, GetName());
  }
  if (connection->IsBroken()) {
    Discard(connection);
    refptr<GDBError> error = new GDBError("SQLConnect", SQL_ERROR, {{"08S01", 0, "The connection seems to be broken"}},
                                          GStr(), GetDisplayName());
    refptr<GErrMsg> message = new GErrMsg('D', 20);
    message->SetParam("source", block_.source);
    message->SetParam("message", "The connection seems to be broken");
    error->Throw(message.get());
  }

  connection->SetTransaction(transaction);
  try {
    if (starts) RunHook(kTransInit, connection);
    RunHook(kConnInit, connection);
  } catch (GFatalExc*) {
    // A connection whose set-up failed is in an unknown state: it is closed.
    Discard(connection);
    throw;
  }
  AddRef();
  connection->QueryConnectionId();
  trace.Printf("Giving out connection %lX (connID=%ld)", Hex(connection),
               static_cast<long>(connection->GetConnectionId()));
  return connection;
}

void GDBContext::ReleaseDBConn(GDBConn* connection, int pool_mode, bool ends) {
  GTraceScope trace(DBTracer(), "GDBContext::ReleaseDBConn", "context='%.128s', dbc = %lX",
                    GetDisplayName().c_str(), Hex(connection));
  bool close = connection->IsBroken();
  GFatalExc* hook_failure = nullptr;
  if (close) {
    trace.Printf("The connection is broken");
  } else {
    try {
      RunHook(kConnExit, connection);
      if (ends) RunHook(kTransExit, connection);
    } catch (GFatalExc* failure) {
      // Thrown on once the connection is closed and the pool is in order.
      hook_failure = failure;
      close = true;
    }
  }
  if (!close && pool_mode < 0 && DBMSNameAtRelease(*connection).EqualsNoCase(kExcel)) {
    trace.Printf("Disable pooling for Excel connection");
    close = true;
  }
  if (pool_mode == 0) close = true;
  {
    GLockHold hold(*this, kSource, __LINE__);
    if (close) {
      --connection_count_;
    } else {
      GDBConn* tail = sentinel_.get();
      while (tail->next_idle) tail = tail->next_idle;
      tail->next_idle = connection;
      connection->next_idle = nullptr;
      connection->SetTransaction(nullptr);
    }
  }
  if (close) CloseUncounted(connection);
  Release();
  if (hook_failure) throw hook_failure;
}

void GDBContext::RunHook(Hook hook, GDBConn* connection) {
  const GStr& text = GetHook(hook);
  if (text.IsEmpty()) return;
  GDBHost* host = GDBHost::Get();
  const GStr statement_text = host ? host->ExpandHook(text) : text;
  if (IsBlank(statement_text)) return;
  GDBStmt statement(connection);
  statement.ExecDirect(statement_text, 2, nullptr);
  while (statement.MoreResults()) {
  }
}

void GDBContext::GC() {
  GMutex::GLock hold(*this, kGCLockMs);
  if (!hold.GetHandle() || !sentinel_) return;
  GTraceScope trace(DBTracer(), "GDBContext::GC");
  GEngineLink* engine = GEngineLink::Get();
  const int64_t now = engine ? engine->GetNow() : 0;
  std::vector<GDBConn*> stale;
  GDBConn* previous = sentinel_.get();
  while (GDBConn* idle = previous->next_idle) {
    if (idle->GetLastUse() < now - kStaleSeconds) {
      trace.Printf("Removing stale ODBC-connection..");
      previous->next_idle = idle->next_idle;
      --connection_count_;
      stale.push_back(idle);
    } else {
      previous = idle;
    }
  }
  hold.Release();
  for (GDBConn* connection : stale) CloseUncounted(connection);
}

int GDBContext::GetIdleCount() {
  GLockHold hold(*this, kSource, __LINE__);
  int count = 0;
  for (GDBConn* idle = sentinel_ ? sentinel_->next_idle : nullptr; idle; idle = idle->next_idle) ++count;
  return count;
}

int GDBContext::GetBusyCount() {
  GLockHold hold(*this, kSource, __LINE__);
  return connection_count_ - GetIdleCount();
}

int GDBContext::GetConnectionCount() {
  GLockHold hold(*this, kSource, __LINE__);
  return connection_count_;
}

int GDBContext::GetPeak() {
  GLockHold hold(*this, kSource, __LINE__);
  return peak_;
}
