// GTracer and GTraceScope: the function tracer of an engine thread.
//
// Every engine thread context owns a GTracer. A traced function opens a
// GTraceScope at its start; the tracer then writes an entry line, the
// function's free-form lines and an exit line with its duration to the
// thread's trace file "<logdir>/tmp_<thread id>_<digit>.trc", as the trace
// option bits ask. The chain of open scopes is the thread's internal stack,
// which error reports include. When the outermost scope closes, the file is
// closed and renamed (".old", or ".err" when the trace is to be kept) and the
// next trace goes to the next digit, cycling through 0 to 9.
//
// Both classes guard themselves against memory corruption: a 16-bit hash of
// their fields, a hash of their texts and a backup copy of the fields are
// renewed after every change and compared before every use.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <type_traits>

#include "common/base/gstr.h"

class GThreadState;
class GTraceScope;

// The trace option bits (the engine's "trace options" setting).
enum GTraceOption : uint32_t {
  kTraceScopes = 0x0001,        // an entry and an exit line for every scope
  kTraceMessages = 0x0002,      // the scope's message, in parentheses, on its entry line
  kTracePrintf = 0x0004,        // the lines of GTraceScope::Printf
  kTraceLines = 0x0008,         // the lines of GTracer::PrintLine
  kTraceTiming = 0x0100,        // times and durations from the performance counter
  kTraceExpressions = 0x0200,   // every expression's evaluation timed for the expression log
  kTraceProfileParts = 0x0400,  // the generation time of every page part booked to the thread's profile
  kTraceDurationBits = 0x0700,  // cleared when the system has no such counter
  kTraceWriteThrough = 0x1000,  // unbuffered file, flushed after every line
};

// The depth at which opening a scope raises W013, once per trace.
inline constexpr int kTraceDepthLimit = 128;

class GTracer {
 public:
  // A tracer for the thread context owner (which supplies the live-exception
  // count and the last exception's text; may be null). The file name comes
  // from the engine's log directory and the thread id; without an engine or
  // a log directory the tracer writes nothing. The flags are the engine's
  // trace options. No file is opened yet.
  explicit GTracer(GThreadState* owner);
  // Deletes the ".old" file of the current file name. Use Release instead
  // while scopes may be open.
  ~GTracer();

  GTracer(const GTracer&) = delete;
  GTracer& operator=(const GTracer&) = delete;

  // The owning thread lets go: the tracer deletes itself now when no scope
  // is open, otherwise when its last scope closes. The caller must not use
  // the tracer afterwards.
  void Release();

  // Hands the tracer to a new thread context of the same thread.
  void SetOwner(GThreadState* owner);

  // Stores the option bits. With an engine but no high-resolution counter,
  // the duration bits are cleared (and that is logged).
  void SetFlags(uint32_t flags);
  // The option bits, read without the lock (the page walk asks on every
  // part).
  uint32_t GetFlags() const;
  // Whether the options of some tracer ask for expression timings
  // (kTraceExpressions); when none do, no thread's do. One relaxed read (a
  // thread sees the changes of its own tracer's options in order), for
  // the evaluations that ask every time.
  static bool AnyTracesExpressions() { return _expression_tracers.load(std::memory_order_relaxed) != 0; }

  // The name the next closed trace is renamed to, relative to the log
  // directory ("\" reads as "/"). Null or empty clears it. An absolute name,
  // a drive name or a name with a ".." part raises S033 (GFuncExc*).
  void SetFileName(const char* name);
  // Appends text to the note written at the end of the trace file.
  void SetNote(const GStr& text);
  // Keeps the current trace: it ends as ".err". Returns the note.
  GStr MarkKeep();

  // Flushes the trace file.
  void Flush();
  // Like Flush, and switches write-through on, but waits at most about
  // 100 ms for the tracer's lock; does nothing when it cannot get it.
  // Safe to call from another thread (the stuck-thread check).
  void FlushTimed();

  // Writes a free line with option kTraceLines.
  void PrintLine(const char* text);

  // The open scopes from the innermost outwards, each with its recorded
  // entry message; empty when no scope is open.
  GStr DumpStack();

  // Compares the fields with their hashes and backup; on a difference
  // reports the engine failed and raises W012 (GFatalExc*).
  void CheckSanity();

  // The name of the file the next trace is written to (empty: no file).
  GStr GetFileName();
  // The number of open scopes.
  int GetDepth();

