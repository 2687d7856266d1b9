// The database layer's ODBC calls: each handle of this layer wraps a
// unixODBC handle or a direct SQLite object, and each call goes to the one
// it wraps.
#include "platform/odbccalls.h"

#include <odbcinst.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/charclass.h"
#include "platform/sqlitecatalog.h"
#include "platform/sqlitedirect.h"
#include "platform/sqlitefilesystem.h"

namespace platform::odbc {
namespace {

// The handles of this layer. The environment is the driver manager's own
// handle: it is never read directly.
struct ConnObject {
  // Kept from SQLAllocConnect so that SQLError can name an environment to the driver manager when
  // its caller passes none.
  SQLHENV env = SQL_NULL_HENV;
  // The driver manager's handle until a direct SQLite connection is made.
  SQLHDBC odbc = SQL_NULL_HDBC;
  // Its presence is what routes a call: the functions below go to the SQLite object when it is set
  // and to the driver manager when it is null. ConnectDirect sets it and SQLDisconnect empties it.
  std::unique_ptr<SqliteConnection> direct;
};

// A statement's route is fixed when SQLAllocStmt makes it: a handle given to the caller has either
// the driver manager's handle or the direct object, not both.
struct StmtObject {
  // Not owned. SQLError reads the environment through it and SQLCancel the connection to
  // interrupt, so the connection object must outlive its statements.
  ConnObject* conn = nullptr;
  SQLHSTMT odbc = SQL_NULL_HSTMT;
  std::unique_ptr<SqliteStatement> direct;
};

// The casts check nothing but keep null as null, which the callers test for. A handle that came
// straight from the driver manager would be misread as one of these objects, so only handles from
// this layer's own SQLAllocConnect and SQLAllocStmt may come in.
ConnObject* Conn(SQLHDBC handle) { return static_cast<ConnObject*>(handle); }
StmtObject* Stmt(SQLHSTMT handle) { return static_cast<StmtObject*>(handle); }

// The data sources' file of unixODBC's installer, and the size of a value
// read from it.
constexpr char kDataSourcesFile[] = "odbc.ini";
// Counts the terminating zero, so a value has room for 4095 characters.
constexpr int kDataSourceValueBytes = 4096;

// The SQLite ODBC driver that a data source names, by its name in
// odbcinst.ini or its library: its data sources are read directly.
constexpr std::string_view kDirectDriverName = "SQLite3";
constexpr std::string_view kDirectDriverLibrary = "libsqlite3odbc.so";

// Accepts the driver's name, with or without braces, or a path whose last component is the
// library, all case blind. An empty text, as from a data source without a Driver key, matches
// neither.
bool IsDirectSqliteDriver(std::string_view driver) {
  driver = charclass::TrimBlanks(driver);
  // The connection string parser strips braces only when they follow the "=" at once. From
  // "DRIVER= {SQLite3}" the text arrives here as " {SQLite3}", is trimmed, and loses its 2 braces:
  // substr(1, 7) gives "SQLite3".
  if (driver.size() >= 2 && driver.front() == '{' && driver.back() == '}') driver = driver.substr(1, driver.size() - 2);
  if (charclass::EqualsNoCase(driver, kDirectDriverName)) return true;
  // Only a text with a slash is taken for a library path: "/usr/lib/libsqlite3odbc.so" is compared
  // from the character after the last slash.
  const size_t slash = driver.rfind('/');
  return slash != std::string_view::npos && charclass::EqualsNoCase(driver.substr(slash + 1), kDirectDriverLibrary);
}

// Whatever is not in this list is false, so an empty value or "2" switches a setting off rather
// than leaving it as it was.
bool IsTrue(std::string_view value) {
  value = charclass::TrimBlanks(value);
  return value == "1" || charclass::EqualsNoCase(value, "yes") || charclass::EqualsNoCase(value, "true") ||
         charclass::EqualsNoCase(value, "on");
}

// One odbc.ini key of a data source read directly and how its value sets
// the connection's settings.
struct SqliteKeyRow {
  const char* key;
  // A plain function pointer is enough because the lambdas of the table capture nothing; that also
  // lets the table be constexpr.
  void (*apply)(SqliteSettings* settings, std::string_view value);
};

// Both sources of settings go through this table, the keys of odbc.ini and the attributes of a
// connection string, so a new row takes effect in both. An empty value gets here only from a
// connection string, since DirectDataSource skips it.
constexpr SqliteKeyRow kSqliteKeyRows[] = {
    {"Database", [](SqliteSettings* settings, std::string_view value) { settings->database = std::string(value); }},
    {"Timeout",
     [](SqliteSettings* settings, std::string_view value) {
       // The copy supplies the terminating zero that atoi needs and a string_view does not
       // promise. "250ms" gives 250, and a text that starts with no number gives 0.
       settings->timeout_ms = std::atoi(std::string(value).c_str());
     }},
    {"JournalMode",
     [](SqliteSettings* settings, std::string_view value) {
       // Unlike SyncPragma below, an empty value is stored and replaces what a data source had
       // set.
       settings->journal_mode = std::string(charclass::TrimBlanks(value));
     }},
    {"SyncPragma",
     [](SqliteSettings* settings, std::string_view value) {
       // An empty value keeps the driver's setting, as an absent key does.
       if (const std::string_view setting = charclass::TrimBlanks(value); !setting.empty()) {
         settings->sync_pragma = std::string(setting);
       }
     }},
    {"FKSupport", [](SqliteSettings* settings, std::string_view value) { settings->foreign_keys = IsTrue(value); }},
    {"NoCreat", [](SqliteSettings* settings, std::string_view value) { settings->no_create = IsTrue(value); }},
    {"NoTXN", [](SqliteSettings* settings, std::string_view value) { settings->no_transactions = IsTrue(value); }},
    {"BigInt", [](SqliteSettings* settings, std::string_view value) { settings->big_int = IsTrue(value); }},
    {"LongNames", [](SqliteSettings* settings, std::string_view value) { settings->long_names = IsTrue(value); }},
};

// One attribute of the settings by its key (case blind); a key the layer
// does not know changes nothing.
void SetSqliteAttribute(SqliteSettings* settings, std::string_view key, std::string_view value) {
  // Called with each attribute of a connection string, DRIVER and DSN included; those two match no
  // row and so pass without effect.
  for (const SqliteKeyRow& row : kSqliteKeyRows) {
    if (charclass::EqualsNoCase(key, row.key)) row.apply(settings, value);
  }
}

// The settings of a data source of odbc.ini whose driver is read directly;
// false for another driver.
bool DirectDataSource(const std::string& dsn, SqliteSettings* settings) {
  // Settings are left untouched when this fails, so the caller can go on to the driver manager
  // with nothing half done.
  if (dsn.empty() || !IsDirectSqliteDriver(DataSourceSetting(dsn.c_str(), "Driver"))) return false;
  // Asks the file for each known key in turn instead of listing its section. An absent key and an
  // empty one both read as "", and both leave the setting as it stood.
  for (const SqliteKeyRow& row : kSqliteKeyRows) {
    const std::string value = DataSourceSetting(dsn.c_str(), row.key);
    if (!value.empty()) row.apply(settings, value);
  }
  return true;
}

// The settings of a connection string ("KEY=value;...", a value in braces
// may hold ";") whose DRIVER, or whose DSN's driver, is read directly;
// false for another driver.
bool DirectConnectionString(std::string_view text, SqliteSettings* settings) {
  struct Attribute {
    std::string key;
    std::string value;
  };
  // The attributes are collected first and judged afterwards, because a DRIVER or DSN may stand
  // behind the settings that depend on it. Order and duplicates are kept, so a later attribute
  // overrides an earlier one of the same key.
  std::vector<Attribute> attributes;
  size_t at = 0;
  while (at < text.size()) {
    const size_t equals = text.find('=', at);
    // A tail without "=" ends the parsing and is dropped; the attributes read so far still count.
    if (equals == std::string_view::npos) break;
    std::string key(charclass::TrimBlanks(text.substr(at, equals - at)));
    size_t end;
    std::string value;
    // In "DRIVER={a;b};X=1" the "=" is at 6 and the closing brace at 11, so the value is the 11 -
    // 6 - 2 = 3 characters from 8, "a;b". The search for the separator starts behind the brace, at
    // 12, and the ";" inside is not taken for one.
    if (equals + 1 < text.size() && text[equals + 1] == '{') {
      const size_t close = text.find('}', equals + 2);
      // Without a closing brace the value takes the rest of the text. The search for ";" then
      // starts at the end, finds nothing, and the loop stops.
      end = close == std::string_view::npos ? text.size() : close + 1;
      value =
          std::string(text.substr(equals + 2, (close == std::string_view::npos ? text.size() : close) - equals - 2));
      // Text between the closing brace and the next ";" is skipped.
      end = text.find(';', end);
    } else {
      // In "DSN=x;Timeout=50" the first value ends at 5 and the next key starts at 6. The second
      // finds no ";", so its value runs to the end, "50". Blanks around an unbraced value are kept
      // here; the users of the value trim where it matters.
      end = text.find(';', equals + 1);
      value = std::string(text.substr(equals + 1, (end == std::string_view::npos ? text.size() : end) - equals - 1));
    }
    attributes.push_back({std::move(key), std::move(value)});
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  bool direct = false;
  bool driver_named = false;
  // A DRIVER settles the matter wherever it stands, even when it names a driver that is not read
  // directly. With several, the last one decides.
  for (const Attribute& attribute : attributes) {
    if (charclass::EqualsNoCase(attribute.key, "DRIVER")) {
      driver_named = true;
      direct = IsDirectSqliteDriver(attribute.value);
    }
  }
  // Runs before the string's own attributes are applied, because it fills the settings from
  // odbc.ini and those must be the weaker ones.
  for (const Attribute& attribute : attributes) {
    if (!driver_named && charclass::EqualsNoCase(attribute.key, "DSN"))
      direct = DirectDataSource(attribute.value, settings);
  }
  if (!direct) return false;
  // Laid over the data source's values: with Timeout 1000 in odbc.ini, "DSN=x;Timeout=50" ends
  // with 50.
  for (const Attribute& attribute : attributes) SetSqliteAttribute(settings, attribute.key, attribute.value);
  return true;
}

// Opens the direct connection in place of the driver manager's handle.
SQLRETURN ConnectDirect(ConnObject* conn, const SqliteSettings& settings) {
  ::SQLFreeConnect(conn->odbc);
  // Cleared at once so that SQLFreeConnect does not free the handle a second time. The null also
  // tells SQLConnect and SQLDriverConnect that this object has already gone over to the direct
  // route.
  conn->odbc = SQL_NULL_HDBC;
  // Stored before the opening, and left in place when Open fails, so that SQLError still finds the
  // diagnostics object of the failed connection.
  conn->direct = std::make_unique<SqliteConnection>();
  return conn->direct->Open(settings);
}

// Copies an ODBC text argument, which is either zero-terminated (SQL_NTS) or counted. Null gives
// an empty string, and a negative count other than SQL_NTS is taken as 0 instead of turning into a
// huge size.
std::string Text(const SQLCHAR* text, SQLSMALLINT length) {
  if (!text) return {};
  const char* chars = reinterpret_cast<const char*>(text);
  return length == SQL_NTS ? std::string(chars)
                           : std::string(chars, static_cast<size_t>(std::max<SQLSMALLINT>(length, 0)));
}

// Held while a driver connects. The PostgreSQL driver sets the process's
// locale while it connects (setlocale, which is not safe beside another
// thread's call): two pooled connections opened at once on two threads
// read a locale name the other had freed. Connections are pooled, so a
// connect waiting for another costs only the first request of each.
std::mutex g_driver_connect_lock;

}  // namespace

// An absent key, an absent section and an empty value all give "", and the caller cannot tell them
// apart.
std::string DataSourceSetting(const char* dsn, const char* key) {
  // Zeroed so that the result is a valid empty string even if the call writes nothing; its return
  // value is not looked at.
  char value[kDataSourceValueBytes] = {};
  SQLGetPrivateProfileString(dsn, key, "", value, sizeof value, kDataSourcesFile);
  return value;
}

// The leading "::" matters throughout these functions: they bear the names of the driver manager's
// own, and without it each would call itself.
SQLRETURN SQLAllocEnv(SQLHENV* env) { return ::SQLAllocEnv(env); }

SQLRETURN SQLFreeEnv(SQLHENV env) { return ::SQLFreeEnv(env); }

// Which driver the connection will use is known only when it connects, so the driver manager's
// handle is allocated in any case and ConnectDirect gives it back if it is not needed.
SQLRETURN SQLAllocConnect(SQLHENV env, SQLHDBC* dbc) {
  auto object = std::make_unique<ConnObject>();
  object->env = env;
  const SQLRETURN rc = ::SQLAllocConnect(env, &object->odbc);
  *dbc = SQL_SUCCEEDED(rc) ? object.release() : SQL_NULL_HDBC;
  // After a failure the caller has no connection handle, and the new object is already freed; the
  // error is then to be asked for with the environment.
  return rc;
}

SQLRETURN SQLFreeConnect(SQLHDBC dbc) {
  ConnObject* object = Conn(dbc);
  if (!object) return SQL_INVALID_HANDLE;
  // The handle is gone for the caller whatever the answer: a driver
  // handle the driver manager refuses to free stays with its environment.
  const SQLRETURN rc = object->odbc != SQL_NULL_HDBC ? ::SQLFreeConnect(object->odbc) : SQL_SUCCESS;
  // Also destroys a direct connection that was not disconnected before. Statements still point at
  // this object, so they must be freed first.
  delete object;
  return rc;
}

SQLRETURN SQLConnect(SQLHDBC dbc, SQLCHAR* dsn, SQLSMALLINT dsn_length, SQLCHAR* user, SQLSMALLINT user_length,
                     SQLCHAR* password, SQLSMALLINT password_length) {
  ConnObject* conn = Conn(dbc);
  if (!conn) return SQL_INVALID_HANDLE;
  // Comes before the route is chosen, and so before a driver's connect as well as before a direct
  // opening.
  UseOwnSqliteFileSystem();
  SqliteSettings settings;
  // User and password play no part on the direct route. An object that has gone direct once has no
  // driver manager handle left and is not opened directly again; it falls through to the driver
  // manager with a null handle.
  if (conn->odbc != SQL_NULL_HDBC && DirectDataSource(Text(dsn, dsn_length), &settings)) {
    return ConnectDirect(conn, settings);
  }
  // Taken only after the direct route has returned, so direct openings do not wait for a slow
  // driver. SQLDriverConnect shares this lock.
  const std::lock_guard<std::mutex> hold(g_driver_connect_lock);
  return ::SQLConnect(conn->odbc, dsn, dsn_length, user, user_length, password, password_length);
}

SQLRETURN SQLDriverConnect(SQLHDBC dbc, SQLHWND window, SQLCHAR* in, SQLSMALLINT in_length, SQLCHAR* out,
                           SQLSMALLINT out_max, SQLSMALLINT* out_length, SQLUSMALLINT completion) {
  ConnObject* conn = Conn(dbc);
  if (!conn) return SQL_INVALID_HANDLE;
  UseOwnSqliteFileSystem();
  SqliteSettings settings;
  const std::string text = Text(in, in_length);
  // A null input string becomes an empty one, names no driver, and goes to the driver manager. The
  // window and the completion mode are not used on the direct route, so nothing is ever prompted
  // for there.
  if (conn->odbc != SQL_NULL_HDBC && DirectConnectionString(text, &settings)) {
    // The input string is handed back unchanged as the completed one, before the opening and
    // whatever its outcome. The test for a positive size also keeps out_max - 1 from wrapping to a
    // huge count.
    if (out && out_max > 0) {
      // With "DSN=abc" and an out_max of 5, 4 characters and the terminating zero are written.
      const size_t copied = std::min(text.size(), static_cast<size_t>(out_max - 1));
      std::memcpy(out, text.data(), copied);
      out[copied] = '\0';
    }
    // The whole length, 7 in that example, so a caller sees from it that the text was cut; the
    // return code does not say so.
    if (out_length) *out_length = static_cast<SQLSMALLINT>(text.size());
    return ConnectDirect(conn, settings);
  }
  const std::lock_guard<std::mutex> hold(g_driver_connect_lock);
  return ::SQLDriverConnect(conn->odbc, window, in, in_length, out, out_max, out_length, completion);
}

SQLRETURN SQLDisconnect(SQLHDBC dbc) {
  ConnObject* conn = Conn(dbc);
  if (!conn) return SQL_INVALID_HANDLE;
  if (conn->direct) {
    // Destroying the object is what ends a direct connection. Both members are then empty, and
    // SQLFreeConnect has only the wrapper left to delete.
    conn->direct.reset();
    return SQL_SUCCESS;
  }
  return ::SQLDisconnect(conn->odbc);
}

SQLRETURN SQLSetConnectOption(SQLHDBC dbc, SQLUSMALLINT option, SQLULEN value) {
  ConnObject* conn = Conn(dbc);
  if (!conn) return SQL_INVALID_HANDLE;
  // An option meant for a direct connection has to be set after the connect: until then it lands
  // on the driver manager's handle, which ConnectDirect frees without carrying anything over.
  if (!conn->direct) return ::SQLSetConnectOption(conn->odbc, option, value);
  return conn->direct->SetOption(option, value);
}

SQLRETURN SQLGetConnectOption(SQLHDBC dbc, SQLUSMALLINT option, SQLPOINTER value) {
  ConnObject* conn = Conn(dbc);
  if (!conn) return SQL_INVALID_HANDLE;
  if (!conn->direct) return ::SQLGetConnectOption(conn->odbc, option, value);
  return conn->direct->GetOption(option, value);
}

SQLRETURN SQLGetInfo(SQLHDBC dbc, SQLUSMALLINT info_type, SQLPOINTER value, SQLSMALLINT buffer_length,
                     SQLSMALLINT* length) {
  ConnObject* conn = Conn(dbc);
  if (!conn) return SQL_INVALID_HANDLE;
  if (!conn->direct) return ::SQLGetInfo(conn->odbc, info_type, value, buffer_length, length);
  return conn->direct->GetInfo(info_type, value, buffer_length, length);
}

SQLRETURN SQLTransact(SQLHENV env, SQLHDBC dbc, SQLUSMALLINT type) {
  ConnObject* conn = Conn(dbc);
  // Without a connection the request covers the environment's connections, but only those the
  // driver manager knows; direct connections are not among them and must be ended one by one.
  if (!conn) return ::SQLTransact(env, SQL_NULL_HDBC, type);
  if (!conn->direct) return ::SQLTransact(env, conn->odbc, type);
  // SQL_COMMIT commits; any other type is passed on as false.
  return conn->direct->EndTransaction(type == SQL_COMMIT);
}

SQLRETURN SQLError(SQLHENV env, SQLHDBC dbc, SQLHSTMT stmt, SQLCHAR* state, SQLINTEGER* native, SQLCHAR* message,
                   SQLSMALLINT buffer_length, SQLSMALLINT* length) {
  StmtObject* statement = Stmt(stmt);
  // A statement takes precedence over a connection passed beside it, and the connection is then
  // the statement's own.
  ConnObject* conn = statement ? statement->conn : Conn(dbc);
  SqliteDiagnostics* diagnostics = nullptr;
  if (statement && statement->direct) {
    diagnostics = &statement->direct->diagnostics();
  } else if (!statement && conn && conn->direct) {
    diagnostics = &conn->direct->diagnostics();
  }
  if (!diagnostics) {
    // The wrappers are replaced by the driver manager's handles, and only the most specific one is
    // passed: with a statement the connection goes as null.
    return ::SQLError(env != SQL_NULL_HENV ? env : (conn ? conn->env : SQL_NULL_HENV),
                      statement ? SQL_NULL_HDBC : (conn ? conn->odbc : SQL_NULL_HDBC),
                      statement ? statement->odbc : SQL_NULL_HSTMT, state, native, message, buffer_length, length);
  }
  SqliteDiagnostics::Record record;
  // One record is handed out per call, so a caller repeats the call until SQL_NO_DATA.
  if (!diagnostics->Take(&record)) return SQL_NO_DATA;
  if (state) {
    // The caller's buffer must hold SQL_SQLSTATE_SIZE + 1 bytes, which is 6. Zeroing them first
    // terminates the state and pads a shorter one.
    std::memset(state, 0, SQL_SQLSTATE_SIZE + 1);
    std::memcpy(state, record.state.data(), std::min<size_t>(record.state.size(), SQL_SQLSTATE_SIZE));
  }
  if (native) *native = record.native;
  // The full length, not the copied one: a message of 20 characters in a buffer of 8 is cut to 7
  // and a zero, and still reports 20. The call answers SQL_SUCCESS even so.
  if (length) *length = static_cast<SQLSMALLINT>(record.message.size());
  if (message && buffer_length > 0) {
    const size_t copied = std::min(record.message.size(), static_cast<size_t>(buffer_length - 1));
    std::memcpy(message, record.message.data(), copied);
    message[copied] = '\0';
  }
  return SQL_SUCCESS;
}

SQLRETURN SQLAllocStmt(SQLHDBC dbc, SQLHSTMT* stmt) {
  ConnObject* conn = Conn(dbc);
  if (!conn) return SQL_INVALID_HANDLE;
  auto object = std::make_unique<StmtObject>();
  object->conn = conn;
  // Statements are to be allocated after the connect, since the route is taken from the connection
  // as it is now.
  if (conn->direct) {
    object->direct = std::make_unique<SqliteStatement>(*conn->direct);
    *stmt = object.release();
    return SQL_SUCCESS;
  }
  const SQLRETURN rc = ::SQLAllocStmt(conn->odbc, &object->odbc);
  *stmt = SQL_SUCCEEDED(rc) ? object.release() : SQL_NULL_HSTMT;
  return rc;
}

SQLRETURN SQLFreeStmt(SQLHSTMT stmt, SQLUSMALLINT option) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) {
    const SQLRETURN rc = ::SQLFreeStmt(statement->odbc, option);
    // SQL_CLOSE, SQL_UNBIND and SQL_RESET_PARAMS leave the statement usable, so the wrapper stays.
    if (option != SQL_DROP) return rc;
    // The handle is gone for the caller whatever the answer (a driver
    // handle the driver manager keeps goes with its connection), and so
    // are its diagnostics.
    delete statement;
    // SQL_SUCCESS_WITH_INFO becomes plain SQL_SUCCESS, because the statement that could be asked
    // for the information is gone.
    return SQL_SUCCEEDED(rc) ? SQL_SUCCESS : rc;
  }
  SqliteStatement& direct = *statement->direct;
  direct.diagnostics().Clear();
  switch (option) {
    case SQL_DROP:
      // This destroys what the reference above points to, so nothing after the switch may touch
      // it.
      delete statement;
      break;
    case SQL_CLOSE:
      direct.Close();
      break;
    case SQL_UNBIND:
      direct.Unbind();
      break;
    case SQL_RESET_PARAMS:
      direct.ResetParams();
      break;
    default:
      break;
  }
  return SQL_SUCCESS;
}

