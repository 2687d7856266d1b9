// The meanings the database layer reads from SQLSTATEs: the ODBC states of
// the classic rules, and the states and native codes with which the SQLite
// and PostgreSQL drivers report the same failures.
#pragma once

#include <cstdint>

#include "common/base/gstr.h"

// What a failure means to the engine.
enum class GDBMeaning {
  kDeadlock,   // the transaction was chosen as a deadlock or serialization victim
  kIntegrity,  // an integrity constraint was violated
  kCancelled,  // the operation was cancelled
  kBroken,     // the link to the server is gone
  kStaleSchema,  // a statement prepared earlier no longer fits the schema
  kDiskFull,     // the database could not be written for want of space
  kReadOnly,     // the statement would write (or turn to writing) in a
                 // read-only transaction
};

// One diagnostic record: SQLSTATE, native error code and message.
struct GDBRecord {
  GStr state;
  int32_t native = 0;
  GStr message;
};

// Whether any record carries the meaning: its state begins with a state of
// the meaning's rows (and, where a row names them, its native code matches
// and its message holds the row's text).
bool HasMeaning(const GDBRecord* records, size_t count, GDBMeaning meaning);
