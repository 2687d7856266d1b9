// The connection pool of a database context: handing connections out and
// taking them back, the hook statements, and the closing of stale idle
// connections.
//
// The pool owns its idle connections; a connection handed out belongs to its
// user until ReleaseDBConn. The connections limit counts open connections
// (handed out, idle, and being opened). A hand-out that finds neither an
// idle connection nor room for a new one waits until a connection comes back
// or is closed, then looks again, up to the connection wait.
#include <string_view>
#include <vector>

#include "common/base/enginelink.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/tracer.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbenv.h"
#include "common/db/dberror.h"
#include "common/db/dbhost.h"
#include "common/db/dblock.h"
#include "common/db/dbstmt.h"
#include "common/db/dbtable.h"
#include "common/db/sqlitefile.h"
#include "platform/files.h"

namespace {

// The source name that lock time-outs of contexts report.
constexpr char kDbpoolSource[] = "dbcontext";

// How long GC tries for the context lock before it skips its pass.
constexpr uint32_t kGCLockMs = 1000;

// The DBMS whose connections are not pooled by default.
constexpr char kExcel[] = "EXCEL";

// A hook text of nothing but these runs nothing.
constexpr std::string_view kHookBlanks = " \t\r\n";

// Names the context in a failure of its pool and throws it on.
[[noreturn]] void ThrowWithContext(GFatalExc* failure, const GStr& context) {
  if (GErrMsg* message = failure->GetMessage()) message->SetParam("context", context);
  throw failure;
}

// The operation and state of the error of a database file that cannot be
// used now.
constexpr char kDatabaseFileCheck[] = "database file check";
constexpr char kDatabaseFileState[] = "HY000";

[[noreturn]] void ThrowNoConnection() {
  refptr<GErrMsg> message = new GErrMsg('D', 16);
  throw new GFatalExc(message.get(), true);
}

}  // namespace

uint64_t GDBContext::PoolChanges() {
  std::lock_guard<std::mutex> hold(pool_wait_lock_);
  return pool_changes_;
}

void GDBContext::PoolChanged() {
  {
    std::lock_guard<std::mutex> hold(pool_wait_lock_);
    ++pool_changes_;
  }
  pool_changed_.notify_all();
}

bool GDBContext::WaitForPool(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(pool_wait_lock_);
  return pool_changed_.wait_until(hold, deadline, [&] { return pool_changes_ != seen; });
}

void GDBContext::Discard(std::unique_ptr<GDBConn> connection) {
  {
    GLockHold hold(*this, kDbpoolSource, __LINE__);
    --connection_count_;
  }
  connection.reset();
  PoolChanged();
}

GDBContext::PoolPick GDBContext::Pick(long isolation, GTraceScope& trace) {
  PoolPick pick;
  GLockHold hold(*this, kDbpoolSource, __LINE__);
  for (auto idle = idle_.begin(); idle != idle_.end(); ++idle) {
    if (isolation != kSnapshotIsolation || (*idle)->GetCurrentIsolation() == kSnapshotIsolation) {
      pick.idle = std::move(*idle);
      idle_.erase(idle);
      return pick;
    }
  }
  if (connection_count_ < GetConnectionsLimit()) {
    ++connection_count_;
    pick.may_open = true;
  } else if (isolation == kSnapshotIsolation && !idle_.empty()) {
    trace.Printf(
        "No idle snapshot-enabled connections and connection limit reached - sacrificing a connection to make "
        "room..");
    // The new connection takes the sacrificed one's place in the count.
    pick.sacrificed = std::move(idle_.front());
    idle_.pop_front();
    pick.may_open = true;
  }
  return pick;
}

void GDBContext::NoteSqliteFile(const GStr& path) {
  GLockHold hold(*this, kDbpoolSource, __LINE__);
  if (sqlite_file_.IsEmpty()) sqlite_file_ = path;
}

GStr GDBContext::GetSqliteFile() {
  GLockHold hold(*this, kDbpoolSource, __LINE__);
  return sqlite_file_;
}

void GDBContext::ThrowDatabaseFileProblem(const GStr& reason) {
  refptr<GDBError> error =
      new GDBError(kDatabaseFileCheck, SQL_ERROR, {{kDatabaseFileState, 0, reason}}, GStr(), GetDisplayName());
  error->ThrowCannotConnect(block_.source, reason);
}

