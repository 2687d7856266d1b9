// Stored sessions: the session record, and the session table "session" of
// the default database context (a row per session whose "session_data"
// column holds the record): the insert of a new session, the sweep's
// deletes and updates, and the reload at the engine's start.
#include <sqlext.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/datetime.h"
#include "common/base/errmsg.h"
#include "common/base/excreport.h"
#include "common/base/exceptions.h"
#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/c_ident.h"
#include "common/cache/cachehost.h"
#include "common/cache/cstream.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"
#include "common/request/requesthost.h"
#include "common/request/session.h"
#include "platform/files.h"

namespace {

constexpr char kInsertSession[] =
    "INSERT INTO \"session\" (\"session_id\", \"created\", \"last_used\", \"identity_id\", \"session_data\") "
    "VALUES ('%s', '%s', '%s', %ld, ?)";
constexpr char kInsertServerSession[] =
    "INSERT INTO \"session\" (\"servername\", \"session_id\", \"created\", \"last_used\", \"identity_id\", "
    "\"session_data\") VALUES ('%s', '%s', '%s', '%s', %ld, ?)";
constexpr char kDeleteSession[] = "DELETE FROM \"session\" WHERE \"session_id\" = ?";
constexpr char kUpdateSession[] =
    "UPDATE \"session\" SET  \"last_used\" = ?,      \"session_data\" = ? WHERE \"session_id\" = ?";
constexpr char kDeleteObsolete[] = "DELETE FROM \"session\" WHERE COALESCE(\"last_used\",\"created\") < '%s'";
constexpr char kSelectSessions[] = "SELECT \"session_id\", \"session_data\" FROM \"session\"";
constexpr char kSelectServerSessions[] =
    "SELECT \"session_id\", \"session_data\" FROM \"session\" WHERE \"servername\" IS NULL OR \"servername\" = '%s'";

// The parameters of the update, sent at execution.
enum UpdateParam : SQLUSMALLINT { kLastUsedParam = 1, kDataParam = 2, kIdParam = 3 };

// The pieces a record goes to the driver in.
constexpr std::streamsize kSendPiece = 4096;
// The buffer of a session id read from or written to the table.
constexpr size_t kIdBuffer = GSession::kKeyLength + 1;

// A time as the table's date-time texts hold it: local time,
// "YYYY-MM-DD hh:mm:ss".
GStr DateTimeText(int64_t t) {
  GDateTime time;
  time.SetUnixTime(t, false);
  return time.Format(nullptr, 0);
}

// The record's numbers and markers may follow white space.
int64_t ReadNumber(std::istream& in) {
  in >> std::ws;
  return ReadDecimal64(in);
}
int ReadRecordMarker(std::istream& in) {
  in >> std::ws;
  return ReadMarker(in);
}
bool InRange(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

// A session's record in a new temporary file of its own ("sess..."), sent
// to a statement as the data of a parameter; the file goes with the object.
class RecordFile {
 public:
  RecordFile(GSession& session, GTraceScope& trace) : path_(MakeUniqueFileName("sess")) {
    trace.Printf("Streaming session to file %s", path_.c_str());
    file_.open(path_.c_str(), std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    if (file_) {
      session.Save(file_);
      file_.flush();
      size_ = file_.tellp();
    }
    // A record cut short must never reach the table.
    if (!file_ || size_ < 0) {
      const GStr description = "Could not write the session record to " + path_;
      refptr<GErrMsg> message = new GErrMsg('R', 15);
      message->SetParam("func", "GSession::Save");
      message->SetParam("description", description);
      throw new GFuncExc(message.get());
    }
    file_.seekg(0);
  }
  ~RecordFile() {
    file_.close();
    platform::DeleteFile(path_.c_str());
  }
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  SQLLEN Size() const { return static_cast<SQLLEN>(size_); }

  // Sends the record as the parameter the statement asks for: in pieces
  // of kSendPiece bytes, or whole where the driver takes each value in one
  // piece only.
  void Send(GDBStmt& statement, GTraceScope& trace) {
    const std::streamsize piece_size = statement.TakesWholeValues() ? std::max<std::streamsize>(size_, 1) : kSendPiece;
    std::vector<char> piece(static_cast<size_t>(piece_size));
    std::streamsize sent = 0;
    do {
      file_.read(piece.data(), std::min(piece_size, size_ - sent));
      const std::streamsize got = file_.gcount();
      if (got <= 0 && sent < size_) ThrowReadFailure();
      trace.Printf("Transferring %d bytes of session data to db", static_cast<int>(got));
      statement.PutData(piece.data(), static_cast<SQLLEN>(got));
      sent += got;
    } while (sent < size_);
  }

 private:
  [[noreturn]] void ThrowReadFailure() const {
    const GStr description = "Could not read the session record back from " + path_;
    refptr<GErrMsg> message = new GErrMsg('R', 15);
    message->SetParam("func", "GSession::Save");
    message->SetParam("description", description);
    throw new GFuncExc(message.get());
  }

  GStr path_;
  std::fstream file_;
  std::streamsize size_ = -1;
};

}  // namespace

void GSession::Save(std::ostream& out) {
  const std::lock_guard<std::recursive_mutex> hold(_lock);
  WriteDecimal(out, _identity ? _identity->GetId() : 0);
  WriteMarker(out, ':');
  // Texts end at their first NUL: the record's reader stops there.
  WriteTextField(out, _host.c_str());
  WriteDecimal(out, _created.load());
  WriteMarker(out, ',');
  WriteDecimal(out, _lastused.load());
  WriteMarker(out, ',');
  WriteDecimal(out, _timeout);
  WriteMarker(out, ',');
  WriteDecimal(out, _requests);
  WriteMarker(out, '#');
  WriteTextField(out, _token.c_str());
  WriteDecimal(out, static_cast<int64_t>(_urls.Count()));
  WriteMarker(out, '{');
  _urls.ForEach([&](const GStr& url, uint32_t number) {
    WriteTextField(out, url.c_str());
    WriteDecimal(out, number);
    WriteMarker(out, '#');
  });
  WriteMarker(out, '}');
  _scope->WriteVars(out);
  _changed.store(false);
}

bool GSession::Load(std::istream& in, uint32_t* highest_url) {
  const std::lock_guard<std::recursive_mutex> hold(_lock);
  _changed.store(false);
  const int64_t identity = ReadNumber(in);
  if (ReadRecordMarker(in) != ':' || !InRange(identity, INT32_MIN, INT32_MAX)) return false;
  if (const refptr<GCIdentity> ident = IdentityObject()) _identity = ident->Find(static_cast<int32_t>(identity));
  ReadTextField(in, _host);
  const int64_t created = ReadNumber(in);
  if (ReadRecordMarker(in) != ',') return false;
  const int64_t lastused = ReadNumber(in);
  if (ReadRecordMarker(in) != ',') return false;
  const int64_t timeout = ReadNumber(in);
  if (ReadRecordMarker(in) != ',' || !InRange(timeout, INT32_MIN, INT32_MAX)) return false;
  const int64_t requests = ReadNumber(in);
  if (ReadRecordMarker(in) != '#' || !InRange(requests, 0, UINT32_MAX)) return false;
  _created.store(created);
  _lastused.store(lastused);
  _timeout = static_cast<int32_t>(timeout);
  _requests = static_cast<uint32_t>(requests);
  GStr token;
  ReadTextField(in, token);
  _token = token.Left(kTokenLength);
  _urls.Clear();
  const int64_t count = ReadNumber(in);
  if (!in || count < 0 || ReadRecordMarker(in) != '{') return false;
  for (int64_t i = 0; i < count; ++i) {
    GStr url;
    ReadTextField(in, url);
    const int64_t number = ReadNumber(in);
    ReadRecordMarker(in);
    // Numbers continue above the highest one, so it must leave room.
    if (!in || !InRange(number, 0, UINT32_MAX - 1)) return false;
    _urls.Set(url, static_cast<uint32_t>(number));
    *highest_url = std::max(*highest_url, static_cast<uint32_t>(number));
  }
  if (ReadRecordMarker(in) != '}') return false;
  return _scope->ReadVars(in);
}

void GSessionManager::Insert(GSession& session, GTraceScope& trace) {
  const int level = GCacheHost::Get()->GetSessionTable();
  RecordFile file(session, trace);
  const GStr created = DateTimeText(session.GetCreated());
  const refptr<IdentityNode> identity = session.GetIdentity();
  const long identity_id = identity ? identity->GetId() : 0;
  const GStr sql =
      level == 1 ? GStr::Printf(kInsertSession, session.GetId().c_str(), created.c_str(), created.c_str(), identity_id)
                 : GStr::Printf(kInsertServerSession, _servername.c_str(), session.GetId().c_str(), created.c_str(),
                                created.c_str(), identity_id);
  GDBStmt statement(false, nullptr);
  statement.Prepare(sql);
  statement.BindParameterAtExec(1, SQL_C_BINARY, nullptr, file.Size());
  if (statement.Execute() == SQL_NEED_DATA) {
    SQLPOINTER token = nullptr;
    while (statement.ParamData(&token) == SQL_NEED_DATA) file.Send(statement, trace);
  }
  statement.AddRowsAffected(statement.RowCount());
  statement.GetConnection()->Commit();
  session.SetChanged(false);
}

void GSessionManager::StoreChanges(bool save, bool remove, bool forced, const RunClock& run, GTraceScope& trace) {
  const refptr<GDBContext> context = GCacheHost::Get()->GetDefaultDBContext();
  if (!context) return;
  if (!forced) {
    // A context of one connection would otherwise never be written to.
    const int busy = context->GetBusyCount();
    if (busy >= std::max(1, context->GetConnectionsLimit() / 2)) {
      trace.Printf("Not doing db updates now (%d other active db connections)", busy);
      return;
    }
  }
  // The cut-off is taken before the statements' transactions stamp the
  // engine clock.
  const int64_t cutoff = forced ? EngineNow() : EngineNow() - kSaveIdleSeconds;
  if (remove) DeleteDestroyed(trace);
  if (save) SaveChanged(cutoff, forced, run, trace);
}

void GSessionManager::DeleteDestroyed(GTraceScope& trace) {
  trace.Printf("Destroying deleted sessions");
  GDBStmt statement(false, nullptr);
  char id[kIdBuffer] = {};
  statement.Prepare(kDeleteSession);
  statement.BindParameter(1, SQL_C_CHAR, id);
  const Hold hold(*this, __LINE__);
  std::vector<GStr> destroyed;
  _sessions.ForEach([&](const GStr& key, const refptr<GSession>& session) {
    if (session->IsDestroyed()) destroyed.push_back(key);
  });
  long rows = 0;
  for (const GStr& key : destroyed) {
    std::strncpy(id, key.c_str(), sizeof id - 1);
    statement.Execute();
    rows += std::max(0L, statement.RowCount());
  }
  statement.AddRowsAffected(rows);
  statement.GetConnection()->Commit();
  // Only deletes that were committed let their sessions go.
  for (const GStr& key : destroyed) _sessions.Remove(key.view());
  statement.Reset();
}

std::vector<refptr<GSession>> GSessionManager::DueForSaving(int64_t cutoff) {
  const Hold hold(*this, __LINE__);
  std::vector<refptr<GSession>> due;
  _sessions.ForEach([&](const GStr&, const refptr<GSession>& session) {
    if (session->NeedsSaving() && session->IsInitialised() && session->GetLastUsed() <= cutoff) due.push_back(session);
  });
  return due;
}

void GSessionManager::SaveChanged(int64_t cutoff, bool forced, const RunClock& run, GTraceScope& trace) {
  trace.Printf("Saving updated sessions");
  // The sessions are chosen before the statement's transaction begins: a
  // database that locks whole tables (SQLite) would otherwise be held by
  // this pass while it waits for the mutex, which Create holds while it
  // waits for the database.
  const std::vector<refptr<GSession>> due = DueForSaving(cutoff);
  GDBStmt statement(false, nullptr);
  statement.Prepare(kUpdateSession);
  // What a failure leaves unwritten is written by a later sweep.
  std::vector<refptr<GSession>> written;
  try {
    long rows = 0;
    for (const refptr<GSession>& session : due) {
      if (!session->NeedsSaving()) continue;
      written.push_back(session);
      RecordFile file(*session, trace);
      const GStr lastused = DateTimeText(session->GetLastUsed());
      const GStr& id = session->GetId();
      statement.BindParameterAtExec(kLastUsedParam, SQL_C_CHAR, nullptr, static_cast<SQLLEN>(lastused.GetLength()));
      statement.BindParameterAtExec(kDataParam, SQL_C_BINARY, nullptr, file.Size());
      statement.BindParameterAtExec(kIdParam, SQL_C_CHAR, nullptr, static_cast<SQLLEN>(id.GetLength()));
      if (statement.Execute() == SQL_NEED_DATA) {
        SQLPOINTER token = nullptr;
        while (statement.ParamData(&token) == SQL_NEED_DATA) {
          switch (static_cast<SQLUSMALLINT>(reinterpret_cast<uintptr_t>(token))) {
            case kLastUsedParam:
              statement.PutData(lastused.c_str(), static_cast<SQLLEN>(lastused.GetLength()));
              break;
            case kDataParam:
              file.Send(statement, trace);
              break;
            default:
              statement.PutData(id.c_str(), static_cast<SQLLEN>(id.GetLength()));
              break;
          }
        }
      }
      const long changed = statement.RowCount();
      // The row was deleted elsewhere: the session ends too.
      if (changed <= 0) session->MarkDestroyed(1);
      rows += std::max(0L, changed);
      if (!forced && run && run() > kSaveRunLimitMs) {
        trace.Printf("Running too slowly (server under high load) - aborting background run");
        break;
      }
    }
    statement.AddRowsAffected(rows);
    statement.GetConnection()->Commit();
  } catch (GFatalExc*) {
    for (const refptr<GSession>& session : written) session->SetChanged(true);
    throw;
  }
  statement.Reset();
}

void GSessionManager::Reload() {
  const GCacheHost* host = GCacheHost::Get();
  const int level = host ? host->GetSessionTable() : 0;
  if (level <= 0) return;
  const Hold hold(*this, __LINE__);
  GTraceScope trace(ThreadTracer(), "GSessionManager::Reload");
  // The cut-off is taken before the statement's transaction stamps the
  // engine clock.
  const GStr obsolete = DateTimeText(EngineNow() - static_cast<int64_t>(GetAgeLimit()) * 60);
  trace.Printf("Deleting obsolete records");
  GDBStmt statement(false, nullptr);
  statement.ExecDirect(GStr::Printf(kDeleteObsolete, obsolete.c_str()));
  const long deleted = std::max(0L, statement.RowCount());
  statement.AddRowsAffected(deleted);
  trace.Printf("Deleted %d records", static_cast<int>(deleted));
  statement.Reset();
  statement.ExecDirect(level == 1 ? GStr(kSelectSessions) : GStr::Printf(kSelectServerSessions, _servername.c_str()));
  trace.Printf("Loading active sessions");
  char id[kIdBuffer] = {};
  SQLLEN id_indicator = 0;
  statement.BindCol(1, SQL_C_CHAR, id, sizeof id, &id_indicator);
  uint32_t highest = 0;
  while (statement.Fetch()) {
    const GStr sid = id_indicator == SQL_NULL_DATA ? GStr() : GStr(id);
    const refptr<ZenItem> data = statement.ReadData(2, SQL_LONGVARBINARY, 0);
    const long length = data->GetBinaryLength();
    if (length <= 0) {
      trace.Printf("Session %s has no data - skipping!", sid.c_str());
      continue;
    }
    trace.Printf("Reloading data for session %s (%d bytes)", sid.c_str(), static_cast<int>(length));
    const refptr<GSession> session = new GSession(sid, GStr(), nullptr, 0);
    std::istringstream in(std::string(data->GetBinaryData(), static_cast<size_t>(length)));
    try {
      if (session->Load(in, &highest)) _sessions.Set(session->GetId(), session);
    } catch (GFatalExc* failure) {
      GExcHolder hold_failure(failure);
      failure->Handled();
      trace.Printf("Parsing of session data failed: %s\n%s", failure->GetText().c_str(),
                   failure->GetStackDump().c_str());
      ReportEngineException(*failure);
    }
  }
  statement.GetConnection()->Commit();
  if (GRequestHost* engine = GRequestHost::Get()) engine->RaiseSerial(highest + 1);
}
