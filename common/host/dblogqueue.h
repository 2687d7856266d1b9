// DBLogQueue: the rows of a database log (the request log, the query log)
// waiting for the background thread to insert them. Request threads add
// rows under the lock; one flush at a time takes them all, inserts without
// the lock and puts back in front what it did not write. The queue holds
// at most kMaxRows rows: beyond that the oldest go and are counted, so
// that a database that stays down cannot exhaust the memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

class GDBError;

template <class Row>
class DBLogQueue {
 public:
  static constexpr size_t kMaxRows = 100000;

  void Add(Row row) {
    std::lock_guard<std::mutex> hold(lock_);
    rows_.push_back(std::move(row));
    Trim();
  }
  // Takes every queued row, oldest first.
  std::deque<Row> TakeAll() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(rows_, std::deque<Row>());
  }
  // Puts rows a flush did not write back before those added meanwhile.
  void PutBack(std::deque<Row> rest) {
    std::lock_guard<std::mutex> hold(lock_);
    rest.insert(rest.end(), std::make_move_iterator(rows_.begin()), std::make_move_iterator(rows_.end()));
    rows_ = std::move(rest);
    Trim();
  }
  // The rows dropped for the limit since the last call.
  size_t TakeDropped() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(dropped_, 0);
  }
  size_t Size() const {
    std::lock_guard<std::mutex> hold(lock_);
    return rows_.size();
  }
  std::vector<Row> GetRows() const {
    std::lock_guard<std::mutex> hold(lock_);
    return std::vector<Row>(rows_.begin(), rows_.end());
  }
  // Held by the flush that runs: a second thread (a stuck background
  // thread's successor) finds it taken and leaves the rows to it.
  std::unique_lock<std::mutex> TryFlush() { return std::unique_lock<std::mutex>(flush_lock_, std::try_to_lock); }

 private:
  void Trim() {
    while (rows_.size() > kMaxRows) {
      rows_.pop_front();
      ++dropped_;
    }
  }

  mutable std::mutex lock_;
  std::deque<Row> rows_;
  size_t dropped_ = 0;
  std::mutex flush_lock_;
};

// The rows one flush works on: all that were queued when it began. Those
// the flush did not mark done go back in front of the queue when the batch
// ends, also when the flush throws.
template <class Row>
class DBLogBatch {
 public:
  explicit DBLogBatch(DBLogQueue<Row>& queue) : queue_(queue), rows_(queue.TakeAll()) {}
  ~DBLogBatch() {
    rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(done_));
    queue_.PutBack(std::move(rows_));
  }
  DBLogBatch(const DBLogBatch&) = delete;
  DBLogBatch& operator=(const DBLogBatch&) = delete;

  const std::deque<Row>& Rows() const { return rows_; }
  // The first count rows were written (or dropped) for good.
  void SetDone(size_t count) { done_ = count; }

 private:
  DBLogQueue<Row>& queue_;
  std::deque<Row> rows_;
  size_t done_ = 0;
};

// Whether the database refused a row for its content (a data exception,
// class 22, or an integrity violation): such a row would be refused again
// at every flush, so it is logged once and dropped.
bool IsRefusedRow(GDBError* error);

// The run time of the background pass in milliseconds (0 while idle), or
// -1 without a background thread: the flushes' deadline.
int64_t BackgroundRunTime();

// A non-final flush stops once the pass has run this much longer than when
// the flush began.
inline constexpr int64_t kFlushBudgetMs = 10000;

// Runs one flush of a database log: first logs how many rows the limit
// dropped since the last flush (when any), then runs flush_nodes; an
// engine exception leaving it is reported to the error log.
void RunLogFlush(const char* log_name, size_t dropped, const std::function<void()>& flush_nodes);
