// The function tracer: trace files of the engine threads, the internal stack
// of open scopes and the self-checks of both objects.
#include "common/base/tracer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "common/base/datetime.h"
#include "common/base/errmsg.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/strutil.h"
#include "common/base/sysutil.h"
#include "common/base/enginelink.h"
#include "common/base/gassert.h"
#include "common/base/threadstate.h"
#include "platform/filelock.h"
#include "platform/files.h"
#include "platform/perfcounter.h"
#include "platform/sysinfo.h"
#include "platform/winerror.h"

namespace {

// Records nested function scopes of a thread in a trace file and can list the open ones as a
// stack. A GTraceScope links itself into its tracer through Enter and out again through Leave; the
// outermost scope opens the file, and its end closes, renames and rotates it. The tracer's fields
// are shared between threads under a recursive lock. CheckSanity compares them with a hash and a
// byte copy, so code that changes them must renew that backup before the next check. A released
// tracer lives on until its last scope leaves.
constexpr size_t kTraceBufferSize = 8192;
constexpr int kFlushTimedTries = 100;  // one try per millisecond
constexpr int kReadBackPiece = 255;
constexpr int kDestinationTries = 10;

// Position of the extension's "." in the last component of path, or -1.
long ExtensionDot(const GStr& path) {
  // The dot must follow the last slash: "/a.b/c" has its dot at 2 and its slash at 4, so it has no
  // extension and gives -1.
  const long dot = path.ReverseFind('.');
  return dot > path.ReverseFind('/') ? dot : -1;
}

// path with its extension replaced by (or, without one, followed by) ext.
GStr WithExtension(const GStr& path, const char* ext) {
  const long dot = ExtensionDot(path);
  return (dot < 0 ? path : path.Left(static_cast<size_t>(dot))) + ext;
}

// True when path names nothing (any more): absent, or deleted now.
bool Vacant(const GStr& path) {
  // This is not a mere test: an existing file is deleted here, and only a failed deletion makes
  // the name count as taken.
  return !platform::PathExists(path.c_str()) || platform::DeleteFile(path.c_str()) == platform::ERROR_SUCCESS;
}

// The name a closed trace can be renamed to: the destination itself when it
// is free or can be deleted, else "base(n).ext" for n = 1, 2, ... (at most
// ten tries; the last one is taken in any case).
GStr FreeDestination(const GStr& destination) {
  // An occupied "/log/a.txt" leads to "/log/a(1).txt", then "/log/a(2).txt"; a name without an
  // extension, such as "trace", leads to "trace(1).txt".
  if (Vacant(destination)) return destination;
  const long dot = ExtensionDot(destination);
  GStr base = dot < 0 ? destination : destination.Left(static_cast<size_t>(dot));
  const GStr ext = dot < 0 ? GStr("txt") : destination.Mid(static_cast<size_t>(dot) + 1);
  // A name that is itself a numbered copy counts from its base name.
  if (base.GetLength() > 0 && base[base.GetLength() - 1] == ')') {
    // For "/log/a(3).txt" the base shrinks from "/log/a(3)" to "/log/a", so the first candidate is
    // "a(1).txt" and not "a(3)(1).txt". At least one digit is required: "a().txt" keeps its
    // brackets.
    const long open = base.ReverseFind('(');
    if (open > base.ReverseFind('/')) {
      size_t i = static_cast<size_t>(open) + 1;
      while (i < base.GetLength() - 1 && base[i] >= '0' && base[i] <= '9') ++i;
      if (i == base.GetLength() - 1 && i > static_cast<size_t>(open) + 1) base.Truncate(static_cast<size_t>(open));
    }
  }
  GStr candidate;
  for (int n = 1; n <= kDestinationTries; ++n) {
    candidate = GStr::Printf("%s(%d).%s", base.c_str(), n, ext.c_str());
    if (Vacant(candidate)) break;
  }
  return candidate;
}

// True for a name the tracer may place below the log directory: relative,
// no drive, no ".." part.
bool IsRelativeName(const GStr& name) {
  // Callers pass a non-empty name. Both slash kinds count as separators, since SetFileName turns
  // backslashes into slashes only after this test.
  if (name[0] == '/' || name[0] == '\\' || (name.GetLength() > 1 && name[1] == ':')) return false;
  size_t start = 0;
  while (start <= name.GetLength()) {
    size_t end = start;
    while (end < name.GetLength() && name[end] != '/' && name[end] != '\\') ++end;
    // Only a part that is exactly ".." is refused: "a/../b" fails, while "a..b" passes because its
    // part is four characters long.
    if (end - start == 2 && name[start] == '.' && name[start + 1] == '.') return false;
    start = end + 1;
  }
  return true;
}

// Reports a self-check failure as an unrecoverable error of the engine and
// raises W012 with the location and both dumps.
[[noreturn]] void ThrowCorruption(const char* what, const void* object, const void* fields, const void* backup,
                                  size_t size, bool dump_backup) {
  const GStr location = GStr::Printf("in %s at address %p", what, object);
  const GStr memdump = HexDump(fields, size);
  // The second dump is left out when the fields equal their copy, which happens when only the hash
  // of the texts differs.
  const GStr membackup = dump_backup ? HexDump(backup, size) : GStr("(identical)");
  const GStr report = "Memory corruption detected " + location + "\nMemory dump of object:\n" + memdump +
                      "Expected memory dump (from backup):\n" + membackup;
  ThrowMemoryCorruption(report, location, memdump, membackup);
}

// Milliseconds between two counter values.
double CounterMs(int64_t from, int64_t to) {
  // A frequency of 0 means there is no counter and gives 0 instead of a division by zero. With
  // 10,000,000 ticks a second, a difference of 25,000 is 2.5 ms.
  const int64_t frequency = platform::QueryPerformanceFrequency();
  return frequency ? static_cast<double>(to - from) * 1000.0 / static_cast<double>(frequency) : 0.0;
}

}  // namespace

