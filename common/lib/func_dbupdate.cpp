// db_update_record: writes the values of a record source into the one
// record its key values identify, guarded by the version column against
// lost updates and, unless told otherwise, only when a value differs from
// the stored one; the result and the "._ver" variable tell the page
// whether the record changed.
#include <sql.h>
#include <sqlext.h>

#include <cctype>
#include <optional>
#include <vector>

#include "common/base/enginelink.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/strutil_escape.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/cache/cachehost.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"
#include "common/db/dbtable.h"
#include "common/funcs/funcframe.h"
#include "common/lib/dberrcount.h"
#include "common/lib/dbrecord.h"
#include "common/lib/dbvalues.h"

namespace {

constexpr const char* kDbUpdateFunc = "db_update_record";

// The options of db_update_record, in the order they are checked.
const FuncOptionRow kDbUpdateOptions[] = {
    {"really", 0, {ZEN_BOOL}},
    {"output_clause", 0, {ZEN_BOOL}},
    {"ignore_nonupdatable", 0, {ZEN_BOOL}},
    {"collation", 0, {ZEN_STRING}},
    {"compare_data", 0, {ZEN_BOOL}},
    {"skip_compare", 0, {ZEN_STRING}},
    {"always_true", 0, {ZEN_BOOL}},
    {"strict", 0, {ZEN_BOOL}},
    {"dbcontext", 0, {ZEN_STRING}},
    {"use_current_transaction", 0, {ZEN_BOOL}},
    {"isolation", 0, {ZEN_STRING}},
    {"commit", 0, {ZEN_BOOL}},
    {nullptr, 0, {}},
};

// Long texts of SQL Server compared with NOT LIKE up to this many bytes;
// longer ones are not compared.
constexpr size_t kDbLikeCompareBytes = 4096;

// The separators of the skip_compare list.
constexpr const char* kDbSkipSeparators = " \t\r\n,;";

// Whether name is listed in the skip_compare list: at the list's start or
// after separators, equal without regard to case and not followed by a
// letter, a digit or "_".
bool IsDbSkipListed(const GStr& list, const GStr& name) {
  // For the list "notes, title" and the name "Title" the first entry fails, the search goes on at
  // position 7 and the match ends at 12, the end of the text. An entry "title_de" does not match
  // "title", since "_" follows.
  const std::string_view text = list.view();
  const size_t length = name.GetLength();
  size_t position = 0;
  while (position < text.size()) {
    position = text.find_first_not_of(kDbSkipSeparators, position);
    if (position == std::string_view::npos) return false;
    if (text.size() - position >= length) {
      bool equal = true;
      for (size_t k = 0; k < length && equal; ++k) {
        equal = std::tolower(static_cast<unsigned char>(text[position + k])) ==
                std::tolower(static_cast<unsigned char>(name[k]));
      }
      const size_t after = position + length;
      if (equal && (after == text.size() || (!std::isalnum(static_cast<unsigned char>(text[after])) &&
                                             text[after] != '_'))) {
        return true;
      }
    }
    position = text.find_first_of(kDbSkipSeparators, position);
  }
  return false;
}

// The collation clause of the character comparisons: the context's
// setting, else the request's application parameter; a present option
// replaces both (an empty one: none).
GStr DbUpdateCollation(const GDBContext& context, const refptr<ZenItem>& options) {
  GStr collation = context.GetCollation();
  if (collation.IsEmpty()) {
    GThreadState* thread = GThreadState::Current(false);
    GRequestLink* request = thread ? thread->GetRequestLink() : nullptr;
    const refptr<ZenItem> param = request ? request->GetParam("db_update_collation") : nullptr;
    if (param) collation = param->GetCStr();
  }
  if (options && options->GetNamedItem("collation")) collation = GetHashMemberString(options, "collation", GStr());
  // The clause starts with a blank because it is appended directly to a quoted literal.
  return collation.IsEmpty() ? GStr() : GStr::Printf(" COLLATE %s", collation.c_str());
}

// Whether the type's values are compared unquoted (bit, integer and
// numeric types).
bool IsDbUnquotedCompare(int sql_type) {
  // In ODBC type numbers the two ranges are -7 to -5 and 2 to 8. SQL_CHAR, 1, lies between them
  // and is therefore quoted.
  return (sql_type >= SQL_BIT && sql_type <= SQL_BIGINT) || (sql_type >= SQL_NUMERIC && sql_type <= SQL_DOUBLE);
}

// Whether the type's quoted values take the collation clause.
bool IsDbCollatedType(int sql_type) {
  return sql_type == SQL_CHAR || sql_type == SQL_VARCHAR || sql_type == SQL_LONGVARCHAR || sql_type == SQL_WCHAR ||
         sql_type == SQL_WVARCHAR || sql_type == SQL_WLONGVARCHAR || sql_type == -152;
}

// The record check failed: D<number> with "func" and the detail line, not
// counted.
[[noreturn]] void ThrowDbUpdateCheck(int number, const GStr& detail) {
  refptr<GErrMsg> message = new GErrMsg('D', number);
  message->SetParam("func", kDbUpdateFunc);
  message->AddDetail(detail);
  throw new GTransExc(message.get(), true);
}

// The version after stored: one more, masked by the column's size, and
// never 0.
long NextDbVersion(long stored, uint32_t size) {
  // A size up to 3 wraps after 127 and one up to 5 after 32767: 127 becomes 128, the mask leaves
  // 0, and 1 is returned. Zero has to stay free because DbUpdateRecord skips the version test for
  // a stored 0.
  long mask = 0x7FFFFFF;
  if (size <= 3) {
    mask = 0x7F;
  } else if (size <= 5) {
    mask = 0x7FFF;
  }
  const long next = (stored + 1) & mask;
  return next == 0 ? 1 : next;
}

// The texts and values built while the columns are walked.
struct DbUpdateParts {
  GStr set;
  GStr key_condition = "\nWHERE ";
  bool first_key = true;
  // Terms joined by OR; empty means that the update is made without looking at the stored values.
  GStr changes;
  bool compare = true;
  // Entry k of items and of params belongs to the k-th set column. A params entry stays null when
  // the value stands in the SQL text: after a literal, a "?" and a NULL the entries are null, the
  // column, null.
  std::vector<refptr<ZenItem>> items;
  std::vector<const GDBColumn*> params;
  int valued = 0;
};

// Appends the change condition of one set column, whose typed value is
// value.
void AppendDbChangeCondition(DbUpdateParts& parts, const GDBColumn& column, const ZenItem& value, int sql_server,
                             const GStr& collation) {
  const GStr& name = column.quoted_name;
  if (!value.GetData()) {
    // A new NULL differs only from a stored value, and a comparison by <> with NULL would not be
    // true for any row.
    parts.changes += name + " IS NOT NULL";
    return;
  }
  const GStr text = value.GetCStr();
  // SQL Server does not take <> on its text and ntext types, which is why LIKE is used here.
  if (sql_server != 0 && (column.type == SQL_LONGVARCHAR || column.type == SQL_WLONGVARCHAR)) {
    if (text.GetLength() > kDbLikeCompareBytes) {
      // Assigned, not appended: within ORs a true term decides, so the earlier terms are no longer
      // needed and the row is written whatever it holds.
      parts.changes = "1=1";
      parts.compare = false;
      return;
    }
    GStr escaped = text;
    SqlLikeEscape(escaped);
    DoubleChar(escaped, '\'');
    parts.changes += name + " NOT LIKE '" + escaped + "' OR " + name + " IS NULL";
    return;
  }
  if (GetDbTypeGroup(column.type) == DbTypeGroup::kBinary) {
    parts.changes = "1=1";
    parts.compare = false;
    return;
  }
  GStr compared = text;
  if (!IsDbUnquotedCompare(column.type)) {
    DoubleChar(compared, '\'');
    const bool wide = column.type == SQL_WCHAR || column.type == SQL_WVARCHAR || column.type == SQL_WLONGVARCHAR;
    // With its quote doubled, O'Brien becomes 'O''Brien' for a varchar column and N'O''Brien' for
    // a wide one, the prefix marking a national character literal.
    compared = GStr(wide ? "N'" : "'") + compared + "'";
    if (IsDbCollatedType(column.type)) compared += collation;
  }
  // NULL<>'x' is unknown, not true, so without the second term a column that holds NULL would not
  // be filled.
  parts.changes += name + "<>" + compared + " OR " + name + " IS NULL";
}

}  // namespace