SQLRETURN SQLSetStmtOption(SQLHSTMT stmt, SQLUSMALLINT option, SQLULEN value) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) return ::SQLSetStmtOption(statement->odbc, option, value);
  // The time-out and asynchronous execution are accepted and not applied:
  // a statement that must stop is interrupted by SQLCancel.
  return SQL_SUCCESS;
}

SQLRETURN SQLGetStmtOption(SQLHSTMT stmt, SQLUSMALLINT option, SQLPOINTER value) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) return ::SQLGetStmtOption(statement->odbc, option, value);
  // Nothing set through SQLSetStmtOption is kept, so an option reads as 0 or off whatever was set
  // before.
  const SQLULEN answer = option == SQL_ASYNC_ENABLE ? SQL_ASYNC_ENABLE_OFF : 0;
  // Writes a whole SQLULEN for each option, so the caller's variable must be that wide.
  if (value) std::memcpy(value, &answer, sizeof answer);
  return SQL_SUCCESS;
}

SQLRETURN SQLPrepare(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) return ::SQLPrepare(statement->odbc, text, length);
  // The length goes on as it came, SQL_NTS included.
  return statement->direct->Prepare(reinterpret_cast<const char*>(text), length);
}

SQLRETURN SQLExecute(SQLHSTMT stmt) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) return ::SQLExecute(statement->odbc);
  return statement->direct->Execute();
}

