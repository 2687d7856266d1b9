// The error counting of the database built-ins that run statements: an SQL
// failure of their statement work raises the error count of the thread's
// current transaction once, names the built-in as "func" and goes on to the
// caller unchanged. Other exceptions pass through uncounted.
#pragma once

#include "common/base/exceptions.h"

// Raises the current transaction's error count (when the thread has one)
// and sets "func" = func in error's message.
void CountTransactionError(GSQLExc* error, const char* func);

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
