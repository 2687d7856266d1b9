// The direct SQLite connection and statement: libsqlite3 called in the
// shape of ODBC calls.
#include "platform/sqlitedirect.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/charclass.h"
#include "platform/clock.h"
#include "platform/sqlitecatalog.h"
#include "platform/sqliteheld.h"
#include "platform/sqlitetypes.h"
#include "platform/sqlitefilesystem.h"

namespace platform {
namespace {

// The driver's SQLSTATEs (ODBC 2): every library error, a truncated
// string, a call out of sequence, a column or parameter number out of
// range, an option it does not know.
constexpr char kGeneralErrorState[] = "S1000";
constexpr char kTruncatedState[] = "01004";
constexpr char kSequenceState[] = "S1010";
constexpr char kColumnRangeState[] = "S1002";
constexpr char kOptionState[] = "S1092";
constexpr char kNotCapableState[] = "S1C00";

// The prefix of the driver's messages.
constexpr char kSqliteMessagePrefix[] = "[SQLite]";

// The answers of SQLGetInfo the database layer asks for.
constexpr SQLUINTEGER kSqliteGetDataExtensions = SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER | SQL_GD_BOUND;
// Tells the caller that an open result keeps its position over a commit or rollback.
constexpr SQLUSMALLINT kSqliteCursorBehavior = SQL_CB_PRESERVE;

// The parameter description the driver gives (it knows no types).
constexpr SQLULEN kSqliteParamSize = 255;

// The SQL text of a NUL-terminated or counted statement.
std::string SqliteText(const char* text, SQLINTEGER length) {
  if (!text) return {};
  // SQL_NTS is itself negative, so it is tested first; any other negative length counts as 0 and
  // gives an empty text.
  return length == SQL_NTS ? std::string(text) : std::string(text, static_cast<size_t>(std::max(length, 0)));
}

// Copies text into an ODBC text buffer (truncated, NUL-terminated) and
// gives its whole length; false when it was truncated.
bool CopyOut(std::string_view text, SQLCHAR* buffer, SQLSMALLINT buffer_length, SQLSMALLINT* length) {
  // The length is that of the whole text even when less is copied, so that the caller can size a
  // second try. "SQLite" into 5 bytes gives "SQLi" and the NUL, length 6 and false; without a
  // buffer only an empty text counts as complete.
  if (length) *length = static_cast<SQLSMALLINT>(text.size());
  if (!buffer || buffer_length <= 0) return text.empty();
  const size_t copied = std::min(text.size(), static_cast<size_t>(buffer_length - 1));
  std::memcpy(buffer, text.data(), copied);
  buffer[copied] = '\0';
  return copied == text.size();
}

// Reads up to count digits as a number; false when there are none.
bool ReadNumber(const char*& at, int count, int* value) {
  // Moves at past the digits it takes and leaves it on the first one it does not: with count 2,
  // "123" gives 12 and at stays on the 3. The callers check the separator there themselves.
  int digits = 0;
  int number = 0;
  while (digits < count && charclass::IsDigit(*at)) {
    number = number * 10 + (*at - '0');
    ++at;
    ++digits;
  }
  *value = number;
  return digits > 0;
}

// Parses "HH:MM[:SS[.fraction]]" at text into the record, the fraction as
// billionths of its first nine digits, as the driver reads it; seconds are
// required unless a date came before.
bool ParseSqliteTime(const char*& at, SQL_TIMESTAMP_STRUCT* record, bool after_date) {
  int hour = 0, minute = 0, second = 0;
  SQLUINTEGER fraction = 0;
  if (!ReadNumber(at, 2, &hour) || *at != ':') return false;
  ++at;
  if (!ReadNumber(at, 2, &minute)) return false;
  if (*at == ':') {
    ++at;
    if (!ReadNumber(at, 2, &second)) return false;
    if (*at == '.') {
      ++at;
      // The first digit counts 100000000 billionths and each next one a tenth of that: ".25" gives
      // 200000000 + 50000000 = 250000000. After nine digits the scale has become 0, so further
      // digits are passed over without changing the value.
      SQLUINTEGER scale = 100000000;
      for (; charclass::IsDigit(*at); ++at) {
        fraction += static_cast<SQLUINTEGER>(*at - '0') * scale;
        scale /= 10;
      }
    }
  } else if (!after_date) {
    return false;
  }
  // The record's time is written only after the whole time has parsed, so a refused time leaves
  // these four fields as they were.
  record->hour = static_cast<SQLUSMALLINT>(hour);
  record->minute = static_cast<SQLUSMALLINT>(minute);
  record->second = static_cast<SQLUSMALLINT>(second);
  record->fraction = fraction;
  return true;
}

// Parses a date and time as SQLite keeps them in text ("YYYY-MM-DD",
// "YYYY-MM-DD HH:MM[:SS[.fff]]", with a blank or a "T"), or a time alone
// ("HH:MM:SS"), which the driver reads as a time of today.
bool ParseSqliteTimestamp(const char* text, SQL_TIMESTAMP_STRUCT* record) {
  *record = {};
  const char* at = text;
  while (charclass::IsSpace(*at)) ++at;
  const char* start = at;
  int year = 0, month = 0, day = 0;
  // A time alone also begins with digits: "12:30:00" gives 12 here, but a colon follows instead of
  // a dash, so the date branch is left and the text is read again from start.
  if (ReadNumber(at, 4, &year) && *at == '-') {
    ++at;
    if (!ReadNumber(at, 2, &month) || *at != '-') return false;
    ++at;
    if (!ReadNumber(at, 2, &day)) return false;
    record->year = static_cast<SQLSMALLINT>(year);
    record->month = static_cast<SQLUSMALLINT>(month);
    record->day = static_cast<SQLUSMALLINT>(day);
    // Without a blank or "T" after the day the time stays at midnight from the reset above. With
    // one, a time must follow, or the whole text is refused.
    if (*at == ' ' || *at == 'T') {
      ++at;
      if (!ParseSqliteTime(at, record, true)) return false;
    }
    return true;
  }
  at = start;
  struct tm today = {};
  if (!ParseSqliteTime(at, record, false) || !LocalTime(NowSeconds(), &today)) return false;
  // struct tm counts years from 1900 and months from 0; the record holds the plain year and months
  // from 1.
  record->year = static_cast<SQLSMALLINT>(today.tm_year + 1900);
  record->month = static_cast<SQLUSMALLINT>(today.tm_mon + 1);
  record->day = static_cast<SQLUSMALLINT>(today.tm_mday);
  return true;
}

// A timestamp as text for a parameter of the SQL type.
std::string SqliteTimestampText(const SQL_TIMESTAMP_STRUCT& record, SQLSMALLINT sql_type) {
  char text[64];
  // The SQL type given to BindParameter picks the form, so the same record can be stored as a
  // date, a time or both. A fraction is cut to milliseconds, not rounded: 250999999 billionths are
  // written as ".250".
  if (sql_type == SQL_DATE || sql_type == SQL_TYPE_DATE) {
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", record.year, record.month, record.day);
  } else if (sql_type == SQL_TIME || sql_type == SQL_TYPE_TIME) {
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", record.hour, record.minute, record.second);
  } else if (record.fraction != 0) {
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u.%03u", record.year, record.month, record.day,
                  record.hour, record.minute, record.second, record.fraction / 1000000);
  } else {
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u", record.year, record.month, record.day,
                  record.hour, record.minute, record.second);
  }
  return text;
}

