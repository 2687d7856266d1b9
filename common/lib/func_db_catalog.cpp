// The catalog rows of the "db" table: the tables and views of the database,
// and a table's primary-key and foreign-key columns, indexes and columns.
#include <sql.h>
#include <sqlext.h>

#include "common/base/errmsg.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cachehost.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbhost.h"
#include "common/db/dbstmt.h"
#include "common/db/dbtable.h"
#include "common/db/dbthread.h"
#include "common/db/dbtrans.h"
#include "common/funcs/funcframe.h"
#include "common/lib/dberrcount.h"
#include "common/lib/dbrecord.h"
#include "common/lib/libtables.h"

namespace {

// The description the database layer keeps of the table named by the first
// argument; D001 with "func" and "table" when it knows none.
refptr<GDBTable> CatalogTable(const ZenItem& args, const char* func) {
  return FindCurrentDbTable(FuncArgText(args, 0), func);
}

// Whether the second argument asks for descriptions instead of names.
bool CatalogDetailed(const ZenItem& args) { return args.GetCountOrNone() > 1 && FuncArgBool(args, 1); }

// The text of a bound character column ("" for NULL).
GStr BoundText(const char* buffer, SQLLEN indicator) { return indicator == SQL_NULL_DATA ? GStr() : GStr(buffer); }

// db_tables([kind]): the names of the tables and views (or of one kind,
// "TABLE" or "VIEW" exactly), without the system schemas.
bool DbTables(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  GStr types = "'TABLE','VIEW'";
  if (args.GetCountOrNone() > 0) {
    const GStr kind = FuncArgText(args, 0);
    if (kind != "TABLE" && kind != "VIEW") {
      FuncError('S', 1)
          .Detail(GStr::Printf("Invalid argument '%.64s' (should be 'TABLE' or 'VIEW').", kind.c_str()))
          .Raise();
    }
    types = "'" + kind + "'";
  }
  result.SetList();
  CountingSqlErrors("db_tables", [&] {
    GDBStmt statement(true, nullptr);
    statement.Tables(types);
    char schema[128] = {};
    char name[128] = {};
    SQLLEN schema_length = 0;
    SQLLEN name_length = 0;
    statement.BindCol(2, SQL_C_CHAR, schema, sizeof schema, &schema_length);
    statement.BindCol(3, SQL_C_CHAR, name, sizeof name, &name_length);
    const bool anywhere = statement.GetConnection()->GetContext()->IsAnywhere();
    while (statement.Fetch()) {
      const GStr owner = BoundText(schema, schema_length);
      if (owner == "INFORMATION_SCHEMA" || owner == "sys" || (anywhere && owner == "dbo")) continue;
      result.ListAdd(*ZenItem::String(BoundText(name, name_length)), GStr(), true);
    }
  });
  return true;
}

// db_primarykey(table): the names of its primary-key columns.
bool DbPrimaryKey(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  const refptr<GDBTable> table = CatalogTable(args, "db_primarykey");
  result.SetList();
  for (int i = 0; i < table->GetColumnCount(); ++i) {
    const GDBColumn* column = table->GetColumn(i);
    if (column->key) result.ListAdd(*ZenItem::String(column->name), GStr(), true);
  }
  return true;
}

// db_foreignkeys(table): the names of its foreign-key columns.
bool DbForeignKeys(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  const refptr<GDBTable> table = CatalogTable(args, "db_foreignkeys");
  result.SetList();
  for (int i = 0; i < table->GetColumnCount(); ++i) {
    const GDBColumn* column = table->GetColumn(i);
    if (column->foreign_key) result.ListAdd(*ZenItem::String(column->name), GStr(), true);
  }
  return true;
}

// The description of one column of a table.
refptr<ZenItem> DescribeCatalogColumn(const GDBColumn& column) {
  refptr<ZenItem> info = ZenItem::List();
  info->ListAdd(*ZenItem::String(column.name), "name", true);
  info->ListAdd(*ZenItem::String(GDBStmt::TypeName(column.type, static_cast<int>(column.size), column.digits)), "type",
                true);
  info->ListAdd(*ZenItem::Number(column.size, 0), "size", true);
  if (column.type == SQL_NUMERIC || column.type == SQL_DECIMAL) {
    info->ListAdd(*ZenItem::Number(column.digits, 0), "decimals", true);
  }
  info->ListAdd(*ZenItem::Bool(column.nullable == SQL_NULLABLE), "nullable", true);
  info->ListAdd(*ZenItem::Bool(column.key != 0), "primary_key", true);
  info->ListAdd(*ZenItem::Bool(column.auto_increment != 0), "autoincrement", true);
  info->ListAdd(*ZenItem::Bool(column.updatable != 0), "updatable", true);
  info->ListAdd(*ZenItem::String(column.reference), "references", true);
  info->ListAdd(*ZenItem::String(column.default_value), "default", true);
  return info;
}

// db_columns(table [, detailed]): its column names, or their descriptions.
bool DbColumns(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  const refptr<GDBTable> table = CatalogTable(args, "db_columns");
  const bool detailed = CatalogDetailed(args);
  result.SetList();
  for (int i = 0; i < table->GetColumnCount(); ++i) {
    const GDBColumn* column = table->GetColumn(i);
    if (detailed) {
      result.ListAdd(*DescribeCatalogColumn(*column), column->name, true);
    } else {
      result.ListAdd(*ZenItem::String(column->name), GStr(), true);
    }
  }
  return true;
}

// The words of the driver's index types 1 to 3.
const char* const kIndexTypeNames[] = {"clustered", "hashed", "other"};

// db_indexes(table [, detailed]): its index names, or their descriptions
// with the columns in key order; a table the driver cannot describe has
// none.
bool DbIndexes(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  const refptr<GDBTable> table = CatalogTable(args, "db_indexes");
  const bool detailed = CatalogDetailed(args);
  result.SetList();
  GDBStmt statement(true, nullptr);
  if (!SQL_SUCCEEDED(statement.Statistics(table->GetName()))) return true;
  SQLINTEGER non_unique = 0;
  SQLINTEGER type = 0;
  SQLINTEGER position = 0;
  char index_name[256] = {};
  char column_name[256] = {};
  char order[2] = {};
  char filter[512] = {};
  SQLLEN index_length = 0;
  SQLLEN column_length = 0;
  SQLLEN order_length = 0;
  SQLLEN filter_length = 0;
  statement.BindColLong(4, &non_unique);
  statement.BindCol(6, SQL_C_CHAR, index_name, sizeof index_name, &index_length);
  statement.BindColLong(7, &type);
  statement.BindColLong(8, &position);
  statement.BindCol(9, SQL_C_CHAR, column_name, sizeof column_name, &column_length);
  statement.BindCol(10, SQL_C_CHAR, order, sizeof order, &order_length);
  statement.BindCol(13, SQL_C_CHAR, filter, sizeof filter, &filter_length);
  refptr<ZenItem> index;
  refptr<ZenItem> columns;
  const auto finish = [&] {
    if (!index) return;
    index->ListAdd(*columns, "columns", true);
    result.ListAdd(*index, index->GetNamedItem("index_name")->GetCStr(), true);
  };
  while (statement.Fetch()) {
    if (type == SQL_TABLE_STAT) continue;
    const GStr name = BoundText(index_name, index_length);
    if (position == 1) {
      if (!detailed) {
        result.ListAdd(*ZenItem::String(name), GStr(), true);
        continue;
      }
      finish();
      index = ZenItem::List();
      columns = ZenItem::List();
      index->ListAdd(*ZenItem::String(name), "index_name", true);
      index->ListAdd(*ZenItem::Bool(non_unique == 0), "unique", true);
      index->ListAdd(*ZenItem::String(type >= 1 && type <= 3 ? kIndexTypeNames[type - 1] : "unknown"), "type", true);
      const GStr condition = BoundText(filter, filter_length);
      if (!condition.IsEmpty()) index->ListAdd(*ZenItem::String(condition), "filter", true);
    }
    if (!detailed || !columns) continue;
    refptr<ZenItem> entry = ZenItem::List();
    entry->ListAdd(*ZenItem::String(BoundText(column_name, column_length)), "column_name", true);
    entry->ListAdd(*ZenItem::String(BoundText(order, order_length) == "D" ? "DESC" : "ASC"), "order", true);
    columns->ListAdd(*entry, GStr(), true);
  }
  finish();
  return true;
}

}  // namespace

const FuncTableRow kDbCatalogFunctions[] = {
    {"db_tables", DbTables, 0, {}},
    {"db_tables", DbTables, 1, {ZEN_STRING}},
    {"db_primarykey", DbPrimaryKey, 1, {ZEN_STRING}},
    {"db_foreignkeys", DbForeignKeys, 1, {ZEN_STRING}},
    {"db_indexes", DbIndexes, 1, {ZEN_STRING}},
    {"db_indexes", DbIndexes, 2, {ZEN_STRING, ZEN_BOOL}},
    {"db_columns", DbColumns, 1, {ZEN_STRING}},
    {"db_columns", DbColumns, 2, {ZEN_STRING, ZEN_BOOL}},
    {nullptr, nullptr, 0, {}},
};
