// GThread: the engine context of one thread, found through the thread-local
// slot of its foundation part (GThreadState) or the engine's thread map: the
// live exceptions, the last one's name and the tracer there, and here the
// request it serves, its script position and saved call frames, its
// database transaction levels and open statements, the cache dependencies
// of what it generates and the profile of its request.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/base/refptr.h"
#include "common/base/threadstate.h"
#include "common/cache/cachehost.h"
#include "common/base/zenregexp.h"
#include "common/cache/cacheobj.h"
#include "common/db/dbthread.h"
#include "common/host/profnode.h"
#include "common/page/pagethread.h"
#include "platform/isapi.h"

class GDateTime;
class GHttpRequest;

// As the cache's thread link it names the object the thread generates, whose
// dependencies it records; as the database's thread link it keeps the
// transaction levels and the statements its housekeeping may cancel; as the
// page language's thread link it keeps the thread's pool of expression
// lexers and its script position.
class GThread : public GThreadState, public GCacheThreadLink, public GDBThreadLink, public GPageThreadLink {
 public:
  // Made on the thread it belongs to: seeds the thread's runtime random
  // generator and gives the thread its stack for fault reports.
  GThread();
  // Rolls back and ends the transaction levels left.
  ~GThread() override;

  // The calling thread's engine context (the engine's GetThread when an
  // engine runs); with create false null when it has none. A
  // foundation-only context made before is taken over by the new engine
  // context.
  static GThread* Current(bool create);
  // The tracer of the calling thread's context, or null.
  static GTracer* CurrentTracer();

  // The request the thread serves, or its own stand-alone internal request
  // (made once, without a client) when it serves none. The context's own
  // thread reads it without _cs; other threads take _cs.
  GHttpRequest* GetRequest();
  // Makes request the thread's request (null: none). Called on the
  // context's own thread only, which GetRequest's lock-free read relies on.
  void SetRequest(GHttpRequest* request);
  // Runs the request of the control block on this thread: makes it the
  // thread's request, runs its main routine and its completion, writes the
  // thread's profile and lets the request go; the thread's per-request state
  // is reset before and after. Returns the main routine's extension status.
  // body: the block's bytes as the server keeps them (see
  // GHttpRequest::ShareBlockBody), or empty. admitted (when given): the
  // request is admitted (GHttpRequest::Admit), as the developer command
  // that runs one page runs it, and kept there once done, for the command
  // to read what it recorded.
  uint32_t RunRequest(platform::EXTENSION_CONTROL_BLOCK* block, const GStr& body = GStr(),
                      refptr<GHttpRequest>* admitted = nullptr);
  GRequestLink* GetRequestLink() override;
  // Resets what a request leaves on the thread, before and after each one:
  // the restart-aware mark, the live exceptions, the call frames and the
  // database wait. Transaction levels still open are logged, marked for
  // rollback and ended (an engine exception from that is logged and
  // dropped); statements still registered are logged with their last SQL.
  void SetReq();
  // Whether the thread serves a request (its stand-alone one aside).
  bool HasRequest() const;
  // Whether the running page asked whether the server runs.
  bool IsRestartAware() const;
  void SetRestartAware();

  // The script position: the status text when set; else "line %d of
  // expand-call" or "line %d of eval-call" inside such a call; else, while
  // a page part is generated, "<page>:<line>" with the name of the page the
  // part belongs to; else empty. With frames, each saved frame follows from
  // the newest: a line feed and its prefix (both left out while the text is
  // still empty) and its location, up to and including a barrier frame.
  // Asked by another thread, the current part is left out: only the thread
  // itself may follow it.
  GStr GetCallStack(bool with_frames) const override;
  bool PushCallFrame(const char* prefix, const char* text, bool barrier) override;
  bool HasPositionText() const override;
  void PopCallFrame() override;
  std::atomic<int>* PushPassFrame(const char* tag, int counter) override;
  ScriptPosition& Position() override { return _position; }
  int GetLine() const override;
  void SetLine(int line) override;
  void SetInEval(bool in_eval) override;
  void SetInExpand(bool in_expand) override;
  GPagePart* SetCurrentPart(GPagePart* part) override;
  GPagePart* GetCurrentPart() const override;
  // Replaces the status text (the activity shown as the position) and
  // returns the previous one.
  GStr SetStatusText(const GStr& text) override;

  // The profile of the current request: books ticks to the node of the
  // name (made with seq and the depth of its leading dots when new).
  void GetProfNode(uint32_t seq, const GStr& name, int64_t ticks) override;
  // The next sequence number of a profiled operation.
  uint32_t NextProfileSeq() override { return _profile_seq++; }
  // The profile as a report (see FormatProfile); empty without a counter
  // frequency or nodes.
  GStr PrintProfile() const override;
  // Empties the profile and, when the report is not empty, makes it the
  // note of the thread's trace.
  void DumpProfile(const GStr& report);