SQLRETURN SQLExecDirect(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) return ::SQLExecDirect(statement->odbc, text, length);
  return statement->direct->ExecDirect(reinterpret_cast<const char*>(text), length);
}

SQLRETURN SQLCancel(SQLHSTMT stmt) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) return ::SQLCancel(statement->odbc);
  // The connection is told to stop, without being told which statement asked. The test is needed
  // because SQLDisconnect may have emptied the connection while this statement still exists; the
  // cancel then succeeds without effect.
  if (statement->conn->direct) statement->conn->direct->Interrupt();
  return SQL_SUCCESS;
}

SQLRETURN SQLBindCol(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER buffer, SQLLEN buffer_length,
                     SQLLEN* indicator) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) return ::SQLBindCol(statement->odbc, column, c_type, buffer, buffer_length, indicator);
  // The buffer and the indicator stay the caller's and must remain valid until the column is
  // unbound or bound anew, since later fetches write to them.
  return statement->direct->BindCol(column, c_type, buffer, buffer_length, indicator);
}

SQLRETURN SQLFetch(SQLHSTMT stmt) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) return ::SQLFetch(statement->odbc);
  return statement->direct->Fetch();
}

SQLRETURN SQLGetData(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER buffer, SQLLEN buffer_length,
                     SQLLEN* indicator) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) return ::SQLGetData(statement->odbc, column, c_type, buffer, buffer_length, indicator);
  return statement->direct->GetData(column, c_type, buffer, buffer_length, indicator);
}

