// Column values of the record-source built-ins: when a value is blank, how
// it is checked and typed by the column's SQL type (a literal in the
// statement text, NULL, or a "?" parameter whose data is sent at
// execution), the literals of key conditions, the sending of the
// parameters, and the OUTPUT clause whose values are read back into
// request variables.
#pragma once

#include <vector>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/base/zendata.h"

class DbGatheredError;
class GDBStmt;
class GTraceScope;
struct GDBColumn;

// The groups of ODBC SQL type codes that the values are typed by.
enum class DbTypeGroup { kCharacter, kGuid, kBinary, kInteger, kDecimal, kDate, kTime, kTimestamp, kOther };
DbTypeGroup GetDbTypeGroup(int sql_type);

// How a typed value enters the statement.
struct DbTypedValue {
  enum class Kind { kNull, kLiteral, kParameter };
  Kind kind = Kind::kNull;
  GStr literal;  // kLiteral: the text written into the statement
};

// Applies the blank rule and the typing of the column's type group to the
// value item (changed in place: a literal's text, a parameter's data, or
// no name and no payload for NULL). Errors (D005 to D011) are gathered.
DbTypedValue TypeDbValue(ZenItem& value, const GDBColumn& column, const GStr& field_name, DbGatheredError& errors);

// The built-ins whose key conditions differ in their literals.
enum class DbKeyFunction { kCreate, kUpdate, kDeleteSingle };

// Appends the literal of a key column's text to condition; false (and an
// error gathered, D006, D007 or D034) when none is written.
bool AppendDbKeyLiteral(GStr& condition, DbKeyFunction function, const GDBColumn& column, const GStr& text,
                        const GStr& field_name, DbGatheredError& errors);

// Whether the text, trimmed at the right end only, is one whole integer
// ("%lld" reading every character) or one whole decimal number of digits,
// point, sign and exponent (a "," counts as "."); number receives the
// trimmed text that enters the statement.
bool ReadDbInteger(const GStr& text, GStr& number);
bool ReadDbDecimal(const GStr& text, GStr& number);

// Prepares sql, binds each value of a parameter column (params[k]
// non-null for the k-th valued column), runs it and sends the values in
// order at execution; on a driver that takes each value in one piece only
// (SQLite's), the values are bound in place with their lengths instead.
// Either way no value enters the statement text. assertion names the
// check that the sending stays within the values. Each value is traced.
void ExecuteDbValues(GDBStmt& statement, const GStr& sql, const std::vector<refptr<ZenItem>>& values,
                     const std::vector<const GDBColumn*>& params, const char* assertion, GTraceScope& trace);

// The columns the database fills itself that an OUTPUT clause returns.
class DbOutputColumns {
 public:
  explicit DbOutputColumns(int column_count) : columns_(static_cast<size_t>(column_count), nullptr) {}

  // Adds the column at its table index to the OUTPUT and DECLARE lists.
  void Add(const GDBColumn& column, int index);
  // Whether the clause is used: columns to return, a base name to return
  // them under, a server of version 9 or later and the option asked for.
  // When it is not, the lists are emptied.
  bool Decide(bool base_named, int sql_server_version, bool asked);
  const GStr& OutputList() const { return output_; }
  // The DECLARE list, closed.
  GStr DeclareList() const { return declare_ + "\n)\n"; }
  // After the execution that changed rows (row_count: the statement's
  // count, negative for a batch): the first result with columns, whose
  // first row gives each output column's value, in table order, to the
  // request variable "<base name>.<column>". Whether values were read.
  bool ReadBack(GDBStmt& statement, long row_count, const GStr& base_name);

 private:
  std::vector<const GDBColumn*> columns_;
  GStr output_;
  GStr declare_;
};
