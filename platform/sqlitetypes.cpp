// The SQL types of SQLite's declared column types, as the ODBC driver maps
// them.
#include "platform/sqlitetypes.h"

#include <cstdlib>

#include "platform/charclass.h"

namespace platform {
namespace {

// One row: the beginning of a declared type and what it maps to. The rows
// are tried in order ("timestamp" before "time", "datetime" before
// "date"); a type that begins with none is VARCHAR(255).
struct SqliteTypeRow {
  const char* prefix;
  SqliteDeclaredType type;
};

constexpr SqliteTypeRow kSqliteTypeRows[] = {
    {"int", {SQL_INTEGER, 10, 9}},
    {"mediumint", {SQL_INTEGER, 10, 9}},
    {"numeric", {SQL_DOUBLE, 54, 53}},
    {"tinyint", {SQL_TINYINT, 4, 3}},
    {"smallint", {SQL_SMALLINT, 6, 5}},
    {"float", {SQL_DOUBLE, 54, 53}},
    {"double", {SQL_DOUBLE, 54, 53}},
    {"real", {SQL_DOUBLE, 54, 53}},
    {"timestamp", {SQL_TIMESTAMP, 32, 3}},
    {"datetime", {SQL_TIMESTAMP, 32, 3}},
    {"time", {SQL_TIME, 8, 0}},
    {"date", {SQL_DATE, 10, 0}},
    {"text", {SQL_LONGVARCHAR, 65536, 0}},
    {"memo", {SQL_LONGVARCHAR, 65536, 0}},
    {"longvarchar", {SQL_LONGVARCHAR, 65536, 0}},
    {"bool", {SQL_BIT, 1, 1}},
    {"bit", {SQL_BIT, 1, 1}},
    {"bigint", {SQL_BIGINT, 20, 19}},
    {"blob", {SQL_BINARY, 255, 0}},
    {"varbinary", {SQL_VARBINARY, 255, 0}},
    {"longvarbinary", {SQL_LONGVARBINARY, 65536, 0}},
};

}  // namespace

SqliteDeclaredType DescribeSqliteType(std::string_view declared) {
  const std::string_view type = charclass::TrimBlanks(declared);
  SqliteDeclaredType described;
  for (const SqliteTypeRow& row : kSqliteTypeRows) {
    if (charclass::StartsWithNoCase(type, row.prefix)) {
      described = row.type;
      break;
    }
  }
  const size_t open = type.find('(');
  if (open == std::string_view::npos) return described;
  const std::string inside(type.substr(open + 1));
  char* end = nullptr;
  const long size = std::strtol(inside.c_str(), &end, 10);
  if (end == inside.c_str()) return described;
  described.size = static_cast<int>(size);
  described.precision = static_cast<int>(size);
  while (charclass::IsSpace(*end)) ++end;
  if (*end == ',') {
    const char* digits = end + 1;
    const long precision = std::strtol(digits, &end, 10);
    if (end != digits) described.precision = static_cast<int>(precision);
  }
  return described;
}

std::string SqliteTypeBaseName(std::string_view declared) {
  const size_t open = declared.find('(');
  return std::string(charclass::TrimBlanks(open == std::string_view::npos ? declared : declared.substr(0, open)));
}

}  // namespace platform
