// GDBTransaction: one level of a thread's database transaction. An
// outermost level takes a pooled connection of its context; a joined level
// forwards everything to the outermost level of its chain (the root), so
// only the root owns a connection and collects the names of the tables the
// transaction wrote or restructured. The root's commit marks those tables
// dirty in the object cache, so cached output never outlives committed
// data; a rollback leaves the cache alone.
#pragma once

#include <cstdint>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class GDBConn;
class GDBContext;
class GDBThreadLink;
class ZenItem;

// Created and deleted by the thread's context, which keeps the levels as a
// stack linked through previous.
class GDBTransaction {
 public:
  // A level joining parent's chain.
  GDBTransaction(GDBThreadLink* thread, GDBTransaction* parent, GDBTransaction* previous);
  // An outermost level on the named context (null or empty: the default;
  // a connection string makes the context) with a connection from its pool
  // at the isolation name (empty: the context's). Without a context the
  // level has no connection.
  GDBTransaction(GDBThreadLink* thread, const char* context_name, const GStr& connection_string, const GStr& isolation,
                 GDBTransaction* previous);
  // Undoes a deadlock priority, rolls back work neither committed nor
  // rolled back and returns the connection to the pool; never throws.
  ~GDBTransaction();
  GDBTransaction(const GDBTransaction&) = delete;
  GDBTransaction& operator=(const GDBTransaction&) = delete;

  // Commits the root's work and applies the recorded tables to the cache.
  // Nothing without a connection (joined levels) or when nothing ran.
  void Commit();
  // Rolls the root's work back and forgets the recorded tables.
  void Rollback();
  // Run when the thread pops the level: commit unless errors were counted,
  // else rollback. A database error forgets the recorded tables, names the
  // context ("context") and is thrown on.
  void EndTransaction();

  // Record a written table, or one whose structure changed, in the root.
  void AddDirtyTable(const GStr& name);
  void AddSchemaChange(const GStr& name);
  // The root's written tables as a list value.
  refptr<ZenItem> GetInfo() const;

  // Marks the chain for rollback: raises the root's error count.
  void Join();
  // Sets the deadlock priority on the root's connection, which the level's
  // end resets ("SET DEADLOCK_PRIORITY NORMAL").
  void SetDeadlockPriority(const GStr& priority);
  // Sets the isolation level by its name on the root's connection; an
  // unknown or unsupported name raises D033.
  void SetIsolation(const GStr& name);

  // The outermost level of the chain, and its connection and context.
  GDBTransaction* Root();
  const GDBTransaction* Root() const;
  GDBConn* GetConn() { return Root()->connection; }
  GDBContext* RootContext() { return Root()->context.get(); }

  GDBThreadLink* GetThread() const { return thread; }
  GDBTransaction* GetParent() const { return parent; }
  GDBTransaction* GetPrevious() const { return previous; }
  // Whether the level is a transaction that may write (a page's
  // ztransaction, not a lone statement's level): its connection takes the
  // write lock before its first statement (GDBConn::TakeWriteLock).
  bool MayWrite() const { return may_write != 0; }
  void SetMayWrite() { may_write = 1; }
  bool IsJoinable() const { return joinable != 0; }
  void SetJoinable(bool flag) { joinable = flag ? 1 : 0; }
  int GetErrorCount() const { return Root()->error_count; }
  // The error count and the start time (seconds since 1970) of the
  // outermost level of the chain.
  int RootErrorCount() const { return Root()->error_count; }
  int64_t RootStartTime() const { return Root()->started; }
  void AddError() { ++Root()->error_count; }
  int GetQueryTimeout() const { return query_timeout; }
  void SetQueryTimeout(int seconds) { query_timeout = seconds; }
  int GetPoolMode() const { return pool_mode; }
  void SetPoolMode(int mode) { pool_mode = mode; }
  int GetDeadlockMode() const { return deadlock_mode; }
  void SetDeadlockMode(int mode) { deadlock_mode = mode; }
  int64_t GetStarted() const { return started; }
  const std::vector<GStr>& GetDirtyTables() const { return dirty_tables; }
  const std::vector<GStr>& GetSchemaChangedTables() const { return schema_changed_tables; }

 private:
  // Stamps the start of a unit of work (and the engine time).
  void Stamp();
  // Marks the recorded tables' cached objects dirty and forgets them.
  void MarkTablesDirty();
  void ClearTables();

  GDBThreadLink* thread;
  GDBTransaction* parent;
  refptr<GDBContext> context;
  GDBConn* connection = nullptr;
  int error_count = 0;
  int query_timeout = -1;
  int pool_mode = -1;
  int deadlock_mode = -1;
  int deadlock_priority_set = 0;
  int64_t started = 0;
  std::vector<GStr> dirty_tables;
  std::vector<GStr> schema_changed_tables;
  uint8_t joinable = 1;
  uint8_t may_write = 0;
  GDBTransaction* previous;
};
