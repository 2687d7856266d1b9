// Database contexts: the registry settings, the DBMS facts, the isolation
// levels, the table map and the self-check. The pool is in dbpool.cpp.
#include "common/db/dbcontext.h"

#include <sqlext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/enginelink.h"
#include "common/base/errmsg.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/regkey.h"
#include "common/base/scramble.h"
#include "common/base/strutil.h"
#include "common/base/strutil_escape.h"
#include "common/base/tracer.h"
#include "common/db/busywait.h"
#include "common/db/dbconn.h"
#include "common/db/dbenv.h"
#include "common/db/dbhost.h"
#include "common/db/dblock.h"
#include "common/db/dbstmt.h"
#include "common/db/dbtable.h"
#include "platform/clock.h"

namespace {

// The source name that lock time-outs of contexts report.
constexpr char kDbcontextSource[] = "dbcontext";

// A waiting table lookup sleeps in these steps and looks the table up again
// after so many of them.
constexpr int kTableWaitStepMs = 50;
// Forty sleeps of 50 ms make 2000 ms between two fresh lookups of the table.
constexpr int kTableWaitRounds = 40;
// Even while a housekeeping thread reads tables, a waiting lookup gives up
// after this long: a table whose reading keeps failing never becomes ready.
constexpr int64_t kTableWaitLimitMs = 30000;
// A table pass that has run this long hands the rest to the next pass.
constexpr int64_t kTablePassLimitMs = 10000;

// How a registry value of a context is read.
enum class ValueKind { kDbcontextSource, kSchema, kAuthentication, kCollation, kQueryTimeout, kConnectionsLimit,
                       kIsolation, kHook };

// The hook field counts only in rows of kind kHook, where it is the index into the block's hooks;
// the other rows fill it with kHookCount.
struct ValueRow {
  const char* name;  // lower case
  ValueKind kind;
  GDBContext::Hook hook;
};

// ReadRegistry lowers the stored name before comparing, so a name added here must be in lower case
// or it is never matched.
constexpr ValueRow kValueRows[] = {
    {"database source", ValueKind::kDbcontextSource, GDBContext::kHookCount},
    {"database schema", ValueKind::kSchema, GDBContext::kHookCount},
    {"database authentication", ValueKind::kAuthentication, GDBContext::kHookCount},
    {"db_update collation", ValueKind::kCollation, GDBContext::kHookCount},
    {"query timeout", ValueKind::kQueryTimeout, GDBContext::kHookCount},
    {"connections limit", ValueKind::kConnectionsLimit, GDBContext::kHookCount},
    {"transaction isolation", ValueKind::kIsolation, GDBContext::kHookCount},
    {"trans_init", ValueKind::kHook, GDBContext::kTransInit},
    {"trans_exit", ValueKind::kHook, GDBContext::kTransExit},
    {"conn_init", ValueKind::kHook, GDBContext::kConnInit},
    {"conn_exit", ValueKind::kHook, GDBContext::kConnExit},
};

// Value names starting with these characters are comments.
constexpr char kSkippedFirst[] = "_#;";

// An isolation level: the name pages give and the name reports show (which
// spells level 1 with one "t").
struct IsolationRow {
  const char* name;
  int bit;
  const char* shown;
};

// Serves both directions: IsolationBit goes from a page's name to the bit, the reports go from the
// bit to the shown text, and IsValidIsolation takes a bit without a row here as invalid.
constexpr IsolationRow kIsolationRows[] = {
    {"uncommitted", SQL_TXN_READ_UNCOMMITTED, "uncommited"},
    {"committed", SQL_TXN_READ_COMMITTED, "committed"},
    {"repeatable", SQL_TXN_REPEATABLE_READ, "repeatable"},
    {"serializable", SQL_TXN_SERIALIZABLE, "serializable"},
    {"snapshot", 0x20, "snapshot"},
};

// A driver that reports no isolation levels is taken to support them all.
constexpr int32_t kAllLevels = 255;

// Schemas whose tables are never listed; "dbo" only for Adaptive Server
// Anywhere.
constexpr const char* kSkippedSchemas[] = {"INFORMATION_SCHEMA", "sys"};
constexpr char kAnywhereSkippedSchema[] = "dbo";

// Catalog texts are bound with room for this many bytes.
constexpr SQLLEN kCatalogText = 128;

// A positive DWORD, else the current value.
int32_t Positive(GRegKey& key, const char* name, int32_t current) {
  // A missing value reads as 0 and so keeps the current setting, as do values that would turn
  // negative in an int32_t: 0xFFFFFFFF leaves a query time-out of 60 at 60.
  const uint32_t value = key.GetDWORD(name, 0);
  return value > 0 && value <= 0x7FFFFFFF ? static_cast<int32_t>(value) : current;
}

[[noreturn]] void ThrowRegistryError(int number, const GStr& name, const char* type) {
  refptr<GErrMsg> message = new GErrMsg('C', number);
  message->SetParam("name", name);
  if (type) message->SetParam("type", type);
  throw new GFatalExc(message.get(), true);
}

// The level's name in reports, or its decimal value.
GStr ShownIsolation(long bit) {
  // Only an exact match gets a name: 1 gives "uncommited", 32 gives "snapshot", while a
  // combination such as 3 gives "3".
  for (const IsolationRow& row : kIsolationRows) {
    if (row.bit == bit) return row.shown;
  }
  return GStr::Printf("%ld", bit);
}

// A bound catalog text: empty when NULL.

}  // namespace

