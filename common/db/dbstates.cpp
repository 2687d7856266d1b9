// The table of SQLSTATEs and their meanings.
#include "common/db/dbstates.h"

#include <cstring>

namespace {

// One row: a state prefix ("" for any state), a native code that must
// match when any_native is false, and a text the message must hold (null:
// any message).
struct StateRow {
  GDBMeaning meaning;
  const char* state;
  bool any_native;
  int32_t native;
  const char* text = nullptr;
};

constexpr StateRow kStateRows[] = {
    {GDBMeaning::kDeadlock, "40001", true, 0},
    {GDBMeaning::kDeadlock, "40P01", true, 0},      // PostgreSQL: deadlock detected
    {GDBMeaning::kIntegrity, "23", true, 0},        // the class: 23000, 23505, 23503, ...
    {GDBMeaning::kIntegrity, "S1000", false, 19},   // SQLite: constraint failed
    {GDBMeaning::kCancelled, "S1008", true, 0},
    {GDBMeaning::kBroken, "08", true, 0},
    {GDBMeaning::kBroken, "S1000", false, -308},    // connection terminated
    {GDBMeaning::kBroken, "57P01", true, 0},        // PostgreSQL: administrator shutdown
    {GDBMeaning::kBroken, "57P02", true, 0},        // PostgreSQL: crash shutdown
    {GDBMeaning::kBroken, "57P03", true, 0},        // PostgreSQL: cannot connect now
    // psqlODBC: the link went down under a call
    {GDBMeaning::kBroken, "", true, 0, "server closed the connection"},
    {GDBMeaning::kBroken, "", true, 0, "no connection to the server"},
    // PostgreSQL: a kept plan whose result columns changed, or whose table
    // was dropped (and perhaps made again)
    {GDBMeaning::kStaleSchema, "0A000", true, 0, "cached plan must not change result type"},
    {GDBMeaning::kStaleSchema, "42P01", true, 0},
    {GDBMeaning::kStaleSchema, "S1000", false, 17},  // SQLite: SQLITE_SCHEMA
    // SQLite ODBC: the prepared statement's columns changed
    {GDBMeaning::kStaleSchema, "S1000", false, -1, "broken result set"},
    // SQLite: SQLITE_FULL, a full disk (or the database's page limit)
    {GDBMeaning::kDiskFull, "S1000", false, 13},
    // a write refused in a read-only transaction (PostgreSQL and the standard)
    {GDBMeaning::kReadOnly, "25006", true, 0},
    // PostgreSQL: a function declared SET transaction_read_only = off,
    // entered in a read-only transaction
    {GDBMeaning::kReadOnly, "25001", true, 0},
};

}  // namespace

bool HasMeaning(const GDBRecord* records, size_t count, GDBMeaning meaning) {
  for (const StateRow& row : kStateRows) {
    if (row.meaning != meaning) continue;
    const size_t length = std::strlen(row.state);
    for (size_t i = 0; i < count; ++i) {
      if (records[i].state.Left(length) == row.state && (row.any_native || records[i].native == row.native) &&
          (!row.text || records[i].message.Find(row.text) >= 0)) {
        return true;
      }
    }
  }
  return false;
}
