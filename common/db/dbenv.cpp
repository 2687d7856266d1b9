// The ODBC environment and the logging of non-fatal diagnostics.
#include "common/db/dbenv.h"

#include <sqlext.h>

#include <atomic>
#include <cstring>

#include "common/base/errorlog.h"
#include "common/base/gassert.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "platform/odbccalls.h"

namespace {

// Supplies the database layer with its ODBC environment and writes out the diagnostics of calls
// whose failure does not stop the caller. The registered source, held here without ownership, is
// shared by all threads: Register stores it, Withdraw clears it and GDBEnv::Current loads it on
// each call, so it is atomic instead of locked.
std::atomic<GDBEnvSource*> g_source{nullptr};

// The SQLError message buffer of the log: 511 usable bytes.
constexpr SQLSMALLINT kLogMessageBuffer = 512;

}  // namespace

const char* PlainReturnCodeText(SQLRETURN rc) {
  // SQL_SUCCESS gives null just like a code with diagnostics, so a caller has to deal with success
  // before it takes null to mean that SQLError should be read.
  switch (rc) {
    case SQL_STILL_EXECUTING: return "Function is still executing";
    case SQL_NEED_DATA: return "Parameter data value needed";
    case SQL_NO_DATA: return "No data found";
    case SQL_INVALID_HANDLE: return "Invalid handle";
    default: return nullptr;
  }
}

GTracer* DBTracer() {
  GThreadState* thread = GThreadState::Current(false);
  return thread ? thread->GetTracer() : nullptr;
}

GDBEnv::GDBEnv() {
  const SQLRETURN rc = platform::odbc::SQLAllocEnv(&henv_);
  if (!SQL_SUCCEEDED(rc)) {
    henv_ = SQL_NULL_HENV;
    ThrowAssertFailure("SQL_SUCCEEDED(rc)", __FILE__, __LINE__);
  }
}

GDBEnv::~GDBEnv() {
  if (henv_ == SQL_NULL_HENV) return;
  // The driver manager refuses while connection handles remain.
  const SQLRETURN rc = platform::odbc::SQLFreeEnv(henv_);
  if (!SQL_SUCCEEDED(rc)) LogError("SQLFreeEnv", rc, SQL_NULL_HDBC, SQL_NULL_HSTMT);
}

void GDBEnv::LogError(const char* operation, SQLRETURN rc, SQLHDBC hdbc, SQLHSTMT hstmt) const {
  if (rc == SQL_SUCCESS) return;
  GTraceScope trace(DBTracer(), "GDBEnv::LogError", "msg='%s'", operation);
  if (const char* plain = PlainReturnCodeText(rc)) {
    ::LogError(GStr::Printf("SQL Error in %s: %s!", operation, plain));
    return;
  }
  GStr text = (rc == SQL_SUCCESS_WITH_INFO ? "SQL Info in " : "SQL Error in ") + GStr(operation);
  SQLCHAR state[SQL_SQLSTATE_SIZE + 1];
  SQLCHAR message[kLogMessageBuffer];
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  // SQLError removes each record it returns, so the loop moves on to the next one by itself, and
  // these diagnostics cannot be read a second time.
  while (platform::odbc::SQLError(henv_, hdbc, hstmt, state, &native, message, kLogMessageBuffer, &length) ==
         SQL_SUCCESS) {
    const char* body = reinterpret_cast<const char*>(message);
    // Drops the text through the first bracket only: "[A][B] failed" is logged as "[B] failed",
    // and a message without a bracket stays whole.
    const char* close = std::strchr(body, ']');
    text.AppendFormat(" %s: %s\n", reinterpret_cast<const char*>(state), close ? close + 1 : body);
  }
  if (rc == SQL_SUCCESS_WITH_INFO) {
    trace.Printf("%s", text.c_str());
  } else {
    ::LogError(text);
  }
}

GDBEnv& GDBEnv::Current() {
  // The source is looked up on every call, so one registered later takes over from the fallback,
  // which is built on the first call that finds no source.
  if (GDBEnvSource* source = g_source.load()) return source->GetDBEnv();
  static GDBEnv own;
  return own;
}

void GDBEnvSource::Register(GDBEnvSource* source) { g_source.store(source); }

void GDBEnvSource::Withdraw(GDBEnvSource* source) {
  GDBEnvSource* expected = source;
  // Clears the pointer only while it still names this source; another one registered in the
  // meantime stays in place.
  g_source.compare_exchange_strong(expected, nullptr);
}