// Whether a C type is one of the numbers Convert reads.
bool IsSqliteNumberCType(SQLSMALLINT c_type) {
  // These must be the numeric cases of Convert. A type handled there but not listed here would
  // skip the check of ReadsAsSqliteNumber, and a text such as "abc" would read as 0 instead of
  // NULL.
  switch (c_type) {
    case SQL_C_LONG:
    case SQL_C_SLONG:
    case SQL_C_ULONG:
    case SQL_C_SHORT:
    case SQL_C_SSHORT:
    case SQL_C_BIT:
    case SQL_C_UTINYINT:
    case SQL_C_STINYINT:
    case SQL_C_TINYINT:
    case SQL_C_SBIGINT:
    case SQL_C_DOUBLE:
    case SQL_C_FLOAT:
      return true;
    default:
      return false;
  }
}

// Whether a column's value (of the storage class) reads as a number of
// the C type, as the driver reads one from the value's text: a number, or
// a text that begins with one (blanks, a sign, then a digit, or for a
// floating-point type a point and a digit: "12abc" reads as 12). A blob,
// whose text is its hex form, and any other text read as NULL, never as a
// 0 the page could not tell from a stored 0.
bool ReadsAsSqliteNumber(sqlite3_stmt* stmt, int column, int storage, SQLSMALLINT c_type) {
  if (storage == SQLITE_INTEGER || storage == SQLITE_FLOAT) return true;
  if (storage != SQLITE_TEXT) return false;
  const char* at = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  if (!at) return false;
  while (charclass::IsSpace(*at)) ++at;
  // Only the beginning is looked at: "-5 kg" is a number, "-" is none, and ".5" is one for a
  // double or float but not for an integer type.
  if (*at == '+' || *at == '-') ++at;
  if (*at == '.' && (c_type == SQL_C_DOUBLE || c_type == SQL_C_FLOAT)) ++at;
  return charclass::IsDigit(*at);
}

// A blob as text, as the driver writes it: X'0A1B'.
std::string SqliteBlobText(const void* blob, int size) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const unsigned char*>(blob);
  std::string text = "X'";
  for (int i = 0; i < size; ++i) {
    // Each byte gives two digits, the high half first, so a blob of n bytes becomes a text of 2n +
    // 3 characters with the X and the quotes.
    text += kHexDigits[bytes[i] >> 4];
    text += kHexDigits[bytes[i] & 0xF];
  }
  return text + "'";
}

// A result column's name as the driver gives it: the part after the last
// dot of what the library names it ("b" of "a.b", "5" of "2.5"), or all of
// it with long names.
const char* DriverColumnName(sqlite3_stmt* stmt, int index, bool long_names) {
  // The pointer belongs to the statement and may go when the same column's name is asked again or
  // the statement is finalized, so callers copy it out at once. The library gives null when it has
  // no memory for the name.
  const char* name = sqlite3_column_name(stmt, index);
  if (!name) return "";
  if (long_names) return name;
  const char* dot = std::strrchr(name, '.');
  return dot ? dot + 1 : name;
}

// Whether the rest of a statement's text holds no other statement.
bool OnlyBlanksLeft(const char* tail) {
  // Further semicolons are allowed, but a comment after the first semicolon counts as more text:
  // the tail of "SELECT 1; -- x" is refused.
  for (; tail && *tail; ++tail) {
    if (!charclass::IsSpace(*tail) && *tail != ';') return false;
  }
  return true;
}

}  // namespace

// Gives the oldest record first and removes it, so a caller loops until false to read them all in
// the order they were added.
bool SqliteDiagnostics::Take(Record* record) {
  if (records_.empty()) return false;
  *record = std::move(records_.front());
  records_.erase(records_.begin());
  return true;
}

// A connection whose file moved from its path first writes what it can of its
// log into that file, without waiting for anyone: while another process
// still reads the old file, the close's own checkpoint, which needs the
// file alone, is skipped, and the log at the path is then removed as the
// old file's.
SqliteConnection::~SqliteConnection() {
  sqlite3_file* file = nullptr;
  if (db_ && sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file &&
      SqliteFileMoved(file)) {
    sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  // With statements still open the library keeps the connection alive until the last of them is
  // finalized, so a SqliteStatement may still finalize its handle after this. A null handle is
  // accepted.
  sqlite3_close_v2(db_);
}

// Extended codes carry the primary code in their low byte: 517 & 0xFF is 5, SQLITE_BUSY. The
// message is the connection's latest one, so this must be called before another library call
// replaces it. The records go where the caller says, so that a statement's errors land in its own
// list.
SQLRETURN SqliteConnection::LibraryError(SqliteDiagnostics& into, int code) {
  const int primary = code & 0xFF;
  into.Add(kGeneralErrorState, primary,
           std::string(kSqliteMessagePrefix) + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code)) + " (" +
               std::to_string(primary) + ")");
  return SQL_ERROR;
}