// ---- GTracer ----

GTracer::GTracer(GThreadState* owner)
    : _f{}, _backup{}, _thread_id(owner ? owner->GetThreadId() : platform::CurrentThreadId()) {
  _f.owner = owner;
  GEngineLink* global = GEngineLink::Get();
  const GStr log_directory = global ? global->GetLogDirectory() : GStr();
  if (!log_directory.IsEmpty()) {
    GStr directory = log_directory;
    if (directory[directory.GetLength() - 1] == '/') directory.Truncate(directory.GetLength() - 1);
    // The thread id is written in hexadecimal: id 255 gives "tmp_FF_0.trc". CloseTrace later
    // replaces the digit before the dot. Without a log directory the name stays empty, and Enter
    // then opens no file.
    _file_name = GStr::Printf("%s/tmp_%lX_0.trc", directory.c_str(), _thread_id);
  }
  // The first backup must precede SetFlags, whose CheckSanity would otherwise compare the fields
  // with hashes that were not yet taken.
  Backup();
  SetFlags(global ? global->GetTraceOptions() : 0);
}

GTracer::~GTracer() {
  // Takes this tracer out of the shared count that StoreFlags raised, so that the count covers
  // living tracers only.
  if (_flags.load(std::memory_order_relaxed) & kTraceExpressions) {
    _expression_tracers.fetch_sub(1, std::memory_order_relaxed);
  }
  if (_f.stream) std::fclose(_f.stream);
  if (!_file_name.IsEmpty()) platform::DeleteFile(WithExtension(_file_name, ".old").c_str());
}

// With scopes still open the tracer only marks itself, and the Leave of the outermost scope
// deletes it. Otherwise it is deleted here, after unlocking, because the lock is a member and must
// not be destroyed while held.
void GTracer::Release() {
  std::unique_lock<std::recursive_mutex> hold(_lock);
  _f.released = 1;
  BackupFields();
  if (_f.depth > 0) return;
  hold.unlock();
  delete this;
}