// The defaults are set before the registry is read, because Positive falls back to them. A given
// connection string replaces the registry altogether, and a context without a name reads nothing
// and stays unconfigured.
GDBContext::GDBContext(const GStr& name, const GStr& connection_string, bool check) : block_{} {
  block_.name = name;
  block_.connection_string = connection_string;
  block_.query_timeout = 60;
  block_.connections_limit = 15;
  block_._isolation_levels = -1;
  GTraceScope trace(DBTracer(), "GDBContext::GDBContext", "context='%.128s'", name.c_str());
  if (!name.IsEmpty()) {
    if (connection_string.IsEmpty()) {
      ReadRegistry(check);
    } else {
      block_.configured = 1;
    }
  }
  SaveSanityCopy();
}

// A connection needs its context to outlive it, so the idle ones are dropped here in the body,
// while the context's other members still exist.
GDBContext::~GDBContext() {
  shared_schema_ = nullptr;
  tables_.Clear();
  idle_.clear();
}

// Fills the block directly, without ChangeBlock: the constructor calls it before it takes the
// sanity copy. With check set, an unknown value name or an absent source is thrown as a fatal
// error; otherwise unknown names are passed over and the source may stay empty.
void GDBContext::ReadRegistry(bool check) {
  GEngineLink* engine = GEngineLink::Get();
  const GStr path = engine ? engine->GetDBContextsPath() : GStr();
  GRegKey contexts(platform::HKEY_LOCAL_MACHINE, path, false);
  GRegKey key(contexts, block_.name, false);
  const int count = key.GetValueCount();
  // Returning here leaves configured at 0, so that a connection made for this context gives D015.
  if (count < 0) return;
  for (int index = 0; index < count; ++index) {
    const char* stored = key.EnumValue(index);
    if (!stored) break;
    const GStr value_name = stored;
    // A key's default value has an empty name and is skipped along with the comments.
    if (value_name.IsEmpty() || std::strchr(kSkippedFirst, value_name[0])) continue;
    GStr lower = value_name;
    lower.MakeLower();
    const ValueRow* row = nullptr;
    for (const ValueRow& candidate : kValueRows) {
      if (lower == candidate.name) row = &candidate;
    }
    if (!row) {
      if (check) ThrowRegistryError(2, GStr::Printf("HKEY_LOCAL_MACHINE\\%s\\%s", path.c_str(), value_name.c_str()), nullptr);
      continue;
    }
    const char* name = value_name.c_str();
    switch (row->kind) {
      case ValueKind::kDbcontextSource: block_.source = key.GetString(name, ""); break;
      case ValueKind::kSchema: block_.schema = key.GetString(name, ""); break;
      case ValueKind::kCollation: block_.collation = key.GetString(name, ""); break;
      case ValueKind::kHook: block_.hooks[row->hook] = key.GetString(name, ""); break;
      case ValueKind::kQueryTimeout: block_.query_timeout = Positive(key, name, block_.query_timeout); break;
      case ValueKind::kConnectionsLimit:
        block_.connections_limit = Positive(key, name, block_.connections_limit);
        break;
      case ValueKind::kIsolation: block_.isolation = Positive(key, name, block_.isolation); break;
      case ValueKind::kAuthentication: {
        // The stored text is unscrambled first and then split at the colon into user and password:
        // "app:pw" gives "app" and "pw". Without a colon the whole text is the user and the
        // password is empty.
        const GStr credentials = Unscramble(GStr(key.GetString(name, "")), nullptr);
        const long colon = credentials.Find(':');
        block_.user = colon < 0 ? credentials : credentials.Left(static_cast<size_t>(colon));
        block_.password = colon < 0 ? GStr() : credentials.Mid(static_cast<size_t>(colon) + 1);
        break;
      }
    }
  }
  if (check && block_.source.IsEmpty()) {
    ThrowRegistryError(16, GStr::Printf("HKEY_LOCAL_MACHINE\\%s\\Database Source", path.c_str()), "REG_SZ");
  }
  block_.configured = 1;
}

