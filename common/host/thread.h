// GThread: the engine context of one thread, found through the thread-local
// slot of its foundation part (GThreadState): the live exceptions, the last
// one's name and the tracer there, and here the request it serves, its
// database transaction levels and open statements, and the cache
// dependencies of what it generates.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/base/threadstate.h"
#include "common/cache/cachehost.h"
#include "common/base/zenregexp.h"
#include "common/cache/cacheobj.h"
#include "common/db/dbthread.h"
#include "common/page/lexerpool.h"
#include "common/page/pagehost.h"

class GDateTime;
class GHttpRequest;

// As the cache's thread link it names the object the thread generates, whose
// dependencies it records; as the database's thread link it keeps the
// transaction levels and the statements its housekeeping may cancel; as the
// page language's thread link it keeps the thread's pool of expression
// lexers.
class GThread : public GThreadState, public GCacheThreadLink, public GDBThreadLink, public GPageThreadLink {
 public:
  GThread();
  // Rolls back and ends the transaction levels left.
  ~GThread() override;

  // The calling thread's engine context; with create false null when it has
  // none. A foundation-only context made before the engine started is taken
  // over by the new engine context.
  static GThread* Current(bool create);

  // The request the thread serves, or its own stand-alone internal request
  // (made once, without a client) when it serves none.
  GHttpRequest* GetRequest();
  void SetRequest(GHttpRequest* request);
  GRequestLink* GetRequestLink() override;

  // The current script position with the call-stack frames; empty while no
  // script runs on the thread.
  GStr GetCallStack(bool with_frames) const override;

  // Makes object the generator (null: none) and returns the previous one,
  // which the caller restores afterwards. A new generator takes on the
  // dependencies recorded while there was none.
  refptr<GCacheObj> SetGenerator(GCacheObj* object);
  GCacheObj* GetGenerator() const override;
  // The engine time at which the outermost generator began.
  int64_t GetGeneratorSince() const;
  // With a generator declares that it uses the named object (made by factory
  // when absent) and returns true; without one records the name for the
  // next generator and returns false.
  bool AddDependency(const char* name, const char* extra, GCacheObj::Factory factory);
  // The names recorded while there was no generator, each followed by "\n".
  GStr GetEarlyDependencies() const;
  // Gives the generator an expiry (the earliest wins); nothing without one.
  void SetGeneratorExpires(const GDateTime& expires);
  // Sets the generator's cacheability (0 not, 1 cacheable, 2 manual).
  void SetGeneratorOption(int32_t mode);
  // The default factory: a plain cached object for the name (a table).
  static GCacheObj* NewCacheObj(const char* name, const char* extra);

  refptr<IdentityNode> GetRequestIdentity() override;

  // The transaction levels, a stack under _cs.
  GDBTransaction* GetTransaction() override;
  GDBTransaction* BeginTransaction(GDBTransaction* existing) override;
  GDBTransaction* BeginTransaction2(const char* context_name, const GStr& connection_string,
                                   const GStr& isolation) override;
  bool EndTransaction() override;
  GDBTransaction* JoinTransaction() override;
  bool CommitTransaction() override;
  bool RollbackTransaction() override;

  // The statements registered for cancelling, in registration order.
  void RegisterDBStatement(GDBStmt* statement) override;
  void UnregisterDBStatement(GDBStmt* statement) override;
  std::vector<GDBStmt*> GetDBStatements() const;

  // Marks the table's cached object dirty: at the commit of the current
  // transaction, or at once without one.
  void SetDirty(const GStr& name) override;

  void LogQuery(const GStr& started, int duration_ms, const GStr& sql) override;
  // The tables a statement reads, writes and alters: a list of the three
  // lists "reads", "writes" and "alters" (comments removed first;
  // consecutive repeats dropped; reads and writes skip "@" and "#" names).
  refptr<ZenItem> AnalyzeSQLStatement(const GStr& sql);
  void HandleSQLDependencies(const GStr& sql, long rows_affected) override;

  // Housekeeping from another thread: when the request this thread serves
  // has lost its client, cancels the registered statements and ends the
  // request's output (ERROR_CANCELLED). Skipped when _cs stays busy for
  // 100 ms.
  void GC();

  // A lexer of the thread's pool of 16, given back with ReleaseLexer.
  ZenLexer* GetLexer() override { return _lexers.Get(); }
  void ReleaseLexer(ZenLexer* lexer) override { _lexers.Release(lexer); }
  // The script line being run, -1 when unknown.
  int GetLine() const override { return _line; }
  void SetLine(int line) override { _line = line; }

  // The cache name of the running page; null while none runs.
  const GStr* GetRunningPageName() const override { return nullptr; }

 private:
  // Pops the innermost level under _cs (null: none).
  GDBTransaction* PopTransaction();
  // Pushes a level made outside _cs (its set-up may run statements, which
  // register themselves).
  GDBTransaction* PushTransaction(GDBTransaction* level);

  mutable std::timed_mutex _cs;
  refptr<GCacheObj> _generator;
  int64_t _generator_since = 0;
  GStr _early_deps;
  refptr<GHttpRequest> _request;
  refptr<GHttpRequest> _standalone_request;
  GDBTransaction* _transaction = nullptr;
  std::vector<GDBStmt*> _statements;
  // The SQL analysis patterns, compiled on first use: comment, reads,
  // writes, alters.
  ZenRegexp _sql_regex[4];
  ZenLexerPool _lexers;
  int _line = -1;
};