SQLRETURN SqliteConnection::Open(const SqliteSettings& settings) {
  diagnostics_.Clear();
  no_transactions_ = settings.no_transactions;
  big_int_ = settings.big_int;
  long_names_ = settings.long_names;
  // SQLITE_OPEN_NOMUTEX leaves out the library's own locking of the connection, so two threads
  // must not use it or its statements at the same time.
  const int flags = SQLITE_OPEN_READWRITE | (settings.no_create ? 0 : SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
  UseOwnSqliteFileSystem();
  int rc = sqlite3_open_v2(settings.database.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A file refused because another connection holds an older file at
    // its path is named, where the library says only that it is busy.
    if (const std::string reason = TakeSqliteFileRefusal(); rc == SQLITE_BUSY && !reason.empty()) {
      diagnostics_.Add(kGeneralErrorState, SQLITE_BUSY,
                       std::string(kSqliteMessagePrefix) + reason + " (" + std::to_string(SQLITE_BUSY) + ")");
    } else {
      LibraryError(diagnostics_, rc);
    }
    // The library can give a handle even when the open fails, and it has to be closed. That comes
    // after LibraryError, which reads the message from it; the null then keeps the destructor and
    // Interrupt off the closed handle.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return SQL_ERROR;
  }
  sqlite3_busy_timeout(db_, settings.timeout_ms);
  if (!settings.journal_mode.empty()) {
    rc = Exec(("PRAGMA journal_mode = " + settings.journal_mode).c_str(), settings.timeout_ms);
    if (rc != SQL_SUCCESS) return SQL_ERROR;
  }
  rc = Exec(("PRAGMA synchronous = " + settings.sync_pragma).c_str());
  if (rc != SQL_SUCCESS) return SQL_ERROR;
  if (settings.foreign_keys && Exec("PRAGMA foreign_keys = on") != SQL_SUCCESS) return SQL_ERROR;
  // Long names are the library's full column names.
  if (settings.long_names && Exec("PRAGMA full_column_names = on; PRAGMA short_column_names = off") != SQL_SUCCESS) {
    return SQL_ERROR;
  }
  RegisterSqliteCatalogFunctions(db_);
  return SQL_SUCCESS;
}

SQLRETURN SqliteConnection::Exec(const char* sql, int timeout_ms) {
  // The text runs at least once, and with a timeout of 0 exactly once, since the deadline has then
  // passed by the first check. A retry runs the whole text again from its first statement.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int rc;
  while ((rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)) == SQLITE_BUSY &&
         std::chrono::steady_clock::now() < until) {
    sqlite3_sleep(1);
  }
  return rc == SQLITE_OK ? SQL_SUCCESS : LibraryError(diagnostics_, rc);
}

SQLRETURN SqliteConnection::SetOption(SQLUSMALLINT option, SQLULEN value) {
  diagnostics_.Clear();
  switch (option) {
    case SQL_AUTOCOMMIT: {
      // Switching auto-commit on commits the running transaction.
      const bool on = value == SQL_AUTOCOMMIT_ON;
      // The commit comes before the flag changes: if it fails, auto-commit stays off and the
      // caller can commit again or roll back. Switching it off starts nothing here; BeginIfNeeded
      // sends the BEGIN when a statement next runs.
      if (on && !autocommit_ && EndTransaction(true) != SQL_SUCCESS) return SQL_ERROR;
      autocommit_ = on;
      return SQL_SUCCESS;
    }
    // Accepted without effect, so that a caller who sets them as a matter of course is not
    // stopped; GetOption goes on answering serializable.
    case SQL_LOGIN_TIMEOUT:
    case SQL_TXN_ISOLATION:
      return SQL_SUCCESS;
    case SQL_ASYNC_ENABLE:
      if (value == SQL_ASYNC_ENABLE_OFF) return SQL_SUCCESS;
      diagnostics_.Add(kNotCapableState, 0, std::string(kSqliteMessagePrefix) + "asynchronous execution not supported");
      return SQL_ERROR;
    default:
      diagnostics_.Add(kOptionState, 0, std::string(kSqliteMessagePrefix) + "option not supported");
      return SQL_ERROR;
  }
}

SQLRETURN SqliteConnection::GetOption(SQLUSMALLINT option, SQLPOINTER value) {
  diagnostics_.Clear();
  SQLUINTEGER answer = 0;
  switch (option) {
    case SQL_TXN_ISOLATION:
      answer = SQL_TXN_SERIALIZABLE;
      break;
    case SQL_AUTOCOMMIT:
      answer = autocommit_ ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
      break;
    case SQL_ASYNC_ENABLE:
      answer = SQL_ASYNC_ENABLE_OFF;
      break;
    default:
      diagnostics_.Add(kOptionState, 0, std::string(kSqliteMessagePrefix) + "option not supported");
      return SQL_ERROR;
  }
  // Each answer is written as 4 bytes, whatever the option, so the caller's variable must have
  // that room.
  if (value) std::memcpy(value, &answer, sizeof answer);
  return SQL_SUCCESS;
}

SQLRETURN SqliteConnection::EndTransaction(bool commit) {
  diagnostics_.Clear();
  // The library's auto-commit flag is set while no transaction is open. A COMMIT or ROLLBACK would
  // then be an error, where an ODBC caller may end a transaction in which nothing ran.
  if (!db_ || sqlite3_get_autocommit(db_)) return SQL_SUCCESS;
  return Exec(commit ? "COMMIT" : "ROLLBACK");
}

SQLRETURN SqliteConnection::BeginIfNeeded() {
  // SqliteStatement::Execute calls this before each run. The last test keeps a second BEGIN, which
  // the library refuses, out of a transaction that is already open, also one the caller began with
  // SQL of its own.
  if (autocommit_ || no_transactions_ || !sqlite3_get_autocommit(db_)) return SQL_SUCCESS;
  return Exec("BEGIN");
}

