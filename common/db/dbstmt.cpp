// Statements: running SQL with the deadlock retries, and the result side
// (the shared call pattern is in dbstmt_run.h, column values and
// parameters in dbstmt_data.cpp).
#include "common/db/dbstmt.h"

#include <sqlext.h>

#include <cstring>

#include "common/base/datetime.h"
#include "common/base/enginelink.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/db/busywait.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbenv.h"
#include "common/db/dberror.h"
#include "common/db/dbhost.h"
#include "common/db/dbstmt_run.h"
#include "common/db/dbthread.h"
#include "common/db/dbtrans.h"
#include "common/db/reqparam.h"
#include "platform/odbccalls.h"

namespace {

// A deadlocked statement is run at most this often.
constexpr int kMaxAttempts = 5;

constexpr char kDeadlockVictim[] =
    "Transaction was deadlocked on lock resources with another process and has been chosen as the deadlock victim.\n";

// Each backslash gets one more before it and other bytes pass unchanged, so the 4 bytes C:\a come
// out as the 5 bytes C:\\a.
GStr DoubleBackslashes(const GStr& text) {
  GStr doubled;
  for (size_t i = 0; i < text.GetLength(); ++i) {
    if (text[i] == '\\') doubled += '\\';
    doubled += text[i];
  }
  return doubled;
}

// ODBC declares its text arguments without const, hence the cast. The pointer is into the GStr
// itself, so the string must stay alive and unchanged until the driver call returns.
SQLCHAR* SqlText(const GStr& text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())); }

// The local time with milliseconds, as the query log stamps statements.
GStr LocalTimeText() {
  GDateTime now;
  now.SetNow(false);
  return now.Format(nullptr, 3);
}

// D039: the statement text holds a NUL byte at offset. The driver reads a
// statement up to its first NUL byte, so the rest would be lost without a
// word; such a text is refused before it reaches the driver.
[[noreturn]] void ThrowNulInStatement(size_t offset) {
  refptr<GErrMsg> message = new GErrMsg('D', 39);
  message->SetParamInt("offset", static_cast<long>(offset));
  throw new GFatalExc(message.get(), true);
}

}  // namespace

// A set own_hstmt_ means that hstmt is a cached handle. Marking it failed here makes
// ReturnCachedHandle free it instead of offering it to the next user of the same text.
void GDBStmt::SetLastError(const char* operation, SQLRETURN rc) {
  if (own_hstmt_ != SQL_NULL_HSTMT) cached_failed_ = true;
  last_error = new GDBError(operation, rc, this);
  if (cancelled_) last_error->SetCancelled();
}

void GDBStmt::Fail(const char* operation, SQLRETURN rc) {
  SetLastError(operation, rc);
  last_error->Throw();
}

void GDBStmt::Allocate() {
  hdbc = conn->MarkUsed();
  const SQLRETURN rc = platform::odbc::SQLAllocStmt(hdbc, &hstmt);
  if (rc == SQL_SUCCESS_WITH_INFO) GDBEnv::Current().LogError("SQLAllocStmt", rc, hdbc, SQL_NULL_HSTMT);
  if (!SQL_SUCCEEDED(rc)) {
    // RenewLink allocates through here too. With the handle null, the destructor of a statement
    // whose renewal failed skips the reset and the free.
    hstmt = SQL_NULL_HSTMT;
    Fail("SQLAllocStmt", rc);
  }
}

void GDBStmt::Configure(GTraceScope& trace, int query_timeout) {
  trace.Printf("hstmt = %lX", Hex(hstmt));
  // The value is kept as the caller asked for it, before the level's or the context's default is
  // filled in, because PrepareCached and RenewLink must work out the time-out again for another
  // handle.
  query_timeout_ = query_timeout;
  SetQueryTimeout(query_timeout);
  EnableAsync();
  trace.Printf("async_mode = %d", async_mode);
}

// uses_transaction keeps its initial 1, so the destructor of such a statement leaves the thread's
// levels alone. The thread link may be null here, which is why later uses of it are guarded.
GDBStmt::GDBStmt(GDBConn* connection) : conn(connection), thread(GDBThreadLink::Current()) {
  GTraceScope trace(DBTracer(), "GDBStmt::GDBStmt", "use_conn=%lX", Hex(connection));
  Allocate();
  Configure(trace, 0);
}