// Returns a copy, so that nothing refers to the member once the lock is gone. Readers take only
// read_lock_ and need not wait for a holder of the context's lock, which may keep it through a
// whole page or flush.
template <class T>
T GDBContext::ReadLocked(const T& member) const {
  std::lock_guard<std::mutex> hold(read_lock_);
  return member;
}

// Takes the context's lock first and read_lock_ inside it, the latter just for the change itself.
// The change must not call a getter built on ReadLocked: std::mutex is not recursive, and the
// thread would block itself. SaveSanityCopy takes the context's lock again, so that lock has to be
// re-entrant. Fields covered by the checksum must change through here, or the saved copy no longer
// matches.
template <class Change>
void GDBContext::ChangeBlock(Change change) {
  GLockHold hold(*this, kDbcontextSource, __LINE__);
  {
    std::lock_guard<std::mutex> readers(read_lock_);
    change();
  }
  SaveSanityCopy();
}

bool GDBContext::IsAnywhere() const { return ReadLocked(block_.anywhere) != 0; }

// The major version as Init found it; 0 for another DBMS and before Init has run.
int GDBContext::GetSqlServerVersion() const { return ReadLocked(block_.sql_server_version); }

int GDBContext::GetQueryTimeout() const { return ReadLocked(block_.query_timeout); }

void GDBContext::DisableQueryTimeout() {
  // Both fields change in one step under the lock, and the sanity copy is renewed once for the
  // two.
  ChangeBlock([this] {
    block_.query_timeout_failed = 1;
    block_.query_timeout = -1;
  });
}

int GDBContext::GetIsolation() const { return ReadLocked(block_.isolation); }

long GDBContext::GetIsolationLevels() const { return ReadLocked(block_._isolation_levels); }

// Counts this context's own map; a context that reuses another's schema does not count the tables
// of that one.
size_t GDBContext::GetTableCount() {
  GLockHold hold(*this, kDbcontextSource, __LINE__);
  return tables_.Count();
}

