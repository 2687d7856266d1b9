// GDBThreadLink: what the database layer needs of the calling thread's
// engine context: its stack of transaction levels, the statements it
// registers for cancelling, the query log hand-off and the cache
// dependencies of the statements it runs. The engine's thread context plays
// it; a thread without one (the foundation alone) has none.
#pragma once

#include "common/base/gstr.h"

class GDBStmt;
class GDBTransaction;

class GDBThreadLink {
 public:
  // The calling thread's context (made when the engine runs), or null.
  static GDBThreadLink* Current();

  // The innermost transaction level, or null.
  virtual GDBTransaction* GetTransaction() = 0;
  // Pushes a level joining existing and returns it.
  virtual GDBTransaction* BeginTransaction(GDBTransaction* existing) = 0;
  // Pushes an outermost level on the named context (null or empty: the
  // default; a connection string makes the context) with a pooled
  // connection at the isolation name (empty: the context's); returns it,
  // or null (nothing pushed) when no context answers.
  virtual GDBTransaction* BeginTransaction2(const char* context_name, const GStr& connection_string,
                                           const GStr& isolation) = 0;
  // Pops the innermost level, ends it (commit unless errors were counted)
  // and deletes it; false when there was none. A database error of the end
  // is thrown after the level was deleted.
  virtual bool EndTransaction() = 0;
  // Marks the chain for rollback; the innermost level when it is the
  // outermost one, else null.
  virtual GDBTransaction* JoinTransaction() = 0;
  // Commit or roll back the innermost level; false when there is none.
  virtual bool CommitTransaction() = 0;
  virtual bool RollbackTransaction() = 0;

  // The statements whose calls the thread's housekeeping may cancel.
  virtual void RegisterDBStatement(GDBStmt* statement) = 0;
  virtual void UnregisterDBStatement(GDBStmt* statement) = 0;

  // Hands a statement to the engine's query log (when it keeps one) with
  // its start (local time text), duration and text; the thread adds its
  // script position and its request's start.
  virtual void LogQuery(const GStr& started, int duration_ms, const GStr& sql) = 0;
  // Records the tables the statement reads as dependencies of the object
  // being generated and, after rows_affected > 0, the tables it writes as
  // dirty (in the transaction when there is one); schema changes go to the
  // transaction.
  virtual void HandleSQLDependencies(const GStr& sql, long rows_affected) = 0;
  // Marks the table's cached objects dirty: at the end of the current
  // transaction when there is one, else at once.
  virtual void SetDirty(const GStr& name) = 0;
  // The script line the thread runs, -1 when none (self-check reports name
  // it with the request's URL).
  virtual int GetLine() const = 0;

 protected:
  ~GDBThreadLink() = default;
};