GDBStmt::GDBStmt(bool use_current_trans, const char* context_name, const char* isolation, int query_timeout)
    : conn(nullptr), thread(GDBThreadLink::Current()) {
  GTraceScope trace(DBTracer(), "GDBStmt::GDBStmt", "use_current_trans=%s, dbContext='%s'",
                    use_current_trans ? "true" : "false", context_name ? context_name : "(null)");
  GDBHost* host = GDBHost::Get();
  GStr name = context_name ? context_name : "";
  if (name.EqualsNoCase("default") && host) name = host->GetDefaultContextName();
  if (!thread) ThrowUnknownDBContext(name);

  if (use_current_trans) {
    // The search starts at the thread's current level and goes back through the previous ones, and
    // the first match wins. A level found by name need not be joinable. The joined level also
    // supplies the deadlock mode, which a level opened below does not.
    for (GDBTransaction* level = thread->GetTransaction(); level; level = level->GetPrevious()) {
      GDBContext* root = level->RootContext();
      const bool matches =
          name.IsEmpty() ? level->IsJoinable() : root && root->GetDisplayName().EqualsNoCase(name.view());
      if (!matches) continue;
      conn = level->GetConn();
      deadlock_mode = level->GetDeadlockMode();
      break;
    }
    if (!conn && !name.IsEmpty()) ThrowUnknownDBContext(name);
  }
  // Reached without a connection when no join was asked for, or when a join without a name found
  // no joinable level. A named join that failed has thrown already.
  if (!conn) {
    GDBTransaction* level =
        thread->BeginTransaction2(name.IsEmpty() ? nullptr : name.c_str(), GStr(), isolation ? isolation : "");
    if (!level) ThrowUnknownDBContext(name);
    // A level opened because a join found nothing stays joinable, so the next such statement finds
    // it. One asked for separately is closed to them.
    if (!use_current_trans) level->SetJoinable(false);
    conn = level->GetConn();
    // From here the statement owns the level, and its destruction must end it.
    uses_transaction = 0;
  }
  try {
    Allocate();
  } catch (GFatalExc*) {
    // A constructor that throws gets no destructor call, so the level just opened has to be ended
    // here. A joined level belongs to someone else and is left as it is.
    if (!uses_transaction) AbandonOwnLevel();
    throw;
  }
  Configure(trace, query_timeout);
}

void GDBStmt::AbandonOwnLevel() {
  // The connection is marked broken before the level ends, so that the ending already sees that
  // state.
  conn->SetBroken(true);
  conn = nullptr;
  try {
    thread->EndTransaction();
  } catch (GFatalExc* failure) {
    GExcHolder hold(failure);  // the set-up failure is the one reported
  }
}

GDBStmt::~GDBStmt() {
  // This tracks whether the level still has to be ended, so that the outer handler below can
  // finish the job after an exception without ending it twice.
  bool own_level_open = !uses_transaction && conn;
  try {
    GTraceScope trace(DBTracer(), "GDBStmt::~GDBStmt", "hdbc=%lX, hstmt=%lX", Hex(hdbc), Hex(hstmt));
    // Asynchronous mode is undone where EnableAsync set it: on the handle, on the connection,
    // which outlives this statement, or in the thread's register, which must not keep a pointer to
    // a destroyed object.
    if (async_mode == 1) {
      platform::odbc::SQLSetStmtOption(hstmt, SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_OFF);
    } else if (async_mode == 2) {
      platform::odbc::SQLSetConnectOption(hdbc, SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_OFF);
    } else if (async_mode == 3 && thread) {
      thread->UnregisterDBStatement(this);
    }
    async_mode = 0;
    if (hstmt != SQL_NULL_HSTMT) {
      // The handle is dropped even when the reset fails.
      try {
        Reset();
      } catch (GFatalExc* failure) {
        GExcHolder hold(failure);
        LogError("GDBStmt::~GDBStmt caught an exception!");
      }
      // After a successful Reset this does nothing. After a failed one a cached handle may still
      // be in use: it is freed here and hstmt is the statement's own handle again, which the next
      // call drops.
      DropCachedHandle();
      trace.Printf("SQLFreeStmt");
      const SQLRETURN rc = platform::odbc::SQLFreeStmt(hstmt, SQL_DROP);
      if (rc == SQL_SUCCESS_WITH_INFO) GDBEnv::Current().LogError("SQLFreeStmt", rc, hdbc, SQL_NULL_HSTMT);
      hstmt = SQL_NULL_HSTMT;
    }
    if (own_level_open) {
      // Only what the owner committed itself stays.
      if (GDBTransaction* level = thread->GetTransaction()) level->Rollback();
      // Cleared before the call, so that an EndTransaction that throws is not repeated in the
      // handler below. A failing Rollback leaves it set, and the handler then ends the level on a
      // connection marked broken.
      own_level_open = false;
      thread->EndTransaction();
    }
  } catch (GFatalExc* failure) {
    GExcHolder hold(failure);
    LogError("GDBStmt::~GDBStmt caught an exception!");
    if (own_level_open) {
      try {
        conn->SetBroken(true);
        thread->EndTransaction();
      } catch (GFatalExc* again) {
        GExcHolder hold_again(again);
        LogError("GDBStmt::~GDBStmt caught an exception again!");
      }
    }
  }
}