SQLRETURN SQLMoreResults(SQLHSTMT stmt) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) return ::SQLMoreResults(statement->odbc);
  // One statement has one result.
  statement->direct->Close();
  // Ends a caller's loop over results after the first one, with the cursor closed.
  return SQL_NO_DATA;
}

SQLRETURN SQLNumResultCols(SQLHSTMT stmt, SQLSMALLINT* count) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) return ::SQLNumResultCols(statement->odbc, count);
  return statement->direct->NumResultCols(count);
}

SQLRETURN SQLRowCount(SQLHSTMT stmt, SQLLEN* count) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) return ::SQLRowCount(statement->odbc, count);
  return statement->direct->RowCount(count);
}

SQLRETURN SQLDescribeCol(SQLHSTMT stmt, SQLUSMALLINT column, SQLCHAR* name, SQLSMALLINT name_max,
                         SQLSMALLINT* name_length, SQLSMALLINT* sql_type, SQLULEN* size, SQLSMALLINT* digits,
                         SQLSMALLINT* nullable) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) {
    return ::SQLDescribeCol(statement->odbc, column, name, name_max, name_length, sql_type, size, digits, nullable);
  }
  return statement->direct->DescribeCol(column, name, name_max, name_length, sql_type, size, digits, nullable);
}

SQLRETURN SQLColAttributes(SQLHSTMT stmt, SQLUSMALLINT column, SQLUSMALLINT attribute, SQLPOINTER text,
                           SQLSMALLINT text_max, SQLSMALLINT* text_length, SQLLEN* number) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) {
    return ::SQLColAttributes(statement->odbc, column, attribute, text, text_max, text_length, number);
  }
  return statement->direct->ColAttributes(column, attribute, text, text_max, text_length, number);
}