void GTracer::SetOwner(GThreadState* owner) {
  std::lock_guard<std::recursive_mutex> hold(_lock);
  // The check comes before the change: a fresh backup taken over damaged fields would make the
  // damage look valid from then on.
  CheckSanity();
  _f.owner = owner;
  BackupFields();
}

void GTracer::SetFlags(uint32_t flags) {
  std::lock_guard<std::recursive_mutex> hold(_lock);
  CheckSanity();
  // Without a counter the duration bits are dropped, so the flags in force can differ from those
  // passed in.
  if (GEngineLink::Get() && platform::QueryPerformanceFrequency() == 0 && (flags & kTraceDurationBits)) {
    LogError("High resolution performance counter not available, disabling duration tracing\n");
    flags &= ~static_cast<uint32_t>(kTraceDurationBits);
  }
  StoreFlags(flags);
  BackupFields();
}

// Stores the flags twice: in the checked fields for use under the lock, and in an atomic that
// GetFlags reads without it. The shared count of expression tracers moves only when that bit
// changes, so setting the same flags again does not count twice. The caller holds the lock and
// renews the backup.
void GTracer::StoreFlags(uint32_t flags) {
  const bool timed = flags & kTraceExpressions;
  if (timed != static_cast<bool>(_f.flags & kTraceExpressions)) {
    _expression_tracers.fetch_add(timed ? 1 : -1, std::memory_order_relaxed);
  }
  _f.flags = flags;
  _flags.store(flags, std::memory_order_relaxed);
}

uint32_t GTracer::GetFlags() const { return _flags.load(std::memory_order_relaxed); }

// Chooses where CloseTrace puts the trace, below the log directory; the file being written keeps
// its name. The choice serves one close and is then emptied. A null or empty name withdraws it,
// and a name that is not relative raises S033 before anything changes.
void GTracer::SetFileName(const char* name) {
  const GStr text(name ? name : "");
  if (!text.IsEmpty() && !IsRelativeName(text)) {
    refptr<GErrMsg> message = new GErrMsg('S', 33);
    message->SetParam("abspath", text);
    throw new GFuncExc(message.get());
  }
  std::lock_guard<std::recursive_mutex> hold(_lock);
  CheckSanity();
  _destination.Empty();
  if (!text.IsEmpty()) {
    _destination = LogDirectory() + "/" + text;
    for (size_t i = 0; i < _destination.GetLength(); ++i) {
      // The helpers that look for the last path component search for '/' only, so backslashes must
      // be gone before they see this name.
      if (_destination[i] == '\\') _destination.SetAt(i, '/');
    }
  }
  Backup();
}

void GTracer::SetNote(const GStr& text) {
  std::lock_guard<std::recursive_mutex> hold(_lock);
  CheckSanity();
  // Notes add up until CloseTrace writes them at the end of the file and empties them. The full
  // Backup is needed because the note is part of the text hash.
  _note += text;
  Backup();
}

GStr GTracer::MarkKeep() {
  std::lock_guard<std::recursive_mutex> hold(_lock);
  CheckSanity();
  // Makes CloseTrace choose ".err" instead of ".old" when no other destination is set. OpenTrace
  // clears the mark, so it holds for the current trace only.
  _f.keep = 1;
  BackupFields();
  return _note;
}

void GTracer::Flush() {
  std::lock_guard<std::recursive_mutex> hold(_lock);
  CheckSanity();
  if (_f.stream) std::fflush(_f.stream);
}

