// Per-thread engine contexts: the request, the script position and call
// frames, the transaction levels and statements, the housekeeping cancel,
// the cache dependencies and the request's profile.
#include "common/host/thread.h"

#include <algorithm>
#include <chrono>

#include "common/base/errmsg.h"
#include "common/base/errorlog.h"
#include "common/base/errtables.h"
#include "common/base/exceptions.h"
#include "common/base/tracer.h"
#include "common/cache/cache.h"
#include "common/base/datetime.h"
#include "common/base/strutil_escape.h"
#include "common/db/connmask.h"
#include "common/db/dbconn.h"
#include "common/db/dberror.h"
#include "common/db/dbstmt.h"
#include "common/db/dbtrans.h"
#include "common/host/bgthread.h"
#include "common/host/global.h"
#include "common/page/pagepart.h"
#include "common/page/pagetree.h"
#include "common/page/pmodel.h"
#include "common/request/httpreq.h"
#include "common/request/session.h"
#include "platform/crt_rand.h"
#include "platform/faultsignal.h"
#include "platform/lasterror.h"
#include "platform/sanitizer.h"
#include "platform/sysinfo.h"
#include "platform/winerror.h"

namespace {

// How long the housekeeping tries for a context's lock.
constexpr auto kGCLockWait = std::chrono::milliseconds(100);
// How long (engine seconds) the request of a destroyed session may run on.
constexpr int64_t kDestroyedSessionSeconds = 120;

// The SQL analysis patterns, in the order of GThread::_sql_regex. A read or
// written name may begin with "@" or "#" (variables and temporary tables,
// which the analysis then skips), so that such a name is never passed over
// for the keyword before it.
enum SqlPattern { kComment, kReads, kWrites, kAlters };
// Indexed by SqlPattern, so the order of both must agree. Group 1 of the last three captures the
// bare table name after skipping qualifiers: "JOIN [dbo].[Orders]" captures Orders. A "DELETE FROM
// Orders" matches both the read and the write pattern, so Orders lands in both lists.
constexpr const char* kSqlPatterns[] = {
    R"re(--.*)re",
    R"re(\b(?:FROM|JOIN)\s+(?:["\[]?[a-z0-9_-]+["\]]?\.)*["\[]?(["#@]?[a-z0-9_-]+)["\]]?\b)re",
    R"re(\b(?:INSERT|UPDATE|DELETE)\s+(?:TOP\s+\([^\)]+\))?\s*(?:INTO|FROM)?\s*(?:["\[]?[a-z0-9_-]+["\]]?\.)*["\[]?(["#@]?[a-z0-9_-]+)["\]]?\b)re",
    R"re(\b(?:CREATE|ALTER|DROP)\s+TABLE\s+(?:["\[]?[a-z0-9_-]+["\]]?\.)*["\[]?([a-z0-9_-]+)["\]]?\b)re",
};

// The names of the three analysis lists, by pattern.
constexpr const char* kListNames[] = {nullptr, "reads", "writes", "alters"};

// The thread id's factor in the random seed.
constexpr unsigned kSeedFactor = 85;

// The coded error a processor fault is reported as.
constexpr char kFaultLetter = 'W';
// Serves both as the printed number and as the row index in the letter's table, so that table
// needs at least 22 rows.
constexpr int kFaultNumber = 21;

// Installs the process's fault handlers once, with the heading of their
// report line taken from the built-in message table: level, code and title.
// (No coded message is made here: that would ask for this very context.)
void PrepareFaultReport() {
  // Every GThread constructor comes through here; the first call does the work, and a thread
  // arriving meanwhile waits in call_once until it is done.
  static std::once_flag once;
  std::call_once(once, [] {
    GStr heading;
    // If no table carries the letter, the heading stays empty and the handlers are installed all
    // the same.
    for (const GErrTable& table : kBuiltinErrTables) {
      if (table.letter != kFaultLetter) continue;
      const GErrTableRow& row = table.rows[kFaultNumber];
      // The number is padded to three digits, so the code reads "W021", between the level's name
      // and the row's title.
      heading.Format("%s %c%03d: %s", GErrMsg::LevelName(row.level), kFaultLetter, kFaultNumber, row.title);
    }
    platform::InstallFaultHandlers(heading.c_str());
  });
}

}  // namespace

// The start time set here is what Display counts an idle context's time from until a generator
// first begins.
GThread::GThread() : _user(kNoUserText) {
  _generator_since = EngineNow();
  // The thread id is mixed in so that contexts made in the same second get different seeds. With
  // low time bits 0x10 and thread id 4, the seed is 0x10 ^ (4 * 85 = 0x154) = 0x144.
  platform::CrtSrand(static_cast<unsigned>(_generator_since & 0xFFFF) ^
                     (static_cast<unsigned>(GetThreadId()) * kSeedFactor));
  PrepareFaultReport();
  GLog::PrepareFaultLog();
  platform::EnsureFaultStack();
}

// Each pass rolls back the innermost level and then ends it. The two steps have separate try
// blocks so that a failed rollback still reaches EndTransaction, which takes the level off the
// stack before ending it; the loop therefore advances even when the ending throws.
GThread::~GThread() {
  while (_transaction) {
    try {
      RollbackTransaction();
    } catch (GFatalExc* failure) {
      GExcHolder hold(failure);
      LogError("GThread::~GThread caught an exception!");
    }
    try {
      EndTransaction();
    } catch (GFatalExc* failure) {
      GExcHolder hold(failure);
      LogError("GThread::~GThread caught an exception!");
    }
  }
}

// Asks the engine first, then the thread-local slot, and makes a context only as the last resort.
GThread* GThread::Current(bool create) {
  if (GGlobal* global = GGlobal::Instance()) return global->GetThread(create);
  // A foundation-only context fails the cast and counts as none, so with create it is replaced by
  // the Install below.
  if (auto* thread = dynamic_cast<GThread*>(GThreadState::Current(false))) return thread;
  if (!create) return nullptr;
  refptr<GThread> thread = new GThread;
  GThreadState::Install(thread.get());
  return thread.get();
}

GTracer* GThread::CurrentTracer() {
  GThread* thread = Current(false);
  return thread ? thread->GetTracer() : nullptr;
}

GHttpRequest* GThread::GetRequest() {
  // Only the context's own thread changes its request (SetRequest and the
  // stand-alone request below), under _cs for the other threads that read
  // it: the own thread reads it without the lock, as every database fetch
  // and every part of a page asks for it.
  if (FromSlot() == this) {
    if (_request) return _request.get();
    if (_standalone_request) return _standalone_request.get();
  } else {
    std::lock_guard<std::timed_mutex> hold(_cs);
    if (_request) return _request.get();
    if (_standalone_request) return _standalone_request.get();
  }
  // Made outside _cs: the request's set-up may ask for the thread's state.
  refptr<GHttpRequest> made = new GHttpRequest(this, true);
  // The lock was free while the request was made, so both members are looked at again: a
  // stand-alone request stored meanwhile is kept and this one dropped, and a request now being
  // served takes precedence.
  std::lock_guard<std::timed_mutex> hold(_cs);
  if (!_standalone_request) _standalone_request = made;
  return _request ? _request.get() : _standalone_request.get();
}

void GThread::SetRequest(GHttpRequest* request) {
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // old request is torn down with _cs already released.
  refptr<GHttpRequest> previous;
  std::lock_guard<std::timed_mutex> hold(_cs);
  previous = std::exchange(_request, request);
}

// The request becomes the thread's own before SetReq runs, so whatever SetReq logs or rolls back
// at the start happens with the new request in place. The second SetReq comes after the request is
// let go and clears what the page left behind.
uint32_t GThread::RunRequest(platform::EXTENSION_CONTROL_BLOCK* block, const GStr& body,
                             refptr<GHttpRequest>* admitted) {
  GTraceScope trace(GetTracer(), "RunRequest", nullptr);
  // Made outside _cs, which its set-up takes.
  const refptr<GHttpRequest> request = new GHttpRequest(block, this);
  request->ShareBlockBody(body);
  if (admitted) request->Admit();
  SetRequest(request.get());
  SetReq();
  uint32_t status = platform::HSE_STATUS_ERROR;
  try {
    status = request->Main();
  } catch (...) {
    // Main was left by an exception it does not answer: the completion
    // answers the request as aborted, and the server hears of an error.
  }
  request->Completed();
  // The report is built as the argument, before DumpProfile empties the profile. This has to
  // happen while the request's figures are still there, thus ahead of the next request's first
  // operation.
  DumpProfile(PrintProfile());
  SetRequest(nullptr);
  SetReq();
  if (admitted) *admitted = request;
  return status;
}

bool GThread::HasRequest() const {
  std::lock_guard<std::timed_mutex> hold(_cs);
  return _request != nullptr;
}

GRequestLink* GThread::GetRequestLink() { return GetRequest(); }

// GetRequest never returns null, so this needs no check; on a thread that serves nothing it makes
// the stand-alone request.
refptr<IdentityNode> GThread::GetRequestIdentity() { return GetRequest()->GetIdentity(); }

void GThread::SetReq() {
  {
    // The lock covers only this block. _cs is not recursive, and GetTransaction, JoinTransaction,
    // EndTransaction and GetDBStatements below each take it themselves.
    std::lock_guard<std::timed_mutex> hold(_cs);
    _restart_aware = false;
    FreeFrames();
  }
  ClearExceptions();
  ResetDBWaitTime();
  if (GetTransaction()) {
    LogError(GStr::Printf("GThread::SetReq: Active transaction found -- ROLLBACK (threadid = %lX)",
                          platform::CurrentThreadId()));
    // Every level is ended: an outer level left open would make the next
    // request's work part of a chain bound to roll back.
    while (GetTransaction()) {
      try {
        JoinTransaction();
        // The level is popped before its ending runs, so an exception from the ending leaves the
        // loop with the next outer level and not the same one again.
        EndTransaction();
      } catch (GFatalExc* failure) {
        GExcHolder hold(failure);
        failure->Handled();
        LogError("Caught an exception in GThread::SetReq");
      }
    }
  }
  // Walks a copy of the list, so the logging runs without _cs. The statements are only reported;
  // they are neither cancelled nor unregistered here.
  for (GDBStmt* statement : GetDBStatements()) {
    GStr text = "Did not expect to find an active dbstatement here!";
    if (!statement->GetSQL().IsEmpty()) text += "\nLast SQL statement:\n" + LoggedStatementText(statement->GetSQL());
    LogError(text);
  }
}

bool GThread::IsRestartAware() const {
  std::lock_guard<std::timed_mutex> hold(_cs);
  return _restart_aware;
}

void GThread::SetRestartAware() {
  std::lock_guard<std::timed_mutex> hold(_cs);
  _restart_aware = true;
}

GStr GThread::PositionTextOf(const GStr& location, bool in_expand, bool in_eval, const GPagePart* part, int line) {
  if (!location.IsEmpty()) return location;
  if (in_expand) return GStr::Printf("line %d of expand-call", line);
  if (in_eval) return GStr::Printf("line %d of eval-call", line);
  const GPageTree* page = part ? part->GetTree() : nullptr;
  if (!page) return GStr();
  if (line < 0) return page->GetPageName();
  return GStr::Printf("%s:%d", page->GetPageName().c_str(), line);
}

GStr GThread::PositionText(bool with_part) const {
  return PositionTextOf(_location, _in_expand.load(std::memory_order_relaxed),
                        _in_eval.load(std::memory_order_relaxed), with_part ? GetCurrentPart() : nullptr, GetLine());
}

GStr GThread::GetCallStack(bool with_frames) const {
  // Tells whether the caller is the context's own thread. For any other caller the current part is
  // left out below, because its owner may drop it at any moment and _cs does not guard the
  // pointer.
  const bool own = GThreadState::Current(false) == static_cast<const GThreadState*>(this);
  std::lock_guard<std::timed_mutex> hold(_cs);
  return CallStackText(with_frames, own);
}

GStr GThread::CallStackText(bool with_frames, bool with_part) const {
  GStr text = PositionText(with_part);
  if (!with_frames) return text;
  // A frame's part stays alive while the frame is saved: the walk that
  // pushed it holds the part's tree, and pops the frame under _cs.
  for (const GCallFrame* frame = _frames.get(); frame; frame = frame->next.get()) {
    if (!text.IsEmpty()) {
      text += "\n";
      if (frame->pass_tag) {
        char prefix[48];
        // Pass prefixes are put together here with the counter as it stands now, so two printouts
        // of the same frame can show different passes.
        text += PassFramePrefix(prefix, frame->pass_tag, frame->pass_counter.load(std::memory_order_relaxed));
      } else {
        text += frame->prefix;
      }
    }
    text += PositionTextOf(frame->location, frame->in_expand, frame->in_eval, frame->part, frame->line);
    if (frame->barrier) break;
  }
  return text;
}

// The first test needs no lock, so a push without any position stays cheap. A false return leaves
// the stack unchanged; a PopCallFrame made for it would take off an outer frame.
bool GThread::PushCallFrame(const char* prefix, const char* text, bool barrier) {
  if (!(text && *text) && !HasPositionText()) return false;
  std::lock_guard<std::timed_mutex> hold(_cs);
  return PushFrameLocked(prefix, text, barrier, nullptr, 0);
}

// The pointer returned leads into the saved frame, so that a loop can advance its pass without
// taking _cs. It must not be used after the frame is popped, since the frame object is then handed
// to the next push.
std::atomic<int>* GThread::PushPassFrame(const char* tag, int counter) {
  if (!HasPositionText()) return nullptr;
  std::lock_guard<std::timed_mutex> hold(_cs);
  return PushFrameLocked("", nullptr, false, tag, counter) ? &_frames->pass_counter : nullptr;
}

bool GThread::PushFrameLocked(const char* prefix, const char* text, bool barrier, const char* pass_tag,
                              int counter) {
  // A text given by the caller wins over the status text. Either one is stored as the frame's
  // location and hides its part and line when printed.
  GStr location = text && *text ? GStr(text) : _location;
  const bool in_expand = _in_expand.load(std::memory_order_relaxed);
  const bool in_eval = _in_eval.load(std::memory_order_relaxed);
  GPagePart* const part = GetCurrentPart();
  if (location.IsEmpty() && !in_expand && !in_eval && !part) return false;
  // A reused frame still holds the line, part, flags and pass data of its last use, so every field
  // is assigned below; a field added to GCallFrame must be set here too.
  std::unique_ptr<GCallFrame> frame = _spare_frame ? std::move(_spare_frame) : std::make_unique<GCallFrame>();
  frame->prefix = prefix ? prefix : "";
  frame->location = std::move(location);
  frame->line = GetLine();
  frame->part = part;
  frame->in_expand = in_expand;
  frame->in_eval = in_eval;
  frame->barrier = barrier;
  frame->next = std::move(_frames);
  frame->pass_tag = pass_tag;
  frame->pass_counter.store(counter, std::memory_order_relaxed);
  _frames = std::move(frame);
  EnterFrame(*_frames);
  return true;
}

// The part and the status text stay as they are. After a push at "main:12" the current position
// therefore reads just "main" until a new line is set.
void GThread::EnterFrame(const GCallFrame& frame) {
  GTracer* tracer = GetTracer();
  if (tracer && (tracer->GetFlags() & kTraceLines)) {
    const GStr location = PositionTextOf(frame.location, frame.in_expand, frame.in_eval, frame.part, frame.line);
    tracer->PrintLine(GStr::Printf("Current location is %s", location.c_str()).c_str());
  }
  SetInExpand(false);
  SetInEval(false);
  SetLine(-1);
}

// Must stay in step with the test in PushFrameLocked: it reads the same four sources, with
// _has_location standing in for the text that only _cs protects.
bool GThread::HasPositionText() const {
  return _has_location.load(std::memory_order_relaxed) || _in_expand.load(std::memory_order_relaxed) ||
         _in_eval.load(std::memory_order_relaxed) || GetCurrentPart() != nullptr;
}

// Puts back the line, part and flags saved by the push; on an empty stack it does nothing. The
// status text is not touched, as the push did not change it either.
void GThread::PopCallFrame() {
  std::lock_guard<std::timed_mutex> hold(_cs);
  if (!_frames) return;
  std::unique_ptr<GCallFrame> frame = std::move(_frames);
  _frames = std::move(frame->next);
  SetLine(frame->line);
  SetCurrentPart(frame->part);
  SetInExpand(frame->in_expand);
  SetInEval(frame->in_eval);
  // Its texts are let go now; the frame itself serves the next push.
  frame->prefix = GStr();
  frame->location = GStr();
  // One spare is kept at most; a second pop in a row frees the frame kept by the first.
  _spare_frame = std::move(frame);
}

// Unlinks the frames one at a time, so that a deep stack is not freed by nested destructor calls
// along the next pointers.
void GThread::FreeFrames() {
  while (_frames) _frames = std::move(_frames->next);
  _spare_frame.reset();
}

int GThread::GetLine() const { return _position.line.load(std::memory_order_relaxed); }

void GThread::SetLine(int line) { _position.line.store(line, std::memory_order_relaxed); }

void GThread::SetInEval(bool in_eval) { _in_eval.store(in_eval, std::memory_order_relaxed); }

void GThread::SetInExpand(bool in_expand) { _in_expand.store(in_expand, std::memory_order_relaxed); }

GPagePart* GThread::SetCurrentPart(GPagePart* part) {
  _position.part.store(part, std::memory_order_relaxed);
  return part;
}

GPagePart* GThread::GetCurrentPart() const { return _position.part.load(std::memory_order_relaxed); }

// Points at the name inside the page's model and is no copy, so it is good only while that model
// lives.
const GStr* GThread::GetRunningPageName() const {
  std::lock_guard<std::timed_mutex> hold(_cs);
  const GPagePart* part = GetCurrentPart();
  const GPageModel* model = part ? part->GetModel() : nullptr;
  return model ? &model->GetName() : nullptr;
}

// The flag changes under the same lock as the text, so that HasPositionText can go by the flag
// alone. An empty text clears the status.
GStr GThread::SetStatusText(const GStr& text) {
  std::lock_guard<std::timed_mutex> hold(_cs);
  _has_location.store(!text.IsEmpty(), std::memory_order_relaxed);
  return std::exchange(_location, text);
}

// Repeated calls with one name add up in a single node, which keeps the seq of the first call;
// later seq values for that name are ignored.
void GThread::GetProfNode(uint32_t seq, const GStr& name, int64_t ticks) {
  refptr<GProfNode>* found = _profile.Find(name.view());
  if (!found) {
    _profile.Set(name, new GProfNode(seq, name));
    found = _profile.Find(name.view());
  }
  (*found)->Add(ticks);
}

// Without an engine there is no counter frequency, and 0 is passed on.
GStr GThread::PrintProfile() const {
  GGlobal* global = GGlobal::Instance();
  return FormatProfile(_profile, global ? global->GetQpcFrequency() : 0);
}

void GThread::DumpProfile(const GStr& report) {
  _profile.Clear();
  _profile_seq = 0;
  GTracer* tracer = GetTracer();
  if (tracer && !report.IsEmpty()) tracer->SetNote("Profiling data for current request:\n\n" + report);
}

refptr<GCacheObj> GThread::SetGenerator(GCacheObj* object) {
  GTraceScope trace(GetTracer(), "GThread::SetGenerator", "generator='%s'",
                    object ? object->GetName().c_str() : "(null)");
  GStr early;
  refptr<GCacheObj> previous;
  {
    std::lock_guard<std::timed_mutex> hold(_cs);
    previous = _generator;
    _generator = object;
    // Only a generator that starts with none before it sets the time. If A begins at 100 and B is
    // nested in it at 130, the time stays 100, also when A is restored after B.
    if (!previous) _generator_since = EngineNow();
    // Taken out under the lock, so that each recorded name goes to one generator only. With a null
    // object the names stay for a later one.
    if (object) std::swap(early, _early_deps);
  }
  // The uses are declared outside _cs: they take the cache's mutex.
  size_t start = 0;
  // AddDependency ends every name with a line feed, so Find succeeds on each pass. "a\nb\n" gives
  // "a" with start moving to 2, then "b" with start 4, the length, which ends the loop.
  while (start < early.GetLength()) {
    const long end = early.Find('\n', start);
    const GStr name = early.Mid(start, static_cast<size_t>(end) - start);
    trace.Printf("Adding early dependency: '%s'", name.c_str());
    // Only names are recorded early, so the extra text and the factory given to AddDependency are
    // not available here.
    object->Uses(name.c_str(), nullptr, nullptr);
    start = static_cast<size_t>(end) + 1;
  }
  return previous;
}

GCacheObj* GThread::GetGenerator() const {
  std::lock_guard<std::timed_mutex> hold(_cs);
  return _generator.get();
}

int64_t GThread::GetGeneratorSince() const {
  std::lock_guard<std::timed_mutex> hold(_cs);
  return _generator_since;
}

bool GThread::AddDependency(const char* name, const char* extra, GCacheObj::Factory factory) {
  refptr<GCacheObj> generator;
  {
    std::lock_guard<std::timed_mutex> hold(_cs);
    // This reference keeps the generator alive once _cs is released; Uses must run outside the
    // lock because it takes the cache's mutex.
    generator = _generator;
    if (!generator) {
      _early_deps += name;
      _early_deps += '\n';
      return false;
    }
  }
  generator->Uses(name, extra, factory);
  return true;
}

GStr GThread::GetEarlyDependencies() const {
  std::lock_guard<std::timed_mutex> hold(_cs);
  return _early_deps;
}

void GThread::SetGeneratorExpires(const GDateTime& expires) {
  if (refptr<GCacheObj> generator = GetGenerator()) generator->SetExpires(expires);
}

void GThread::SetGeneratorOption(int32_t mode) {
  if (refptr<GCacheObj> generator = GetGenerator()) generator->SetCacheable(mode);
}

GCacheObj* GThread::NewCacheObj(const char* name, const char* extra) { return GCacheObj::CreatePlain(name, extra); }

GDBTransaction* GThread::GetTransaction() {
  std::lock_guard<std::timed_mutex> hold(_cs);
  return _transaction;
}

GDBTransaction* GThread::PushTransaction(GDBTransaction* level) {
  std::lock_guard<std::timed_mutex> hold(_cs);
  _transaction = level;
  return level;
}

// Hands the level over to the caller, who must delete it; until then the stack of raw pointers is
// its only owner.
GDBTransaction* GThread::PopTransaction() {
  std::lock_guard<std::timed_mutex> hold(_cs);
  GDBTransaction* level = _transaction;
  if (level) _transaction = level->GetPrevious();
  return level;
}

// The level is made before PushTransaction takes _cs, and gets the present innermost level as its
// previous one.
GDBTransaction* GThread::BeginTransaction(GDBTransaction* existing) {
  GTraceScope trace(GetTracer(), "GThread::BeginTransaction");
  trace.Printf("Connecting to already existing transaction");
  return PushTransaction(new GDBTransaction(this, existing, GetTransaction()));
}

GDBTransaction* GThread::BeginTransaction2(const char* context_name, const GStr& connection_string,
                                           const GStr& isolation) {
  GTraceScope trace(GetTracer(), "GThread::BeginTransaction", "DB context = %s",
                    context_name ? context_name : "(null)");
  if (!connection_string.IsEmpty()) {
    // The passwords are masked because the text goes into the trace.
    trace.Printf("Using connection string '%s'", MaskConnectionPasswords(connection_string).c_str());
  }
  std::unique_ptr<GDBTransaction> level(
      new GDBTransaction(this, context_name, connection_string, isolation, GetTransaction()));
  // Without a connection the unique_ptr deletes the level, and the stack is left as it was.
  if (!level->GetConn()) return nullptr;
  return PushTransaction(level.release());
}

// Popped first and ended after, outside _cs. During the ending GetTransaction already answers with
// the outer level, and the unique_ptr frees this one even when the ending throws.
bool GThread::EndTransaction() {
  GTraceScope trace(GetTracer(), "GThread::EndTransaction");
  std::unique_ptr<GDBTransaction> level(PopTransaction());
  if (!level) return false;
  level->EndTransaction();
  return true;
}

// Null has two meanings: there was no level, or the level was joined but has a parent. Join runs
// with _cs held, so it must not call back into methods that take the lock.
GDBTransaction* GThread::JoinTransaction() {
  std::lock_guard<std::timed_mutex> hold(_cs);
  if (!_transaction) return nullptr;
  _transaction->Join();
  return _transaction->GetParent() ? nullptr : _transaction;
}

// The level stays on the stack after a commit, as after a rollback; EndTransaction is still needed
// to remove and free it.
bool GThread::CommitTransaction() {
  GDBTransaction* level = GetTransaction();
  if (!level) return false;
  level->Commit();
  return true;
}

bool GThread::RollbackTransaction() {
  GDBTransaction* level = GetTransaction();
  if (!level) return false;
  level->Rollback();
  return true;
}

// The list holds plain pointers and owns nothing. A statement has to be unregistered before it is
// destroyed, as GC may cancel it from another thread.
void GThread::RegisterDBStatement(GDBStmt* statement) {
  GTraceScope trace(GetTracer(), "GThread::RegisterDBStatement");
  std::lock_guard<std::timed_mutex> hold(_cs);
  _statements.push_back(statement);
}

void GThread::UnregisterDBStatement(GDBStmt* statement) {
  GTraceScope trace(GetTracer(), "GThread::UnregisterDBStatement");
  std::lock_guard<std::timed_mutex> hold(_cs);
  auto found = std::find(_statements.begin(), _statements.end(), statement);
  if (found != _statements.end()) _statements.erase(found);
}

std::vector<GDBStmt*> GThread::GetDBStatements() const {
  std::lock_guard<std::timed_mutex> hold(_cs);
  return _statements;
}

// With neither a transaction nor an engine the name is dropped.
void GThread::SetDirty(const GStr& name) {
  if (GDBTransaction* level = GetTransaction()) {
    level->AddDirtyTable(name);
  } else if (GGlobal* global = GGlobal::Instance()) {
    global->GetCache()->SetDirty(name.c_str());
  }
}

void GThread::LogQuery(const GStr& started, int duration_ms, const GStr& sql) {
  GGlobal* global = GGlobal::Instance();
  DBQueryLog* log = global ? global->GetQueryLog() : nullptr;
  // Leaving here also keeps GetRequest from making a stand-alone request just for a log that does
  // not exist.
  if (!log) return;
  log->Add(started, duration_ms, sql, GetCallStack(false), GetRequest()->GetStartedText());
}

// Strips the comments first, then runs each table pattern over the whole text. "INSERT INTO Log
// SELECT x FROM Orders" gives reads Orders, writes Log and alters nothing; a pattern without a
// match still adds its empty list, so the three indexes are fixed.
refptr<ZenItem> GThread::AnalyzeSQLStatement(const GStr& sql) {
  GTraceScope trace(GetTracer(), "GThread::AnalyzeSQLStatement");
  for (int i = kComment; i <= kAlters; ++i) {
    if (!_sql_regex[i].IsCompiled()) _sql_regex[i].Compile(kSqlPatterns[i], "i");
  }
  GStr text = sql;
  std::vector<int> offsets;
  while (_sql_regex[kComment].Match(text, 0, offsets) > 0) {
    // offsets[0] and offsets[1] bound the match. In "SELECT 1 -- x" they are 9 and 13, which
    // leaves "SELECT 1 "; the search then starts over on the shortened text.
    text = text.Left(static_cast<size_t>(offsets[0])) + text.Mid(static_cast<size_t>(offsets[1]));
  }
  refptr<ZenItem> result = ZenItem::List();
  for (int i = kReads; i <= kAlters; ++i) {
    refptr<ZenItem> names = ZenItem::List();
    GStr previous;
    int start = 0;
    while (start <= static_cast<int>(text.GetLength()) && _sql_regex[i].Match(text, start, offsets) > 1) {
      // An empty match cannot happen: every pattern needs a keyword.
      start = offsets[1];
      if (offsets[2] < 0) continue;
      // offsets[2] and offsets[3] bound group 1, the bare table name.
      const GStr name = text.Mid(static_cast<size_t>(offsets[2]), static_cast<size_t>(offsets[3] - offsets[2]));
      // Compared without case, and only with the name listed last: A, a, B, A gives A, B, A. A
      // skipped "@t" does not become previous, so A, @t, A gives a single A.
      if (name.EqualsNoCase(previous.view())) continue;
      if (i != kAlters && (name[0] == '@' || name[0] == '#')) continue;
      names->ListAdd(*ZenItem::String(name), GStr(), true);
      previous = name;
    }
    result->ListAdd(*names, kListNames[i], true);
  }
  return result;
}

void GThread::HandleSQLDependencies(const GStr& sql, long rows_affected) {
  GTraceScope trace(GetTracer(), "GThread::HandleSQLDependencies");
  refptr<ZenItem> analysis = AnalyzeSQLStatement(sql);
  // The index counts the lists of AnalyzeSQLStatement: 0 reads, 1 writes, 2 alters, one less than
  // the matching SqlPattern.
  auto each = [&](int index, auto&& action) {
    refptr<ZenItem> names = analysis->GetListItem(index);
    for (int i = 0; i < names->GetData()->ListCount(); ++i) action(names->GetListItem(i)->GetCStr());
  };
  refptr<GCacheObj> generator = GetGenerator();
  // A generator with cacheability 0 records no table uses.
  if (generator && generator->GetCacheable() != 0) {
    each(0, [&](const GStr& name) { generator->Uses(name.c_str(), nullptr, NewCacheObj); });
  }
  // A write that touched no row changed nothing a cached object could show, so its tables stay
  // clean. Schema changes below are handled whatever the count.
  if (rows_affected > 0) {
    each(1, [&](const GStr& name) {
      trace.Printf("Dirtifying table '%s'", name.c_str());
      SetDirty(name);
    });
  }
  each(2, [&](const GStr& name) {
    trace.Printf("Found schema change for table '%s'", name.c_str());
    if (GDBTransaction* level = GetTransaction()) {
      level->AddSchemaChange(name);
    } else {
      LogError("Warning - table schema alteration detected without an active transaction!");
    }
  });
}

void GThread::GC() {
  std::unique_lock<std::timed_mutex> hold(_cs, std::defer_lock);
  // A timed try keeps one busy context from holding up the housekeeping; the context is simply
  // passed over this time.
  if (!platform::TryLockWithin(hold, kGCLockWait)) return;
  if (!_request) return;
  // Keeps the request alive beyond the unlock below, when its own thread may already have let it
  // go.
  refptr<GHttpRequest> request = _request;
  GetTracer()->FlushTimed();
  GTraceScope trace(ThreadTracer(), "GThread::GC");
  const char* reason = nullptr;
  if (!request->IsClientConnected(false)) {
    reason = "Client for thread %lX is no longer connected!";
  } else if (const refptr<GSession> session = request->GetSession();
             session && session->IsDestroyed() && EngineNow() - session->GetDestroyed() > kDestroyedSessionSeconds) {
    reason = "Session for thread %lX has been destroyed!";
  } else {
    return;
  }
  trace.Printf(reason, static_cast<unsigned long>(GetThreadId()));
  // Cancelled while _cs is held: UnregisterDBStatement needs the same lock, so no statement can
  // leave the list in the middle of its Cancel.
  for (GDBStmt* statement : _statements) {
    trace.Printf("Cancelling active dbstatement");
    GetTracer()->PrintLine("### active dbstatement cancelled from background thread ###");
    statement->Cancel();
  }
  // Released before the call so that the request's code runs without _cs.
  hold.unlock();
  request->SetOutputError(platform::ERROR_CANCELLED);
}

void GThread::SetUserText(const GStr& text) {
  std::lock_guard<std::timed_mutex> hold(_cs);
  _user = text;
}

// Returns a counted reference taken under the lock, so another thread can go on using the request
// after this one drops it.
refptr<GHttpRequest> GThread::GetExistingRequest() const {
  std::lock_guard<std::timed_mutex> hold(_cs);
  return _request ? _request : _standalone_request;
}

GStr GThread::Display(GHttpRequest& request, const GStr& token_input) {
  GTraceScope trace(ThreadTracer(), "GThread::Display");
  GGlobal* global = GGlobal::Instance();
  const int64_t now = EngineNow();
  const bool own = request.GetThread() == this;
  BackgroundThread* background = global ? global->GetBackgroundThread(false) : nullptr;
  GStr user = "-";
  GStr shown_request;
  GStr since = "&nbsp;";
  // Held to the end, so the code below reads the members directly and uses CallStackText;
  // GetTransaction, GetCallStack or GetExistingRequest would lock _cs a second time.
  std::lock_guard<std::timed_mutex> hold(_cs);
  // The first case that fits wins: a context with a generator shows the generator's name even when
  // it is the caller's own, and "(you)" appears only without one.
  if (_generator) {
    // Cuts the user text down to what follows the last backslash: "DOMAIN\anna" shows as "anna",
    // and a text without one is shown whole.
    const long backslash = _user.ReverseFind('\\');
    user = HtmlEscapeText(backslash < 0 ? _user : _user.Mid(static_cast<size_t>(backslash) + 1));
    shown_request = HtmlEscapeText(_generator->GetName());
    since = GStr::Printf("%s %s", FormatDuration(now - _generator_since).c_str(),
                         _restart_aware ? "(restart aware)" : "");
  } else if (own) {
    user = "(you)";
    shown_request = "/sysinfo/threads";
    _generator_since = now;
  } else if (background && background->GetContext() == this) {
    shown_request = "(background thread)";
  } else {
    shown_request = "(idle)";
    since = FormatDuration(now - _generator_since);
  }
  if (_transaction) {
    GDBConn* connection = _transaction->GetConn();
    // Only the thread itself may run the id query on its connection: the
    // query ends with a rollback, which would undo another thread's work.
    if (connection && own) connection->QueryConnectionId();
    // For another thread's connection this is whatever id is already known; 0 means none, and the
    // cell then only says that there is a connection.
    const int id = connection ? connection->GetConnectionId() : 0;
    shown_request += id != 0 ? GStr::Printf(" (DB-connection ID = %ld)", static_cast<long>(id))
                             : GStr(" (Has DB-connection)");
  }
  if (GetExceptionCount() > 0) {
    shown_request += GStr::Printf(" -- throwing a %s !", HtmlEscapeText(GetLastException()).c_str());
  }
  if (_request) {
    if (!own) {
      since += GStr::Printf(" <form method=\"post\" style=\"display: inline\">\n%s<input type=\"hidden\" "
                            "name=\"cancel\" value=\"%ld\"><input type=\"submit\" value=\"cancel\">\n</form>",
                            token_input.c_str(), GetThreadId());
    }
    const unsigned error = _request->GetOutputError();
    // This code gets its own wording, as it stands for cut-off output; the others are shown with
    // number and system text.
    if (error == platform::WSAEMSGSIZE) {
      shown_request += "<br>\n<b>--WriteClient IO-error: Output truncated</b>";
    } else if (error != 0) {
      shown_request += GStr::Printf("<br>\n<b>--WriteClient IO-error %d: %s</b>", static_cast<int>(error),
                                    HtmlEscapeText(platform::ErrorText(error).c_str()).c_str());
    }
    const GStr stack = CallStackText(true, own);
    if (!stack.IsEmpty()) shown_request += "<br><pre>\nLocation: " + HtmlEscapeText(stack) + "\n</pre>";
  }
  if (GTracer* tracer = GetTracer()) {
    trace.Printf("Dumping stack");
    const GStr stack = tracer->DumpStack();
    if (!stack.IsEmpty()) shown_request += "<br>\n<pre>\n" + HtmlEscapeText(stack) + "\n</pre>";
  }
  // The pieces are already HTML, with outside text escaped where it was added. Escaping here would
  // break the form and the tags, so new text has to be escaped on its way in.
  return "<td>" + user + "</td><td>" + shown_request + "</td><td>" + since + "</td>";
}