SQLRETURN SQLDescribeParam(SQLHSTMT stmt, SQLUSMALLINT number, SQLSMALLINT* sql_type, SQLULEN* size,
                           SQLSMALLINT* digits, SQLSMALLINT* nullable) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) return ::SQLDescribeParam(statement->odbc, number, sql_type, size, digits, nullable);
  return statement->direct->DescribeParam(number, sql_type, size, digits, nullable);
}

SQLRETURN SQLBindParameter(SQLHSTMT stmt, SQLUSMALLINT number, SQLSMALLINT direction, SQLSMALLINT c_type,
                           SQLSMALLINT sql_type, SQLULEN size, SQLSMALLINT digits, SQLPOINTER buffer,
                           SQLLEN buffer_length, SQLLEN* indicator) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) {
    return ::SQLBindParameter(statement->odbc, number, direction, c_type, sql_type, size, digits, buffer, buffer_length,
                              indicator);
  }
  // Direction, size and digits are not passed on, so the direct route does not distinguish output
  // parameters from input ones.
  return statement->direct->BindParameter(number, c_type, sql_type, buffer, buffer_length, indicator);
}

SQLRETURN SQLParamData(SQLHSTMT stmt, SQLPOINTER* token) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) return ::SQLParamData(statement->odbc, token);
  // Takes turns with SQLPutData for parameters whose data is supplied during execution: this call
  // names the parameter wanted by its token, and SQLPutData then delivers its value, possibly in
  // pieces.
  return statement->direct->ParamData(token);
}