// The first value of 1 or more wins: the argument, then the current level's when the statement did
// not open its own, then the context's. With an argument of 0, a level at 0 and a context at 30,
// the limit is 30 seconds.
void GDBStmt::SetQueryTimeout(int seconds, bool reused) {
  GTraceScope trace(DBTracer(), "GDBStmt::SetQueryTimeout", "seconds=%d", seconds);
  if (seconds < 1 && uses_transaction && thread) {
    if (GDBTransaction* level = thread->GetTransaction()) seconds = level->GetQueryTimeout();
  }
  GDBContext* context = conn->GetContext();
  const bool from_context = seconds <= 0;
  if (from_context) seconds = context->GetQueryTimeout();
  if (seconds < 1) {
    // A new handle has no limit to begin with, so only a reused one needs the explicit 0.
    if (reused) platform::odbc::SQLSetStmtOption(hstmt, SQL_QUERY_TIMEOUT, 0);
    return;
  }
  const SQLRETURN rc = platform::odbc::SQLSetStmtOption(hstmt, SQL_QUERY_TIMEOUT, static_cast<SQLULEN>(seconds));
  if (rc == SQL_SUCCESS_WITH_INFO) GDBEnv::Current().LogError("SQLSetStmtOption", rc, hdbc, hstmt);
  if (!SQL_SUCCEEDED(rc)) {
    LogError(GStr::Printf("GDBStmt::GDBStmt: Couldn't set a query-timeout. (context %.128s)",
                          context->GetDisplayName().c_str()));
    // A refused limit is logged and the statement carries on. The context's setting is switched
    // off only when it was the source, since a refused argument says nothing about it.
    if (from_context) context->DisableQueryTimeout();
  }
}

void GDBStmt::EnableAsync() {
  // A driver may accept the option and ignore it: only the value read back
  // counts, on the statement and then on the connection.
  SQLULEN value = SQL_ASYNC_ENABLE_OFF;
  if (SQL_SUCCEEDED(platform::odbc::SQLSetStmtOption(hstmt, SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_ON)) &&
      SQL_SUCCEEDED(platform::odbc::SQLGetStmtOption(hstmt, SQL_ASYNC_ENABLE, &value)) &&
      value == SQL_ASYNC_ENABLE_ON) {
    async_mode = 1;
    return;
  }
  SQLUINTEGER connection_value = SQL_ASYNC_ENABLE_OFF;
  if (SQL_SUCCEEDED(platform::odbc::SQLSetConnectOption(hdbc, SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_ON)) &&
      SQL_SUCCEEDED(platform::odbc::SQLGetConnectOption(hdbc, SQL_ASYNC_ENABLE, &connection_value)) &&
      connection_value == SQL_ASYNC_ENABLE_ON) {
    async_mode = 2;
    return;
  }
  // Synchronous: the thread's housekeeping cancels the statement when its
  // client goes away.
  async_mode = 3;
  if (thread) thread->RegisterDBStatement(this);
}

void GDBStmt::SetText(const GStr& text) {
  // A text run after a cached statement runs on the statement's own handle.
  const GStr sql_text = text;
  if (own_hstmt_ != SQL_NULL_HSTMT) Reset();
  run_directly_ = false;
  prepared_ = false;
  prepared_before_ = false;
  const void* nul = std::memchr(sql_text.c_str(), '\0', sql_text.GetLength());
  if (nul) ThrowNulInStatement(static_cast<size_t>(static_cast<const char*>(nul) - sql_text.c_str()));
  sql = conn->GetDBMSName() == kAnywhereDbms ? DoubleBackslashes(sql_text) : sql_text;
  // PutData later appends lines to sql. This length marks where the statement proper ends, and
  // AddRowsAffected cuts there.
  sql_length = sql.GetLength();
  param_number = 0;
  rows = 0;
}

