// db_get_record and db_count_records: one row of a table as a value, chosen
// by a condition the page writes or by the table's single integral key,
// and the number of rows a condition selects, with the page made to depend
// on the counted table.
#include <sql.h>
#include <sqlext.h>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/strutil.h"
#include "common/base/tracer.h"
#include "common/cache/cachehost.h"
#include "common/db/dbstmt.h"
#include "common/db/dbtable.h"
#include "common/funcs/funcframe.h"
#include "common/lib/dberrcount.h"
#include "common/lib/dbrecord.h"
#include "common/page/pagethread.h"
#include "common/page/scope.h"
#include "common/page/sqlscope.h"

namespace {

constexpr const char* kDbGetFunc = "db_get_record";
constexpr const char* kDbCountFunc = "db_count_records";

// D026 or D027 of db_get_record with the table argument's text (counted).
[[noreturn]] void ThrowDbGetKeyError(int number, const GStr& table_text, const GStr& detail) {
  refptr<GErrMsg> message = new GErrMsg('D', number);
  message->SetParam("func", kDbGetFunc);
  message->SetParam("table", table_text);
  if (!detail.IsEmpty()) message->AddDetail(detail);
  ThrowCountedDbError(message.get());
}

// The statement of the key form: the table's single integral key column
// compared with the number.
GStr DbGetByKeySql(const GStr& table_text, double key) {
  const refptr<GDBTable> table = FindCurrentDbTable(table_text, kDbGetFunc);
  if (table->GetKeyCount() != 1) {
    ThrowDbGetKeyError(27, table_text, GStr::Printf("The table has %d PK-columns.", table->GetKeyCount()));
  }
  const GDBColumn* key_column = nullptr;
  for (int i = 0; i < table->GetColumnCount() && !key_column; ++i) {
    const GDBColumn* column = table->GetColumn(i);
    if (column && column->key) key_column = column;
  }
  if (!key_column) ThrowAssertFailure("! pk_col.is_null()", "func_dbread.cpp", __LINE__);
  const int type = key_column->type;
  if (type != SQL_INTEGER && type != SQL_TINYINT && type != SQL_SMALLINT && type != SQL_BIGINT) {
    const GStr type_name =
        GDBStmt::TypeName(type, static_cast<int>(key_column->size), static_cast<int>(key_column->digits));
    ThrowDbGetKeyError(27, table_text, GStr::Printf("The PK-column is not an integral type: %.128s", type_name.c_str()));
  }
  if (key == 0) ThrowDbGetKeyError(26, table_text, GStr());
  return GStr::Printf("SELECT * FROM %s WHERE %.128s = %.0lf", table->GetQuotedName().c_str(),
                      key_column->quoted_name.c_str(), key);
}

}  // namespace

// db_get_record(table, condition) and db_get_record(table, key): the first
// row selected, as the value "record", or an empty list; D001 for a table
// text that is no identifier.
bool DbGetRecord(ZenItem& result, ZenItem& args) {
  const GStr table_text = FuncArgText(args, 0);
  ZenItem& second = FuncArg(args, 1);
  GTraceScope trace(ThreadTracer(), kDbGetFunc, "table='%.256s' arg='%.500s'", table_text.c_str(),
                    second.GetCStr().c_str());
  ClearResult(result);
  result.SetList();
  RequireDbTableIdentifier(table_text, kDbGetFunc);
  GStr sql = GStr::Printf("SELECT * FROM %.256s WHERE ", table_text.c_str());
  if (second.Type() == ZEN_NUMBER) {
    const double key = second.AsDouble();
    trace.Printf("Query argument is numeric (%.0lf), using primary key", key);
    sql = DbGetByKeySql(table_text, key);
  } else {
    trace.Printf("Query argument is a string");
    sql += second.GetCStr();
  }
  try {
    CountingSqlErrors(kDbGetFunc, [&] {
      const refptr<GSQLScope> scope = new GSQLScope("tmpscope", GStr(), false, false, true, nullptr, nullptr, -1, -1);
      const GScopePusher push(GScopeStack::Current(), scope.get());
      scope->SetLimits(0, 1);
      scope->Init(sql, "record.", false, true);
      if (scope->First()) {
        if (const refptr<ZenItem> record = scope->GetVar("record", -1)) {
          result.SetName(record->GetName());
          result.ShareData(*record);
        }
      } else {
        trace.Printf("No record found.");
      }
    });
  } catch (GSQLExc* failure) {
    if (GErrMsg* message = failure->GetMessage()) message->SetParam("table", table_text);
    throw;
  }
  return true;
}

// db_count_records(table [, condition]): the number of rows selected, or
// undef when the query gives no row; D001 for a table text that is no
// identifier. A table text that is one identifier
// (once enclosing double quotes are taken off) becomes a dependency of the
// page being generated.
bool DbCountRecords(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  GStr table_text = FuncArgText(args, 0);
  const GStr condition = args.GetCountOrNone() >= 2 ? FuncArgText(args, 1) : GStr();
  GTraceScope trace(ThreadTracer(), kDbCountFunc, "table='%.128s', match='%.800s'", table_text.c_str(),
                    condition.c_str());
  RequireDbTableIdentifier(table_text, kDbCountFunc);
  GStr sql = "SELECT COUNT(*) FROM " + table_text;
  if (!condition.IsEmpty()) sql += " WHERE " + condition;
  try {
    CountingSqlErrors(kDbCountFunc, [&] {
      GDBStmt statement(true, nullptr, nullptr, -1);
      statement.ExecDirect(sql);
      double count = 0;
      statement.BindColDouble(1, &count);
      if (statement.Fetch()) result.SetNumber(count, 0);
    });
  } catch (GSQLExc* failure) {
    if (GErrMsg* message = failure->GetMessage()) message->SetParam("table", table_text);
    throw;
  }
  const size_t length = table_text.GetLength();
  if (length >= 1 && table_text[0] == '"' && table_text[length - 1] == '"') {
    table_text.Splice(length - 1, 1, "");
    table_text.Splice(0, 1, "");
  }
  if (!table_text.IsEmpty() &&
      IdentifierLength(table_text.c_str(), false, true, false) == static_cast<int>(table_text.GetLength())) {
    if (GPageThreadLink* thread = GPageThreadLink::Current(false)) thread->UsesCachedObject(table_text.c_str());
  }
  return true;
}
