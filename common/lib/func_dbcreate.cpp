// db_create_record: inserts one record from a record source, generating a
// numeric or GUID key and a version number where the source gives none,
// refusing a record whose key exists, and handing generated keys, identity
// values and values the database filled back through request variables.
#include <sql.h>
#include <sqlext.h>

#include <optional>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/tracer.h"
#include "common/cache/cachehost.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"
#include "common/db/dbtable.h"
#include "common/db/dialect.h"
#include "common/lib/dberrcount.h"
#include "common/lib/dbrecord.h"
#include "common/lib/dbvalues.h"
#include "common/page/scope.h"
#include "platform/guid.h"

namespace {

constexpr const char* kDbCreateFunc = "db_create_record";

// The options of db_create_record, in the order they are checked.
const FuncOptionRow kDbCreateOptions[] = {
    {"really", 0, {ZEN_BOOL}},
    {"output_clause", 0, {ZEN_BOOL}},
    {"ignore_nonupdatable", 0, {ZEN_BOOL}},
    {"always_true", 0, {ZEN_BOOL}},
    {"strict", 0, {ZEN_BOOL}},
    {"dbcontext", 0, {ZEN_STRING}},
    {"use_current_transaction", 0, {ZEN_BOOL}},
    {"isolation", 0, {ZEN_STRING}},
    {"commit", 0, {ZEN_BOOL}},
    {"identity_insert", 0, {ZEN_BOOL}},
    {nullptr, 0, {}},
};

// How often a generated key found in use is given up for the next one.
// MAX and COUNT can disagree for good (rows the statement's own
// transaction cannot see, or that another program keeps writing): the
// request must end instead of spinning.
constexpr int kDbCreateKeyAttempts = 100;

// The integer types whose keys are generated from the highest key.
bool IsDbGeneratedIntegerKey(int sql_type) {
  return sql_type == SQL_TINYINT || sql_type == SQL_SMALLINT || sql_type == SQL_INTEGER || sql_type == SQL_BIGINT;
}

// Whether the text is not empty and only digits.
bool IsDbVersionNumber(const GStr& text) {
  return !text.IsEmpty() && text.view().find_first_not_of("0123456789") == std::string_view::npos;
}

// D023: no numeric key could be made for the column (counted).
[[noreturn]] void ThrowDbKeyNotCreated(const GDBColumn& column, const GDBTable& table) {
  refptr<GErrMsg> message = new GErrMsg('D', 23);
  message->SetParam("func", kDbCreateFunc);
  message->SetParam("column", column.name);
  message->SetParam("table", table.GetName());
  ThrowCountedDbError(message.get());
}

// Runs a "SELECT COUNT(*)" text on the statement: whether it gave a row
// with a count above 0. The statement is reset afterwards.
bool DbCountsRows(GDBStmt& statement, const GStr& sql) {
  statement.ExecDirect(sql);
  double count = 0;
  statement.BindColDouble(1, &count);
  const bool found = statement.Fetch() && count > 0;
  statement.Reset();
  return found;
}

// The next key of the table's single integer key column that no row holds:
// the cached highest key counted up, read again while the key is in use.
double NextFreeDbKey(GDBStmt& statement, GDBTable& table, const GDBColumn& column, const char* lock_hint,
                     GTraceScope& trace) {
  for (int attempt = 0; attempt < kDbCreateKeyAttempts; ++attempt) {
    const double key = table.GetNextID();
    if (key <= 0) break;
    const GStr sql = GStr::Printf("SELECT COUNT(*) FROM %s%s WHERE %s = %.0lf", table.GetQuotedName().c_str(),
                                  lock_hint, column.quoted_name.c_str(), key);
    if (!DbCountsRows(statement, sql)) return key;
    trace.Printf("Highest ID is already in use - flushing cached value before retrying..");
    table.FlushNextID();
  }
  ThrowDbKeyNotCreated(column, table);
}

// A new GUID's text without its braces.
GStr NewDbGuidText() {
  platform::Guid guid{};
  if (platform::CoCreateGuid(&guid) < 0) ThrowAssertFailure("SUCCEEDED(hr)", "func_dbcreate.cpp", __LINE__);
  const GStr braced = ClsidToString(guid);
  return braced.Mid(1, braced.GetLength() - 2);
}

// The statement texts and value arrays built while the columns are walked.
struct DbInsertParts {
  GStr columns;
  GStr values;
  GStr key_condition;
  std::vector<refptr<ZenItem>> items;
  std::vector<const GDBColumn*> params;
  int valued = 0;
};

// What the walk generated or must read back.
struct DbInsertKeys {
  GStr key_variable;
  refptr<ZenItem> generated;  // a generated key's value (number or text)
  refptr<ZenItem> version;
  bool identity_key = false;
  bool identity_insert_used = false;
};

}  // namespace

