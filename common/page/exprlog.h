// The expression log: the timings of the "$"-expressions requests evaluate,
// queued by the requests that recorded them and written to the database
// table "exprlog" when the last request holding the log lets go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/base/gstr.h"

// One evaluated expression of a request: where it stood and how long it
// took. An empty source or expression is stored as NULL.
struct ExprLogEntry {
  int32_t request_id = 0;
  GStr source;
  int32_t line = 0;
  GStr expression;
  double duration = 0;  // milliseconds
  ExprLogEntry* next = nullptr;
};

// The queue of entries waiting for the database, with the count of the
// requests that hold it. Appending and taking the queue run under the lock;
// the inserts run without it.
class Exprlog {
 public:
  Exprlog() = default;
  // Frees the entries still queued (unwritten).
  ~Exprlog();
  Exprlog(const Exprlog&) = delete;
  Exprlog& operator=(const Exprlog&) = delete;

  // Takes the chain that begins with first (linked through next) and queues
  // it after the entries already queued.
  void Append(ExprLogEntry* first);
  // Writes and frees every queued entry; a database failure loses the batch
  // (traced only).
  void Flush();

  // A request that records its first entry takes a use; dropping the last
  // use flushes the queue on the calling thread.
  void AddUse() { use_count_.fetch_add(1); }
  void DropUse();
  int GetUseCount() const { return use_count_.load(); }

 private:
  // Writes the chain (taken from the queue) and frees its entries; the
  // number of entries handled.
  static int WriteChain(ExprLogEntry* chain);
  static void FreeChain(ExprLogEntry* chain);

  std::atomic<int32_t> use_count_{0};
  std::mutex lock_;
  ExprLogEntry head_;
  ExprLogEntry* tail_ = &head_;
};