// Asks the data source for its facts over one connection, publishes them together, and then either
// adopts the schema of the shared context or lists the tables itself. A context without a name has
// no data source and is left alone. A failure to get the connection goes to the caller.
void GDBContext::Init(GDBContext* shared) {
  if (block_.name.IsEmpty()) return;
  GTraceScope trace(DBTracer(), "GDBContext::Init");
  // As a bit mask, -1 has every bit set, so IsValidIsolation accepts each level of the table until
  // the driver's own answer is stored below.
  ChangeBlock([this] { block_._isolation_levels = -1; });
  GDBConn* connection = GetDBConn(nullptr, false, GStr());
  long levels = -1;
  try {
    levels = connection->GetInfoInt(SQL_TXN_ISOLATION_OPTION);
  } catch (GSQLExc* failure) {
    GExcHolder hold(failure);
    LogError(GStr::Printf("DBContext '%.128s': No transaction isolation options available: ",
                          GetDisplayName().c_str()) +
             failure->GetText());
  }
  // Passing the connection at hand lets the name, and the version further down, be read through it
  // rather than through a second one from the pool.
  const GStr dbms_name = GetDBMSName(*connection);
  trace.Printf("_isolation_levels = 0x%lX, _dbms_name = '%.128s'", static_cast<unsigned long>(levels),
               dbms_name.c_str());
  // 255 includes the snapshot bit 0x20 as well as the four standard levels 1, 2, 4 and 8.
  if (levels == 0) levels = kAllLevels;
  const bool anywhere = dbms_name.Find(kAnywhereDbms) >= 0;
  // strtol stops at the first dot, so a version such as "15.00.2000" is kept as 15.
  const int sql_server_version =
      dbms_name.Find(kSqlServerDbms) >= 0 ? static_cast<int>(std::strtol(GetDBMSVersion(*connection).c_str(), nullptr, 10)) : 0;
  // A level set in the registry wins; the level the driver reports is used only when none was
  // configured.
  const long isolation = GetIsolation() != 0 ? GetIsolation() : connection->GetIsolation();
  // The values are worked out beforehand because the getters used for them lock read_lock_, which
  // is held while this change runs.
  ChangeBlock([&] {
    block_._isolation_levels = static_cast<int32_t>(levels);
    block_.anywhere = anywhere ? 1 : 0;
    block_.sql_server_version = sql_server_version;
    block_.isolation = static_cast<int32_t>(isolation);
  });
  // Released before the level is checked, since the throw on an invalid level would otherwise
  // leave the connection handed out.
  ReleaseDBConn(connection, -1, false);
  // 0 means that neither the registry nor the driver named a level, and there is nothing to check.
  if (isolation != 0 && !IsValidIsolation(isolation)) ThrowInvalidIsolation(ShownIsolation(isolation));
  SaveSanityCopy();
  if (shared) {
    // From here on DBTable and Flush forward to the shared context and InitAllTables does nothing,
    // so this context's own map is not filled.
    shared_schema_ = shared;
    trace.Printf("Context uses same source as context '%s' - reusing schema", shared->GetDisplayName().c_str());
  } else {
    InitAllTables();
  }
}

