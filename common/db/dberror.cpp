// Database errors: reading the diagnostics, classifying them and choosing
// the coded error.
#include "common/db/dberror.h"

#include <sqlext.h>

#include <cstdlib>
#include <cstring>

#include "common/base/enginelink.h"
#include "common/base/errorlog.h"
#include "common/base/strutil_escape.h"
#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbenv.h"
#include "common/db/dbstmt.h"
#include "common/db/sqlitefile.h"
#include "platform/odbccalls.h"

namespace {

// How much of a statement log lines and error details quote.
constexpr size_t kLoggedStatementBytes = 1000;

// The SQLError message buffer of a database error.
constexpr SQLSMALLINT kMessageBuffer = 511;

// The driver's report of a crashed database, which fails the engine.
constexpr const char kInternalError[] = "[Adaptive Server Anywhere]Internal database error";

// The table an integrity violation names: the first written table of the
// statement, without quotes, brackets or schema.
constexpr const char kWrittenTablePattern[] =
    R"(\b(?:INSERT|UPDATE|DELETE)\s+(?:INTO|FROM)?\s*(?:[\"\[]?\w+[\"\]]?\.)*[\"\[]?(\w+)[\"\]]?\b)";

// Native codes of errors raised by database code on purpose.
bool IsUserDefined(long code) { return code == -297 || code < -49999 || code > 49999; }

// The display name of a connection's context ("" without one).
GStr ContextName(GDBConn* connection) {
  return connection && connection->GetContext() ? connection->GetContext()->GetDisplayName() : GStr();
}

}  // namespace

// With no statement involved, the diagnostics come from the connection handle, or from the
// environment alone when connection is null.
GDBError::GDBError(const GStr& operation_name, SQLRETURN rc, GDBConn* connection)
    : operation(operation_name), context(ContextName(connection)) {
  GTraceScope trace(DBTracer(), "GDBError::GDBError", "operation=%.800s, rc=%d", operation.c_str(),
                    static_cast<int>(rc));
  SQLHDBC hdbc = SQL_NULL_HDBC;
  if (connection) {
    connection->Stamp();
    hdbc = connection->GetHandle();
  }
  Init(rc, hdbc, SQL_NULL_HSTMT);
  if (connection && Means(GDBMeaning::kDiskFull)) ReportDiskFull(connection);
}

// The statement must not be null: its text and context name are copied before the body runs, while
// its connection may be missing.
GDBError::GDBError(const GStr& operation_name, SQLRETURN rc, GDBStmt* statement)
    : operation(operation_name), sql(statement->GetSQL()), context(ContextName(statement->GetConnection())) {
  GTraceScope trace(DBTracer(), "GDBError::GDBError", "operation=%.800s, rc=%d", operation.c_str(),
                    static_cast<int>(rc));
  GDBConn* connection = statement->GetConnection();
  Init(rc, connection ? connection->GetHandle() : SQL_NULL_HDBC, statement->GetHandle());
  if (connection && Means(GDBMeaning::kBroken)) {
    trace.Printf("The connection is broken. (SQLState %s, Native error %s)", states.c_str(), native_errors.c_str());
    // ReleaseDBConn closes a connection marked broken instead of pooling it, so the next request
    // does not get it.
    connection->SetBroken(true);
  }
  // This has to follow Init, which collects the records that the disk-full report searches for its
  // wording.
  if (connection && Means(GDBMeaning::kDiskFull)) ReportDiskFull(connection);
}

// Builds the error from records already at hand: no ODBC call is made and no connection is marked
// or reported on.
GDBError::GDBError(const GStr& operation_name, SQLRETURN rc, const std::vector<GDBRecord>& records,
                   const GStr& sql_text, const GStr& context_name)
    : operation(operation_name), status(rc), sql(sql_text), context(context_name) {
  for (const GDBRecord& record : records) AddRecord(record);
}

void GDBError::Init(SQLRETURN rc, SQLHDBC hdbc, SQLHSTMT hstmt) {
  GTraceScope trace(DBTracer(), "GDBError::Init");
  status = rc;
  // Success is named here because PlainReturnCodeText has no text for it. A code with a plain text
  // ends Init early, with the message set but no record added.
  const char* plain = rc == SQL_SUCCESS ? "SQL_SUCCESS" : PlainReturnCodeText(rc);
  if (plain) {
    message = plain;
    trace.Printf("%s", plain);
    return;
  }
  SQLCHAR state[SQL_SQLSTATE_SIZE + 1];
  SQLCHAR text[kMessageBuffer];
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  const SQLHENV henv = GDBEnv::Current().GetHandle();
  while (platform::odbc::SQLError(henv, hdbc, hstmt, state, &native, text, kMessageBuffer, &length) == SQL_SUCCESS) {
    GDBRecord record{reinterpret_cast<const char*>(state), static_cast<int32_t>(native),
                     reinterpret_cast<const char*>(text)};
    trace.Printf("%s (%ld): %s", record.state.c_str(), static_cast<long>(record.native), record.message.c_str());
    // A further record is expected to have a state starting with 0. After "23000", a "01000"
    // passes quietly while a "42000" is logged as unexpected; both are still added.
    if (!states.IsEmpty() && record.state.Left(1) != "0") {
      LogError(GStr::Printf("UNEXPECTED SQLERROR: Got state '%s' as secondary message (after '%s')!",
                            record.state.c_str(), states.c_str()));
    }
    AddRecord(record);
  }
  // The search runs over the joined message, so it finds the text in whichever record carried it.
  // Without an engine there is nothing to mark as failed.
  if (message.Find(kInternalError) >= 0) {
    if (GEngineLink* engine = GEngineLink::Get()) {
      engine->SetFailed(
          "Database has stopped with an internal error!\nPlease restart the database and then restart the web "
          "application.\n\nDatabase error:\n" +
          message);
    }
  }
}

