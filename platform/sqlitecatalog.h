// The catalogue calls of the direct SQLite layer (SQLTables, SQLColumns,
// SQLPrimaryKeys, SQLForeignKeys, SQLStatistics) as queries over
// sqlite_master and the table-valued pragmas, giving the columns, in the
// order and with the values, of the SQLite ODBC driver's answers.
#pragma once

#include <string>
#include <vector>

struct sqlite3;

namespace platform {

// One catalogue query and the texts bound to its parameters.
struct SqliteCatalogQuery {
  std::string sql;
  std::vector<std::string> arguments;
};

// The tables and views ("TABLE", "VIEW" in types, quoted or not; both
// when types is empty).
SqliteCatalogQuery SqliteTablesQuery(const std::string& types);
// The columns, primary key, foreign keys and indexes of a table.
SqliteCatalogQuery SqliteColumnsQuery(const std::string& table);
SqliteCatalogQuery SqlitePrimaryKeysQuery(const std::string& table);
SqliteCatalogQuery SqliteForeignKeysQuery(const std::string& table);
SqliteCatalogQuery SqliteStatisticsQuery(const std::string& table, bool unique_only);

// Registers on a connection the SQL functions the queries use (the SQL
// type, size and precision of a declared type).
void RegisterSqliteCatalogFunctions(sqlite3* db);

}  // namespace platform