// Gives up after about 100 ms if another thread keeps the lock, so the caller cannot hang on a
// stuck thread. On success it also turns on write-through, which makes later lines reach the file
// without another flush.
void GTracer::FlushTimed() {
  for (int tries = 0; !_lock.try_lock(); ++tries) {
    if (tries >= kFlushTimedTries) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The loop above already holds the lock; adopt_lock only hands its release to the guard.
  std::lock_guard<std::recursive_mutex> hold(_lock, std::adopt_lock);
  CheckSanity();
  StoreFlags(_f.flags | kTraceWriteThrough);
  if (_f.stream) std::fflush(_f.stream);
  BackupFields();
}

void GTracer::PrintLine(const char* text) {
  std::lock_guard<std::recursive_mutex> hold(_lock);
  CheckSanity();
  if (!(_f.flags & kTraceLines) || !_f.stream) return;
  WritePrefix("");
  // Put writes the text as it is, so a percent sign in it is not taken for a format.
  Put(text ? text : "");
  Put("\n");
  if (_f.flags & kTraceWriteThrough) std::fflush(_f.stream);
}

GStr GTracer::DumpStack() {
  std::lock_guard<std::recursive_mutex> hold(_lock);
  CheckSanity();
  return StackText();
}

GStr GTracer::GetFileName() {
  std::lock_guard<std::recursive_mutex> hold(_lock);
  return _file_name;
}

int GTracer::GetDepth() {
  std::lock_guard<std::recursive_mutex> hold(_lock);
  return _f.depth;
}

void GTracer::Enter(GTraceScope* scope, const char* format, va_list args) {
  bool too_deep = false;
  {
    std::lock_guard<std::recursive_mutex> hold(_lock);
    CheckSanity();
    // The start is taken before the file is opened, so the outermost scope's duration includes
    // that work. It also becomes the zero point of the trace's time stamps.
    if (_f.flags & kTraceTiming) scope->_f.start = platform::QueryPerformanceCounter();
    scope->_f.outer = _f.top;
    _f.top = scope;
    scope->_f.level = ++_f.depth;

    if (!_file_name.IsEmpty() && _f.flags) {
      // Only depth 1 opens a file. Flags switched on while scopes are already open therefore
      // produce no output until the next outermost scope.
      if (_f.depth == 1) OpenTrace(scope);
      if (_f.flags & kTraceScopes) {
        if (_f.stream) {
          WritePrefix("+");
          Put(scope->_f.name);
          if ((_f.flags & kTraceMessages) && format && *format) {
            // Remembers where the message lies in the file instead of keeping a copy; StackText
            // reads it back from there. The range includes both brackets.
            const int64_t position = _written;
            Put("(");
            PutFormatV(format, args);
            Put(")");
            scope->_f.message_position = position;
            scope->_f.message_length = static_cast<int32_t>(_written - position);
          }
          Put("\n");
          if (_f.flags & kTraceWriteThrough) std::fflush(_f.stream);
          scope->_f.entered = 1;
        }
        // The keep mark doubles as the guard against repetition: once it is set, deeper scopes of
        // the same trace do not raise W013 again.
        if (_f.depth == kTraceDepthLimit && !_f.keep) {
          _f.keep = 1;
          too_deep = true;
        }
      }
    }
    // A scope that raises W013 never completes its construction, so it is
    // never closed: it must not stay on the stack.
    if (too_deep) {
      _f.top = scope->_f.outer;
      --_f.depth;
    }
    BackupFields();
    // Enter has filled in the scope's fields, so the scope needs its own backup here, or its next
    // CheckSanity would report damage.
    scope->Backup();
  }
  // Thrown after the block has released the lock and both backups are up to date.
  if (too_deep) {
    refptr<GErrMsg> message = new GErrMsg('W', 13);
    message->SetParamInt("limit", kTraceDepthLimit);
    throw new GFatalExc(message.get(), true);
  }
}

void GTracer::Leave(GTraceScope* scope) {
  std::unique_lock<std::recursive_mutex> hold(_lock);
  CheckSanity();
  // A scope entered while timing was off has start 0 and gets no duration, even if timing is on by
  // now.
  const bool timed = (_f.flags & kTraceTiming) && scope->_f.start;
  const int64_t now = timed ? platform::QueryPerformanceCounter() : 0;
  _f.top = scope->_f.outer;
  if (_f.stream && scope->_f.entered) {
    // The prefix is written before the depth is lowered, so the "-" stands in the same column as
    // the scope's "+".
    WritePrefix("-");
    Put(scope->_f.name);
    if (timed) PutFormat(" - duration %0.2lf ms", CounterMs(scope->_f.start, now));
    // After Release the owner may already be gone, so a released tracer must not ask it for
    // exceptions.
    if (!_f.released && _f.owner && _f.owner->GetExceptionCount() > 0) {
      PutFormat(" -- Throwing %s", _f.owner->GetLastException().c_str());
    }
    Put("\n");
    if (_f.flags & kTraceWriteThrough) std::fflush(_f.stream);
  }
  --_f.depth;
  const bool outermost = _f.depth < 1;
  if (outermost) {
    _f.depth = 0;
    if (_f.stream) CloseTrace();
    // CloseTrace may have changed the file name, the destination and the note, so the text hash
    // has to be renewed too; for inner scopes the fields are enough.
    Backup();
  } else {
    BackupFields();
  }
  // Copied while the lock is held. The delete below must come after unlocking, and nothing may
  // touch the tracer after it.
  const bool released = _f.released;
  hold.unlock();
  if (!outermost) return;
  if (released) {
    delete this;
    return;
  }
  GEngineLink* global = GEngineLink::Get();
  // Changed engine options are taken over here, between two traces, when no scope is open.
  if (global && global->GetTraceOptions() != GetFlags()) SetFlags(global->GetTraceOptions());
}

void GTracer::WriteFree(uint32_t option, const char* format, va_list args) {
  std::lock_guard<std::recursive_mutex> hold(_lock);
  CheckSanity();
  if (!(_f.flags & option) || !_f.stream) return;
  WritePrefix("");
  if (format) PutFormatV(format, args);
  Put("\n");
  if (_f.flags & kTraceWriteThrough) std::fflush(_f.stream);
}

void GTracer::WritePrefix(const char* mark) {
  if ((_f.flags & kTraceTiming) && platform::QueryPerformanceFrequency()) {
    // The depth is the field width that right-aligns the mark: 12 ms at depth 3 with "+" gives "
    // 12:  +". An empty mark gives three blanks instead.
    PutFormat("%4.0lf:%*s", CounterMs(_f.time_base, platform::QueryPerformanceCounter()), _f.depth, mark);
  } else {
    PutFormat("%*s", _f.depth, mark);
  }
}

void GTracer::Put(const char* text) {
  const size_t length = std::strlen(text);
  // Counts the bytes really written, because Enter uses the total as a file position for reading
  // messages back.
  _written += static_cast<int64_t>(std::fwrite(text, 1, length, _f.stream));
}

void GTracer::PutFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PutFormatV(format, args);
  va_end(args);
}