// Works in two passes. Without details it lists the names in the catalog, adds an unread entry for
// each and asks the housekeeping thread for the rest; with details it reads the entries that are
// not ready yet.
void GDBContext::InitAllTables(bool details) {
  if (shared_schema_) return;
  GTraceScope trace(DBTracer(), "GDBContext::InitAllTables", "context='%.128s', details=%s",
                    GetDisplayName().c_str(), details ? "true" : "false");
  if (details) {
    InitTableDetails(trace);
    return;
  }
  // The listing runs only on an empty map, which is why Flush clears the map before it calls this.
  if (GetTableCount() != 0) return;
  // Declared outside the try block so that a failure during the listing still reaches the rollback
  // and release below; it stays null when no connection could be had.
  GDBConn* connection = nullptr;
  try {
    connection = GetDBConn(nullptr, false, GStr());
    std::vector<GStr> names;
    {
      // The block ends the statement before tables are added and before the connection is rolled
      // back and released.
      GDBStmt statement(connection);
      statement.Tables("'TABLE','VIEW'");
      char schema[kCatalogText] = "";
      char table[kCatalogText] = "";
      SQLLEN schema_indicator = 0;
      SQLLEN table_indicator = 0;
      // In the result of SQLTables, column 2 is the schema and column 3 the table name. Each fetch
      // overwrites these buffers, so the loop copies out what it keeps.
      statement.BindCol(2, SQL_C_CHAR, schema, sizeof schema, &schema_indicator);
      statement.BindCol(3, SQL_C_CHAR, table, sizeof table, &table_indicator);
      const bool anywhere = IsAnywhere();
      while (statement.Fetch()) {
        const GStr owner = CatalogText(schema, schema_indicator);
        bool skipped = anywhere && owner == kAnywhereSkippedSchema;
        for (const char* skipped_schema : kSkippedSchemas) skipped = skipped || owner == skipped_schema;
        if (skipped) continue;
        trace.Printf("Found table: %s.%s", owner.c_str(), table);
        names.push_back(CatalogText(table, table_indicator));
      }
    }
    GDBHost* host = GDBHost::Get();
    for (const GStr& name : names) {
      // Caught for each name, so that one failing table does not keep the rest from being added.
      try {
        DBTable(name, false);
        if (host) host->AddTablePlaceholder(name);
      } catch (GSQLExc* failure) {
        GExcHolder hold(failure);
      }
    }
  } catch (GSQLExc* failure) {
    GExcHolder hold(failure);
  }
  // Without a connection nothing was listed, so there is nothing to release and no detail reading
  // to ask for.
  if (!connection) return;
  try {
    connection->Rollback();
  } catch (GSQLExc* failure) {
    // A failed rollback marks the connection broken: the release closes it.
    GExcHolder hold(failure);
  }
  ReleaseDBConn(connection, -1, false);
  // The housekeeping thread reads the listed tables' details.
  if (GDBHost* host = GDBHost::Get()) host->RequestTableReinit();
}

void GDBContext::InitTableDetails(GTraceScope& trace) {
  // A table whose reading fails stays not ready: each is tried once, so
  // that such a table cannot keep the loop going.
  std::vector<GDBTable*> tried;
  // Each turn picks the unread table with the most requests and reads it. With counts 5, 9 and 9,
  // the first 9 in map order is read, then the other, then the 5. The choice is made anew each
  // time, so requests that arrive during a reading change the order of the rest.
  for (;;) {
    // The counted reference keeps the chosen table alive after the lock is released, even if a
    // flush empties the map meanwhile.
    refptr<GDBTable> next;
    // Starts below zero so that a table nobody has asked for yet, with a count of 0, can be chosen
    // too.
    int highest = -1;
    {
      GLockHold hold(*this, kDbcontextSource, __LINE__);
      tables_.ForEach([&](const GStr&, const refptr<GDBTable>& table) {
        if (std::find(tried.begin(), tried.end(), table.get()) != tried.end() || table->IsReady(false)) return;
        // Strictly higher wins: among equal counts the first in map order.
        if (table->GetRequestCount() > highest) {
          highest = table->GetRequestCount();
          next = table;
        }
      });
    }
    if (!next) return;
    trace.Printf("Highest request count = %d", highest);
    tried.push_back(next.get());
    try {
      // Called after the hold above has ended, so the loop does not block other lookups with the
      // context's lock while the catalog answers.
      next->Init();
    } catch (GSQLExc* failure) {
      GExcHolder hold(failure);
    }
    GDBHost* host = GDBHost::Get();
    // Checked after a table has been read, not before, so each pass gets through at least one
    // table and the work moves on.
    if (host && host->GetTableReaderRunTime() > kTablePassLimitMs) {
      host->RequestTableReinit();
      return;
    }
  }
}