// Each turn of the loop runs the text once and then returns, throws or goes round again.
// Parameters bound beforehand stay bound between the turns. A lost link, a refusal the commit mode
// can handle, the accepted states and a deadlock are examined in that order.
SQLRETURN GDBStmt::ExecDirect(const GStr& sql_text, int mode_argument, const char* accepted_states) {
  GTraceScope trace(DBTracer(), "GDBStmt::ExecDirect", "hdbc=%lX, hstmt=%lX, sqlstr='%s'", Hex(hdbc), Hex(hstmt),
                    sql_text.c_str());
  ReleaseReadColumns();
  SetText(sql_text);
  GThreadState* state = GThreadState::Current(false);
  GRequestLink* request = state ? state->GetRequestLink() : nullptr;
  // The default of -1 turns the query log off, and 0 logs every run that has a thread link, since
  // any elapsed time reaches it.
  const long querylog_min_duration = RequestNumber(request, "querylog_min_duration", -1);
  for (int attempt = 1;; ++attempt) {
    GStr started;
    if (querylog_min_duration >= 0) started = LocalTimeText();
    double elapsed = 0;
    conn->BeforeRun(sql.view(), hstmt);
    const SQLRETURN rc = Run(
        "SQLExecDirect", [this] { return platform::odbc::SQLExecDirect(hstmt, SqlText(sql), SQL_NTS); }, &elapsed);
    // Counted whatever the outcome, and before the deadlock test below: a statement that opens its
    // transaction is seen there with a count of 1.
    conn->CountStatement();
    if (querylog_min_duration >= 0 && elapsed >= static_cast<double>(querylog_min_duration) && thread) {
      thread->LogQuery(started, static_cast<int>(elapsed), sql);
    }
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA || AwaitsData(rc)) {
      conn->MarkProven();
      return rc;
    }
    SetLastError("SQLExecDirect", rc);
    // A continue still raises attempt, so a run after a renewed link or a refusal uses up one of
    // the five, and fewer deadlock retries remain.
    if (RenewLink()) continue;
    if (conn->GetCommitMode().RunsAgainAfterRefusal(*conn, *last_error, hstmt)) {
      Close();
      continue;
    }
    // Tested before the deadlock branch, so a caller that accepts the deadlock state gets the code
    // back at once and no retry takes place. The error stays available through GetLastError.
    if (accepted_states && last_error->HasState(accepted_states)) return rc;
    if (cancelled_ || !last_error->Means(GDBMeaning::kDeadlock)) last_error->Throw();

    // The argument goes before the statement's mode, and that before the request's. If all are
    // negative, no retry is made.
    int mode = mode_argument >= 0 ? mode_argument : deadlock_mode;
    if (mode < 0) mode = static_cast<int>(RequestNumber(request, "deadlock_mode", -1));
    trace.Printf("Deadlock detected! retries = %d, statement count = %d, rows affected = %d, deadlock_mode = %d",
                 attempt, conn->GetStatementCount(), conn->GetRowsAffected(), mode);
    bool retry = false;
    // A deadlock takes the whole transaction down, so running this statement again is right only
    // if nothing before it is lost. Mode 1 demands that it is the first statement; mode 2 also
    // accepts a transaction that changed no rows. A third statement after two selects is thus
    // retried under mode 2 and thrown under mode 1. Deadlocks on attempts 1 to 4 can be retried,
    // and the fifth is thrown.
    if (attempt < kMaxAttempts) {
      if (mode >= 1 && conn->GetStatementCount() == 1) {
        trace.Printf(
            "Transaction aborted due to deadlock, but since this is the first statement in the transaction we will "
            "try again..");
        LogError(GStr(kDeadlockVictim) +
                 "Since this is the first statement in this transaction, the following statement is automatically "
                 "being retried:\n" +
                 sql);
        retry = true;
      }
      if (mode >= 2 && conn->GetRowsAffected() == 0) {
        trace.Printf("Transaction aborted due to deadlock, but since no data was modified we will try again..");
        LogError(GStr(kDeadlockVictim) +
                 "Since no rows have been updated in this transaction so far, the following statement is "
                 "automatically being retried:\n" +
                 sql);
        retry = true;
      }
    }
    if (!retry) last_error->Throw();
    // The cursor state of the failed run has to go before the handle can run the text again.
    Close();
  }
}