void GTracer::PutFormatV(const char* format, va_list args) {
  const int length = std::vfprintf(_f.stream, format, args);
  if (length > 0) _written += length;
}

void GTracer::OpenTrace(GTraceScope* scope) {
  _f.keep = 0;
  // The mode must allow reading as well as writing, since ReadBack fetches messages from the same
  // stream.
  std::FILE* stream = std::fopen(_file_name.c_str(), "w+");
  if (!stream) {
    const int error = errno;
    // The count keeps later failures out of the error log. Without a stream, scopes are still
    // linked and counted, but nothing is written for them.
    if (_f.open_failures++ == 0) {
      LogError(GStr::Printf("Unable to open tracefile %s: %s\n\twhen tracing from module %s", _file_name.c_str(),
                            ErrnoText(error).c_str(), scope->_f.name));
    }
    return;
  }
  // The lock tells a starting engine that a live process owns the trace, so
  // its crash recovery leaves the file alone. A recovery that holds the lock
  // for a moment leaves this trace unlocked: it is written all the same.
  platform::LockExclusive(stream);
  // The buffer mode has to be set before the first read or write on the stream.
  if (_f.flags & kTraceWriteThrough) {
    std::setvbuf(stream, nullptr, _IONBF, 0);
  } else {
    std::setvbuf(stream, nullptr, _IOFBF, kTraceBufferSize);
  }
  _f.stream = stream;
  _written = 0;
  _f.time_base = scope->_f.start;
}

