// DBQueryLog: the queue of slow database statements waiting to be written
// to the table "querylog" of the default database context. Request threads
// add rows under the lock; the background thread writes them in batches
// and, from time to time, deletes the rows older than a month.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/base/gstr.h"
#include "common/host/dblogqueue.h"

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
  DBQueryLog();

  // Queues one statement: the local time it started (text), its duration,
  // its text, the script position that ran it and its request's start.
  void Add(const GStr& timestamp, int duration, const GStr& query, const GStr& location, const GStr& request_start);
  // The queued rows, oldest first.
  std::vector<DBQueryLogRow> GetRows() const { return queue_.GetRows(); }

  // Inserts the queued rows (nothing when none); a non-final flush stops
  // when the background pass has run 10 s. After a flush that wrote every
  // row, once the purge time has come (900 s after the process's first
  // flush, then every 4 hours), the rows older than
  // a month are deleted. An engine exception is written to the error log
  // and the rows not written stay queued. One thread flushes at a time.
  void Flush(bool final);

  // The background pass's run time in milliseconds, and the clock of the
  // purge times (seconds since 1970; the engine's time stamp): tests
  // replace them.
  void SetRunTimeForTest(std::function<int64_t()> run_time) { run_time_ = std::move(run_time); }
  void SetClockForTest(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  // The time of the next purge (seconds since 1970, 0 before the process's
  // first flush); it outlives engine restarts.
  static int64_t GetNextPurge();
  static void SetNextPurgeForTest(int64_t seconds);

  static constexpr int64_t kFirstPurgeSeconds = 900;
  static constexpr int64_t kPurgeIntervalSeconds = 14400;

 private:
  void FlushNodes(bool final);
  // Deletes the rows older than a month (dialect of the default context).
  void Purge();

  DBLogQueue<DBQueryLogRow> queue_;
  std::function<int64_t()> run_time_;
  std::function<int64_t()> clock_;
};