void GDBStmt::Prepare(const GStr& sql_text) {
  GTraceScope trace(DBTracer(), "GDBStmt::Prepare", "hdbc=%lX, hstmt=%lX, sqlstr='%s'", Hex(hdbc), Hex(hstmt),
                    sql_text.c_str());
  Reset();
  SetText(sql_text);
  conn->NotePreparedText(sql.view());
  const SQLRETURN rc = Run("SQLPrepare", [this] { return platform::odbc::SQLPrepare(hstmt, SqlText(sql), SQL_NTS); });
  conn->CountStatement();
  if (!SQL_SUCCEEDED(rc)) Fail("SQLPrepare", rc);
  // Set only after success, because RenewLink reads it to decide whether the text must be prepared
  // again on the new link.
  prepared_ = true;
}

void GDBStmt::PrepareCached(const GStr& sql_text) {
  GTraceScope trace(DBTracer(), "GDBStmt::PrepareCached", "hdbc=%lX, hstmt=%lX, sqlstr='%s'", Hex(hdbc), Hex(hstmt),
                    sql_text.c_str());
  Reset();
  SetText(sql_text);
  GDBStmtCache& cache = conn->GetStatementCache();
  if (!cache.Remember(sql) || conn->IsBroken()) {
    trace.Printf("run directly");
    run_directly_ = true;
    // Execute counts no statement, so this path and the two below each count here, once per text.
    conn->CountStatement();
    return;
  }
  SQLHSTMT handle = cache.Take(sql);
  const bool reused = handle != SQL_NULL_HSTMT;
  if (!reused) {
    const SQLRETURN rc = platform::odbc::SQLAllocStmt(hdbc, &handle);
    if (rc == SQL_SUCCESS_WITH_INFO) GDBEnv::Current().LogError("SQLAllocStmt", rc, hdbc, SQL_NULL_HSTMT);
    // At this point hstmt is still the statement's own handle, so a failed allocation leaves
    // nothing to swap back.
    if (!SQL_SUCCEEDED(rc)) Fail("SQLAllocStmt", rc);
  }
  // The swap comes before the time-out and the prepare, so that both act on the cached handle and
  // a failed prepare marks that handle as failed.
  own_hstmt_ = hstmt;
  hstmt = handle;
  cached_sql_ = sql;
  cached_failed_ = false;
  trace.Printf("hstmt = %lX (%s)", Hex(hstmt), reused ? "prepared before" : "new");
  SetQueryTimeout(query_timeout_, reused);
  // The option belongs to the handle, so mode 1 has to be set on this one too. Mode 2 sits on the
  // connection and mode 3 in the thread's register, and both already cover it.
  if (async_mode == 1) platform::odbc::SQLSetStmtOption(hstmt, SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_ON);
  prepared_ = reused;
  // Remembered because a plan from an earlier run can be out of date. PrepareAgain acts only when
  // this is set.
  prepared_before_ = reused;
  if (reused) {
    conn->CountStatement();
    return;
  }
  conn->NotePreparedText(sql.view());
  const SQLRETURN rc = Run("SQLPrepare", [this] { return platform::odbc::SQLPrepare(hstmt, SqlText(sql), SQL_NTS); });
  conn->CountStatement();
  if (!SQL_SUCCEEDED(rc)) Fail("SQLPrepare", rc);
  prepared_ = true;
}

// Neither counts the statement nor notes its text, since that happened when the text was first
// readied. Clearing run_directly_ makes Execute use the prepared handle.
void GDBStmt::PrepareOwnHandle() {
  run_directly_ = false;
  const SQLRETURN rc = Run("SQLPrepare", [this] { return platform::odbc::SQLPrepare(hstmt, SqlText(sql), SQL_NTS); });
  if (!SQL_SUCCEEDED(rc)) Fail("SQLPrepare", rc);
  prepared_ = true;
}