 private:
  friend class GTraceScope;
  friend class GTracerTestPeer;

  // The fields under the self-check, laid out without padding so that
  // their bytes are their value.
  struct Fields {
    GThreadState* owner;
    std::FILE* stream;
    GTraceScope* top;
    int64_t time_base;      // counter value when the file was opened
    int32_t open_failures;  // failed attempts to open the trace file
    uint32_t flags;
    int16_t depth;
    uint8_t rotation;  // the digit before the file name's extension
    uint8_t released;
    uint8_t keep;
    uint8_t reserved[3];
  };
  static_assert(std::has_unique_object_representations_v<Fields>, "the fields must hash by value");

  // Links scope as the new top and writes its entry line (format and args
  // give the message). Raises W013 at the depth limit, after unlinking the
  // scope again (its constructor does not complete).
  void Enter(GTraceScope* scope, const char* format, va_list args);
  // Unlinks scope (the top) and writes its exit line; closes the trace when
  // it was the outermost. May delete a released tracer.
  void Leave(GTraceScope* scope);
  // Stores the option bits in the fields and their unlocked copy, and
  // counts the tracer among those that time expressions while its bits ask
  // for that (the lock held).
  void StoreFlags(uint32_t flags);
  // Writes prefix, formatted text and a line feed when option is set.
  void WriteFree(uint32_t option, const char* format, va_list args);

  // Writes the line prefix: the milliseconds (with timing), then mark
  // right-aligned in a field as wide as the depth.
  void WritePrefix(const char* mark);
  // Write to the trace file, counting the bytes written.
  void Put(const char* text);
  void PutFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void PutFormatV(const char* format, va_list args);
  void OpenTrace(GTraceScope* scope);
  void CloseTrace();
  GStr StackText();
  GStr ReadBack(int64_t position, int32_t length);
  // The log directory: the file name's directory part.
  GStr LogDirectory() const;
  // The exclusive or of the hashes of file name, destination and note.
  uint16_t ComputeHash() const;
  // Renews both hashes and the copy of the fields.
  void Backup();
  // Renews the fields' hash and copy after a change that left the texts.
  void BackupFields();

  Fields _f;
  Fields _backup;
  uint16_t _header_hash = 0;
  uint16_t _text_hash = 0;
  GStr _file_name;
  GStr _destination;
  GStr _note;
  long _thread_id;
  int64_t _written = 0;  // bytes in the open trace file, for message positions
  bool _reporting = false;  // set while a corruption report is being raised
  std::atomic<uint32_t> _flags{0};  // a copy of _f.flags for GetFlags
  // The tracers whose option bits have kTraceExpressions.
  inline static std::atomic<int> _expression_tracers{0};
  std::recursive_mutex _lock;
};

// A traced function's scope: opens on construction, closes on destruction,
// also while an exception unwinds. With a null tracer it does nothing. The
// name is not copied and must outlive the scope (a literal, in practice).
class GTraceScope {
 public:
  // Opens the scope; format (may be null) and the arguments give the entry
  // line's message. Raises W013 when the scope would be the 128th open one.
  GTraceScope(GTracer* tracer, const char* name, const char* format = nullptr, ...)
      __attribute__((format(printf, 4, 5)));
  // Closes the scope. A failed self-check raises W012, except while another
  // exception unwinds the stack.
  ~GTraceScope() noexcept(false);

  GTraceScope(const GTraceScope&) = delete;
  GTraceScope& operator=(const GTraceScope&) = delete;

  // Writes a free line with option kTracePrintf.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Compares the fields with their hashes and backup; raises W012.
  void CheckSanity();

 private:
  friend class GTracer;
  friend class GTracerTestPeer;

  struct Fields {
    GTracer* tracer;
    GTraceScope* outer;
    const char* name;
    int64_t start;             // counter value at entry, 0 when timing is off
    int64_t message_position;  // file position of the entry line's "("
    int32_t message_length;    // up to and including the ")"; 0: none
    int16_t level;             // the depth at which the scope was opened
    uint8_t entered;           // its entry line was written
    uint8_t reserved;
  };
  static_assert(std::has_unique_object_representations_v<Fields>, "the fields must hash by value");

  void Backup();

  Fields _f;
  Fields _backup;
  uint16_t _header_hash = 0;
  uint16_t _name_hash = 0;
};
