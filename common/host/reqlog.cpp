// The request-log file writer and the database request log.
#include "common/host/reqlog.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "common/base/errmsg.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/tracer.h"
#include "common/db/dbconn.h"
#include "common/db/dberror.h"
#include "common/db/dbstmt.h"
#include "common/db/dbtable.h"
#include "common/host/dnscache.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "platform/crt_rand.h"
#include "platform/files.h"
#include "platform/lasterror.h"

namespace {

constexpr const char kReqlogSource[] = "reqlog";

// Method codes of "reqlog_row" (compared with case).
struct MethodCodeRow {
  const char* method;
  int code;
};
constexpr MethodCodeRow kMethodCodes[] = {
    {"GET", 0},     {"HEAD", 1},      {"POST", 2},       {"PUT", 3},    {"OPTIONS", 4},
    {"DELETE", 5},  {"TRACE", 6},     {"CONNECT", 7},    {"PROPFIND", 8}, {"PROPPATCH", 9},
    {"MKCOL", 10},  {"COPY", 11},     {"MOVE", 12},      {"LOCK", 13},  {"UNLOCK", 14},
};
constexpr int kOtherMethodCode = 99;

// The columns of "reqlog_row" in statement order. Columns 2 to 12 hold
// ids (or numbers) where 0 is stored as NULL.
constexpr const char* kRowColumns[] = {
    "tstamp",          "hostaddr_id", "hostname_id",     "identity_id",  "servername_id", "script_id",
    "useragent_id",    "path_id",     "query_id",        "referer_path_id", "referer_query_id", "logtag_id",
    "httpstatus",      "errlevel",    "method",          "bytes_input",  "bytes_generated", "bytes_output",
    "duration",        "kernel_time", "user_time",       "db_wait_time", "threadid",     "aborted",
    "gzipped",         "chunked",     "keepalive",
};
constexpr int kColumnCount = static_cast<int>(std::size(kRowColumns));
constexpr int kFirstNullIfColumn = 2;
constexpr int kLastNullIfColumn = 12;

constexpr const char kRowTable[] = "reqlog_row";
constexpr const char kStringTable[] = "reqlog_string";
constexpr const char kStringColumn[] = "string";

// The insert of one row: the table and columns in double quotes.
GStr InsertRowSQL() {
  GStr sql = GStr::Printf("INSERT INTO \"%s\" (", kRowTable);
  for (int i = 0; i < kColumnCount; ++i) sql += GStr::Printf("%s \"%s\"", i ? "," : "", kRowColumns[i]);
  sql += ") \nVALUES( ";
  for (int column = 1; column <= kColumnCount; ++column) {
    if (column > 1) sql += ", ";
    sql += column >= kFirstNullIfColumn && column <= kLastNullIfColumn ? "NULLIF(?,0)" : "?";
  }
  return sql + " )";
}

// The reqlog_string statements; the text is always a bound parameter.
constexpr const char kSelectString[] = "SELECT reqlog_string_id FROM reqlog_string WHERE string = ?";
constexpr const char kInsertString[] = "INSERT INTO reqlog_string (string) VALUES (?)";
// The pause after an insert that another writer or a deadlock spoiled:
// this many milliseconds plus a random part below kRetryJitterMs.
constexpr int kRetryPauseMs = 500;
constexpr int kRetryJitterMs = 1000;
// The SELECT retries deadlocks in this mode.
constexpr int kSelectDeadlockMode = 2;

// The description of "string" when the table's details are not read yet.
const GDBColumn kFallbackStringColumn = {"string", "\"string\"", 0, 0, 0, 1, GStr(), GStr(), SQL_VARCHAR,
                                         DBRequestLog::kMaxStringLength};

// Whether a string insert failed because another writer inserted the same
// text first, or for a deadlock: the next attempt finds the text.
bool IsStringRace(GDBError* error) {
  return error && !error->HasState("22") &&
         (error->Means(GDBMeaning::kIntegrity) || error->Means(GDBMeaning::kDeadlock));
}

// A request as a refused row's log line names it.
GStr DescribeRow(const DBRequestLogRow& row) {
  return GStr::Printf("%s %s %s%s%s", row.timestamp.c_str(), row.method.c_str(), row.path.c_str(),
                      row.query.IsEmpty() ? "" : "?", row.query.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// The file writer.

RequestLogWriter::~RequestLogWriter() { Close(nullptr); }

int64_t RequestLogWriter::Write(const GStr& text, int64_t offset) {
  std::lock_guard<std::mutex> hold(lock_);
  if (base_ < 0) {
    if (!file_) file_ = GLog::AppendRequest();
    if (!file_) return -1;
    int64_t length = 0;
    int64_t mtime = 0;
    if (platform::GetOpenFileFacts(file_, &length, &mtime) != 0) return -1;
    base_ = length;
    opened_ = length;
  }
  const int64_t size = static_cast<int64_t>(text.GetLength());
  int64_t capacity = static_cast<int64_t>(buffer_.size());
  while (used_ + size > capacity) capacity += kGrowStep;
  buffer_.resize(static_cast<size_t>(capacity));
  if (offset == -1) {
    std::memcpy(buffer_.data() + used_, text.c_str(), static_cast<size_t>(size));
    const int64_t at = base_ + used_;
    used_ += size;
    return at;
  }
  const int64_t end = offset + size;
  // A patch of bytes this opening appended: the part the buffer dropped
  // after writing it out goes to the file, the rest into the buffer.
  if (offset >= opened_ && end <= base_ + used_) {
    if (offset < base_) PatchFile(text.c_str(), std::min(end, base_) - offset, offset);
    if (end > base_) {
      const int64_t position = std::max(offset, base_) - base_;
      std::memcpy(buffer_.data() + position, text.c_str() + (base_ + position - offset),
                  static_cast<size_t>(end - base_ - position));
      flushed_ = std::min(flushed_, position);
    }
    return offset;
  }
  // Bytes of an earlier opening of the file (a line written before it was
  // closed), or a patch past the appended bytes, which would leave a hole
  // of zero bytes in the file.
  GStr message = GStr::Printf(
      "BackgroundThread::WriteRequestLog requested to update %lld bytes at offset %lld,\n\tbut we currently only "
      "have offsets %lld..%lld buffered (current buffer size is %lld)\n\t(last flushed up to offset %lld)",
      static_cast<long long>(size), static_cast<long long>(offset), static_cast<long long>(base_),
      static_cast<long long>(base_ + used_), static_cast<long long>(capacity),
      static_cast<long long>(base_ + flushed_));
  // Bytes beyond the file's end belong to another file (the month changed
  // since they were written): they are not written into this one.
  if (offset < 0 || end > base_ + flushed_) {
    LogError(message + "\n\tthe bytes lie beyond the end of the current file: not written");
    return offset;
  }
  LogError(message);
  PatchFile(text.c_str(), size, offset);
  return offset;
}

void RequestLogWriter::PatchFile(const char* text, int64_t size, int64_t offset) {
  if (platform::WriteFileAt(file_, offset, text, static_cast<size_t>(size)) != 0) {
    LogError(GStr::Printf("Cannot update the request log: %s", platform::ErrorText(platform::GetLastError()).c_str()));
  }
}

void RequestLogWriter::WriteOut(GTracer* tracer) {
  std::lock_guard<std::mutex> hold(lock_);
  WriteOutLocked(tracer);
}

void RequestLogWriter::WriteOutLocked(GTracer* tracer) {
  if (!file_ || flushed_ >= used_) return;
  GTraceScope trace(tracer, "BackgroundThread::FlushLogfiles");
  trace.Printf("Writing %lld bytes at offset %lld + %lld", static_cast<long long>(used_ - flushed_),
               static_cast<long long>(base_), static_cast<long long>(flushed_));
  if (platform::WriteFileAt(file_, base_ + flushed_, buffer_.data() + flushed_,
                            static_cast<size_t>(used_ - flushed_)) != 0) {
    LogError(GStr::Printf("Cannot write the request log: %s", platform::ErrorText(platform::GetLastError()).c_str()));
  }
  flushed_ = used_;
  // Everything is in the file now: only the tail stays for the patches of
  // running requests.
  const int64_t dropped = used_ - kKeptTail;
  if (dropped > 0) {
    std::memmove(buffer_.data(), buffer_.data() + dropped, static_cast<size_t>(kKeptTail));
    base_ += dropped;
    used_ = kKeptTail;
    flushed_ = kKeptTail;
  }
  // A buffer that a burst of lines grew is given back now that they are
  // written: only the bytes it still holds stay allocated.
  if (static_cast<int64_t>(buffer_.capacity()) > kKeptCapacity) {
    std::vector<char>(buffer_.begin(), buffer_.begin() + used_).swap(buffer_);
  }
}

void RequestLogWriter::Close(GTracer* tracer) {
  std::lock_guard<std::mutex> hold(lock_);
  WriteOutLocked(tracer);
  used_ = 0;
  flushed_ = 0;
  base_ = -1;
  opened_ = -1;
  std::vector<char>().swap(buffer_);
  if (file_) GLog::CloseRequestLog();
  file_ = nullptr;
}

size_t RequestLogWriter::GetAllocatedBytes() {
  std::lock_guard<std::mutex> hold(lock_);
  return buffer_.capacity();
}

bool RequestLogWriter::HasPending() {
  std::lock_guard<std::mutex> hold(lock_);
  return file_ && flushed_ < used_;
}

// ---------------------------------------------------------------------------
// Rows and their texts.

int RequestMethodCode(const GStr& method) {
  for (const MethodCodeRow& row : kMethodCodes) {
    if (method == row.method) return row.code;
  }
  return kOtherMethodCode;
}

void SplitReferer(const GStr& referer, const GStr& server_name, const GStr& script, GStr* path, GStr* query) {
  constexpr size_t kFirstOffset = 1;
  constexpr size_t kLastOffset = 8;
  std::string_view text = referer.view();
  const std::string own = std::string(server_name.view()) + std::string(script.view());
  if (!own.empty()) {
    const size_t at = text.find(own, kFirstOffset);
    if (at != std::string_view::npos && at <= kLastOffset) text.remove_prefix(at + own.size());
  }
  const size_t question = text.size() > 1 ? text.find('?', 1) : std::string_view::npos;
  if (question == std::string_view::npos) {
    *path = GStr(text);
    query->Empty();
    return;
  }
  *path = GStr(text.substr(0, question));
  *query = GStr(text.substr(question + 1));
}

// ---------------------------------------------------------------------------
// The database request log.

// A row as the insert binds it (parameters 2 to 27).
struct DBRequestLog::ResolvedRow {
  int32_t ids[kLastNullIfColumn - 1] = {};  // columns 2 to 12
  int16_t status = 0;
  int16_t error_level = 0;
  int16_t method = 0;
  int32_t counters[8] = {};  // columns 16 to 23
  int16_t flags[4] = {};     // columns 24 to 27
};

DBRequestLog::DBRequestLog()
    : run_time_(BackgroundRunTime),
      sleep_([](int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }) {}

void DBRequestLog::Add(DBRequestLogRow row) { queue_.Add(std::move(row)); }

size_t DBRequestLog::GetStringCount() {
  std::lock_guard<std::mutex> hold(strings_lock_);
  return strings_.Count();
}

void DBRequestLog::Flush(bool final) {
  if (queue_.Size() == 0) return;
  std::unique_lock<std::mutex> flushing = queue_.TryFlush();
  if (!flushing.owns_lock()) return;
  RunLogFlush("request log", queue_.TakeDropped(), [&] { FlushNodes(final); });
}

DBRequestLog::ResolvedRow DBRequestLog::Resolve(const DBRequestLogRow& row) {
  ResolvedRow resolved;
  // The host name comes from the engine's DNS cache, resolved now when it
  // is not known yet; with a name the address is stored as the cache
  // formats it. Without either, the address is stored as it came.
  GStr host_name;
  GStr host_address = row.host_address;
  GGlobal* global = GGlobal::Instance();
  DNSCache* cache = global && !row.host_address.IsEmpty() ? global->GetDNSCache() : nullptr;
  if (cache) {
    const refptr<DNSEntry> entry = cache->Find(row.host_address, false);
    if (entry && !entry->host_name.IsEmpty()) {
      host_name = entry->host_name;
      host_address = entry->address;
    }
  }
  GStr referer_path;
  GStr referer_query;
  SplitReferer(row.referer, row.server_name, row.script, &referer_path, &referer_query);
  const GStr* texts[] = {&host_address, &host_name, nullptr,   &row.server_name, &row.script, &row.user_agent,
                         &row.path,         &row.query, &referer_path, &referer_query, &row.log_tag};
  for (size_t i = 0; i < std::size(texts); ++i) {
    resolved.ids[i] = texts[i] ? GetStringId(*texts[i]) : row.identity_id;
  }
  resolved.status = static_cast<int16_t>(row.http_status);
  resolved.error_level = static_cast<int16_t>(row.error_level);
  resolved.method = static_cast<int16_t>(RequestMethodCode(row.method));
  const int32_t counters[] = {row.bytes_input, row.bytes_generated, row.bytes_output, row.duration,
                              row.kernel_time, row.user_time,       row.db_wait_time, row.thread_id};
  std::copy(std::begin(counters), std::end(counters), resolved.counters);
  const bool flags[] = {row.aborted, row.gzipped, row.chunked, row.keepalive};
  for (size_t i = 0; i < std::size(flags); ++i) resolved.flags[i] = flags[i] ? 1 : 0;
  return resolved;
}

void DBRequestLog::FlushNodes(bool final) {
  GTraceScope trace(GThread::CurrentTracer(), "DBRequestLog::FlushNodes");
  const int64_t start = run_time_();
  GGlobal* global = GGlobal::Instance();
  refptr<GDBTable> table = global ? global->GetTable(kRowTable, nullptr) : nullptr;
  if (!table || !table->IsReady(false)) return;
  DBLogBatch<DBRequestLogRow> batch(queue_);
  const std::deque<DBRequestLogRow>& rows = batch.Rows();

  // The ids first: new texts are inserted and committed on connections of
  // their own, before the row inserts hold the database's write lock.
  std::vector<std::pair<size_t, ResolvedRow>> resolved;
  size_t considered = 0;
  for (; considered < rows.size(); ++considered) {
    if (!final && start >= 0 && run_time_() >= start + kFlushBudgetMs) break;
    try {
      resolved.emplace_back(considered, Resolve(rows[considered]));
    } catch (GSQLExc* failure) {
      GExcHolder hold(failure);
      auto* error = static_cast<GDBError*>(failure->GetDBError().origin.get());
      if (!IsRefusedRow(error)) throw hold.release();
      failure->Handled();
      LogError("DBRequestLog: a text of the request " + DescribeRow(rows[considered]) +
               " was refused and the row dropped: " + failure->GetText());
    }
  }

  GDBStmt statement(false, nullptr);
  statement.Prepare(InsertRowSQL());
  ResolvedRow bound;
  SQLSMALLINT column_types[kColumnCount + 1] = {};
  for (int column = 2; column <= kColumnCount; ++column) {
    const bool small = (column >= 13 && column <= 15) || column >= 24;
    column_types[column] = small ? SQL_C_SSHORT : SQL_C_SLONG;
  }
  void* buffers[kColumnCount + 1] = {};
  for (int column = 2; column <= kLastNullIfColumn; ++column) buffers[column] = &bound.ids[column - 2];
  buffers[13] = &bound.status;
  buffers[14] = &bound.error_level;
  buffers[15] = &bound.method;
  for (int column = 16; column <= 23; ++column) buffers[column] = &bound.counters[column - 16];
  for (int column = 24; column <= 27; ++column) buffers[column] = &bound.flags[column - 24];
  for (int column = 2; column <= kColumnCount; ++column) {
    statement.BindParameter(static_cast<SQLUSMALLINT>(column), column_types[column], buffers[column],
                            table->FindColumn(kRowColumns[column - 1]));
  }
  const GDBColumn* timestamp_column = table->FindColumn(kRowColumns[0]);
  long affected = 0;
  for (const auto& [index, row] : resolved) {
    bound = row;
    const GStr& timestamp = rows[index].timestamp;
    try {
      // Some drivers keep only as many bytes as the binding announced.
      statement.BindParameterAtExec(1, SQL_C_CHAR, timestamp_column, static_cast<SQLLEN>(timestamp.GetLength()));
      SQLRETURN rc = statement.Execute();
      if (rc != SQL_NEED_DATA) ThrowAssertFailure("rc==SQL_NEED_DATA", kReqlogSource, __LINE__);
      SQLPOINTER token = nullptr;
      while ((rc = statement.ParamData(&token)) == SQL_NEED_DATA) {
        statement.PutData(timestamp.c_str(), static_cast<SQLLEN>(timestamp.GetLength()));
      }
      affected += std::max(0L, statement.RowCount());
    } catch (GSQLExc* failure) {
      GExcHolder hold(failure);
      if (!IsRefusedRow(statement.GetLastError())) throw hold.release();
      failure->Handled();
      LogError("DBRequestLog: the row of the request " + DescribeRow(rows[index]) + " was refused and dropped: " +
               failure->GetText());
    }
  }
  statement.AddRowsAffected(affected);
  statement.GetConnection()->Commit();
  batch.SetDone(considered);
  trace.Printf("Flushed %d request log rows to database", static_cast<int>(resolved.size()));
  std::lock_guard<std::mutex> hold(strings_lock_);
  trace.Printf("Internal string hash now has %d entries in %d buckets", static_cast<int>(strings_.Count()),
               static_cast<int>(strings_.BucketCount()));
}

int DBRequestLog::GetStringId(GStr text) {
  if (text.GetLength() > static_cast<size_t>(kMaxStringLength)) text = text.Left(kMaxStringLength);
  if (text.IsEmpty()) return 0;
  {
    std::lock_guard<std::mutex> hold(strings_lock_);
    if (const int* id = strings_.Find(text.view())) return *id;
  }
  GGlobal* global = GGlobal::Instance();
  refptr<GDBTable> table = global ? global->GetTable(kStringTable, nullptr) : nullptr;
  const GDBColumn* column = table && table->IsReady(false) ? table->FindColumn(kStringColumn) : nullptr;
  if (!column) column = &kFallbackStringColumn;
  GDBStmt statement(false, nullptr);
  for (int attempt = 0; attempt < kStringAttempts; ++attempt) {
    SQLINTEGER id = 0;
    SQLLEN indicator = 0;
    statement.Reset();
    statement.BindCol(1, SQL_C_SLONG, &id, 0, &indicator);
    statement.BindParameter(1, SQL_C_CHAR, const_cast<char*>(text.c_str()), column);
    statement.ExecDirect(kSelectString, kSelectDeadlockMode);
    if (statement.Fetch() && indicator != SQL_NULL_DATA) {
      std::lock_guard<std::mutex> hold(strings_lock_);
      strings_.Set(text, static_cast<int>(id));
      return static_cast<int>(id);
    }
    // The insert starts afresh: a read snapshot older than another
    // writer's commit could not be written to.
    statement.Reset();
    statement.GetConnection()->Rollback();
    statement.BindParameter(1, SQL_C_CHAR, const_cast<char*>(text.c_str()), column);
    try {
      statement.ExecDirect(kInsertString);
    } catch (GSQLExc* failure) {
      GExcHolder hold(failure);
      if (!IsStringRace(statement.GetLastError())) throw hold.release();
      failure->Handled();
      statement.GetConnection()->Rollback();
      sleep_(kRetryPauseMs + platform::CrtRand() % kRetryJitterMs);
      continue;
    }
    statement.GetConnection()->Commit();
  }
  refptr<GErrMsg> message = new GErrMsg('W', 31);
  throw new GExc(message.get(), true);
}