void GDBStmt::ReturnCachedHandle() {
  if (own_hstmt_ == SQL_NULL_HSTMT) return;
  const SQLHSTMT handle = hstmt;
  hstmt = own_hstmt_;
  own_hstmt_ = SQL_NULL_HSTMT;
  // The cache key is the text as it was prepared. sql cannot serve, since PutData may have added
  // lines to it.
  const GStr text = cached_sql_;
  cached_sql_.Empty();
  if (cached_failed_ || conn->IsBroken()) {
    platform::odbc::SQLFreeStmt(handle, SQL_DROP);
    return;
  }
  conn->GetStatementCache().Put(text, handle);
}

void GDBStmt::DropCachedHandle() {
  if (own_hstmt_ == SQL_NULL_HSTMT) return;
  cached_failed_ = true;
  ReturnCachedHandle();
}

// Unlike ExecDirect, this does not retry deadlocks. It runs again only after a renewed link, a
// stale prepared handle or a refusal the commit mode can handle, by calling itself with the
// parameters still bound.
SQLRETURN GDBStmt::Execute() {
  GTraceScope trace(DBTracer(), "GDBStmt::Execute", "hdbc=%lX, hstmt=%lX", Hex(hdbc), Hex(hstmt));
  ReleaseReadColumns();
  param_number = 0;
  rows = 0;
  conn->BeforeRun(sql.view(), hstmt);
  const SQLRETURN rc =
      run_directly_
          ? Run("SQLExecDirect", [this] { return platform::odbc::SQLExecDirect(hstmt, SqlText(sql), SQL_NTS); })
          : Run("SQLExecute", [this] { return platform::odbc::SQLExecute(hstmt); });
  // Each execution is work of the connection's transaction: a statement
  // prepared before a commit and executed again after it must make the next
  // commit act, not find the connection idle and skip it. (The statement
  // itself was counted when it was prepared.)
  conn->MarkTransactionActive();
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA || AwaitsData(rc)) {
    conn->MarkProven();
    return rc;
  }
  SetLastError(run_directly_ ? "SQLExecDirect" : "SQLExecute", rc);
  // Both calls clear prepared_before_ when they succeed, so a stale schema leads to one fresh
  // prepare at most and the next such failure is thrown.
  if (RenewLink() || PrepareAgain()) return Execute();
  if (conn->GetCommitMode().RunsAgainAfterRefusal(*conn, *last_error, hstmt)) {
    Close();
    return Execute();
  }
  last_error->Throw();
}

bool GDBStmt::RenewLink() {
  // Columns bound through BindCol are not recorded anywhere, so they could not be restored on a
  // new handle. Parameters are, in param_bindings_. A cancelled statement must not start again by
  // itself.
  if (cancelled_ || columns_bound || !conn->IsRenewable()) return false;
  GTraceScope trace(DBTracer(), "GDBStmt::RenewLink", "states=%s", last_error->GetStates().c_str());
  // The handles belong to the lost link: they go first.
  ReleaseReadColumns();
  if (own_hstmt_ != SQL_NULL_HSTMT) {
    platform::odbc::SQLFreeStmt(hstmt, SQL_DROP);
    hstmt = own_hstmt_;
    own_hstmt_ = SQL_NULL_HSTMT;
    cached_sql_.Empty();
  }
  platform::odbc::SQLFreeStmt(hstmt, SQL_DROP);
  // Cleared before Renew, which may throw: the destructor then finds no handle of the dead link to
  // free.
  hstmt = SQL_NULL_HSTMT;
  hdbc = SQL_NULL_HDBC;
  conn->Renew();
  Allocate();
  SetQueryTimeout(query_timeout_);
  // The mode found by EnableAsync is applied again without another probe. Mode 3 needs nothing, as
  // the thread's register holds the statement and not its handle.
  if (async_mode == 1) platform::odbc::SQLSetStmtOption(hstmt, SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_ON);
  if (async_mode == 2) platform::odbc::SQLSetConnectOption(hdbc, SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_ON);
  prepared_before_ = false;
  // A text marked to run directly has prepared_ false and needs no prepare here.
  if (prepared_) PrepareOwnHandle();
  BindAgain();
  return true;
}

bool GDBStmt::PrepareAgain() {
  if (!prepared_before_ || cancelled_ || columns_bound || !last_error->Means(GDBMeaning::kStaleSchema)) return false;
  GTraceScope trace(DBTracer(), "GDBStmt::PrepareAgain", "states=%s", last_error->GetStates().c_str());
  prepared_before_ = false;
  ReleaseReadColumns();
  // The stale handle is freed, not returned, or the next user of the text would meet the same
  // failure. hstmt is then the statement's own handle, which PrepareOwnHandle uses.
  DropCachedHandle();
  PrepareOwnHandle();
  BindAgain();
  return true;
}