SQLRETURN SQLPutData(SQLHSTMT stmt, SQLPOINTER data, SQLLEN length) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) return ::SQLPutData(statement->odbc, data, length);
  return statement->direct->PutData(data, length);
}

SQLRETURN SQLTables(SQLHSTMT stmt, SQLCHAR* catalog, SQLSMALLINT catalog_length, SQLCHAR* schema,
                    SQLSMALLINT schema_length, SQLCHAR* table, SQLSMALLINT table_length, SQLCHAR* types,
                    SQLSMALLINT types_length) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) {
    return ::SQLTables(statement->odbc, catalog, catalog_length, schema, schema_length, table, table_length, types,
                       types_length);
  }
  // Only the table types narrow the direct answer. Catalog, schema and table name are ignored, so
  // a caller that passes a name must still filter the rows.
  const SqliteCatalogQuery query = SqliteTablesQuery(Text(types, types_length));
  return statement->direct->RunCatalog(query.sql, query.arguments);
}

SQLRETURN SQLColumns(SQLHSTMT stmt, SQLCHAR* catalog, SQLSMALLINT catalog_length, SQLCHAR* schema,
                     SQLSMALLINT schema_length, SQLCHAR* table, SQLSMALLINT table_length, SQLCHAR* column,
                     SQLSMALLINT column_length) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) {
    return ::SQLColumns(statement->odbc, catalog, catalog_length, schema, schema_length, table, table_length, column,
                        column_length);
  }
  // Only the table is used; a column name does not narrow the result.
  const SqliteCatalogQuery query = SqliteColumnsQuery(Text(table, table_length));
  return statement->direct->RunCatalog(query.sql, query.arguments);
}