void GDBContext::ThrowIfSqliteSchemaEmpty(GDBConn* connection, GDBTable* missing) {
  if (!connection || !connection->GetSqliteFile().IsNoted()) return;
  GDBStmt statement(connection);
  statement.ExecDirect(kSqliteSchemaCountQuery);
  SQLINTEGER objects = -1;
  statement.BindColLong(1, &objects);
  if (!statement.Fetch() || objects != 0) return;
  if (missing) missing->ForgetMissingVerdict();
  ThrowDatabaseFileProblem(SqliteEmptyText(connection->GetSqliteFile().GetPath()));
}

void GDBContext::CheckSqliteFile(std::unique_ptr<GDBConn>& connection) {
  GStr reason;
  const SqliteFile::State state = connection->GetSqliteFile().Check(&reason);
  if (state == SqliteFile::State::kUsable) return;
  if (state == SqliteFile::State::kUnwritable) {
    // Closing it would make SQLite write the file; it waits in the pool
    // until the file can be written again.
    {
      GLockHold hold(*this, kDbpoolSource, __LINE__);
      idle_.push_back(std::move(connection));
    }
    PoolChanged();
    ThrowDatabaseFileProblem(reason);
  }
  LogError(GStr::Printf("Database context '%s': %s; its connections are closed, and it answers no request until "
                        "the file is back",
                        GetDisplayName().c_str(), reason.c_str()));
  std::deque<std::unique_ptr<GDBConn>> dropped;
  {
    GLockHold hold(*this, kDbpoolSource, __LINE__);
    sqlite_file_gone_ = true;
    connection_count_ -= static_cast<int>(idle_.size());
    dropped.swap(idle_);
  }
  dropped.clear();
  Discard(std::move(connection));
  ThrowDatabaseFileProblem(reason);
}

std::unique_ptr<GDBConn> GDBContext::Open(long isolation) {
  const GStr noted = GetSqliteFile();
  const GStr file = noted.IsEmpty() && GetConnectionString().IsEmpty() ? SqliteFileOfDataSource(GetSource()) : noted;
  if (!noted.IsEmpty() && !platform::PathExists(std::string(noted.view()))) {
    ThrowDatabaseFileProblem(GStr::Printf("the database file '%s' is missing", noted.c_str()));
  }
  if (const GStr reason = SqliteUnwritableReason(file); !reason.IsEmpty()) ThrowDatabaseFileProblem(reason);
  bool gone = false;
  {
    GLockHold hold(*this, kDbpoolSource, __LINE__);
    gone = sqlite_file_gone_;
  }
  if (const GStr reason = gone ? SqliteEmptyReason(file) : GStr(); !reason.IsEmpty()) ThrowDatabaseFileProblem(reason);
  auto connection = std::make_unique<GDBConn>(this);
  connection->Init();
  if (gone) {
    GLockHold hold(*this, kDbpoolSource, __LINE__);
    sqlite_file_gone_ = false;
  }
  if (isolation == kSnapshotIsolation) connection->SetIsolation(kSnapshotIsolation);
  return connection;
}

std::unique_ptr<GDBConn> GDBContext::OpenCounted(long isolation, GTraceScope& trace) {
  trace.Printf("Creating a new ODBC-connection..");
  std::unique_ptr<GDBConn> connection;
  try {
    connection = Open(isolation);
  } catch (GFatalExc* failure) {
    {
      GLockHold hold(*this, kDbpoolSource, __LINE__);
      --connection_count_;
    }
    PoolChanged();
    ThrowWithContext(failure, GetName());
  }
  GLockHold hold(*this, kDbpoolSource, __LINE__);
  if (connection_count_ > peak_) peak_ = connection_count_;
  return connection;
}

std::unique_ptr<GDBConn> GDBContext::TakeOrOpen(long isolation, GTraceScope& trace) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connection_wait_ms_.load());
  for (;;) {
    const uint64_t seen = PoolChanges();
    PoolPick pick = Pick(isolation, trace);
    pick.sacrificed.reset();
    if (pick.idle) return std::move(pick.idle);
    if (pick.may_open) return OpenCounted(isolation, trace);
    if (!WaitForPool(seen, deadline)) ThrowNoConnection();
  }
}