// Hands the driver the recorded values without asking it to describe the parameters again. The
// buffers and indicators are the original ones, so they must still be in place.
void GDBStmt::BindAgain() {
  for (const ParamBinding& binding : param_bindings_) {
    const SQLRETURN rc = Run("SQLBindParameter", [&] {
      return platform::odbc::SQLBindParameter(hstmt, binding.number, SQL_PARAM_INPUT, binding.c_type, binding.sql_type, binding.size,
                              binding.digits, binding.buffer, binding.buffer_length, binding.indicator);
    });
    if (!SQL_SUCCEEDED(rc)) Fail("SQLBindParameter", rc);
  }
}

void GDBStmt::Close() {
  GTraceScope trace(DBTracer(), "GDBStmt::Close", "hdbc=%lX, hstmt=%lX", Hex(hdbc), Hex(hstmt));
  ReleaseReadColumns();
  // SQL_CLOSE also succeeds when no cursor is open, so this can be called in any state. The
  // prepared text and the bindings survive it.
  const SQLRETURN rc = platform::odbc::SQLFreeStmt(hstmt, SQL_CLOSE);
  if (!SQL_SUCCEEDED(rc)) Fail("SQLFreeStmt(SQL_CLOSE)", rc);
}

// The order matters: closing and unbinding must reach a cached handle before it goes back, or its
// next user would inherit an open cursor and addresses of buffers that may be gone.
void GDBStmt::Reset() {
  GTraceScope trace(DBTracer(), "GDBStmt::Reset");
  Close();
  Unbind();
  ReturnCachedHandle();
  run_directly_ = false;
  prepared_ = false;
  prepared_before_ = false;
  sql.Empty();
  sql_length = 0;
  rows = 0;
}

void GDBStmt::Cancel() {
  GTraceScope trace(DBTracer(), "GDBStmt::Cancel", "hdbc=%lX, hstmt=%lX", Hex(hdbc), Hex(hstmt));
  // Set before the driver is told, so that the interrupted call, failing on its own thread,
  // already finds the flag. It marks the error as cancelled and rules out a renewal, a fresh
  // prepare and a deadlock retry.
  cancelled_ = true;
  platform::odbc::SQLCancel(hstmt);
  if (conn->GetFlags() & GDBConn::kCancelTwice) platform::odbc::SQLCancel(hstmt);
}

void GDBStmt::BindCol(SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER buffer, SQLLEN buffer_length,
                      SQLLEN* indicator) {
  const SQLRETURN rc = Run("SQLBindCol", [&] {
    return platform::odbc::SQLBindCol(hstmt, column, c_type, buffer, buffer_length, indicator);
  });
  if (!SQL_SUCCEEDED(rc)) Fail("SQLBindCol", rc);
  // Besides telling Unbind what to do, this stops RenewLink and PrepareAgain from moving to
  // another handle.
  columns_bound = true;
}

void GDBStmt::Unbind() {
  if (columns_bound) {
    const SQLRETURN rc = platform::odbc::SQLFreeStmt(hstmt, SQL_UNBIND);
    if (!SQL_SUCCEEDED(rc)) Fail("SQLFreeStmt(SQL_UNBIND)", rc);
    columns_bound = false;
  }
  if (params_bound) {
    const SQLRETURN rc = platform::odbc::SQLFreeStmt(hstmt, SQL_RESET_PARAMS);
    if (!SQL_SUCCEEDED(rc)) Fail("SQLFreeStmt(SQL_RESET_PARAMS)", rc);
    params_bound = false;
    // Without parameters sent at execution, AwaitsData turns an SQL_NEED_DATA answer into a
    // failure.
    data_at_exec = false;
    // The driver holds the addresses of these indicators, so they may be destroyed only after
    // SQL_RESET_PARAMS has succeeded.
    at_exec_indicators_.clear();
    param_bindings_.clear();
  }
}

