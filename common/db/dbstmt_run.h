// The call pattern every statement call shares, for the files that make up
// GDBStmt: repeat while still executing, count the wait (and hand it to the
// caller that asks), trace success with information.
#pragma once

#include "common/base/threadstate.h"
#include "common/db/busywait.h"
#include "common/db/dbenv.h"
#include "common/db/dbstmt.h"

template <typename Call>
SQLRETURN GDBStmt::Run(const char* operation, Call call, double* elapsed_ms) {
  cancelled_ = false;
  GDBBusyWait wait(this);
  SQLRETURN rc;
  while ((rc = call()) == SQL_STILL_EXECUTING) wait.Wait();
  const double elapsed = wait.ElapsedMs();
  GThreadState::Current(true)->AddDBWaitTime(elapsed);
  if (elapsed_ms) *elapsed_ms = elapsed;
  if (rc == SQL_SUCCESS_WITH_INFO) GDBEnv::Current().LogError(operation, rc, hdbc, hstmt);
  return rc;
}