SQLRETURN SqliteConnection::GetInfo(SQLUSMALLINT info_type, SQLPOINTER value, SQLSMALLINT buffer_length,
                                    SQLSMALLINT* length) {
  diagnostics_.Clear();
  auto text = [&](std::string_view answer) {
    CopyOut(answer, static_cast<SQLCHAR*>(value), buffer_length, length);
    return SQL_SUCCESS;
  };
  auto number = [&](SQLUINTEGER answer) {
    if (value) std::memcpy(value, &answer, sizeof answer);
    if (length) *length = sizeof answer;
    return SQL_SUCCESS;
  };
  // ODBC defines the cursor behaviour answers as 16-bit values; the 4 bytes that number writes
  // would run over the end of such a variable.
  auto small = [&](SQLUSMALLINT answer) {
    if (value) std::memcpy(value, &answer, sizeof answer);
    if (length) *length = sizeof answer;
    return SQL_SUCCESS;
  };
  switch (info_type) {
    case SQL_DBMS_NAME:
      return text("SQLite");
    case SQL_DBMS_VER:
      return text(sqlite3_libversion());
    case SQL_GETDATA_EXTENSIONS:
      return number(kSqliteGetDataExtensions);
    case SQL_TXN_ISOLATION_OPTION:
      return number(SQL_TXN_SERIALIZABLE);
    case SQL_CURSOR_COMMIT_BEHAVIOR:
    case SQL_CURSOR_ROLLBACK_BEHAVIOR:
      return small(kSqliteCursorBehavior);
    default:
      diagnostics_.Add(kOptionState, 0, std::string(kSqliteMessagePrefix) + "unsupported info option");
      return SQL_ERROR;
  }
}

void SqliteConnection::Interrupt() {
  // The library allows this call from another thread while a statement runs; the step then ends
  // with SQLITE_INTERRUPT, which reaches the caller through Fail. The connection must not be
  // closed meanwhile.
  if (db_) sqlite3_interrupt(db_);
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SQLRETURN SqliteStatement::Error(const char* state, int native, const std::string& message) {
  diagnostics_.Add(state, native, kSqliteMessagePrefix + message);
  return SQL_ERROR;
}

// For errors the library reports, with its message; Error is for those the driver finds itself,
// with a state and text of its own.
SQLRETURN SqliteStatement::Fail(int code) { return connection_.LibraryError(diagnostics_, code); }

SQLRETURN SqliteStatement::Prepare(const char* text, SQLINTEGER length) {
  diagnostics_.Clear();
  // The old statement is given up before the new text is tried, so after a failed Prepare there is
  // none. The parameter and column bindings stay and serve the next text too.
  Close();
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  columns_.clear();
  const std::string sql = SqliteText(text, length);
  const char* tail = nullptr;
  // The length includes the NUL, which spares the library a copy of the text. A text of blanks or
  // comments prepares without an error but leaves stmt_ null, which Execute and the describing
  // calls allow for.
  const int rc = sqlite3_prepare_v3(connection_.db(), sql.c_str(), static_cast<int>(sql.size() + 1),
                                    SQLITE_PREPARE_PERSISTENT, &stmt_, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    return Fail(rc);
  }
  // tail points into sql and is valid only while that string lives. For "SELECT 1; SELECT 2" it is
  // " SELECT 2", and the text is refused rather than run in part.
  if (!OnlyBlanksLeft(tail)) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    return Error(kGeneralErrorState, -1, "only one SQL statement allowed");
  }
  // No run has counted the result's columns yet; the first successful step in Run sets the number
  // that later runs must match.
  described_columns_ = -1;
  return SQL_SUCCESS;
}

SQLRETURN SqliteStatement::ExecDirect(const char* text, SQLINTEGER length) {
  const SQLRETURN rc = Prepare(text, length);
  if (!SQL_SUCCEEDED(rc)) return rc;
  return Execute();
}

void SqliteStatement::Close() {
  // The reset also ends the read that an unfinished result keeps open. changes_ and columns_ are
  // left, so RowCount and DescribeCol still answer after Close.
  if (stmt_ && executed_) sqlite3_reset(stmt_);
  executed_ = false;
  row_pending_ = false;
  on_row_ = false;
  done_ = true;
  awaited_ = 0;
}

SQLRETURN SqliteStatement::Execute() {
  diagnostics_.Clear();
  Close();
  changes_ = 0;
  if (!stmt_) return SQL_SUCCESS;  // a text of blanks or comments
  const SQLRETURN begun = connection_.BeginIfNeeded();
  if (begun != SQL_SUCCESS) {
    SqliteDiagnostics::Record record;
    // BeginIfNeeded records its error on the connection, while the caller asks the statement that
    // failed, so the records are moved over.
    while (connection_.diagnostics().Take(&record))
      diagnostics_.Add(record.state.c_str(), record.native, record.message);
    return begun;
  }
  // Parameters bound beyond the statement's markers are left alone.
  bool awaits = false;
  const size_t markers = static_cast<size_t>(sqlite3_bind_parameter_count(stmt_));
  for (size_t i = 0; i < params_.size(); ++i) {
    Param& param = params_[i];
    // Data that PutData gathered for the last run is dropped, or new pieces would be added to the
    // old ones.
    param.put_null = false;
    param.data.clear();
    awaits = awaits || (param.at_exec && i < markers);
  }
  // Nothing has run yet: the caller now goes through ParamData and PutData, and the ParamData call
  // that finds no further parameter calls Run.
  if (awaits) return SQL_NEED_DATA;
  return Run();
}

