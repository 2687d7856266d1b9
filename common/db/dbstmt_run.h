// The call pattern every statement call shares, for the files that make up
// GDBStmt: repeat while still executing, count the wait (and hand it to the
// caller that asks), trace success with information. Most calls answer at
// once: the busy wait and its request lookup are set up only for a call
// that is still executing, and the call's time takes two clock reads.
#pragma once

#include "common/base/threadstate.h"
#include "common/db/busywait.h"
#include "common/db/dbenv.h"
#include "common/db/dbstmt.h"

template <typename Call>
SQLRETURN GDBStmt::Run(const char* operation, Call call, double* elapsed_ms, bool log_info) {
  // A plain store: the flag is read only after the call has returned, and a
  // cancel made during the call stores after this one.
  cancelled_.store(false, std::memory_order_relaxed);
  const double start = GDBWaitClock::SystemNowMs();
  SQLRETURN rc = call();
  if (rc == SQL_STILL_EXECUTING) {
    GDBBusyWait wait(this, GDBWaitClock::System(), start);
    do {
      wait.Wait();
    } while ((rc = call()) == SQL_STILL_EXECUTING);
  }
  const double elapsed = GDBWaitClock::SystemNowMs() - start;
  GThreadState::Current(true)->AddDBWaitTime(elapsed);
  if (elapsed_ms) *elapsed_ms = elapsed;
  if (rc == SQL_SUCCESS_WITH_INFO && log_info) GDBEnv::Current().LogError(operation, rc, hdbc, hstmt);
  return rc;
}
