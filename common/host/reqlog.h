// The request log: the text lines of the monthly request-log file, which
// request threads write into a buffer and the background thread writes out
// (RequestLogWriter), and the rows of the database tables "reqlog_row" and
// "reqlog_string" (DBRequestLog), queued by request threads and inserted
// in batches by the background thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/host/dblogqueue.h"

class GTracer;

// The buffer of the request-log file. One per engine, so that a background
// thread that replaces a stuck one carries on with the bytes and the file
// its predecessor had: every operation holds the writer's lock.
//
// The buffer holds the bytes not yet written out and, once they are, only
// a tail of them (kKeptTail bytes) for the patches of the requests still
// running; a patch of written bytes that the buffer no longer holds goes
// to the file. So a busy engine holds a bounded buffer however many lines
// it writes; a write-out gives back what a burst of lines grew it by, and
// closing the file returns the buffer's memory.
class RequestLogWriter {
 public:
  RequestLogWriter() = default;
  ~RequestLogWriter();
  RequestLogWriter(const RequestLogWriter&) = delete;
  RequestLogWriter& operator=(const RequestLogWriter&) = delete;

  // With offset -1 appends text and returns the absolute file offset it
  // will stand at; with an absolute offset replaces the bytes there and
  // returns the offset: in the buffer while it holds them, in the file for
  // bytes appended since the file was opened and already dropped from the
  // buffer, and otherwise (bytes of an earlier opening, or past the
  // appended ones) with an error-log line, in the file when they lie in it.
  // Opens the file (by the setting's name for this moment) when it is
  // closed; -1 when it cannot be opened.
  int64_t Write(const GStr& text, int64_t offset);
  // Writes the buffered bytes not yet in the file (tracing on tracer, null:
  // none), then drops all but the last kKeptTail bytes from the buffer and
  // gives back its memory beyond them when it holds more than
  // kKeptCapacity bytes.
  void WriteOut(GTracer* tracer);
  // Writes out, then releases the file and the buffer's memory; the next
  // write reopens it.
  void Close(GTracer* tracer);
  // Whether buffered bytes wait to be written.
  bool HasPending();
  // The bytes the buffer holds allocated.
  size_t GetAllocatedBytes();

  // The buffer grows in steps of this many bytes.
  static constexpr int64_t kGrowStep = 4096;
  // The written bytes a write-out keeps: the lines of the latest requests,
  // whose patches (login, host, result) then stay in the buffer.
  static constexpr int64_t kKeptTail = 65536;
  // A written-out buffer keeps up to this many bytes allocated, so that
  // steady traffic does not allocate the buffer anew at every write-out.
  static constexpr int64_t kKeptCapacity = 1 << 20;

 private:
  void WriteOutLocked(GTracer* tracer);
  // Writes text into the file at offset; a failure goes to the error log.
  void PatchFile(const char* text, int64_t size, int64_t offset);

  std::mutex lock_;
  std::FILE* file_ = nullptr;
  int64_t opened_ = -1;  // file offset at which this opening's bytes begin; -1 while closed
  int64_t base_ = -1;  // file offset of buffer byte 0; -1 while closed
  std::vector<char> buffer_;  // its size is the capacity
  int64_t used_ = 0;
  int64_t flushed_ = 0;
};

// One request as "reqlog_row" stores it.
struct DBRequestLogRow {
  GStr timestamp;
  GStr host_address;
  GStr user_agent;
  int32_t identity_id = 0;
  int32_t http_status = 0;
  int32_t error_level = 0;
  int32_t bytes_input = 0;
  int32_t bytes_generated = 0;
  int32_t bytes_output = 0;
  int32_t duration = 0;     // milliseconds
  int32_t kernel_time = 0;  // milliseconds
  int32_t user_time = 0;    // milliseconds
  int32_t db_wait_time = 0;  // milliseconds
  int32_t thread_id = 0;
  GStr server_name;
  GStr script;
  GStr method;
  GStr path;
  GStr query;
  GStr referer;
  GStr log_tag;
  bool aborted = false;
  bool gzipped = false;
  bool chunked = false;
  bool keepalive = false;
};

// The code "reqlog_row" stores for a method ("GET" 0 ... "UNLOCK" 14,
// compared with case); 99 for any other.
int RequestMethodCode(const GStr& method);

// Splits a referer for the request's server name and script: when the
// server name followed by the script occurs in the referer at a character
// offset from 1 to 8 (right after an absolute URL's scheme), only what
// follows it is kept; a "?" after the first character then divides path
// and query, else the whole is the path and the query is empty.
void SplitReferer(const GStr& referer, const GStr& server_name, const GStr& script, GStr* path, GStr* query);

class DBRequestLog {
 public:
  DBRequestLog();

  // Queues one finished request (any thread).
  void Add(DBRequestLogRow row);
  // Inserts the queued rows (nothing when none); a non-final flush stops
  // when the background pass has run 10 s. An engine exception is written
  // to the error log and the rows not written stay queued. Only one thread
  // flushes at a time: another returns at once.
  void Flush(bool final);
  // The id of text in "reqlog_string" (cut to 900 characters), inserting it
  // when new; 0 for the empty text. After 5 attempts that another writer's
  // insert or a deadlock spoiled: W031 (GExc).
  int GetStringId(GStr text);

  size_t GetQueueSize() const { return queue_.Size(); }
  size_t GetStringCount();
  // The background pass's run time in milliseconds (tests replace it).
  void SetRunTimeForTest(std::function<int64_t()> run_time) { run_time_ = std::move(run_time); }
  // The pause after a spoiled string insert (tests shorten it).
  void SetRetrySleepForTest(std::function<void(int milliseconds)> sleeper) { sleep_ = std::move(sleeper); }

  // Longest text stored in "reqlog_string".
  static constexpr int kMaxStringLength = 900;
  static constexpr int kStringAttempts = 5;

 private:
  struct ResolvedRow;
  void FlushNodes(bool final);
  // The ids and codes of a row as the insert binds them.
  ResolvedRow Resolve(const DBRequestLogRow& row);

  DBLogQueue<DBRequestLogRow> queue_;
  std::mutex strings_lock_;
  StringHashMap<int> strings_;  // text -> id; filled, never emptied
  std::function<int64_t()> run_time_;
  std::function<void(int milliseconds)> sleep_;
};