SQLRETURN SqliteStatement::BindParam(int number, const Param& param) {
  sqlite3_stmt* stmt = stmt_;
  // The value gathered by PutData is bound without a copy, so param.data must not change until the
  // statement is reset or bound anew. The result of this method is a library code, which Run
  // compares with SQLITE_OK.
  if (param.at_exec) {
    if (param.put_null) return sqlite3_bind_null(stmt, number);
    if (param.c_type == SQL_C_BINARY) {
      return sqlite3_bind_blob64(stmt, number, param.data.data(), param.data.size(), SQLITE_STATIC);
    }
    return sqlite3_bind_text64(stmt, number, param.data.data(), param.data.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  // Without an indicator a text is taken up to its NUL and a binary value at its whole
  // buffer_length. Indicator and buffer are read at each run, so a caller can change the values
  // between runs without binding again.
  const SQLLEN indicated = param.indicator ? *param.indicator : SQL_NTS;
  if (indicated == SQL_NULL_DATA || !param.buffer) return sqlite3_bind_null(stmt, number);
  switch (param.c_type) {
    case SQL_C_CHAR: {
      const char* text = static_cast<const char*>(param.buffer);
      const size_t size = indicated >= 0 ? static_cast<size_t>(indicated) : std::strlen(text);
      // SQLITE_STATIC means the library reads the caller's buffer in place: it must stay valid and
      // unchanged while the statement runs and its rows are fetched.
      return sqlite3_bind_text64(stmt, number, text, size, SQLITE_STATIC, SQLITE_UTF8);
    }
    case SQL_C_BINARY: {
      const SQLLEN size = indicated >= 0 ? indicated : param.buffer_length;
      return sqlite3_bind_blob64(stmt, number, param.buffer, static_cast<sqlite3_uint64>(size), SQLITE_STATIC);
    }
    case SQL_C_LONG:
    case SQL_C_SLONG:
      return sqlite3_bind_int(stmt, number, *static_cast<const SQLINTEGER*>(param.buffer));
    case SQL_C_ULONG:
      // Bound as 64 bits because a large unsigned value does not fit a signed int: 4000000000
      // would turn negative.
      return sqlite3_bind_int64(stmt, number, *static_cast<const SQLUINTEGER*>(param.buffer));
    case SQL_C_SHORT:
    case SQL_C_SSHORT:
      return sqlite3_bind_int(stmt, number, *static_cast<const SQLSMALLINT*>(param.buffer));
    case SQL_C_SBIGINT:
      return sqlite3_bind_int64(stmt, number, *static_cast<const SQLBIGINT*>(param.buffer));
    case SQL_C_DOUBLE:
      return sqlite3_bind_double(stmt, number, *static_cast<const SQLDOUBLE*>(param.buffer));
    case SQL_C_FLOAT:
      return sqlite3_bind_double(stmt, number, *static_cast<const SQLREAL*>(param.buffer));
    case SQL_C_TIMESTAMP:
    case SQL_C_TYPE_TIMESTAMP: {
      const std::string text =
          SqliteTimestampText(*static_cast<const SQL_TIMESTAMP_STRUCT*>(param.buffer), param.sql_type);
      // The text is a local that ends with this block, so the library has to make its own copy.
      return sqlite3_bind_text64(stmt, number, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    default:
      return SQLITE_MISMATCH;
  }
}

SQLRETURN SqliteStatement::Run() {
  // The library refuses to bind to a statement that has been stepped and not reset. Clearing drops
  // the last run's values, so a marker without a bound parameter is NULL.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  const int count = std::min(static_cast<int>(params_.size()), sqlite3_bind_parameter_count(stmt_));
  for (int i = 0; i < count; ++i) {
    // A slot with type 0 was made only to fill a gap: binding parameter 3 alone leaves slots 1 and
    // 2 like this, and their markers stay NULL.
    if (params_[static_cast<size_t>(i)].c_type == 0) continue;
    const int rc = BindParam(i + 1, params_[static_cast<size_t>(i)]);
    if (rc != SQLITE_OK) return Fail(rc);
  }
  executed_ = true;
  // The library's count of changed rows is that of the last statement that
  // changed any: one that changed none (a definition) counts none.
  const int64_t total_before = sqlite3_total_changes64(connection_.db());
  // The first step is taken here rather than in Fetch, so that a failure shows when the statement
  // is executed and a statement without rows takes effect. A row it finds is kept as pending for
  // the first Fetch.
  const int rc = sqlite3_step(stmt_);
  const int columns = sqlite3_column_count(stmt_);
  if ((rc == SQLITE_ROW || rc == SQLITE_DONE) && described_columns_ < 0) described_columns_ = columns;
  if ((rc == SQLITE_ROW || rc == SQLITE_DONE) && columns != described_columns_) {
    // The library prepared the text again after another connection changed
    // the schema, and its result has other columns than its first run.
    sqlite3_reset(stmt_);
    executed_ = false;
    return Error(kGeneralErrorState, -1,
                 "broken result set " + std::to_string(described_columns_) + "/" + std::to_string(columns));
  }
  if (rc == SQLITE_ROW) {
    row_pending_ = true;
    done_ = false;
  } else if (rc == SQLITE_DONE) {
    done_ = true;
    // After an INSERT of 3 rows sqlite3_changes64 still says 3 when a CREATE TABLE follows, but
    // the total has not moved, so changes_ stays 0. A statement with result columns also leaves it
    // 0.
    if (sqlite3_column_count(stmt_) == 0 && sqlite3_total_changes64(connection_.db()) != total_before) {
      changes_ = sqlite3_changes64(connection_.db());
    }
  } else {
    sqlite3_reset(stmt_);
    executed_ = false;
    return Fail(rc);
  }
  // Comes after row_pending_ is set, because the type of an expression is taken from the waiting
  // first row.
  DescribeResult();
  return SQL_SUCCESS;
}

void SqliteStatement::DescribeResult() {
  const int count = sqlite3_column_count(stmt_);
  // A column of a declared type is described once per prepared text.
  const bool first = columns_.size() != static_cast<size_t>(count);
  if (first) columns_.assign(static_cast<size_t>(count), ColumnInfo{});
  for (int i = 0; i < count; ++i) {
    ColumnInfo& info = columns_[static_cast<size_t>(i)];
    // The columns with a declared type are kept from the last run; expressions are described
    // again, as their first value may have another type this time.
    if (!first && info.declared) continue;
    if (const char* declared = sqlite3_column_decltype(stmt_, i)) {
      SqliteDeclaredType type = DescribeSqliteType(declared);
      // With big_int a column declared as an integer is described with the type and size of a
      // bigint, while its type name below stays the declared one.
      if (connection_.big_int() && type.sql_type == SQL_INTEGER) type = DescribeSqliteType("bigint");
      info = {type.sql_type, static_cast<SQLULEN>(type.size), SqliteTypeBaseName(declared), true};
      continue;
    }
    // An expression has the type of its first value.
    switch (row_pending_ ? sqlite3_column_type(stmt_, i) : SQLITE_NULL) {
      case SQLITE_INTEGER:
        info = connection_.big_int() ? ColumnInfo{SQL_BIGINT, 20, "bigint", false}
                                     : ColumnInfo{SQL_INTEGER, 10, "integer", false};
        break;
      case SQLITE_FLOAT:
        info = {SQL_DOUBLE, 54, "double", false};
        break;
      case SQLITE_BLOB:
        info = {SQL_BINARY, 255, "blob", false};
        break;
      default:
        info = {SQL_VARCHAR, 255, "varchar", false};
        break;
    }
  }
}

SQLRETURN SqliteStatement::ParamData(SQLPOINTER* token) {
  diagnostics_.Clear();
  // awaited_ is the 1-based number of the parameter whose data is being sent, 0 before the first,
  // and one more than the number of parameters once the statement has been run.
  if (!stmt_ || awaited_ > params_.size()) return Error(kSequenceState, 0, "no data awaited");
  const size_t markers = std::min(params_.size(), static_cast<size_t>(sqlite3_bind_parameter_count(stmt_)));
  // With parameters 1 and 3 sent at execution, the first call sets awaited_ to 1, the second
  // starts at index 1, skips parameter 2 and sets 3, and the third finds none and runs the
  // statement.
  for (size_t i = awaited_; i < markers; ++i) {
    if (!params_[i].at_exec) continue;
    awaited_ = i + 1;
    // For such a parameter the bound buffer is not read as data: it is handed back as it is, so
    // that the caller knows which value is wanted.
    if (token) *token = params_[i].buffer;
    return SQL_NEED_DATA;
  }
  awaited_ = params_.size() + 1;
  return Run();
}

SQLRETURN SqliteStatement::PutData(SQLPOINTER data, SQLLEN length) {
  diagnostics_.Clear();
  if (awaited_ == 0 || awaited_ > params_.size()) return Error(kSequenceState, 0, "sequence error");
  Param& param = params_[awaited_ - 1];
  if (length == SQL_NULL_DATA) {
    // BindParam looks at this mark before the data, so the value is NULL even if pieces were sent
    // before.
    param.put_null = true;
    return SQL_SUCCESS;
  }
  const char* bytes = static_cast<const char*>(data);
  // Each call adds to what is there, so "ab" and then "cd" give "abcd". Negative lengths other
  // than SQL_NTS and SQL_NULL_DATA add nothing.
  const size_t size = length == SQL_NTS ? std::strlen(bytes) : static_cast<size_t>(std::max<SQLLEN>(length, 0));
  param.data.append(bytes, size);
  return SQL_SUCCESS;
}

SQLRETURN SqliteStatement::BindParameter(SQLUSMALLINT number, SQLSMALLINT c_type, SQLSMALLINT sql_type,
                                         SQLPOINTER buffer, SQLLEN buffer_length, SQLLEN* indicator) {
  diagnostics_.Clear();
  if (number < 1) return Error(kColumnRangeState, 0, "invalid parameter number");
  if (params_.size() < number) params_.resize(number);
  Param& param = params_[number - 1];
  param = {};
  param.c_type = c_type == SQL_C_DEFAULT ? SQL_C_CHAR : c_type;
  param.sql_type = sql_type;
  param.buffer = buffer;
  param.buffer_length = buffer_length;
  param.indicator = indicator;
  // This is read now and not at the run, so the indicator must already hold its mark when the
  // parameter is bound. SQL_LEN_DATA_AT_EXEC(20) is -120, below the offset of -100, and so is
  // recognized as well.
  param.at_exec = indicator && (*indicator == SQL_DATA_AT_EXEC || *indicator <= SQL_LEN_DATA_AT_EXEC_OFFSET);
  return SQL_SUCCESS;
}

SQLRETURN SqliteStatement::DescribeParam(SQLUSMALLINT number, SQLSMALLINT* sql_type, SQLULEN* size, SQLSMALLINT* digits,
                                         SQLSMALLINT* nullable) {
  diagnostics_.Clear();
  if (!stmt_ || number < 1 || number > sqlite3_bind_parameter_count(stmt_)) {
    return Error(kColumnRangeState, 0, "invalid parameter number");
  }
  // Every marker gets the same answer, since SQLite gives parameters no type of their own.
  if (sql_type) *sql_type = SQL_VARCHAR;
  if (size) *size = kSqliteParamSize;
  if (digits) *digits = 0;
  if (nullable) *nullable = SQL_NULLABLE;
  return SQL_SUCCESS;
}

SQLRETURN SqliteStatement::BindCol(SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER buffer, SQLLEN buffer_length,
                                   SQLLEN* indicator) {
  diagnostics_.Clear();
  if (column < 1) return Error(kColumnRangeState, 0, "invalid column");
  if (bound_.size() < column) bound_.resize(column);
  // A null buffer unbinds the column: the empty entry has type 0, which FillBound skips.
  bound_[column - 1] = buffer ? BoundColumn{c_type, buffer, buffer_length, indicator} : BoundColumn{};
  return SQL_SUCCESS;
}

SQLRETURN SqliteStatement::Fetch() {
  diagnostics_.Clear();
  if (!executed_ || !stmt_) return Error(kSequenceState, 0, "no result");
  // Run has already stepped to the first row, so the first Fetch only takes it over; another step
  // would lose it.
  if (row_pending_) {
    row_pending_ = false;
  } else if (done_) {
    on_row_ = false;
    return SQL_NO_DATA;
  } else {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) {
      done_ = true;
      on_row_ = false;
      return SQL_NO_DATA;
    }
    if (rc != SQLITE_ROW) {
      // A failed step ends the result, so that the next Fetch gives SQL_NO_DATA and does not start
      // the statement anew.
      done_ = true;
      on_row_ = false;
      return Fail(rc);
    }
  }
  on_row_ = true;
  // -1 marks a column that GetData has not read on this row, as opposed to 0, a read that has
  // taken nothing yet.
  read_offsets_.assign(columns_.size(), -1);
  return FillBound();
}

SQLRETURN SqliteStatement::FillBound() {
  SQLRETURN result = SQL_SUCCESS;
  const size_t count = std::min(bound_.size(), columns_.size());
  for (size_t i = 0; i < count; ++i) {
    const BoundColumn& bound = bound_[i];
    if (bound.c_type == 0) continue;
    // Each bound column is read from its beginning and the offset is then dropped, so GetData can
    // still read the same column from the start.
    size_t offset = 0;
    const SQLRETURN rc =
        Convert(static_cast<int>(i), bound.c_type, bound.buffer, bound.buffer_length, bound.indicator, &offset);
    // A truncated column is remembered while the others are still filled, and a later success does
    // not hide it. An error ends the filling at once.
    if (rc == SQL_SUCCESS_WITH_INFO) result = rc;
    if (!SQL_SUCCEEDED(rc)) return rc;
  }
  return result;
}

SQLRETURN SqliteStatement::Convert(int column, SQLSMALLINT c_type, SQLPOINTER buffer, SQLLEN buffer_length,
                                   SQLLEN* indicator, size_t* offset) {
  // The storage class is asked before any value is read, since reading a value as text can convert
  // it and the class is then no longer defined.
  const int storage = sqlite3_column_type(stmt_, column);
  if (storage == SQLITE_NULL) {
    if (indicator) *indicator = SQL_NULL_DATA;
    return SQL_SUCCESS;
  }
  // Copies a value of fixed size. buffer_length is not looked at, as ODBC ignores it for such
  // types, so the buffer must have room for the whole C type.
  auto fixed = [&](const auto& value) {
    if (buffer) std::memcpy(buffer, &value, sizeof value);
    if (indicator) *indicator = sizeof value;
    return SQL_SUCCESS;
  };
  // Texts read as text, and numbers as numbers, go on at once.
  if (c_type != SQL_C_CHAR && (storage == SQLITE_TEXT || storage == SQLITE_BLOB) && IsSqliteNumberCType(c_type) &&
      !ReadsAsSqliteNumber(stmt_, column, storage, c_type)) {
    if (indicator) *indicator = SQL_NULL_DATA;
    return SQL_SUCCESS;
  }
  switch (c_type) {
    case SQL_C_CHAR:
    case SQL_C_BINARY: {
      const bool binary = c_type == SQL_C_BINARY;
      std::string blob_text;
      const char* data = nullptr;
      size_t total = 0;
      if (!binary && storage == SQLITE_BLOB) {
        blob_text = SqliteBlobText(sqlite3_column_blob(stmt_, column), sqlite3_column_bytes(stmt_, column));
        data = blob_text.data();
        total = blob_text.size();
      } else {
        // The value is fetched before its size: the fetch may convert it, and sqlite3_column_bytes
        // then gives the length of the form that was fetched.
        data = binary ? static_cast<const char*>(sqlite3_column_blob(stmt_, column))
                      : reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        total = static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
      }
      const size_t from = std::min(*offset, total);
      const size_t left = total - from;
      // The indicator gives what was left before this call. "abcdef" into 4 bytes gives "abc",
      // indicator 6 and a truncation; the next call with the new offset gives "def", indicator 3
      // and success.
      if (indicator) *indicator = static_cast<SQLLEN>(left);
      if (buffer_length <= 0 || !buffer) return SQL_SUCCESS;
      // A text needs one byte for its NUL; a binary value may fill the buffer to the end.
      const size_t room = static_cast<size_t>(buffer_length) - (binary ? 0 : 1);
      const size_t copied = std::min(left, room);
      if (copied > 0) std::memcpy(buffer, data + from, copied);
      if (!binary) static_cast<char*>(buffer)[copied] = '\0';
      *offset = from + copied;
      if (copied < left) {
        diagnostics_.Add(kTruncatedState, 0, std::string(kSqliteMessagePrefix) + "data right truncated");
        return SQL_SUCCESS_WITH_INFO;
      }
      return SQL_SUCCESS;
    }
    case SQL_C_LONG:
    case SQL_C_SLONG:
      return fixed(static_cast<SQLINTEGER>(sqlite3_column_int64(stmt_, column)));
    case SQL_C_ULONG:
      return fixed(static_cast<SQLUINTEGER>(sqlite3_column_int64(stmt_, column)));
    case SQL_C_SHORT:
    case SQL_C_SSHORT:
      return fixed(static_cast<SQLSMALLINT>(sqlite3_column_int64(stmt_, column)));
    case SQL_C_BIT:
    case SQL_C_UTINYINT:
    case SQL_C_STINYINT:
    case SQL_C_TINYINT:
      return fixed(static_cast<SQLCHAR>(sqlite3_column_int64(stmt_, column)));
    case SQL_C_SBIGINT:
      return fixed(static_cast<SQLBIGINT>(sqlite3_column_int64(stmt_, column)));
    case SQL_C_DOUBLE:
      return fixed(static_cast<SQLDOUBLE>(sqlite3_column_double(stmt_, column)));
    case SQL_C_FLOAT:
      return fixed(static_cast<SQLREAL>(sqlite3_column_double(stmt_, column)));
    case SQL_C_TIMESTAMP:
    case SQL_C_TYPE_TIMESTAMP: {
      SQL_TIMESTAMP_STRUCT record;
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
      // Only a stored text is read as a timestamp. A number, a blob or a text that does not parse
      // gives NULL rather than a made-up date.
      if (storage != SQLITE_TEXT || !ParseSqliteTimestamp(text, &record)) {
        if (indicator) *indicator = SQL_NULL_DATA;
        return SQL_SUCCESS;
      }
      return fixed(record);
    }
    default:
      return Error(kNotCapableState, 0, "unsupported conversion");
  }
}

SQLRETURN SqliteStatement::GetData(SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER buffer, SQLLEN buffer_length,
                                   SQLLEN* indicator) {
  diagnostics_.Clear();
  if (!on_row_) return Error(kSequenceState, 0, "no current row");
  if (column < 1 || column > columns_.size()) return Error(kColumnRangeState, 0, "invalid column");
  int64_t& read = read_offsets_[column - 1];
  const bool pieces = c_type == SQL_C_CHAR || c_type == SQL_C_BINARY;
  // Once a text has been read to its end, the next call says so with SQL_NO_DATA; an empty text
  // gives its value once first. The last test lets a NULL be asked for again and again.
  if (pieces && read >= 0 && read >= sqlite3_column_bytes(stmt_, column - 1) &&
      sqlite3_column_type(stmt_, column - 1) != SQLITE_NULL) {
    return SQL_NO_DATA;
  }
  size_t offset = read < 0 ? 0 : static_cast<size_t>(read);
  const SQLRETURN rc = Convert(column - 1, c_type, buffer, buffer_length, indicator, &offset);
  // Asking for the length with an empty buffer reads nothing.
  if (pieces && buffer_length > 0) read = static_cast<int64_t>(offset);
  return rc;
}

SQLRETURN SqliteStatement::NumResultCols(SQLSMALLINT* count) {
  diagnostics_.Clear();
  if (count) *count = static_cast<SQLSMALLINT>(stmt_ ? sqlite3_column_count(stmt_) : 0);
  return SQL_SUCCESS;
}

SQLRETURN SqliteStatement::RowCount(SQLLEN* count) {
  diagnostics_.Clear();
  // Counts changed rows, not those of a result: it is 0 after a SELECT.
  if (count) *count = static_cast<SQLLEN>(changes_);
  return SQL_SUCCESS;
}

SQLRETURN SqliteStatement::DescribeCol(SQLUSMALLINT column, SQLCHAR* name, SQLSMALLINT name_max,
                                       SQLSMALLINT* name_length, SQLSMALLINT* sql_type, SQLULEN* size,
                                       SQLSMALLINT* digits, SQLSMALLINT* nullable) {
  diagnostics_.Clear();
  if (!stmt_ || column < 1 || column > sqlite3_column_count(stmt_)) {
    return Error(kColumnRangeState, 0, "invalid column");
  }
  // Before the first run nothing is described yet, so it is done here from the prepared statement.
  // Declared types are then final, while an expression shows as varchar until Run describes it
  // from a row.
  if (columns_.size() < static_cast<size_t>(sqlite3_column_count(stmt_))) DescribeResult();
  const ColumnInfo& info = columns_[column - 1];
  CopyOut(DriverColumnName(stmt_, column - 1, connection_.long_names()), name, name_max, name_length);
  if (sql_type) *sql_type = info.sql_type;
  if (size) *size = info.size;
  if (digits) *digits = 0;
  if (nullable) *nullable = SQL_NULLABLE;
  return SQL_SUCCESS;
}

SQLRETURN SqliteStatement::ColAttributes(SQLUSMALLINT column, SQLUSMALLINT attribute, SQLPOINTER text,
                                         SQLSMALLINT text_max, SQLSMALLINT* text_length, SQLLEN* number) {
  diagnostics_.Clear();
  const int count = stmt_ ? sqlite3_column_count(stmt_) : 0;
  // Answered before the column number is checked, since the count concerns the whole result and
  // callers may pass column 0 with it.
  if (attribute == SQL_COLUMN_COUNT) {
    if (number) *number = count;
    return SQL_SUCCESS;
  }
  if (column < 1 || column > count) return Error(kColumnRangeState, 0, "invalid column");
  if (columns_.size() < static_cast<size_t>(count)) DescribeResult();
  const ColumnInfo& info = columns_[column - 1];
  const int index = column - 1;
  auto text_answer = [&](const char* answer) {
    CopyOut(answer ? answer : "", static_cast<SQLCHAR*>(text), text_max, text_length);
    return SQL_SUCCESS;
  };
  auto number_answer = [&](SQLLEN answer) {
    if (number) *number = answer;
    return SQL_SUCCESS;
  };
  switch (attribute) {
    case SQL_COLUMN_NAME:
    case SQL_COLUMN_LABEL:
      return text_answer(DriverColumnName(stmt_, index, connection_.long_names()));
    case SQL_COLUMN_TABLE_NAME:
      // An expression comes from no table; the library then gives null, which text_answer turns
      // into an empty text.
      return text_answer(sqlite3_column_table_name(stmt_, index));
    case SQL_COLUMN_TYPE_NAME:
      return text_answer(info.type_name.c_str());
    case SQL_COLUMN_TYPE:
      return number_answer(info.sql_type);
    case SQL_COLUMN_LENGTH:
    case SQL_COLUMN_PRECISION:
    case SQL_COLUMN_DISPLAY_SIZE:
      return number_answer(static_cast<SQLLEN>(info.size));
    case SQL_COLUMN_NULLABLE:
      return number_answer(SQL_NULLABLE);
    case SQL_COLUMN_UPDATABLE:
      return number_answer(SQL_ATTR_WRITE);
    case SQL_COLUMN_AUTO_INCREMENT: {
      const char* table = sqlite3_column_table_name(stmt_, index);
      const char* origin = sqlite3_column_origin_name(stmt_, index);
      int autoincrement = 0;
      // An expression has neither table nor origin column, so it is not looked up and counts as
      // not auto-incrementing. For a real column the library sets the flag only if it was declared
      // with AUTOINCREMENT.
      if (table && origin) {
        sqlite3_table_column_metadata(connection_.db(), sqlite3_column_database_name(stmt_, index), table, origin,
                                      nullptr, nullptr, nullptr, nullptr, &autoincrement);
      }
      return number_answer(autoincrement ? SQL_TRUE : SQL_FALSE);
    }
    default:
      // An attribute not handled above is answered with 0 and no error, unlike an unknown option
      // of the connection.
      return number_answer(0);
  }
}

SQLRETURN SqliteStatement::RunCatalog(const std::string& sql, const std::vector<std::string>& arguments) {
  SQLRETURN rc = Prepare(sql.c_str(), SQL_NTS);
  if (!SQL_SUCCEEDED(rc)) return rc;
  // The caller's own parameters are dropped, or a later Execute of this statement would bind them
  // in place of the catalogue's arguments.
  params_.clear();
  sqlite3_reset(stmt_);
  for (size_t i = 0; i < arguments.size(); ++i) {
    // The rows are fetched after this call, when the caller's strings may be gone, so the library
    // copies them.
    sqlite3_bind_text64(stmt_, static_cast<int>(i + 1), arguments[i].data(), arguments[i].size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
  }
  executed_ = true;
  // Steps the statement itself instead of calling Execute, so a catalogue call does not open a
  // transaction when auto-commit is off. As in Run, a first row is kept for Fetch and must be
  // pending before DescribeResult.
  const int step = sqlite3_step(stmt_);
  if (step == SQLITE_ROW) {
    row_pending_ = true;
    done_ = false;
  } else if (step != SQLITE_DONE) {
    executed_ = false;
    return Fail(step);
  }
  DescribeResult();
  return SQL_SUCCESS;
}

}  // namespace platform