GDBConn* GDBContext::GetDBConn(GDBTransaction* transaction, bool starts, const GStr& isolation_name) {
  GTraceScope trace(DBTracer(), "GDBContext::GetDBConn", "context='%.128s'", GetDisplayName().c_str());
  long isolation = isolation_name.IsEmpty() ? GetIsolation() : FindValidIsolation(isolation_name);
  if (isolation < 0) ThrowInvalidIsolation(isolation_name);

  std::unique_ptr<GDBConn> connection = TakeOrOpen(isolation, trace);
  try {
    if (isolation != 0 && isolation != connection->GetCurrentIsolation()) connection->SetIsolation(isolation);
    if (connection->IsBroken()) {
      trace.Printf("The connection %lX is broken, trying to create a new one", Hex(connection.get()));
      // The replacement takes over the broken one's place in the count.
      connection.reset();
      connection = Open(isolation);
      if (isolation != 0 && isolation != connection->GetCurrentIsolation()) connection->SetIsolation(isolation);
    }
  } catch (GFatalExc* failure) {
    Discard(std::move(connection));
    ThrowWithContext(failure, GetName());
  }
  if (connection->IsBroken()) {
    Discard(std::move(connection));
    refptr<GDBError> error = new GDBError("SQLConnect", SQL_ERROR, {{"08S01", 0, "The connection seems to be broken"}},
                                          GStr(), GetDisplayName());
    error->ThrowCannotConnect(block_.source, "The connection seems to be broken");
  }

  CheckSqliteFile(connection);

  connection->MarkHandedOut();
  connection->SetTransaction(transaction);
  try {
    if (starts) RunHook(kTransInit, connection.get());
    RunHook(kConnInit, connection.get());
    connection->AcceptSessionAsSet();
  } catch (GFatalExc*) {
    // A connection whose set-up failed is in an unknown state: it is closed.
    Discard(std::move(connection));
    throw;
  }
  AddRef();
  connection->QueryConnectionId();
  trace.Printf("Giving out connection %lX (connID=%ld)", Hex(connection.get()),
               static_cast<long>(connection->GetConnectionId()));
  return connection.release();
}

void GDBContext::ReleaseDBConn(GDBConn* returned, int pool_mode, bool ends) {
  GTraceScope trace(DBTracer(), "GDBContext::ReleaseDBConn", "context='%.128s', dbc = %lX",
                    GetDisplayName().c_str(), Hex(returned));
  std::unique_ptr<GDBConn> connection(returned);
  bool close = connection->IsBroken();
  GFatalExc* hook_failure = nullptr;
  if (close) {
    trace.Printf("The connection is broken");
  } else {
    // What the user left of the session goes first (the exit hooks' own
    // statements are the data source's); a session that cannot be made as
    // it was closes with its connection.
    if (!connection->RestoreSession()) {
      trace.Printf("The connection's session was changed beyond repair: it is closed");
      close = true;
    }
    try {
      RunHook(kConnExit, connection.get());
      if (ends) RunHook(kTransExit, connection.get());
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
    GLockHold hold(*this, kDbpoolSource, __LINE__);
    if (close) {
      --connection_count_;
    } else {
      connection->SetTransaction(nullptr);
      idle_.push_back(std::move(connection));
    }
  }
  connection.reset();
  PoolChanged();
  Release();
  if (hook_failure) throw hook_failure;
}

void GDBContext::RunHook(Hook hook, GDBConn* connection) {
  const GStr& text = GetHook(hook);
  if (text.IsEmpty()) return;
  GDBHost* host = GDBHost::Get();
  const GStr statement_text = host ? host->ExpandHook(text) : text;
  if (statement_text.view().find_first_not_of(kHookBlanks) == std::string_view::npos) return;
  GDBStmt statement(connection);
  statement.ExecDirect(statement_text, 2, nullptr);
  while (statement.MoreResults()) {
  }
}

void GDBContext::GC() {
  GMutex::GLock hold(*this, kGCLockMs);
  if (!hold.GetHandle()) return;
  GTraceScope trace(DBTracer(), "GDBContext::GC");
  GEngineLink* engine = GEngineLink::Get();
  const int64_t now = engine ? engine->GetNow() : 0;
  std::vector<std::unique_ptr<GDBConn>> stale;
  for (auto idle = idle_.begin(); idle != idle_.end();) {
    if ((*idle)->GetLastUse() < now - kStaleSeconds) {
      trace.Printf("Removing stale ODBC-connection..");
      stale.push_back(std::move(*idle));
      idle = idle_.erase(idle);
      --connection_count_;
    } else {
      ++idle;
    }
  }
  hold.Release();
  if (stale.empty()) return;
  stale.clear();
  PoolChanged();
}

int GDBContext::GetIdleCount() {
  GLockHold hold(*this, kDbpoolSource, __LINE__);
  return static_cast<int>(idle_.size());
}

int GDBContext::GetBusyCount() {
  GLockHold hold(*this, kDbpoolSource, __LINE__);
  return connection_count_ - GetIdleCount();
}

int GDBContext::GetConnectionCount() {
  GLockHold hold(*this, kDbpoolSource, __LINE__);
  return connection_count_;
}

int GDBContext::GetPeak() {
  GLockHold hold(*this, kDbpoolSource, __LINE__);
  return peak_;
}