// The map is keyed by the lower-case name, so "Orders" and "ORDERS" share one entry, while the
// table itself gets the spelling of the first caller. Search and insertion happen under one hold
// of the lock; otherwise two threads could each add a table for the same name.
refptr<GDBTable> GDBContext::FindOrAddTable(const GStr& name, bool reinit, GTraceScope& trace) {
  GStr key = name;
  key.MakeLower();
  GLockHold hold(*this, kDbcontextSource, __LINE__);
  refptr<GDBTable> table;
  if (refptr<GDBTable>* found = tables_.Find(key.view())) {
    table = *found;
  } else {
    table = new GDBTable(name, this);
    trace.Printf("adding table '%s' to hash ", name.c_str());
    tables_.Set(key, table);
  }
  // Only a table that has been read is reset; one that is not ready is still to be read anyway.
  if (reinit && table->IsReady(false)) table->Reinit();
  return table;
}

// In the form with two arguments the flag means reinit, not wait; this form never waits.
refptr<GDBTable> GDBContext::DBTable(const GStr& name, bool reinit) { return DBTable(name, false, reinit); }

refptr<GDBTable> GDBContext::DBTable(const GStr& name, bool wait, bool reinit) {
  if (shared_schema_) return shared_schema_->DBTable(name, wait, reinit);
  GTraceScope trace(DBTracer(), "GDBContext::DBTable", "context='%.128s', tablename='%s'", GetDisplayName().c_str(),
                    name.c_str());
  refptr<GDBTable> table = FindOrAddTable(name, reinit, trace);
  // An outdated finding that the table is missing is checked again at once, in the caller's
  // thread, whether or not the caller asked to wait.
  if (table->IsMissingVerdictStale()) {
    trace.Printf("The table was missing: asking the catalog again");
    table->Reinit();
    table->Init();
  }
  if (wait) {
    // Each round's demand wakes the housekeeping thread, which reads the
    // table. Every 2 s the table is looked up again (a flush may have
    // replaced it), and the caller gets what is there when no thread reads
    // tables or the wait has lasted too long.
    const int64_t start = platform::NowMs();
    // Rounds count from 1, so the fresh lookup comes after rounds 40, 80 and so on, not before the
    // first sleep.
    for (int round = 1; !table->IsReady(true); ++round) {
      trace.Printf("Waiting for table to be initialized..");
      GDBWaitClock::System().Sleep(kTableWaitStepMs);
      if (round % kTableWaitRounds == 0) {
        table = FindOrAddTable(name, false, trace);
        GDBHost* host = GDBHost::Get();
        if (!host || !host->HasTableReader()) break;
      }
      if (platform::NowMs() - start > kTableWaitLimitMs) break;
    }
  }
  // The check takes the table's lock: a table being read is seen whole.
  table->CheckSanity();
  // A waiting caller gets null for a table without columns, be it missing or not read in time. A
  // caller that does not wait gets the entry as it stands and must expect it to be unread.
  if (wait && table->GetColumnCount() == 0) return nullptr;
  return table;
}

// Clearing and listing happen under one hold of the context's lock, so another thread's lookup
// does not find the map empty in between. Tables that callers still hold live on through their
// references.
void GDBContext::Flush() {
  if (shared_schema_) {
    shared_schema_->Flush();
    return;
  }
  GTraceScope trace(DBTracer(), "GDBContext::Flush");
  GLockHold hold(*this, kDbcontextSource, __LINE__);
  tables_.Clear();
  InitAllTables();
}

// Uses the caller's connection, or borrows one from the pool when given null. A database error is
// logged and leaves the name and version as they were.
void GDBContext::ReadDBMSInfo(GDBConn* connection) {
  GDBConn* pooled = connection ? nullptr : GetDBConn(nullptr, false, GStr());
  GDBConn& through = connection ? *connection : *pooled;
  try {
    // Both texts are fetched before ChangeBlock is entered: no lock of this function is held
    // during the driver calls, and if the second one fails, neither field changes.
    const GStr name = through.GetInfoString(SQL_DBMS_NAME);
    const GStr version = through.GetInfoString(SQL_DBMS_VER);
    ChangeBlock([&] {
      block_._dbms_name = name;
      block_.dbms_version = version;
    });
  } catch (GSQLExc* failure) {
    GExcHolder hold(failure);
    LogError(GStr::Printf("Cannot get DBMS name or version for database context '%s'", GetDisplayName().c_str()));
  }
  // Only a borrowed connection is given back; the caller's remains the caller's to release.
  if (pooled) ReleaseDBConn(pooled, -1, false);
}