  // Makes object the generator (null: none) and returns the previous one,
  // which the caller restores afterwards. A new generator takes on the
  // dependencies recorded while there was none.
  refptr<GCacheObj> SetGenerator(GCacheObj* object) override;
  GCacheObj* GetGenerator() const override;
  // The engine time at which the outermost generator began.
  int64_t GetGeneratorSince() const;
  // With a generator declares that it uses the named object (made by factory
  // when absent) and returns true; without one records the name for the
  // next generator and returns false.
  bool AddDependency(const char* name, const char* extra, GCacheObj::Factory factory);
  // AddDependency with a plain cached object (NewCacheObj).
  bool UsesCachedObject(const char* name) override { return AddDependency(name, nullptr, NewCacheObj); }
  // The names recorded while there was no generator, each followed by "\n".
  GStr GetEarlyDependencies() const;
  // Gives the generator an expiry (the earliest wins); nothing without one.
  void SetGeneratorExpires(const GDateTime& expires) override;
  // Sets the generator's cacheability (0 not, 1 cacheable, 2 manual).
  void SetGeneratorOption(int32_t mode) override;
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
  // has lost its client, or its session was destroyed more than 120 s
  // (engine time) ago, cancels the registered statements and ends the
  // request's output (ERROR_CANCELLED). Skipped when _cs stays busy for
  // 100 ms.
  void GC();

  // The user text of the threads page: the login of the request's user,
  // "???" without one.
  void SetUserText(const GStr& text) override;
  // The request the thread serves, else its stand-alone request when it has
  // made one; null otherwise. Never makes one (other threads ask).
  refptr<GHttpRequest> GetExistingRequest() const;
  // The threads page's cells of this context, "<td>User</td><td>Request
  // </td><td>Since</td>", for the page that request draws (the calling
  // thread's own context shows "(you)" and stamps its since time; the
  // background thread's context is named; another thread's request gets
  // the form that cancels it, with token_input, the hidden input of the
  // form token).
  GStr Display(GHttpRequest& request, const GStr& token_input);

  // A lexer of the thread's pool of 16, given back with ReleaseLexer.
  ZenLexer* GetLexer() override { return _lexers.Get(); }
  void ReleaseLexer(ZenLexer* lexer) override { _lexers.Release(lexer); }

  // The cache name of the page whose part the thread is generating; null
  // while none runs (or the part belongs to a tree without model).
  const GStr* GetRunningPageName() const override;

 private:
  // Pops the innermost level under _cs (null: none).
  GDBTransaction* PopTransaction();
  // Pushes a level made outside _cs (its set-up may run statements, which
  // register themselves).
  GDBTransaction* PushTransaction(GDBTransaction* level);

  // One saved script position. Its text is put together when the stack is
  // printed, from the position's parts saved here, so that a push builds no
  // text.
  struct GCallFrame {
    GStr prefix;
    // The text given to the push, else the status text then set; empty
    // when the part, line and flags tell the position.
    GStr location;
    int line;
    GPagePart* part;
    bool in_expand;
    bool in_eval;
    bool barrier;
    std::unique_ptr<GCallFrame> next;
    // A loop's pass frame names its tag and the pass it is in; its prefix
    // is put together when the stack is printed (the counter changes on
    // the owning thread while others print).
    const char* pass_tag = nullptr;
    std::atomic<int> pass_counter{0};
  };

  // The text of a script position: location when not empty, else the
  // expand or eval line, else "<page>:<line>" of the part's page (the page
  // alone before the part's first line), else empty.
  static GStr PositionTextOf(const GStr& location, bool in_expand, bool in_eval, const GPagePart* part, int line);
  // The current position's text, under _cs; with_part false leaves the
  // current part out (another thread asks).
  GStr PositionText(bool with_part) const;
  // PushCallFrame's work under _cs, with the frame's prefix or pass tag and
  // counter.
  bool PushFrameLocked(const char* prefix, const char* text, bool barrier, const char* pass_tag, int counter);
  // What a pushed frame starts with: "Current location is <location>"
  // traced when the tracer writes lines, the flags cleared and no line.
  void EnterFrame(const GCallFrame& frame);
  // GetCallStack's text, under _cs (with_part as for PositionText).
  GStr CallStackText(bool with_frames, bool with_part) const;
  // Drops every frame, under _cs.
  void FreeFrames();

  mutable std::timed_mutex _cs;
  bool _restart_aware = false;
  GStr _location;
  // Whether _location holds a text: read without _cs, so that a call frame
  // that would have no location costs no lock.
  std::atomic<bool> _has_location{false};
  // The script position: written and read by the thread itself on every
  // part a page generates, so without _cs (relaxed atomics; no other thread
  // follows the part pointer).
  ScriptPosition _position;
  std::atomic<bool> _in_expand{false};
  std::atomic<bool> _in_eval{false};
  std::unique_ptr<GCallFrame> _frames;
  // The frame popped last, kept for the next push (a loop pushes and pops
  // one per pass), under _cs.
  std::unique_ptr<GCallFrame> _spare_frame;
  StringHashMap<refptr<GProfNode>> _profile;
  uint32_t _profile_seq = 0;
  refptr<GCacheObj> _generator;
  int64_t _generator_since = 0;
  GStr _early_deps;
  GStr _user;
  refptr<GHttpRequest> _request;
  refptr<GHttpRequest> _standalone_request;
  GDBTransaction* _transaction = nullptr;
  std::vector<GDBStmt*> _statements;
  // The SQL analysis patterns, compiled on first use: comment, reads,
  // writes, alters.
  ZenRegexp _sql_regex[4];
  ZenLexerPool _lexers;
};