// db_create_record(table, source [, really | options]).
bool DbCreateRecord(ZenItem& result, ZenItem& args) {
  DbRecordCall call;
  ReadDbRecordNames(result, args, kDbCreateFunc, call);
  GTraceScope trace(ThreadTracer(), kDbCreateFunc, "table='%.128s', basename='%.128s'", call.table_name.c_str(),
                    call.base_name.c_str());
  if (!ReadDbRecordOptions(result, args, kDbCreateOptions, call, trace)) return true;
  const bool output_clause = GetHashMemberBool(call.options, "output_clause", false);
  const bool ignore_nonupdatable = GetHashMemberBool(call.options, "ignore_nonupdatable", false);
  const bool identity_insert = GetHashMemberBool(call.options, "identity_insert", false);
  DbRecordTarget target = OpenDbRecordTarget(call);
  GDBStmt& statement = *target.statement;
  GDBTable& table = *target.table;
  if (call.strict) ThrowFieldsNotInDatabase(kDbCreateFunc, table, *call.source);
  std::optional<GDBAutoCommit> auto_commit;
  CommitDbStatementsAsTheyRun(statement, call, auto_commit);

  const GStr quoted_table = table.GetQuotedName();
  const int sql_server = statement.GetConnection()->GetContext()->GetSqlServerVersion();
  const char* lock_hint = sql_server != 0 ? " WITH (UPDLOCK,SERIALIZABLE)" : "";
  const std::vector<GDBColumn> columns = CopyDbColumns(table);
  const int count = static_cast<int>(columns.size());
  const GStr& version_column = table.GetVersionColumn();
  DbInsertParts parts;
  parts.columns = GStr::Printf("INSERT INTO %s\n(\n\t", quoted_table.c_str());
  parts.values = "VALUES\n(\n\t";
  parts.params.assign(static_cast<size_t>(count), nullptr);
  DbInsertKeys keys;
  DbOutputColumns outputs(count);
  DbGatheredError errors(kDbCreateFunc, table.GetName(), call.base_name, call.source.get());

  for (int i = 0; i < count; ++i) {
    const GDBColumn& column = columns[static_cast<size_t>(i)];
    const GStr field_name = GStr::Printf("%.128s.%.128s", call.base_name.c_str(), column.name.c_str());
    refptr<ZenItem> member = call.source->GetNamedItem(column.name);
    bool identity = column.auto_increment != 0;
    bool updatable = column.updatable != 0;
    const bool is_version = !version_column.IsEmpty() && column.name == version_column;
    // An empty text stands for no value where the column can do without
    // one; a binary of no bytes is a value.
    const bool empty_text = member && member->Type() != ZEN_BINARY && member->GetCStr().IsEmpty();
    if (empty_text && (column.nullable == 1 || identity || !updatable || is_version)) {
      member = nullptr;
    }
    if (identity && identity_insert) {
      identity = false;
      updatable = true;
      keys.identity_insert_used = true;
    } else if (!updatable && ignore_nonupdatable) {
      continue;
    }
    if (!member && column.key && table.GetKeyCount() == 1) {
      keys.identity_key = identity;
      if (IsDbGeneratedIntegerKey(column.type)) {
        if (identity) {
          keys.key_variable = field_name;
        } else if (!keys.generated) {
          const double key = NextFreeDbKey(statement, table, column, lock_hint, trace);
          member = ZenItem::String(GStr::Printf("%.0lf", key));
          keys.generated = ZenItem::Number(key, 0);
          keys.key_variable = field_name;
        }
      } else if (column.type == SQL_GUID) {
        member = ZenItem::String(NewDbGuidText());
        keys.generated = member;
        keys.key_variable = field_name;
      }
    }
    if (is_version && column.default_value.IsEmpty()) {
      if (!member || !IsDbVersionNumber(member->GetCStr())) member = ZenItem::Number(1, 0);
      keys.version = member;
    }
    if (!updatable && member) {
      refptr<GErrMsg> message = new GErrMsg('D', 36);
      message->SetParam("func", kDbCreateFunc);
      message->SetParam("table", table.GetName());
      message->SetParam("field", column.name);
      errors.Keep(message.get());
    }
    if (!member) {
      if (identity) {
        outputs.Add(column, i);
      } else {
        if (column.nullable != 1 && updatable && !is_version) errors.Column(4, field_name, column.name);
        if (!column.default_value.IsEmpty() || !updatable) outputs.Add(column, i);
      }
      continue;
    }
    if (parts.valued > 0) {
      parts.columns += ",\n\t";
      parts.values += ",\n\t";
    }
    refptr<ZenItem> value = new ZenItem();
    value->ShareData(*member);
    if (column.key) {
      if (!parts.key_condition.IsEmpty()) parts.key_condition += "\n\tAND ";
      parts.key_condition += column.quoted_name + "=";
      AppendDbKeyLiteral(parts.key_condition, DbKeyFunction::kCreate, column, member->GetCStr(), field_name, errors);
    }
    const DbTypedValue typed = TypeDbValue(*value, column, field_name, errors);
    parts.columns += column.quoted_name;
    if (typed.kind == DbTypedValue::Kind::kNull) {
      parts.values += "NULL";
    } else if (typed.kind == DbTypedValue::Kind::kLiteral) {
      parts.values += typed.literal;
    } else {
      parts.params[static_cast<size_t>(parts.valued)] = &columns[static_cast<size_t>(i)];
      parts.values += "?";
    }
    parts.items.push_back(value);
    ++parts.valued;
  }

  errors.ThrowIfAny();
  if (parts.valued == 0) {
    refptr<GErrMsg> message = new GErrMsg('D', 12);
    message->SetParam("func", kDbCreateFunc);
    ThrowCountedDbError(message.get());
  }
  parts.columns += "\n)\n";
  const bool use_output = outputs.Decide(!call.base_name.IsEmpty(), sql_server, output_clause);
  GStr sql = use_output ? outputs.DeclareList() + parts.columns + outputs.OutputList() + " INTO @T\n" + parts.values +
                              ");\nSELECT * FROM @T"
                        : parts.columns + parts.values + "\n)";
  if (keys.identity_insert_used && sql_server != 0) {
    sql = GStr::Printf("SET IDENTITY_INSERT %s ON;\n%s;\nSET IDENTITY_INSERT %s OFF", quoted_table.c_str(), sql.c_str(),
                       quoted_table.c_str());
  }
  parts.params.resize(static_cast<size_t>(parts.valued));
  // The identity and the values the database filled are read after the
  // insert, which stays in the transaction until they are.
  const bool reads_identity = keys.identity_key && !keys.key_variable.IsEmpty() && !call.base_name.IsEmpty();
  if (use_output || reads_identity) auto_commit.reset();

  try {
    if (!parts.key_condition.IsEmpty() && !keys.generated && !keys.identity_key) {
      const GStr check =
          GStr::Printf("SELECT COUNT(*) FROM %s%s WHERE ", quoted_table.c_str(), lock_hint) + parts.key_condition;
      if (DbCountsRows(statement, check)) {
        table.FlushNextID();
        refptr<GErrMsg> message = new GErrMsg('D', 25);
        message->SetParam("func", kDbCreateFunc);
        message->SetParam("table", table.GetName());
        message->SetParam("where", parts.key_condition);
        ThrowCountedDbError(message.get());
      }
    }
    ExecuteDbValues(statement, sql, parts.items, parts.params, "field_number < cols", trace);
    const long rows = statement.RowCount();
    statement.AddRowsAffected(rows);
    const bool read_back = use_output && outputs.ReadBack(statement, rows, call.base_name);
    if (!read_back && reads_identity) {
      statement.Reset();
      statement.ExecDirect(DialectText(GDialectText::kLastIdentity, *statement.GetConnection()));
      double identity = 0;
      SQLLEN indicator = 0;
      statement.BindColDouble(1, &identity, &indicator);
      if (statement.Fetch() && indicator > 0) {
        SetDbRequestVariable(keys.key_variable, ZenItem::Number(identity, 0).get());
      }
    }
  } catch (GSQLExc* failure) {
    CountTransactionError(failure, kDbCreateFunc);
    if (GErrMsg* message = failure->GetMessage()) message->SetParam("table", table.GetName());
    throw;
  }

  FinishDbWrite(statement, call);
  result.SetBool(true);
  table.SetDirty();
  if (keys.generated && !keys.key_variable.IsEmpty() && !call.base_name.IsEmpty()) {
    SetDbRequestVariable(keys.key_variable, keys.generated.get());
  }
  if (keys.version && !call.base_name.IsEmpty()) {
    SetDbRequestVariable(GStr::Printf("%.128s._ver", call.base_name.c_str()), keys.version.get());
  }
  return true;
}