bool GDBStmt::Fetch() {
  // A character value longer than its bound buffer makes the fetch succeed
  // with information; ReadData reads that value again, so only other
  // information is logged.
  const bool read_bound = !read_columns_.empty();
  const SQLRETURN rc = Run(
      "SQLFetch", [this] { return platform::odbc::SQLFetch(hstmt); }, nullptr, !read_bound);
  if (read_bound && rc == SQL_SUCCESS_WITH_INFO && !ReadColumnTruncated()) {
    GDBEnv::Current().LogError("SQLFetch", rc, hdbc, hstmt);
  }
  if (rc == SQL_NO_DATA) return false;
  if (!SQL_SUCCEEDED(rc)) Fail("SQLFetch", rc);
  return true;
}

bool GDBStmt::MoreResults() {
  GTraceScope trace(DBTracer(), "GDBStmt::MoreResults");
  // The next result may have other columns, so buffers laid out for this one must be released
  // before the move.
  ReleaseReadColumns();
  const SQLRETURN rc = Run("SQLMoreResults", [this] { return platform::odbc::SQLMoreResults(hstmt); });
  if (rc == SQL_NO_DATA) return false;
  if (!SQL_SUCCEEDED(rc)) Fail("SQLMoreResults", rc);
  return true;
}

int GDBStmt::NumResultCols() {
  // Stays 0 for a statement that yields no result set, such as an update.
  SQLSMALLINT count = 0;
  const SQLRETURN rc = Run("SQLNumResultCols", [&] { return platform::odbc::SQLNumResultCols(hstmt, &count); });
  if (!SQL_SUCCEEDED(rc)) Fail("SQLNumResultCols", rc);
  return count;
}

// A count of 0 or less adds nothing, but the tables the text touches are still recorded. The text
// is cut at sql_length so that the lines PutData appended are not taken for SQL.
void GDBStmt::AddRowsAffected(long count) {
  if (sql.IsEmpty()) return;
  if (count > 0) {
    rows += count;
    conn->AddRowsAffected(count);
  }
  if (thread) thread->HandleSQLDependencies(sql.Left(sql_length), rows);
}

// Each call adds the driver's count again, so it belongs once after each result. The connection's
// total also decides whether deadlock mode 2 may retry.
long GDBStmt::RowCount() {
  GTraceScope trace(DBTracer(), "GDBStmt::RowCount");
  SQLLEN count = 0;
  const SQLRETURN rc = Run("SQLRowCount", [&] { return platform::odbc::SQLRowCount(hstmt, &count); });
  if (!SQL_SUCCEEDED(rc)) Fail("SQLRowCount", rc);
  rows += static_cast<long>(count);
  conn->AddRowsAffected(static_cast<long>(count));
  return static_cast<long>(count);
}

SQLRETURN GDBStmt::Tables(const GStr& types) {
  const GStr& schema = conn->GetContext()->GetSchema();
  const SQLRETURN rc = Run("SQLTables", [&] {
    // An empty schema is passed as null, which sets no restriction, whereas an empty string would
    // ask for tables without a schema. The call bypasses SetText, so sql keeps what it held.
    return platform::odbc::SQLTables(hstmt, nullptr, 0, schema.IsEmpty() ? nullptr : SqlText(schema), SQL_NTS, nullptr,
                                     0, SqlText(types), SQL_NTS);
  });
  conn->CountStatement();
  if (!SQL_SUCCEEDED(rc)) Fail("SQLTables", rc);
  conn->MarkProven();
  return rc;
}

void GDBStmt::BindColLong(SQLUSMALLINT column, SQLINTEGER* value, SQLLEN* indicator) {
  // The driver ignores the buffer length for a fixed-size C type, so 0 will do. The value and the
  // indicator must stay in place until the column is unbound.
  BindCol(column, SQL_C_SLONG, value, 0, indicator);
}

void GDBStmt::BindColDouble(SQLUSMALLINT column, double* value, SQLLEN* indicator) {
  BindCol(column, SQL_C_DOUBLE, value, sizeof *value, indicator);
}

SQLRETURN GDBStmt::Statistics(const GStr& table) {
  const GStr& schema = conn->GetContext()->GetSchema();
  const SQLRETURN rc = Run("SQLStatistics", [&] {
    // SQL_QUICK takes the row and page counts only if the server has them at hand, so they may
    // come back NULL.
    return platform::odbc::SQLStatistics(hstmt, nullptr, 0, schema.IsEmpty() ? nullptr : SqlText(schema), SQL_NTS,
                                         SqlText(table), SQL_NTS, SQL_INDEX_ALL, SQL_QUICK);
  });
  conn->CountStatement();
  return rc;
}
