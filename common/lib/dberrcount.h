// The error counting of the database built-ins that run statements: an SQL
// failure of their statement work raises the error count of the thread's
// current transaction once, names the built-in as "func" and goes on to the
// caller unchanged. Other exceptions pass through uncounted. A write made
// outside any transaction is reported (D029).
#pragma once

#include "common/base/exceptions.h"

class GPageRequest;

// Raises the current transaction's error count (when the thread has one)
// and sets "func" = func in error's message.
void CountTransactionError(GSQLExc* error, const char* func);

// Reports D029 for func to the request (when there is one): the built-in
// changed rows outside any transaction and without commit, so its
// statement's own transaction rolls them back when it ends. Offered to the
// request's error handling, never thrown.
void ReportWriteOutsideTransaction(GPageRequest* request, const char* func);

// Runs work; an SQL exception out of it is counted for func and rethrown.
template <typename Work>
void CountingSqlErrors(const char* func, Work&& work) {
  try {
    work();
  } catch (GSQLExc* error) {
    CountTransactionError(error, func);
    throw;
  }
}
