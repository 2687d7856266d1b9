// DBQueryLog: the queue of slow database statements waiting to be written
// to the table "querylog" of the default database context. Request threads
// add rows under the lock; the background thread writes them in batches.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "common/base/gstr.h"

// One logged statement; the fields are the table's columns "tstamp",
// "duration", "query", "location" and "req_started".
struct DBQueryLogRow {
  GStr timestamp;
  int duration = 0;  // milliseconds
  GStr query;
  GStr location;
  GStr request_start;
};

class DBQueryLog {
 public:
  // Queues one statement: the local time it started (text), its duration,
  // its text, the script position that ran it and its request's start.
  void Add(const GStr& timestamp, int duration, const GStr& query, const GStr& location, const GStr& request_start);
  // The queued rows, oldest first.
  std::vector<DBQueryLogRow> GetRows() const;

 private:
  mutable std::mutex lock_;
  std::deque<DBQueryLogRow> rows_;
};