// Keeps the joined texts and records_ in step, in the order the driver gave. Native code 0 is left
// out, so the two lists need not match by position: "23000" with 547 followed by "01000" with 0
// gives states "23000,01000" but native_errors "547".
void GDBError::AddRecord(const GDBRecord& record) {
  if (!states.IsEmpty()) states += ",";
  states += record.state;
  if (record.native != 0) {
    if (!native_errors.IsEmpty()) native_errors += ",";
    native_errors.AppendFormat("%ld", static_cast<long>(record.native));
  }
  if (!message.IsEmpty()) message += "\n";
  message += record.message;
  records_.push_back(record);
}

// Sets errmsg ahead of time, so GetErrMsg returns this D020 and skips its own classification. The
// reason is worded from the first record that means disk full.
void GDBError::ReportDiskFull(GDBConn* connection) {
  GStr words;
  for (const GDBRecord& record : records_) {
    if (HasMeaning(&record, 1, GDBMeaning::kDiskFull)) {
      words = WithoutSourceTags(record.message);
      break;
    }
  }
  GDBContext* owner = connection->GetContext();
  errmsg = CannotConnectMessage(owner && owner->GetSource() ? owner->GetSource() : "",
                                SqliteCannotWriteReason(connection->GetSqliteFile().GetPath(), words));
}

refptr<GErrMsg> GDBError::CannotConnectMessage(const GStr& source, const GStr& reason) {
  refptr<GErrMsg> message = new GErrMsg('D', 20);
  message->SetParam("source", source);
  // The parameter is left unset, not set to an empty text, when there is no reason.
  if (!reason.IsEmpty()) message->SetParam("message", reason);
  return message;
}

// Each code in the list is a prefix, and blanks, commas, semicolons and asterisks only separate.
// With "08*, 40001" the first code is "08", which matches a record of state "08S01"; the second
// matches "40001" in full. An empty list matches nothing; list must not be null.
bool GDBError::HasState(const char* list) const {
  static constexpr char kSeparators[] = " ,;*";
  const char* code = list;
  while (*code) {
    const size_t length = std::strcspn(code, kSeparators);
    if (length > 0) {
      for (const GDBRecord& record : records_) {
        if (record.state.Left(length) == std::string_view(code, length)) return true;
      }
    }
    code += length;
    code += std::strspn(code, kSeparators);
  }
  return false;
}

// The first call fixes the answer: later calls return the same object, so whatever influences the
// choice must be set before it. The error keeps its reference, and the caller gets a plain
// pointer.
GErrMsg* GDBError::GetErrMsg() {
  if (errmsg) return errmsg.get();
  int number = 19;  // ODBC Error
  // The order decides when several meanings apply: the cancelled_ flag wins over the diagnostics,
  // then deadlock, integrity violation and a cancellation reported by the driver.
  if (cancelled_) {
    number = 35;  // Operation cancelled
  } else if (Means(GDBMeaning::kDeadlock)) {
    number = 32;  // Serialization error
  } else if (Means(GDBMeaning::kIntegrity)) {
    number = 24;  // Integrity constraint violation
  } else if (Means(GDBMeaning::kCancelled)) {
    number = 35;  // Operation cancelled
  }
  for (const GDBRecord& record : records_) {
    // A user-defined native code overrides the number chosen above unless cancelled_ is set: an
    // integrity violation with native code 50000 becomes D031, while one with 547 stays D024.
    if (!cancelled_ && record.native != 0 && IsUserDefined(record.native)) number = 31;  // User-defined exception
  }
  errmsg = new GErrMsg('D', number);
  // Only an error that is still D024 gets a table name: "INSERT INTO dbo.Orders VALUES (1)" gives
  // "Orders". When the pattern finds no table, the parameter stays unset and the error is reported
  // without it.
  if (number == 24) {
    try {
      refptr<ZenItem> match = RegexpMatchList(sql, kWrittenTablePattern, "i");
      ZenItemData* groups = match->GetData();
      if (groups && groups->ListCount() > 1) errmsg->SetParam("table", groups->GetListItem(1)->GetCStr());
    } catch (GFatalExc* failure) {
      GExcHolder hold(failure);  // a statement too hostile for the pattern names no table
    }
  }
  return errmsg.get();
}

GStr LoggedStatementText(const GStr& sql) {
  GStr text = PrintableLogText(sql.view(), kLoggedStatementBytes);
  // The full length is added only beyond the limit: a statement of 2500 bytes ends in " (2500
  // bytes)", one of exactly 1000 has no suffix.
  if (sql.GetLength() > kLoggedStatementBytes) text.AppendFormat(" (%zu bytes)", sql.GetLength());
  return text;
}

GDBErrorInfo GDBError::Describe() {
  GDBErrorInfo info;
  info.operation = operation;
  info.status = states;
  info.last_sql = LoggedStatementText(sql);
  info.native_error = native_errors;
  info.context = context;
  info.message = message;
  // Asking for the coded error here settles the classification, if nothing did so earlier.
  info.errmsg = GetErrMsg();
  info.origin = this;
  return info;
}

// The exception is thrown as a pointer to a heap object, so handlers must catch it by pointer. The
// description keeps this error's own coded message even when a replacement is passed.
void GDBError::Throw(GErrMsg* replacement) { throw new GSQLExc(Describe(), replacement); }

void GDBError::ThrowCannotConnect(const GStr& source, const GStr& reason) {
  // The temporary reference holds the new message for the duration of the call to Throw.
  Throw(CannotConnectMessage(source, reason).get());
}