SQLRETURN SQLPrimaryKeys(SQLHSTMT stmt, SQLCHAR* catalog, SQLSMALLINT catalog_length, SQLCHAR* schema,
                         SQLSMALLINT schema_length, SQLCHAR* table, SQLSMALLINT table_length) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) {
    return ::SQLPrimaryKeys(statement->odbc, catalog, catalog_length, schema, schema_length, table, table_length);
  }
  const SqliteCatalogQuery query = SqlitePrimaryKeysQuery(Text(table, table_length));
  // As with the other catalog calls, the answer becomes the statement's own result, to be read
  // with the same functions as that of a query.
  return statement->direct->RunCatalog(query.sql, query.arguments);
}

SQLRETURN SQLForeignKeys(SQLHSTMT stmt, SQLCHAR* pk_catalog, SQLSMALLINT pk_catalog_length, SQLCHAR* pk_schema,
                         SQLSMALLINT pk_schema_length, SQLCHAR* pk_table, SQLSMALLINT pk_table_length,
                         SQLCHAR* fk_catalog, SQLSMALLINT fk_catalog_length, SQLCHAR* fk_schema,
                         SQLSMALLINT fk_schema_length, SQLCHAR* fk_table, SQLSMALLINT fk_table_length) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) {
    return ::SQLForeignKeys(statement->odbc, pk_catalog, pk_catalog_length, pk_schema, pk_schema_length, pk_table,
                            pk_table_length, fk_catalog, fk_catalog_length, fk_schema, fk_schema_length, fk_table,
                            fk_table_length);
  }
  // The layer asks for the keys a table holds (its foreign keys) only.
  const SqliteCatalogQuery query = SqliteForeignKeysQuery(Text(fk_table, fk_table_length));
  return statement->direct->RunCatalog(query.sql, query.arguments);
}

SQLRETURN SQLStatistics(SQLHSTMT stmt, SQLCHAR* catalog, SQLSMALLINT catalog_length, SQLCHAR* schema,
                        SQLSMALLINT schema_length, SQLCHAR* table, SQLSMALLINT table_length, SQLUSMALLINT unique,
                        SQLUSMALLINT accuracy) {
  StmtObject* statement = Stmt(stmt);
  if (!statement) return SQL_INVALID_HANDLE;
  if (!statement->direct) {
    return ::SQLStatistics(statement->odbc, catalog, catalog_length, schema, schema_length, table, table_length, unique,
                           accuracy);
  }
  // SQL_INDEX_UNIQUE asks for unique indexes only; any other value is passed as false. The
  // accuracy is not used.
  const SqliteCatalogQuery query = SqliteStatisticsQuery(Text(table, table_length), unique == SQL_INDEX_UNIQUE);
  return statement->direct->RunCatalog(query.sql, query.arguments);
}

}  // namespace platform::odbc
