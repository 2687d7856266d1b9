// The catalogue queries of the direct SQLite layer.
#include "platform/sqlitecatalog.h"

#include <sqlite3.h>

#include <string_view>

#include "platform/sqlitetypes.h"

namespace platform {
namespace {

// The SQL functions the catalogue queries call: a declared type's SQL
// type, size and precision.
struct CatalogFunctionRow {
  const char* name;
  int (*part)(const SqliteDeclaredType& type);
};

// Each row's address goes to the library as the function's user data, so the rows must outlive the
// connections; the table has static storage.
constexpr CatalogFunctionRow kCatalogFunctions[] = {
    {"fennor_odbc_type", [](const SqliteDeclaredType& type) { return static_cast<int>(type.sql_type); }},
    {"fennor_odbc_size", [](const SqliteDeclaredType& type) { return type.size; }},
    {"fennor_odbc_precision", [](const SqliteDeclaredType& type) { return type.precision; }},
};

// One callback serves the three functions: the user data says which part of the description to
// give. A NULL argument is described as an empty type text. Registration fixes the argument count
// at one, so values[0] exists.
void CallCatalogFunction(sqlite3_context* context, int, sqlite3_value** values) {
  const auto* row = static_cast<const CatalogFunctionRow*>(sqlite3_user_data(context));
  const unsigned char* declared = sqlite3_value_text(values[0]);
  const std::string_view text = declared ? reinterpret_cast<const char*>(declared) : "";
  sqlite3_result_int(context, row->part(DescribeSqliteType(text)));
}

// The rule number of a foreign key's ON UPDATE / ON DELETE text column.
std::string RuleCase(const char* column) {
  return std::string("CASE ") + column +
         " WHEN 'CASCADE' THEN 0 WHEN 'RESTRICT' THEN 1 WHEN 'SET NULL' THEN 2 WHEN 'SET DEFAULT' THEN 4 ELSE 3 END";
}

// The catalogue's first columns: the qualifier, owner and table name.
constexpr char kTableColumns[] = "'' AS TABLE_QUALIFIER, '' AS TABLE_OWNER, ?1 AS TABLE_NAME, ";

}  // namespace

SqliteCatalogQuery SqliteTablesQuery(const std::string& types) {
  // The match is by substring, and the types text itself does not enter the SQL: "'TABLE','VIEW'"
  // gives the list 'table', 'view', while "Table" in mixed case matches neither spelling.
  const bool tables =
      types.empty() || types.find("TABLE") != std::string::npos || types.find("table") != std::string::npos;
  const bool views =
      types.empty() || types.find("VIEW") != std::string::npos || types.find("view") != std::string::npos;
  std::string kinds;
  if (tables) kinds = "'table'";
  if (views) kinds += kinds.empty() ? "'view'" : ", 'view'";
  if (kinds.empty()) kinds = "''";
  return {
      "SELECT NULL AS TABLE_QUALIFIER, NULL AS TABLE_OWNER, name AS TABLE_NAME, upper(type) AS TABLE_TYPE, "
      "NULL AS REMARKS FROM sqlite_master WHERE type IN (" +
          kinds + ")",
      {}};
}

SqliteCatalogQuery SqliteColumnsQuery(const std::string& table) {
  return {std::string("SELECT ") + kTableColumns +
              "name AS COLUMN_NAME, fennor_odbc_type(type) AS DATA_TYPE, type AS TYPE_NAME, "
              "fennor_odbc_precision(type) AS PRECISION, fennor_odbc_size(type) AS LENGTH, 10 AS SCALE, 0 AS RADIX, "
              "CASE WHEN \"notnull\" THEN 0 ELSE 1 END AS NULLABLE, NULL AS REMARKS, "
              "CASE WHEN dflt_value LIKE '''%''' THEN substr(dflt_value, 2, length(dflt_value) - 2) "
              "ELSE dflt_value END AS COLUMN_DEF, "
              "fennor_odbc_type(type) AS SQL_DATA_TYPE, NULL AS SQL_DATETIME_SUB, 16384 AS CHAR_OCTET_LENGTH, "
              "cid + 1 AS ORDINAL_POSITION, CASE WHEN \"notnull\" THEN 'NO' ELSE 'YES' END AS IS_NULLABLE "
              "FROM pragma_table_info(?1)",
          {table}};
}

SqliteCatalogQuery SqlitePrimaryKeysQuery(const std::string& table) {
  // A table without a primary key has the columns of its UNIQUE
  // constraints listed instead, each constraint by its index's name.
  return {std::string("SELECT * FROM (SELECT ") + kTableColumns +
              "name AS COLUMN_NAME, pk AS KEY_SEQ, NULL AS PK_NAME FROM pragma_table_info(?1) WHERE pk > 0 "
              "ORDER BY pk) UNION ALL SELECT '', '', ?1, info.name, info.seqno + 1, list.name "
              "FROM pragma_index_list(?1) AS list, pragma_index_info(list.name) AS info WHERE list.origin = 'u' "
              "AND NOT EXISTS (SELECT 1 FROM pragma_table_info(?1) WHERE pk > 0)",
          {table}};
}

SqliteCatalogQuery SqliteForeignKeysQuery(const std::string& table) {
  return {
      "SELECT '' AS PKTABLE_QUALIFIER, '' AS PKTABLE_OWNER, \"table\" AS PKTABLE_NAME, \"to\" AS PKCOLUMN_NAME, "
      "'' AS FKTABLE_QUALIFIER, '' AS FKTABLE_OWNER, ?1 AS FKTABLE_NAME, \"from\" AS FKCOLUMN_NAME, "
      "seq + 1 AS KEY_SEQ, " +
          RuleCase("on_update") + " AS UPDATE_RULE, " + RuleCase("on_delete") +
          " AS DELETE_RULE, NULL AS FK_NAME, NULL AS PK_NAME, 7 AS DEFERRABILITY "
          "FROM pragma_foreign_key_list(?1)",
      {table}};
}

// The first SELECT lists the row id only when the key is a single column: the count keeps out a
// composite key whose first column is INTEGER.
SqliteCatalogQuery SqliteStatisticsQuery(const std::string& table, bool unique_only) {
  // A column that is the table's INTEGER PRIMARY KEY (the row id) has no
  // index of its own: the driver lists it as an unnamed automatic one.
  std::string sql = std::string("SELECT ") + kTableColumns +
                    "0 AS NON_UNIQUE, NULL AS INDEX_QUALIFIER, 'sqlite_autoindex_0' AS INDEX_NAME, 3 AS TYPE, "
                    "1 AS SEQ_IN_INDEX, name AS COLUMN_NAME, 'A' AS COLLATION, NULL AS CARDINALITY, NULL AS PAGES, "
                    "NULL AS FILTER_CONDITION FROM pragma_table_info(?1) WHERE pk = 1 AND upper(type) = 'INTEGER' "
                    "AND (SELECT count(*) FROM pragma_table_info(?1) WHERE pk > 0) = 1 "
                    "UNION ALL SELECT '', '', ?1, NOT list.\"unique\", NULL, list.name, 3, info.seqno + 1, "
                    "info.name, 'A', NULL, NULL, NULL FROM pragma_index_list(?1) AS list, "
                    "pragma_index_info(list.name) AS info";
  // The condition belongs to the second SELECT alone; the row id's entry is unique anyway and
  // stays.
  if (unique_only) sql += " WHERE list.\"unique\"";
  return {sql, {table}};
}

// Must run on a connection before the text of SqliteColumnsQuery is prepared there, since the
// library resolves function names while preparing.
void RegisterSqliteCatalogFunctions(sqlite3* db) {
  for (const CatalogFunctionRow& row : kCatalogFunctions) {
    sqlite3_create_function_v2(db, row.name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                               const_cast<CatalogFunctionRow*>(&row), CallCatalogFunction, nullptr, nullptr, nullptr);
  }
}

}  // namespace platform
