// The SQL types the SQLite ODBC driver reports for declared column types,
// which the direct SQLite layer reports alike: a result column, a column of
// the catalogue, and a parameter's description.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string>
#include <string_view>

namespace platform {

// The SQL type of a declared type, its size (the column size a result
// reports, the catalogue's LENGTH) and its precision (the catalogue's
// PRECISION).
struct SqliteDeclaredType {
  SQLSMALLINT sql_type = SQL_VARCHAR;
  int size = 255;
  int precision = 0;
};

// The declared type's SQL type by the first word it begins with (case
// blind), as the driver maps it, with its default size and precision; then
// a size and precision in parentheses ("(10)", "(8,3)") replace them.
SqliteDeclaredType DescribeSqliteType(std::string_view declared);

// The declared type without its parentheses ("VARCHAR" of "VARCHAR(40)").
std::string SqliteTypeBaseName(std::string_view declared);

}  // namespace platform
