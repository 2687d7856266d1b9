// Database tables: construction, reading the catalog, readiness,
// forgetting the metadata, next IDs and the self-check.
#include "common/db/dbtable.h"

#include <sqlext.h>

#include "common/base/enginelink.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/strutil.h"
#include "common/base/strutil_escape.h"
#include "common/base/tracer.h"
#include "common/db/busywait.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbenv.h"
#include "common/db/dberror.h"
#include "common/db/dbhost.h"
#include "common/db/dblock.h"
#include "common/db/dbstmt.h"
#include "common/db/dbthread.h"
#include "common/db/dbtrans.h"
#include "common/db/sqlname.h"
#include "platform/clock.h"
#include "platform/odbccalls.h"

namespace {

// The source name that lock time-outs of tables report.
constexpr char kDbtableSource[] = "dbtable";

// How long IsReady waits for a table being read.
constexpr uint32_t kReadyWaitMs = 1000;

// Room for columns reserved when a table is made.
constexpr size_t kReservedColumns = 8;

// Catalog texts: table names, column names, type names and defaults.
constexpr SQLLEN kNameText = 128;
constexpr SQLLEN kColumnNameText = 100;

// The version column's name.
constexpr char kVersionColumn[] = "_ver";

// The referential rules' names by their catalog codes (1, restrict, is
// never written).
const char* RuleName(SQLSMALLINT rule) {
  // ReadForeignKeys drops SQL_RESTRICT before it calls here, so the default branch is left for
  // codes the switch does not list.
  switch (rule) {
    case SQL_CASCADE: return "CASCADE";
    case SQL_SET_NULL: return "SET NULL";
    case SQL_NO_ACTION: return "NO ACTION";
    case SQL_SET_DEFAULT: return "SET DEFAULT";
    default: return "(unknown)";
  }
}

// The largest value a key of the SQL type can hold (0: not a type that
// gets next IDs).
double IdLimit(int16_t sql_type) {
  // GetNextID counts in a double, which holds whole numbers exactly up to 2^53 = 9007199254740992.
  // That is why SQL_BIGINT stops there: one more would round back to the same value and the same
  // ID would come out twice. A type without a row, such as a character type, gives 0.
  static constexpr struct {
    int16_t type;
    double limit;
  } kLimits[] = {{SQL_TINYINT, 255}, {SQL_SMALLINT, 32767}, {SQL_INTEGER, 2147483647}, {SQL_BIGINT, 9007199254740992.0},
                 {SQL_BIT, 1}};
  for (const auto& row : kLimits) {
    if (row.type == sql_type) return row.limit;
  }
  return 0;
}

// Runs a catalog call: repeated after a zero sleep while still executing,
// counted as a statement of the connection, information traced. Anything
// but success is returned for the caller to judge.
template <typename Call>
SQLRETURN RunCatalog(GDBStmt& statement, const char* operation, Call call) {
  // The handle is asked for again on each repeat. The statement is counted whether the call
  // succeeded or not, and that count matters: GDBTransaction::Commit and Rollback skip the
  // database when their connection has counted no statement.
  SQLRETURN rc;
  while ((rc = call(statement.GetHandle())) == SQL_STILL_EXECUTING) GDBWaitClock::System().Sleep(0);
  statement.GetConnection()->CountStatement();
  if (rc == SQL_SUCCESS_WITH_INFO) {
    GDBEnv::Current().LogError(operation, rc, statement.GetConnection()->GetHandle(), statement.GetHandle());
  }
  return rc;
}

// ODBC takes a null pointer as "argument not given", so an empty schema does not restrict the
// search. The cast is needed because the ODBC signatures are not const. The result points into the
// text, which must outlive the call.
SQLCHAR* CatalogArgument(const GStr& text) {
  return text.IsEmpty() ? nullptr : reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

// A numeric column attribute; a failure is thrown under the given name.
SQLLEN NumericAttribute(GDBStmt& statement, SQLUSMALLINT column, SQLUSMALLINT attribute, const char* operation) {
  // Columns count from 1 here, as ODBC numbers them. Throwing lets ReadAttributes handle a failed
  // attribute in the same place as a failed probe.
  SQLLEN value = 0;
  const SQLRETURN rc =
      platform::odbc::SQLColAttributes(statement.GetHandle(), column, attribute, nullptr, 0, nullptr, &value);
  if (!SQL_SUCCEEDED(rc)) {
    refptr<GDBError> error = new GDBError(operation, rc, &statement);
    error->Throw();
  }
  return value;
}

// A column's share of the content checksum.
uint16_t ColumnHash(const GDBColumn& column) {
  // Each shift makes room for the next value and the casts keep 16 bits. With digits 2, size 50
  // and nullable 1: 2 becomes 0x0020, with 0x32 mixed in 0x0012, shifted 0x0120, with 1 mixed in
  // 0x0121, shifted 0x1210. The flags then each flip a group of four bits of their own, so an
  // updatable column turns this into 0x121F.
  uint16_t value = static_cast<uint16_t>(column.digits << 4);
  value = static_cast<uint16_t>((value ^ (column.size & 0xFFFF)) << 4);
  value = static_cast<uint16_t>((value ^ static_cast<uint16_t>(column.nullable)) << 4);
  if (column.key) value ^= 0xF000;
  if (column.auto_increment) value ^= 0x0F00;
  if (column.foreign_key) value ^= 0x00F0;
  if (column.updatable) value ^= 0x000F;
  value ^= static_cast<uint16_t>(column.type);
  return value ^ TextHash(column.name) ^ TextHash(column.quoted_name);
}

}  // namespace

// The braces zero the block, so a new table starts as not initialised and not existing. The sanity
// copy is saved last because it covers the name, the context and the state of the reserved vector.
GDBTable::GDBTable(const GStr& name, GDBContext* context) : block_{} {
  GTraceScope trace(DBTracer(), "GDBTable::GDBTable", "tablename='%s'", name.c_str());
  if (!context || !context->IsConfigured()) {
    refptr<GErrMsg> message = new GErrMsg('D', 15);
    message->SetParam("context", context ? context->GetDisplayName() : GStr());
    throw new GFatalExc(message.get(), true);
  }
  block_.name = name;
  block_.context = context;
  block_.columns.reserve(kReservedColumns);
  SaveSanityCopy();
}

GDBTable::~GDBTable() = default;

// Init holds the same lock for its whole catalog read, so this call waits for a read in progress
// and then answers with its outcome.
bool GDBTable::IsInitialised() const {
  GLockHold hold(*this, kDbtableSource, __LINE__);
  return block_.initialised != 0;
}

bool GDBTable::Exists() const {
  GLockHold hold(*this, kDbtableSource, __LINE__);
  return block_.exists != 0;
}

bool GDBTable::IsMissingVerdictStale() const {
  GLockHold hold(*this, kDbtableSource, __LINE__);
  // The time of the verdict counts only for a table that was read and not found. Found missing at
  // 10000 ms, the verdict is stale from 12000 ms on.
  return block_.initialised && !block_.exists && platform::NowMs() - found_missing_ms_ >= kMissingTableVerdictMs;
}

bool GDBTable::IsReady(bool request) {
  GMutex::GLock hold(*this, kReadyWaitMs);
  // The wait ran out, so another thread holds the lock, perhaps in Init. No demand is counted
  // here, even with request set.
  if (!hold.GetHandle()) return false;
  if (block_.initialised) return true;
  // The lock is given up before the host is called, so the host's work never runs under this
  // table's lock. The counter is atomic because it is raised after the release.
  hold.Release();
  if (request) {
    ++request_count_;
    if (GDBHost* host = GDBHost::Get()) host->RequestTableReinit();
  }
  return false;
}

void GDBTable::Reinit() {
  GTraceScope trace(DBTracer(), "GDBTable::Reinit");
  GLockHold hold(*this, kDbtableSource, __LINE__);
  // A table that is not initialised has nothing to forget, and the host is not asked a second
  // time.
  if (!block_.initialised) return;
  block_.initialised = 0;
  block_.exists = 0;
  request_count_ = 0;
  // The ID cache goes too, since the key's type, and with it the limit, may differ after the next
  // read.
  highest_id_ = -1;
  id_limit_ = 0;
  // This ends the life of the columns that GetColumn and FindColumn point to, so callers must not
  // keep such a pointer across a Reinit.
  block_.columns.clear();
  // The copy must be renewed before the lock is released. Otherwise a CheckSanity in another
  // thread would compare the changed block with the old copy and report corruption.
  SaveSanityCopy();
  hold.Release();
  if (GDBHost* host = GDBHost::Get()) host->RequestTableReinit();
}

// Takes no lock itself; SaveSanityCopy and CheckSanity call it under theirs. The flags alone give
// 0xDEAD for a table not yet read, 0xBEEF for one that was read and exists, and 0x6042 for one
// read and found missing. Parts are joined by exclusive or, so the order of the columns does not
// change the sum.
uint16_t GDBTable::Checksum() const {
  uint16_t hash = TextHash(block_.name) ^ TextHash(block_.quoted_name) ^ TextHash(block_.version_column);
  if (block_.initialised) hash ^= 0xBEEF;
  if (!block_.exists) hash ^= 0xDEAD;
  for (const GDBColumn& column : block_.columns) hash ^= ColumnHash(column);
  return hash;
}

void GDBTable::SaveSanityCopy() {
  // Init, Reinit and GetQuotedName call this while they already hold the lock, so the lock must
  // let its own thread enter again.
  GLockHold hold(*this, kDbtableSource, __LINE__);
  sanity_.Save(&block_, Checksum());
}

void GDBTable::CheckSanity() {
  GLockHold hold(*this, kDbtableSource, __LINE__);
  sanity_.Verify("GDBTable::CheckSanity has FAILED!!!", "db table object", this,
                 block_.context->GetDisplayName().c_str(), &block_, Checksum());
}

void GDBTable::Init() {
  // A quick way out for a table already read. Another thread may finish the read between this test
  // and the lock below, so the flag is tested again under the lock.
  if (IsInitialised()) return;
  // Init rewrites the name (in the catalog's spelling) and the columns under
  // the lock, so they are read under it too.
  GLockHold hold(*this, kDbtableSource, __LINE__);
  GTraceScope trace(DBTracer(), "GDBTable::Init", "table='%s'", block_.name.c_str());
  if (block_.initialised) return;
  request_count_ = 0;
  GDBContext* context = block_.context;
  const GStr schema = context->GetSchema();
  // The false asks for a level of the statement's own rather than the thread's transaction, as in
  // ReadHighestID.
  GDBStmt statement(false, context->GetDisplayName().c_str());
  const SQLRETURN listed = RunCatalog(statement, "SQLColumns", [&](SQLHSTMT handle) {
    return platform::odbc::SQLColumns(handle, nullptr, 0, CatalogArgument(schema), SQL_NTS,
                                      CatalogArgument(block_.name), SQL_NTS, nullptr, 0);
  });
  // Nothing was added to the block yet, so the table stays uninitialised and a later Init can try
  // again.
  if (!SQL_SUCCEEDED(listed)) {
    refptr<GDBError> error = new GDBError("SQLColumns", listed, &statement);
    error->Throw();
  }
  trace.Printf("SQLColumns returned %d columns", statement.NumResultCols());

  char table_name[kNameText] = "";
  char column_name[kColumnNameText] = "";
  char type_name[kNameText] = "";
  char column_default[kNameText] = "";
  SQLSMALLINT data_type = 0;
  SQLINTEGER precision = 0;
  SQLSMALLINT scale = 0;
  SQLSMALLINT nullable = 0;
  SQLLEN table_length = 0, column_length = 0, type_length = 0, default_length = 0;
  SQLLEN type_indicator = 0, precision_indicator = 0, scale_indicator = 0, nullable_indicator = 0;
  // The numbers are the result columns ODBC defines for SQLColumns: 3 table, 4 column, 5 type
  // code, 6 type name, 7 size, 9 decimal digits, 11 nullability, 13 default. Each Fetch overwrites
  // the same locals, so a row must be copied into a GDBColumn before the next one.
  statement.BindCol(3, SQL_C_CHAR, table_name, sizeof table_name, &table_length);
  statement.BindCol(4, SQL_C_CHAR, column_name, sizeof column_name, &column_length);
  statement.BindCol(5, SQL_C_SSHORT, &data_type, sizeof data_type, &type_indicator);
  statement.BindCol(6, SQL_C_CHAR, type_name, sizeof type_name, &type_length);
  statement.BindCol(7, SQL_C_SLONG, &precision, sizeof precision, &precision_indicator);
  statement.BindCol(9, SQL_C_SSHORT, &scale, sizeof scale, &scale_indicator);
  statement.BindCol(11, SQL_C_SSHORT, &nullable, sizeof nullable, &nullable_indicator);
  statement.BindCol(13, SQL_C_CHAR, column_default, sizeof column_default, &default_length);
  while (statement.Fetch()) {
    // The name is a search pattern: "_" matches any character.
    const GStr found_table = CatalogText(table_name, table_length);
    // Asked for "my_tab", the catalog also lists "myxtab", whose rows are dropped here. A name
    // differing only in case passes, and the block then takes the catalog's spelling.
    if (!found_table.EqualsNoCase(block_.name.view())) continue;
    block_.name = found_table;
    const GStr name = CatalogText(column_name, column_length);
    // Rows that repeat the column just added are skipped; the comparison is with the last column
    // only.
    if (!block_.columns.empty() && block_.columns.back().name == name) continue;
    trace.Printf("Adding table column '%s'", name.c_str());
    GDBColumn column;
    column.name = name;
    column.quoted_name = QuoteSqlIdentifier(name);
    column.type = data_type;
    // For a null the driver sets just the indicator and leaves the buffer alone, so precision and
    // scale could still hold the previous row's values.
    column.size = precision_indicator == SQL_NULL_DATA ? 0 : static_cast<uint32_t>(precision);
    column.digits = scale_indicator == SQL_NULL_DATA ? 0 : scale;
    column.nullable = nullable;
    // SQL Server fills a timestamp column itself. It is recorded as nullable whatever the catalog
    // reports, so it does not count as a column that needs a value.
    if (CatalogText(type_name, type_length).EqualsNoCase("timestamp") && data_type == SQL_BINARY && precision == 8) {
      column.nullable = 1;
    }
    const GStr default_value = CatalogText(column_default, default_length);
    // Both a null default and the text "NULL" mean no default. A real default makes the column
    // nullable here: NOT NULL with default (0) is stored as nullable 1, and Display shows it as
    // NULL.
    if (default_length != SQL_NULL_DATA && default_value != "NULL") {
      column.default_value = default_value;
      column.nullable = 1;
    }
    block_.columns.push_back(column);
    if (name.EqualsNoCase(kVersionColumn)) block_.version_column = name;
  }
  request_count_ = 0;
  // No row matched, so the table is missing. It still becomes initialised, with exists left at 0,
  // and the time noted here is what IsMissingVerdictStale measures from.
  if (block_.columns.empty()) {
    found_missing_ms_ = platform::NowMs();
    block_.initialised = 1;
    SaveSanityCopy();
    return;
  }
  block_.exists = 1;
  // The same statement serves the next three reads. Its cursor must be closed before another
  // catalog call, and the bindings to this method's locals removed before other columns are bound.
  statement.Close();
  statement.Unbind();
  // These steps mark columns already in the block, so they must follow the fetch loop.
  ReadKeys(statement);
  ReadForeignKeys(statement);
  ReadAttributes(statement);
  // Set last, so that an exception from the steps above leaves the table uninitialised.
  block_.initialised = 1;
  SaveSanityCopy();
}

void GDBTable::ReadKeys(GDBStmt& statement) {
  GTraceScope trace(DBTracer(), "GDBTable::Init");
  trace.Printf("Using tablename '%.128s' to get keys...", block_.name.c_str());
  // Reinit leaves the old count standing, so it starts again from zero here.
  block_.key_count = 0;
  const GStr schema = block_.context->GetSchema();
  const SQLRETURN rc = RunCatalog(statement, "SQLPrimaryKeys", [&](SQLHSTMT handle) {
    return platform::odbc::SQLPrimaryKeys(handle, nullptr, 0, CatalogArgument(schema), SQL_NTS,
                                          CatalogArgument(block_.name), SQL_NTS);
  });
  // A failure is logged and not thrown: the table remains usable without a known key, and
  // GetNextID then answers -1.
  if (!SQL_SUCCEEDED(rc)) {
    GDBEnv::Current().LogError("SQLPrimaryKeys", rc, statement.GetConnection()->GetHandle(), statement.GetHandle());
  } else {
    char column_name[kNameText] = "";
    SQLLEN length = 0;
    statement.BindCol(4, SQL_C_CHAR, column_name, sizeof column_name, &length);
    while (statement.Fetch()) {
      const GStr name = CatalogText(column_name, length);
      trace.Printf("Setting field '%s' as primary key", name.c_str());
      // One row comes per key column, so a key over two columns gives 2, which GetNextID refuses.
      ++block_.key_count;
      for (GDBColumn& column : block_.columns) {
        if (!column.name.EqualsNoCase(name.view())) continue;
        column.key = 1;
        break;
      }
    }
  }
  // The bound buffers have gone out of scope by now, so the statement must let go of them before
  // it fetches again.
  statement.Close();
  statement.Unbind();
}

void GDBTable::ReadForeignKeys(GDBStmt& statement) {
  GTraceScope trace(DBTracer(), "GDBTable::Init");
  const GStr schema = block_.context->GetSchema();
  const SQLRETURN rc = RunCatalog(statement, "SQLForeignKeys", [&](SQLHSTMT handle) {
    // With the primary table left out and the foreign one given, ODBC lists the keys in this table
    // that point to others, not the keys that point here.
    return platform::odbc::SQLForeignKeys(handle, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                          CatalogArgument(schema), SQL_NTS, CatalogArgument(block_.name), SQL_NTS);
  });
  if (SQL_SUCCEEDED(rc)) {
    char primary_table[kNameText] = "";
    char primary_column[kNameText] = "";
    char foreign_column[kNameText] = "";
    SQLSMALLINT update_rule = 0;
    SQLSMALLINT delete_rule = 0;
    SQLLEN table_length = 0, primary_length = 0, foreign_length = 0, update_indicator = 0, delete_indicator = 0;
    statement.BindCol(3, SQL_C_CHAR, primary_table, sizeof primary_table, &table_length);
    statement.BindCol(4, SQL_C_CHAR, primary_column, sizeof primary_column, &primary_length);
    statement.BindCol(8, SQL_C_CHAR, foreign_column, sizeof foreign_column, &foreign_length);
    statement.BindCol(10, SQL_C_SSHORT, &update_rule, sizeof update_rule, &update_indicator);
    statement.BindCol(11, SQL_C_SSHORT, &delete_rule, sizeof delete_rule, &delete_indicator);
    while (statement.Fetch()) {
      const GStr foreign = CatalogText(foreign_column, foreign_length);
      const GStr table = CatalogText(primary_table, table_length);
      const GStr referenced = CatalogText(primary_column, primary_length);
      trace.Printf("Setting field %s as foreign key referencing %s ( %s )", foreign.c_str(), table.c_str(),
                   referenced.c_str());
      // A key over several columns comes as one row each, so each column gets its own text. A
      // column in two foreign keys keeps the text of the row read last.
      for (GDBColumn& column : block_.columns) {
        if (!column.name.EqualsNoCase(foreign.view())) continue;
        column.foreign_key = 1;
        column.reference = GStr::Printf("REFERENCES %s ( %s )", table.c_str(), referenced.c_str());
        // A null rule or SQL_RESTRICT adds no clause. With no update rule and a cascading delete
        // the text reads "REFERENCES customers ( id ) ON DELETE CASCADE".
        if (update_indicator != SQL_NULL_DATA && update_rule != SQL_RESTRICT) {
          column.reference.AppendFormat(" ON UPDATE %s", RuleName(update_rule));
        }
        if (delete_indicator != SQL_NULL_DATA && delete_rule != SQL_RESTRICT) {
          column.reference.AppendFormat(" ON DELETE %s", RuleName(delete_rule));
        }
        break;
      }
    }
  }
  statement.Close();
  statement.Unbind();
}

void GDBTable::ReadAttributes(GDBStmt& statement) {
  GTraceScope trace(DBTracer(), "GDBTable::Init");
  // The condition 1 = 2 yields no rows but still a described result, which is all the attributes
  // need.
  try {
    // Without the right to read the table the probe fails with 42501; the
    // columns then keep their defaults.
    const SQLRETURN rc =
        statement.ExecDirect(GStr::Printf("SELECT * FROM %s WHERE 1 = 2", GetQuotedName().c_str()), 2, "42501");
    if (SQL_SUCCEEDED(rc)) {
      for (size_t i = 0; i < block_.columns.size(); ++i) {
        GDBColumn& column = block_.columns[i];
        // Result columns count from 1 and the vector from 0. The match relies on SELECT * giving
        // the columns in the order the catalog listed them.
        const auto number = static_cast<SQLUSMALLINT>(i + 1);
        trace.Printf("Getting SQLColAttributes for column %d", static_cast<int>(number));
        if (NumericAttribute(statement, number, SQL_COLUMN_AUTO_INCREMENT,
                             "SQLColAttributes(SQL_COLUMN_AUTO_INCREMENT)") == SQL_TRUE) {
          trace.Printf("Setting field '%s' as autoincrement", column.name.c_str());
          column.auto_increment = 1;
        }
        if (NumericAttribute(statement, number, SQL_COLUMN_UPDATABLE, "SQLColAttributes(SQL_COLUMN_UPDATABLE)") ==
            SQL_ATTR_READONLY) {
          trace.Printf("Setting field '%s' as non-updatable", column.name.c_str());
          column.updatable = 0;
        }
      }
    }
    statement.Close();
  } catch (GSQLExc* failure) {
    // The failure ends here, so Init goes on and the table becomes initialised. Columns handled
    // before it keep their marks, the rest their defaults.
    GExcHolder hold(failure);
  }
}

GStr GDBTable::GetQuotedName() {
  if (!block_.quoted_name.IsEmpty()) return block_.quoted_name;
  GLockHold hold(*this, kDbtableSource, __LINE__);
  // Another thread may have made the name while this one waited for the lock.
  if (block_.quoted_name.IsEmpty()) {
    block_.quoted_name = QuoteSqlIdentifier(block_.name);
    // The quoted name is part of the checksum, so the copy is renewed within the same hold.
    SaveSanityCopy();
  }
  return block_.quoted_name;
}

int GDBTable::GetColumnCount() const {
  GLockHold hold(*this, kDbtableSource, __LINE__);
  return static_cast<int>(block_.columns.size());
}

const GDBColumn* GDBTable::GetColumn(int index) const {
  // The sign is tested first, because a negative index cast to size_t would become a huge one. A
  // table not yet read has no columns and gives null for each index.
  if (index < 0 || index >= static_cast<int>(block_.columns.size())) return nullptr;
  return &block_.columns[static_cast<size_t>(index)];
}

const GDBColumn* GDBTable::FindColumn(const GStr& name) const {
  for (const GDBColumn& column : block_.columns) {
    if (column.name.EqualsNoCase(name.view())) return &column;
  }
  return nullptr;
}

double GDBTable::ReadHighestID(const GDBColumn& key) {
  const GStr sql = "SELECT MAX(" + key.quoted_name + ") FROM " + GetQuotedName();
  // The maximum is read where the rows are: on the table's own context,
  // inside the thread's transaction on it when there is one (its own
  // inserts count), else in a level of its own.
  const GStr& context_name = block_.context->GetDisplayName();
  bool in_transaction = false;
  if (GDBThreadLink* thread = GDBThreadLink::Current()) {
    // The walk follows previous, not parent, so it also finds a transaction on this context that
    // lies beneath levels opened on other contexts.
    for (GDBTransaction* level = thread->GetTransaction(); level && !in_transaction; level = level->GetPrevious()) {
      in_transaction = level->RootContext() == block_.context;
    }
  }
  try {
    GDBStmt statement(in_transaction, context_name.c_str());
    statement.ExecDirect(sql, -1, nullptr);
    double highest = 0;
    SQLLEN indicator = 0;
    statement.BindCol(1, SQL_C_DOUBLE, &highest, sizeof highest, &indicator);
    if (!statement.Fetch()) return -1;
    // MAX over an empty table returns one row holding null. That counts as 0, so the first ID is
    // 1, while -1 stays reserved for failure.
    return indicator == SQL_NULL_DATA ? 0 : highest;
  } catch (GSQLExc* failure) {
    GExcHolder hold(failure);
    LogError("GDBTable::GetNextID(): caught an SQLExc: " + failure->GetText());
    return -1;
  }
}

double GDBTable::GetNextID() {
  // Held across the database read and the increment, so two threads cannot be given the same
  // number from this object.
  GLockHold hold(*this, kDbtableSource, __LINE__);
  GTraceScope trace(DBTracer(), "GDBTable::GetNextID", "table='%s'", block_.name.c_str());
  if (block_.key_count != 1) return -1;
  if (highest_id_ < 0) {
    const GDBColumn* key = nullptr;
    for (const GDBColumn& column : block_.columns) {
      if (column.key) {
        key = &column;
        break;
      }
    }
    // The key can be null even with a count of 1, when the catalog's key name matched none of the
    // columns.
    if (!key || IdLimit(key->type) == 0) return -1;
    id_limit_ = IdLimit(key->type);
    const double highest = ReadHighestID(*key);
    if (highest < 0) return -1;
    // Stored only after a successful read. After a failure it stays at -1, so the next call asks
    // the database again.
    highest_id_ = highest;
  }
  // For a SQL_TINYINT key whose highest value is 254 this returns 255, and the call after that
  // throws. Later calls count on from memory without a query until FlushNextID or Reinit.
  if (highest_id_ < id_limit_) return ++highest_id_;
  refptr<GErrMsg> message = new GErrMsg('D', 38);
  message->SetParam("table", block_.name);
  message->SetParam("limit", GStr::Printf("%.0lf", id_limit_));
  throw new GFuncExc(message.get());
}

void GDBTable::FlushNextID() {
  GLockHold hold(*this, kDbtableSource, __LINE__);
  // The limit can stay, as GetNextID sets it again before the next read. Neither value is in the
  // block, so the sanity copy needs no renewal.
  highest_id_ = -1;
}

void GDBTable::SetDirty() {
  GStr name = block_.name;
  // GDBTransaction compares recorded names exactly, so one spelling in lower case keeps "Orders"
  // and "orders" from counting as two tables.
  name.MakeLower();
  if (GDBThreadLink* thread = GDBThreadLink::Current()) {
    thread->SetDirty(name);
  } else if (GDBHost* host = GDBHost::Get()) {
    host->SetTablesDirty({name});
  }
}

void GDBTable::Display(GRequestLink* request) {
  GStr page;
  {
    // The page is built in memory under the lock and written after the lock is released, so a slow
    // reader of the response does not hold up users of the table.
    GLockHold hold(*this, kDbtableSource, __LINE__);
    page.AppendFormat("<tr><th colspan=\"4\">%s ", HtmlEscapeText(block_.name).c_str());
    if (highest_id_ >= 0) page.AppendFormat("(highest ID=%.0lf) ", highest_id_);
    page += "</th></tr>\n";
    for (const GDBColumn& column : block_.columns) {
      GStr type = GDBStmt::TypeName(column.type, static_cast<int>(column.size), column.digits);
      type += column.nullable == 1 ? " NULL" : column.nullable == 2 ? " (nullable unknown)" : " NOT NULL";
      GStr marks;
      const GStr words[] = {column.key ? GStr("PRIMARY KEY") : GStr(),
                            column.auto_increment ? GStr("IDENTITY") : GStr(),
                            column.foreign_key ? HtmlEscapeText(column.reference) : GStr()};
      // Empty words are skipped and the others joined by one space, as in "PRIMARY KEY IDENTITY".
      for (const GStr& word : words) {
        if (word.IsEmpty()) continue;
        if (!marks.IsEmpty()) marks += ' ';
        marks += word;
      }
      const GStr default_text =
          column.default_value.IsEmpty() ? GStr() : "DEFAULT " + HtmlEscapeText(column.default_value);
      page.AppendFormat("<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>\n",
                        HtmlEscapeText(column.name).c_str(), type.c_str(), marks.c_str(), default_text.c_str());
    }
    page += "<tr><td colspan=\"4\"></td></tr>\n";
  }
  request->WriteText(page);
}