void GTracer::CloseTrace() {
  if (!_note.IsEmpty()) {
    std::fputs("\n\n", _f.stream);
    std::fwrite(_note.c_str(), 1, _note.GetLength(), _f.stream);
    _note.Empty();
  }
  if (std::fclose(_f.stream) != 0) {
    LogError(GStr::Printf("Unable to close tracefile %s: %s", _file_name.c_str(), ErrnoText(errno).c_str()));
  }
  _f.stream = nullptr;

  GEngineLink* global = GEngineLink::Get();
  // A failed engine overrides any destination chosen before. Otherwise a name from SetFileName
  // wins, and only without one does the keep mark decide between ".err" and ".old".
  if (global && global->HasFailed()) {
    GDateTime now;
    now.SetNow(false);
    _destination = LogDirectory() + GStr::Printf("/halted_%s_%lX.err", now.Format("CCYYMMDD_hhmmss_fff", 0).c_str(),
                                                 _thread_id);
  }
  if (_destination.IsEmpty()) _destination = WithExtension(_file_name, _f.keep ? ".err" : ".old");
  const GStr destination = FreeDestination(_destination);
  if (const unsigned error = platform::RenameReplacing(_file_name.c_str(), destination.c_str())) {
    LogError(GStr::Printf("Unable to rename tracefile from %s to %s: %s", _file_name.c_str(), destination.c_str(),
                          Win32ErrorText(error).c_str()));
  }
  _destination.Empty();

  // The digit before the dot runs from 0 to 9 and starts again: "tmp_FF_9.trc" is followed by
  // "tmp_FF_0.trc". It moves on even when the rename failed. The caller renews the backup.
  _f.rotation = static_cast<uint8_t>((_f.rotation + 1) % 10);
  const long dot = ExtensionDot(_file_name);
  if (dot > 0) _file_name.SetAt(static_cast<size_t>(dot) - 1, static_cast<char>('0' + _f.rotation));
}

GStr GTracer::StackText() {
  GStr text;
  if (!_f.top) return text;
  text = "Internal stack dump follows:\n";
  // Levels must fall by one from the current depth: at depth 3 the chain has to read 3, 2, 1. The
  // first mismatch ends the walk, since the links behind it cannot be relied on.
  int expected = _f.depth;
  for (const GTraceScope* scope = _f.top; scope; scope = scope->_f.outer, --expected) {
    text += "\t";
    if (scope->_f.level != expected) {
      const GStr line = GStr::Printf("### - stack corruption found: got level %d when expecting level %d\n",
                                     scope->_f.level, expected);
      text += line;
      LogError(line);
      break;
    }
    text += scope->_f.name;
    if (scope->_f.message_length > 0 && _f.stream) {
      text += ReadBack(scope->_f.message_position, scope->_f.message_length);
    }
    text += "\n";
  }
  text += "-----------(end)------------\n";
  return text;
}

GStr GTracer::ReadBack(int64_t position, int32_t length) {
  GStr text;
  // C requires a flush or a seek between writing and reading on one stream. A message of 600 bytes
  // is then read in pieces of 255, 255 and 90; a short file ends the loop early.
  std::fflush(_f.stream);
  if (std::fseek(_f.stream, static_cast<long>(position), SEEK_SET) == 0) {
    char piece[kReadBackPiece];
    while (length > 0) {
      const size_t want = static_cast<size_t>(length < kReadBackPiece ? length : kReadBackPiece);
      const size_t got = std::fread(piece, 1, want, _f.stream);
      if (got == 0) break;
      text.Append(piece, got);
      length -= static_cast<int32_t>(got);
    }
  }
  // Returns to the end so that the next trace line is appended and does not overwrite older text;
  // the seek also permits writing after the read.
  std::fseek(_f.stream, 0, SEEK_END);
  return text;
}

