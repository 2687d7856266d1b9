// GDBEnv: the process's one ODBC environment (ODBC 2 behaviour), and the
// logging of the diagnostics of calls whose failure is not fatal.
// GDBEnvSource: where the database layer finds the environment; the engine
// object plays it and owns the environment.
#pragma once

#include <sql.h>

#include "common/base/gstr.h"

class GTracer;

class GDBEnv {
 public:
  // Allocates the environment; a failure is the failed internal check
  // "SQL_SUCCEEDED(rc)".
  GDBEnv();
  // Frees the environment; a refusal (connections still allocated) is
  // logged.
  ~GDBEnv();
  GDBEnv(const GDBEnv&) = delete;
  GDBEnv& operator=(const GDBEnv&) = delete;

  SQLHENV GetHandle() const { return henv_; }

  // Reports the diagnostics of a call that returned rc: success with
  // information to the thread's trace, anything else but success to the
  // error log.
  void LogError(const char* operation, SQLRETURN rc, SQLHDBC hdbc, SQLHSTMT hstmt) const;

  // The registered source's environment; without one, a process-wide
  // environment of the database layer's own (tools and tests without an
  // engine).
  static GDBEnv& Current();

 private:
  SQLHENV henv_ = SQL_NULL_HENV;
};

// The owner of the environment the database layer uses.
class GDBEnvSource {
 public:
  // Makes source the registered one; Withdraw(source) ends that again.
  static void Register(GDBEnvSource* source);
  static void Withdraw(GDBEnvSource* source);

  virtual GDBEnv& GetDBEnv() = 0;

 protected:
  ~GDBEnvSource() = default;
};

// The text of a return code that comes without diagnostics (still
// executing, need data, no data, invalid handle), else null.
const char* PlainReturnCodeText(SQLRETURN rc);

// The calling thread's tracer, or null.
GTracer* DBTracer();

// A handle or object address as the database traces print it ("%lX").
inline unsigned long Hex(const void* pointer) { return reinterpret_cast<unsigned long>(pointer); }