// The lock is dropped between the two looks because ReadDBMSInfo stores its result through
// ChangeBlock, which takes the same lock. Two threads may therefore both ask the server, and each
// stores the answer. After a failure the result is empty and the next call asks again.
GStr GDBContext::ReadOnce(GDBConn& connection, GStr Block::*field) {
  {
    std::lock_guard<std::mutex> hold(read_lock_);
    if (!(block_.*field).IsEmpty()) return block_.*field;
  }
  ReadDBMSInfo(&connection);
  std::lock_guard<std::mutex> hold(read_lock_);
  return block_.*field;
}

GStr GDBContext::GetDBMSName(GDBConn& connection) { return ReadOnce(connection, &Block::_dbms_name); }

GStr GDBContext::GetDBMSVersion(GDBConn& connection) { return ReadOnce(connection, &Block::dbms_version); }

// Unlike GetDBMSName, this asks at most once: the flag is set before the call, so a connection
// that cannot tell its name does not cause a new attempt at each release. Handing on the
// connection also keeps ReadDBMSInfo from borrowing and releasing another one from within a
// release.
GStr GDBContext::DBMSNameAtRelease(GDBConn& connection) {
  {
    std::lock_guard<std::mutex> hold(read_lock_);
    if (!block_._dbms_name.IsEmpty() || dbms_name_asked_) return block_._dbms_name;
    dbms_name_asked_ = true;
  }
  return GetDBMSName(connection);
}

int GDBContext::IsolationBit(const GStr& name) {
  for (const IsolationRow& row : kIsolationRows) {
    if (name.EqualsNoCase(row.name)) return row.bit;
  }
  // No row has this bit, so IsValidIsolation turns an unknown name down even while the levels are
  // still -1.
  return -1;
}

bool GDBContext::IsValidIsolation(long bit) {
  GTraceScope trace(DBTracer(), "GDBContext::IsValidIsolation", "value=%ld", bit);
  const long levels = GetIsolationLevels();
  for (const IsolationRow& row : kIsolationRows) {
    // The bit must be a level of the table and also be offered by the driver: with levels 0xF,
    // serializable (8) passes and snapshot (0x20) does not.
    if (row.bit == bit && (levels & bit) != 0) return true;
  }
  trace.Printf("Not a valid alternative...");
  return false;
}

// Gives 0 for an empty name, meaning no change is wanted, and -1 for a name that is unknown or not
// supported. Callers have to tell these two apart from a real bit.
int GDBContext::FindValidIsolation(const GStr& name) {
  if (name.IsEmpty()) return 0;
  GTraceScope trace(DBTracer(), "GDBContext::FindValidIsolation", "isolation='%s'", name.c_str());
  const int bit = IsolationBit(name);
  if (IsValidIsolation(bit)) return bit;
  LogError(GStr::Printf("0x%X is not a valid isolation level", static_cast<unsigned>(bit)));
  return -1;
}

void GDBContext::ThrowInvalidIsolation(const GStr& isolation) {
  refptr<GErrMsg> message = new GErrMsg('D', 33);
  message->SetParam("isolation", isolation);
  message->SetParam("context", GetDisplayName());
  throw new GFatalExc(message.get(), true);
}

// Folds the block's texts into one value by their content. A text added here has to be changed
// through ChangeBlock or be followed by SaveSanityCopy.
uint16_t GDBContext::Checksum() const {
  const GStr* texts[] = {&block_.name,     &block_.label,      &block_.source,       &block_.schema,
                         &block_.user,     &block_.password,   &block_.collation,    &block_._dbms_name,
                         &block_.dbms_version};
  uint16_t hash = 0;
  for (const GStr* text : texts) hash ^= TextHash(*text);
  for (const GStr& hook : block_.hooks) hash ^= TextHash(hook);
  return hash;
}