GStr GTracer::LogDirectory() const {
  const long slash = _file_name.ReverseFind('/');
  return slash < 0 ? GStr() : _file_name.Left(static_cast<size_t>(slash));
}

uint16_t GTracer::ComputeHash() const {
  return TextHash(_file_name) ^ TextHash(_destination) ^ TextHash(_note);
}

// Needed after a change to the file name, destination or note; BackupFields alone renews only the
// hash and copy of the plain fields.
void GTracer::Backup() {
  _text_hash = ComputeHash();
  BackupFields();
}

void GTracer::BackupFields() {
  _header_hash = HashBytes(&_f, sizeof _f);
  std::memcpy(&_backup, &_f, sizeof _f);
}

void GTracer::CheckSanity() {
  // While a failure is being reported, nested calls on this tracer skip the check; otherwise they
  // would find the same damage and report it without end.
  if (_reporting) return;
  const bool fields_hash_differs = HashBytes(&_f, sizeof _f) != _header_hash;
  const bool fields_differ = std::memcmp(&_f, &_backup, sizeof _f) != 0;
  if (!fields_hash_differs && !fields_differ && ComputeHash() == _text_hash) return;
  // Raising the error opens trace scopes of its own on this tracer.
  _reporting = true;
  try {
    ThrowCorruption(fields_hash_differs ? "tracer object" : "members of tracer object", this, &_f, &_backup,
                    sizeof _f, fields_hash_differs || fields_differ);
  } catch (...) {
    // The report always leaves by an exception, so the flag is reset here and later calls check
    // again.
    _reporting = false;
    throw;
  }
}

// ---- GTraceScope ----

GTraceScope::GTraceScope(GTracer* tracer, const char* name, const char* format, ...) : _f{}, _backup{} {
  _f.tracer = tracer;
  // Only the pointer is kept, so the name must outlive the scope.
  _f.name = name ? name : "";
  if (!tracer) return;
  va_list args;
  va_start(args, format);
  try {
    tracer->Enter(this, format, args);
  } catch (...) {
    // The argument list must be ended on this path too. As construction fails, the destructor does
    // not run, which fits Enter having taken the scope off the stack.
    va_end(args);
    throw;
  }
  va_end(args);
}

GTraceScope::~GTraceScope() noexcept(false) {
  if (!_f.tracer) return;
  try {
    // Checked first because Leave follows the scope's outer link and would put a damaged pointer
    // on top of the tracer's stack.
    CheckSanity();
    _f.tracer->Leave(this);
  } catch (GFatalExc* error) {
    // While another exception unwinds the stack the failure stays reported
    // (the engine is marked failed) but cannot be thrown.
    if (std::uncaught_exceptions() == 0) throw;
    GExcHolder hold(error);
    error->Handled();
  }
}

void GTraceScope::Printf(const char* format, ...) {
  if (!_f.tracer) return;
  CheckSanity();
  va_list args;
  va_start(args, format);
  try {
    _f.tracer->WriteFree(kTracePrintf, format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}

void GTraceScope::CheckSanity() {
  const bool fields_hash_differs = HashBytes(&_f, sizeof _f) != _header_hash;
  const bool fields_differ = std::memcmp(&_f, &_backup, sizeof _f) != 0;
  // The name is hashed separately since the fields hold only its address: text overwritten behind
  // an unchanged pointer shows up only here.
  if (!fields_hash_differs && !fields_differ && HashBytes(_f.name, std::strlen(_f.name)) == _name_hash) return;
  ThrowCorruption(fields_hash_differs ? "trace module object" : "members of trace module object", this, &_f,
                  &_backup, sizeof _f, true);
}

void GTraceScope::Backup() {
  _header_hash = HashBytes(&_f, sizeof _f);
  _name_hash = HashBytes(_f.name, std::strlen(_f.name));
  std::memcpy(&_backup, &_f, sizeof _f);
}