// db_update_record(table, source [, really | options]).
bool DbUpdateRecord(ZenItem& result, ZenItem& args) {
  // Works in three stages: the column walk builds the SQL texts from the source, a query checks
  // that the record exists and which version it has, and the UPDATE changes it. Each path that
  // does not throw returns true; what the page sees is in result.
  DbRecordCall call;
  ReadDbRecordNames(result, args, kDbUpdateFunc, call);
  GTraceScope trace(ThreadTracer(), kDbUpdateFunc, "table='%.128s', basename='%.128s'", call.table_name.c_str(),
                    call.base_name.c_str());
  if (!ReadDbRecordOptions(result, args, kDbUpdateOptions, call, trace)) return true;
  const bool output_clause = GetHashMemberBool(call.options, "output_clause", false);
  const bool ignore_nonupdatable = GetHashMemberBool(call.options, "ignore_nonupdatable", false);
  GStr skip_compare = GetHashMemberString(call.options, "skip_compare", GStr());
  const size_t skip_start = skip_compare.view().find_first_not_of(" \t\n");
  // Leading blanks are cut so that a list of nothing but blanks counts as not given.
  skip_compare = skip_start == std::string_view::npos ? GStr() : skip_compare.Mid(static_cast<int>(skip_start));
  DbRecordTarget target = OpenDbRecordTarget(call);
  GDBStmt& statement = *target.statement;
  GDBTable& table = *target.table;
  // Without a key column the key condition would stay a bare WHERE.
  if (table.GetKeyCount() == 0) {
    refptr<GErrMsg> message = new GErrMsg('D', 28);
    message->SetParam("func", kDbUpdateFunc);
    message->SetParam("table", table.GetName());
    ThrowCountedDbError(message.get());
  }
  if (call.strict) ThrowFieldsNotInDatabase(kDbUpdateFunc, table, *call.source);
  // Declared after target, so it is destroyed first, while the statement and its connection still
  // exist.
  std::optional<GDBAutoCommit> auto_commit;
  CommitDbStatementsAsTheyRun(statement, call, auto_commit);

  GDBContext& context = *statement.GetConnection()->GetContext();
  const GStr collation = DbUpdateCollation(context, call.options);
  const int sql_server = context.GetSqlServerVersion();
  const GStr quoted_table = table.GetQuotedName();
  // parts.params points into this vector, so it must stay unchanged until the statement has run.
  const std::vector<GDBColumn> columns = CopyDbColumns(table);
  const int count = static_cast<int>(columns.size());
  const GStr& version_column = table.GetVersionColumn();
  DbUpdateParts parts;
  parts.set = GStr::Printf("UPDATE %s SET ", quoted_table.c_str());
  parts.compare = GetHashMemberBool(call.options, "compare_data", true);
  parts.params.assign(static_cast<size_t>(count), nullptr);
  DbOutputColumns outputs(count);
  DbGatheredError errors(kDbUpdateFunc, table.GetName(), call.base_name, call.source.get());
  refptr<ZenItem> version;

  for (int i = 0; i < count; ++i) {
    const GDBColumn& column = columns[static_cast<size_t>(i)];
    const GStr field_name = GStr::Printf("%.128s.%.128s", call.base_name.c_str(), column.name.c_str());
    const refptr<ZenItem> member = call.source->GetNamedItem(column.name);
    // Columns that cannot be written are collected in outputs, to be read back after the update if
    // Decide allows it. One that the source carries is an error, D036, unless ignore_nonupdatable
    // is set.
    if (!column.updatable && !column.key) {
      if (member && !ignore_nonupdatable) {
        refptr<GErrMsg> message = new GErrMsg('D', 36);
        message->SetParam("func", kDbUpdateFunc);
        message->SetParam("table", table.GetName());
        message->SetParam("field", column.name);
        ThrowCountedDbError(message.get());
      }
      outputs.Add(column, i);
      continue;
    }
    // A missing plain column is left out of the SET list and keeps its stored value; a missing key
    // gathers D004.
    if (!member) {
      if (column.key) errors.Column(4, field_name, column.name);
      continue;
    }
    if (column.key) {
      if (!parts.first_key) parts.key_condition += " AND ";
      parts.first_key = false;
      parts.key_condition += column.quoted_name + "=";
      AppendDbKeyLiteral(parts.key_condition, DbKeyFunction::kUpdate, column, member->GetCStr(), field_name, errors);
      continue;
    }
    // The submitted version is only kept for the check; the SET list gets the counted-up one
    // later.
    if (!version_column.IsEmpty() && column.name == version_column) {
      version = member;
      continue;
    }
    // The comma depends on valued, not on i, since key, version and absent columns add nothing to
    // the list.
    if (parts.valued > 0) parts.set += ",";
    parts.set += "\n\t" + column.quoted_name;
    refptr<ZenItem> value = new ZenItem();
    value->ShareData(*member);
    bool compared = parts.compare;
    if (!skip_compare.IsEmpty()) {
      compared = !IsDbSkipListed(skip_compare, column.name);
      parts.compare = compared;
    }
    if (!parts.changes.IsEmpty() && compared) parts.changes += "\n\tOR ";
    const DbTypedValue typed = TypeDbValue(*value, column, field_name, errors);
    if (typed.kind == DbTypedValue::Kind::kNull) {
      parts.set += "=NULL";
    } else if (typed.kind == DbTypedValue::Kind::kLiteral) {
      parts.set += "=" + typed.literal;
    } else {
      parts.params[static_cast<size_t>(parts.valued)] = &columns[static_cast<size_t>(i)];
      parts.set += "=?";
    }
    if (compared) AppendDbChangeCondition(parts, column, *value, sql_server, collation);
    parts.items.push_back(value);
    ++parts.valued;
  }
  // Must come before the first query: with a key value missing, key_condition could match more
  // than the one record.
  errors.ThrowIfAny();

  long stored = 0;
  CountingSqlErrors(kDbUpdateFunc, [&] {
    try {
      if (!version_column.IsEmpty()) {
        statement.ExecDirect(GStr::Printf("SELECT %s FROM %s %s", version_column.c_str(), quoted_table.c_str(),
                                          parts.key_condition.c_str()));
        SQLINTEGER value = 0;
        SQLLEN indicator = 0;
        statement.BindColLong(1, &value, &indicator);
        if (!statement.Fetch()) ThrowDbUpdateCheck(12, errors.Detail());
        // A NULL version gives a negative indicator and counts as 0, which also turns off the
        // comparison below.
        stored = indicator > 0 ? value : 0;
        statement.Reset();
        // If the page read version 4 and another save has made it 5, D013 is raised; a source
        // without a version member is not tested.
        if (version && stored > 0 && version->AsNumber() != stored) {
          table.SetDirty();
          ThrowDbUpdateCheck(13, errors.Detail());
        }
      } else {
        statement.ExecDirect("SELECT COUNT(*) FROM " + quoted_table + parts.key_condition);
        double rows = 0;
        statement.BindColDouble(1, &rows);
        // COUNT(*) gives a row even when nothing matches, so the number is tested as well as the
        // fetch.
        if (!statement.Fetch() || rows < 1) {
          table.SetDirty();
          ThrowDbUpdateCheck(12, errors.Detail());
        }
        statement.Reset();
      }
    } catch (GSQLExc* failure) {
      if (GErrMsg* message = failure->GetMessage()) message->SetParam("table", table.GetName());
      throw;
    }
  });

  const GStr version_variable = GStr::Printf("%.128s._ver", call.base_name.c_str());
  // No column was set: the record has been checked, but nothing is written, committed or reported.
  if (parts.valued == 0) {
    trace.Printf("No values specified for update.");
    if (!version_column.IsEmpty() && !version && !call.base_name.IsEmpty()) {
      SetDbRequestVariable(version_variable, ZenItem::Number(static_cast<double>(stored), 0).get());
    }
    result.SetBool(call.always_true);
    return true;
  }
  long new_version = 0;
  if (!version_column.IsEmpty()) {
    const GDBColumn* column = table.FindColumn(version_column);
    new_version = NextDbVersion(stored, column ? column->size : 0);
    // The leading comma is right because at least one value precedes it. The version is not among
    // the change terms, so it does not cause an update by itself. A column ver with 7 stored adds
    // ",ver=8".
    parts.set += GStr::Printf("\n\t,%s=%ld", version_column.c_str(), new_version);
  }
  const bool use_output = outputs.Decide(!call.base_name.IsEmpty(), sql_server, output_clause);
  GStr sql;
  if (use_output) {
    // The UPDATE puts its output into the table variable @T, and the closing SELECT returns it for
    // ReadBack. The output clause has to stand between SET and WHERE.
    sql = outputs.DeclareList() + parts.set + "\n" + outputs.OutputList() + " INTO @T\n" + parts.key_condition;
    // The parentheses keep the OR terms under the AND; without them a term such as "a IS NULL"
    // would select other records too.
    if (!parts.changes.IsEmpty()) sql += " AND (" + parts.changes + ")";
    sql += ";\nSELECT * FROM @T";
  } else {
    sql = parts.set + parts.key_condition;
    if (!parts.changes.IsEmpty()) sql += " AND (\n\t" + parts.changes + "\n)";
  }
  // Sized for the whole table until now; cut to the set columns, it matches items again.
  parts.params.resize(static_cast<size_t>(parts.valued));
  // The values the database filled are read after the update, which stays
  // in the transaction until they are.
  if (use_output) auto_commit.reset();

  bool changed = true;
  try {
    ExecuteDbValues(statement, sql, parts.items, parts.params, "f < fields", trace);
    const long rows = statement.RowCount();
    // The record was found just before, so no row touched is taken to mean that no value differs.
    if (rows == 0) {
      trace.Printf("No changes");
      changed = false;
    } else {
      trace.Printf("Update needed");
      statement.AddRowsAffected(rows);
    }
    if (use_output) outputs.ReadBack(statement, rows, call.base_name);
  } catch (GSQLExc* failure) {
    CountTransactionError(failure, kDbUpdateFunc);
    if (GErrMsg* message = failure->GetMessage()) message->SetParam("table", table.GetName());
    throw;
  }

  // With commit set and nothing changed, no commit is made; without commit FinishDbWrite still
  // runs.
  if (changed || !call.commit) FinishDbWrite(statement, call);
  // Since always_true defaults to true, the result tells an unchanged record from a changed one
  // only when that option is false.
  result.SetBool(changed || call.always_true);
  if (changed) table.SetDirty();
  if (!version_column.IsEmpty() && !call.base_name.IsEmpty()) {
    // The page gets the version now stored, so that its next update can pass the version check.
    SetDbRequestVariable(version_variable,
                         ZenItem::Number(static_cast<double>(changed ? new_version : stored), 0).get());
  }
  return true;
}