void GDBContext::SaveSanityCopy() {
  GLockHold hold(*this, kDbcontextSource, __LINE__);
  sanity_.Save(&block_, Checksum());
}

// Takes the same lock as ChangeBlock, so it does not see a block whose change is finished but
// whose copy is not yet saved.
void GDBContext::CheckSanity() {
  GLockHold hold(*this, kDbcontextSource, __LINE__);
  sanity_.Verify("GDBContext::CheckSanity has FAILED!!!", "db context object", this, nullptr, &block_, Checksum());
}

// Holds the context's lock throughout, which is why it can read the block's fields directly:
// ChangeBlock needs the same lock to alter them.
void GDBContext::Display(GRequestLink* request, int index) {
  GLockHold hold(*this, kDbcontextSource, __LINE__);
  const GStr name = HtmlEscapeText(GetDisplayName());
  if (block_._dbms_name.IsEmpty()) ReadDBMSInfo(nullptr);
  GStr page = GStr::Printf("<a name=\"%s\"><h3>Context #%d: '%s'</h3></a>\n<pre>\n", name.c_str(), index, name.c_str());
  // The values are references into the block, not copies, and rely on the lock held above. The
  // password has no row.
  const struct {
    const char* label;
    const GStr& value;
  } rows[] = {{"DB Source:", block_.source},
              {"DB Schema:", block_.schema},
              {"DB Username:", block_.user},
              {"DB_Update Collation:", block_.collation},
              {"DBMS Name:", block_._dbms_name}};
  for (const auto& row : rows) {
    page.AppendFormat("%-20s %s\n", row.label, row.value.IsEmpty() ? "(null)" : HtmlEscapeText(row.value).c_str());
  }
  page.AppendFormat("%-20s %d/%d/%d/%d (current/idle/peak/limit)\n", "DB Connections", GetConnectionCount(),
                    GetIdleCount(), GetPeak(), GetConnectionsLimit());
  // The number stays when no row matches: 2 is shown as "committed", 0 as "0".
  GStr isolation = GStr::Printf("%d", block_.isolation);
  for (const IsolationRow& row : kIsolationRows) {
    if (row.bit == block_.isolation) isolation = row.shown;
  }
  page.AppendFormat("%-20s %s\n", "Default isolation:", isolation.c_str());
  page += "</pre><p>\n<h4>Database Tables</h4>\n\n";
  page.AppendFormat("Hash has %d entries in %d buckets.<br>\n", static_cast<int>(tables_.Count()),
                    static_cast<int>(tables_.BucketCount()));
  refptr<ZenItem> details = request->Variables().FindVariable("input::details");
  if (details && details->GetCStr().EqualsNoCase(GetDisplayName().view())) {
    page += "<br><table cellspacing=\"0\" cellpadding=\"2\">\n";
    // The tables write to the request themselves, so the text gathered so far must go out before
    // them. The page is then emptied, or the final write would send it twice.
    request->WriteText(page);
    page.Empty();
    tables_.ForEach([&](const GStr&, const refptr<GDBTable>& table) {
      if (!table->IsReady(false)) return;
      table->CheckSanity();
      table->Display(request);
    });
    page += "</table>\n<br>\n";
  } else {
    // UrlEncode works in place, so it gets a copy of the name.
    GStr encoded = GetDisplayName();
    UrlEncode(encoded);
    page.AppendFormat("<a href=\"%s?details=%s#%s\">Show details</a><p>\n",
                      HtmlEscapeText(request->GetURL(false)).c_str(), encoded.c_str(), encoded.c_str());
  }
  page += "<p>\n";
  request->WriteText(page);
}

void ThrowUnknownDBContext(const GStr& name) {
  refptr<GErrMsg> message = new GErrMsg('D', 15);
  message->SetParam("context", name);
  throw new GFatalExc(message.get(), true);
}
