// How db_create_record types the values of a record source by the column's
// SQL type: numbers become literals read whole, texts, dates and bytes go
// as parameters (an empty file as no bytes), blank values become NULL or
// D005, and values that do not read as their type raise their own error.
// Checked as statement parts and as rows stored on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <string>

#include "common/db/dbtable.h"
#include "common/lib/dbrecord.h"
#include "common/lib/dbvalues.h"
#include "tests/lib/db_func_fixture.h"

namespace testing_support {
namespace {

// The code of the error gathered, else "NULL", the literal, or "?" and the
// text the parameter sends.
std::string Typed(int sql_type, uint32_t size, int16_t nullable, const char* text) {
  GDBColumn column;
  column.name = "c";
  column.type = static_cast<int16_t>(sql_type);
  column.size = size;
  column.nullable = nullable;
  DbGatheredError errors("db_create_record", "t", "input::rec", nullptr);
  ZenItem value;
  value.SetString(text);
  const DbTypedValue typed = TypeDbValue(value, column, "input::rec.c", errors);
  if (errors.Any()) return errors.First()->GetCode().c_str();
  switch (typed.kind) {
    case DbTypedValue::Kind::kNull:
      return value.GetData() ? "NULL with payload" : "NULL";
    case DbTypedValue::Kind::kLiteral:
      return std::string("literal ") + typed.literal.c_str();
    case DbTypedValue::Kind::kParameter:
      return std::string("? ") + value.GetCStr().c_str();
  }
  return "";
}

TEST(DbValueTypingTest, EachTypeGroupEntersTheStatementByItsRule) {
  struct Case {
    int sql_type;
    uint32_t size;
    int16_t nullable;
    const char* text;
    const char* typed;
  };
  const Case cases[] = {
      {4, 10, 1, " 42 ", "literal  42"},
      {4, 10, 1, "4 2", "D007"},
      {4, 10, 1, "0x10", "D007"},
      {4, 10, 1, "0 OR 1=1", "D007"},
      {-5, 19, 1, "-12", "literal -12"},
      {3, 10, 1, "3,5", "literal 3.5"},
      {3, 10, 1, "1,000.5", "D006"},
      {8, 15, 1, "inf", "D006"},
      {8, 15, 1, "nan(1)", "D006"},
      {8, 15, 1, "0x1p3", "D006"},
      {8, 15, 1, "1e3", "literal 1e3"},
      {8, 15, 1, "14162E", "D006"},
      {8, 15, 1, "-.5e-2", "literal -.5e-2"},
      {4, 10, 1, "   ", "NULL"},
      {4, 10, 0, "   ", "D005"},
      {4, 10, 1, "\t\r\n", "NULL"},
      {12, 5, 1, "abcdef", "D008"},
      {12, 5, 1, "", "? "},
      {12, 5, 0, "   ", "?    "},
      {-9, 5, 1, "abcde", "? abcde"},
      {9, 10, 1, "2024-02-30", "D009"},
      {9, 10, 1, "03.02.2024", "? 2024-02-03"},
      {10, 8, 1, "25:99", "D010"},
      {10, 8, 1, "12:30", "? 12:30:00"},
      {11, 19, 1, "nonsense", "D011"},
      {11, 19, 1, "2024-02-03 12:30:45", "? 2024-02-03 12:30:45"},
      {-3, 4, 1, "", "NULL"},
      {-3, 4, 0, "", "D005"},
      {-3, 4, 1, "abcde", "D008"},
      {-11, 36, 1, "  ", "NULL"},
      // A type without a rule of its own goes as a parameter, so that the
      // lists stay well-formed whatever its text holds.
      {-360, 0, 1, "x'); DROP TABLE t; --", "? x'); DROP TABLE t; --"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Typed(c.sql_type, c.size, c.nullable, c.text), c.typed) << c.sql_type << " '" << c.text << "'";
  }
}

// A binary of no bytes (an empty file) is a value of its own, also where the
// column takes NULL; an empty text is not.
TEST(DbValueTypingTest, AnEmptyBinaryIsSentAsNoBytes) {
  for (const int16_t nullable : {int16_t{1}, int16_t{0}}) {
    GDBColumn column;
    column.name = "c";
    column.type = -3;
    column.size = 4;
    column.nullable = nullable;
    DbGatheredError errors("db_create_record", "t", "input::rec", nullptr);
    ZenItem value;
    value.SetBinary(nullptr, 0);
    const DbTypedValue typed = TypeDbValue(value, column, "input::rec.c", errors);
    EXPECT_FALSE(errors.Any()) << nullable;
    EXPECT_EQ(typed.kind, DbTypedValue::Kind::kParameter) << nullable;
    EXPECT_EQ(value.Type(), ZEN_BINARY) << nullable;
    EXPECT_EQ(value.GetBinaryLength(), 0) << nullable;
  }
}

TEST(DbValueTypingTest, TooLongValuesNameTheirLengthAndTheLimit) {
  GDBColumn column;
  column.name = "v";
  column.type = 12;
  column.size = 5;
  DbGatheredError errors("db_create_record", "t", "input::rec", nullptr);
  ZenItem value;
  value.SetString("abcdef");
  TypeDbValue(value, column, "input::rec.v", errors);
  ASSERT_TRUE(errors.Any());
  EXPECT_EQ(errors.First()->GetParam("datalen")->GetCStr(), "6");
  EXPECT_EQ(errors.First()->GetParam("length")->GetCStr(), "5");
  EXPECT_EQ(errors.First()->GetField(), "input::rec.v");
}

TEST(DbValueTypingTest, KeyLiteralsDependOnTypeAndFunction) {
  struct Case {
    int sql_type;
    DbKeyFunction function;
    const char* text;
    const char* literal;
  };
  const Case cases[] = {
      {12, DbKeyFunction::kCreate, "O'Brien", "'O''Brien'"},
      {-9, DbKeyFunction::kCreate, "O'Brien", "N'O''Brien'"},
      {-11, DbKeyFunction::kCreate, "ab-cd", "'ab-cd'"},
      {9, DbKeyFunction::kCreate, "2024-01-02", "'2024-01-02'"},
      {9, DbKeyFunction::kDeleteSingle, "2024-01-02", "D034"},
      {-154, DbKeyFunction::kCreate, "10:00", "D034"},
      {-154, DbKeyFunction::kUpdate, "10:00", "'10:00'"},
      {4, DbKeyFunction::kCreate, " 7 ", " 7"},
      {4, DbKeyFunction::kCreate, "0 OR 1=1", "D007"},
      {4, DbKeyFunction::kCreate, "1;x", "D007"},
      {2, DbKeyFunction::kCreate, "2,5", "2.5"},
      {2, DbKeyFunction::kDeleteSingle, "2,50", "2.50"},
      {2, DbKeyFunction::kCreate, "2.5 OR 1=1", "D006"},
      {-4, DbKeyFunction::kCreate, "ab", "D034"},
  };
  for (const Case& c : cases) {
    GDBColumn column;
    column.name = "k";
    column.type = static_cast<int16_t>(c.sql_type);
    DbGatheredError errors("db_create_record", "t", "input::rec", nullptr);
    GStr condition;
    const bool written = AppendDbKeyLiteral(condition, c.function, column, c.text, "input::rec.k", errors);
    EXPECT_EQ(written ? std::string(condition.c_str()) : std::string(errors.First()->GetCode().c_str()), c.literal)
        << c.sql_type << " '" << c.text << "'";
  }
}

using DbValuesTest = DbFuncTest;

// The SQL text that reads a binary column as "NULL" or "bytes " and its
// length.
std::string StoredBytes(const std::string& column) {
  return "CASE WHEN " + column + " IS NULL THEN 'NULL' ELSE 'bytes ' || length(" + column + ") END";
}

// Each case inserts one row with id and one column's value and reads back
// what was stored ("NULL" for NULL), or gives the error the call raised.
TEST_P(DbValuesTest, ValuesAreStoredOrRefusedByType) {
  Sql({"DROP TABLE IF EXISTS vals_rows", "DROP TABLE IF EXISTS vals_strict", "DROP TABLE IF EXISTS vals_text",
       "CREATE TABLE vals_text (id integer primary key, s varchar(5) not null)",
       "CREATE TABLE vals_rows (id integer primary key, n integer, f double precision, v varchar(5), dt date, "
       "b " + std::string(GetParam() == Backend::kSqlite ? "blob" : "bytea") + ")",
       "CREATE TABLE vals_strict (id integer primary key, nn integer not null)"});
  struct Case {
    const char* table;
    const char* column;
    const char* value;
    const char* stored;
  };
  const Case cases[] = {
      {"vals_rows", "n", " 42 ", "42"},
      {"vals_rows", "n", "4 2", "D007"},
      {"vals_rows", "n", "0x10", "D007"},
      {"vals_rows", "f", "3,5", "3.5"},
      {"vals_rows", "f", "1,000.5", "D006"},
      {"vals_rows", "n", "   ", "NULL"},
      {"vals_strict", "nn", "   ", "D005"},
      {"vals_rows", "v", "abcdef", "D008"},
      // An empty text is NULL only where the column takes NULL.
      {"vals_rows", "v", "", "NULL"},
      {"vals_text", "s", "", ""},
      {"vals_rows", "dt", "2024-02-30", "D009"},
      {"vals_rows", "dt", "03.02.2024", "2024-02-03"},
      {"vals_rows", "b", "", "NULL"},
  };
  const std::string prefix = schema_.empty() ? "" : schema_ + ".";
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    const PageRun run = runner_.RunText("${db_create_record('" + std::string(c.table) + "', [id => " +
                                        std::to_string(id) + ", " + c.column + " => '" + c.value +
                                        "'], [commit => true])}");
    std::string outcome = run.exception ? run.Code() : "";
    if (!run.exception) {
      outcome = QueryDirect(GetParam() == Backend::kSqlite ? kSqliteDsn : kPostgresDsn,
                            "SELECT CASE WHEN " + std::string(c.column) + " IS NULL THEN 'NULL' ELSE CAST(" +
                                c.column + " AS VARCHAR(40)) END FROM " + prefix + c.table +
                                " WHERE id = " + std::to_string(id));
    }
    EXPECT_EQ(outcome, c.stored) << c.column << " '" << c.value << "'";
  }
}

// An empty file is stored as a binary of no bytes, in a column that takes
// NULL and in one that does not; an empty text stays NULL.
TEST_P(DbValuesTest, AnEmptyFileIsStoredAsNoBytesNotAsNull) {
  const std::string blob = GetParam() == Backend::kSqlite ? "blob" : "bytea";
  Sql({"DROP TABLE IF EXISTS vals_files",
       "CREATE TABLE vals_files (id integer primary key, b " + blob + ", bn " + blob + " not null)"});
  struct Case {
    const char* values;
    const char* stored;
  };
  const Case cases[] = {
      {"b => ansi2utf8(''), bn => ansi2utf8('')", "bytes 0|bytes 0"},
      {"b => '', bn => utf82wide('')", "NULL|bytes 0"},
      {"b => utf82wide('ab'), bn => ansi2utf8('')", "bytes 4|bytes 0"},
  };
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    const PageRun run = runner_.RunText("${db_create_record('vals_files', [id => " + std::to_string(id) + ", " +
                                        c.values + "], [commit => true])}");
    ASSERT_FALSE(run.exception) << c.values << ": " << run.Code();
    EXPECT_EQ(Committed("SELECT " + StoredBytes("b") + " || '|' || " + StoredBytes("bn") + " FROM " +
                        Table("vals_files") + " WHERE id = " + std::to_string(id)),
              c.stored)
        << c.values;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DbValuesTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

}  // namespace
}  // namespace testing_support
