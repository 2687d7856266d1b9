// Column values of the record-source built-ins: the blank rule, the typing
// table, key-condition literals, parameters sent at execution and the
// OUTPUT clause with its read-back.
#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <string_view>

#include "common/base/datetime.h"
#include "common/base/gassert.h"
#include "common/base/strutil_escape.h"
#include "common/base/tracer.h"
#include "common/db/dbstmt.h"
#include "common/db/dbtable.h"
#include "common/lib/dbrecord.h"
#include "common/lib/dbvalues.h"
#include "common/page/scope.h"

namespace {

// The type codes of each group; every other code is of the "other" group.
struct DbTypeGroupRow {
  int sql_type;
  DbTypeGroup group;
};
constexpr DbTypeGroupRow kDbTypeGroupRows[] = {
    {SQL_CHAR, DbTypeGroup::kCharacter},
    {SQL_VARCHAR, DbTypeGroup::kCharacter},
    {SQL_LONGVARCHAR, DbTypeGroup::kCharacter},
    {SQL_WCHAR, DbTypeGroup::kCharacter},
    {SQL_WVARCHAR, DbTypeGroup::kCharacter},
    {SQL_WLONGVARCHAR, DbTypeGroup::kCharacter},
    {-152, DbTypeGroup::kCharacter},  // SQL Server's xml
    {SQL_GUID, DbTypeGroup::kGuid},
    {SQL_BINARY, DbTypeGroup::kBinary},
    {SQL_VARBINARY, DbTypeGroup::kBinary},
    {SQL_LONGVARBINARY, DbTypeGroup::kBinary},
    {SQL_BIT, DbTypeGroup::kInteger},
    {SQL_TINYINT, DbTypeGroup::kInteger},
    {SQL_BIGINT, DbTypeGroup::kInteger},
    {SQL_INTEGER, DbTypeGroup::kInteger},
    {SQL_SMALLINT, DbTypeGroup::kInteger},
    {SQL_NUMERIC, DbTypeGroup::kDecimal},
    {SQL_DECIMAL, DbTypeGroup::kDecimal},
    {SQL_FLOAT, DbTypeGroup::kDecimal},
    {SQL_REAL, DbTypeGroup::kDecimal},
    {SQL_DOUBLE, DbTypeGroup::kDecimal},
    {SQL_DATE, DbTypeGroup::kDate},
    {SQL_TIME, DbTypeGroup::kTime},
    {-154, DbTypeGroup::kTime},  // SQL Server's time
    {SQL_TIMESTAMP, DbTypeGroup::kTimestamp},
};

// SQL Server's time type: a key literal only where its update compares it.
constexpr int kDbSqlServerTime = -154;

// The wide character types, whose literals are N'...'.
bool IsDbWideType(int sql_type) {
  return sql_type == SQL_WCHAR || sql_type == SQL_WVARCHAR || sql_type == SQL_WLONGVARCHAR;
}

// Whether every byte of the text has a code from 1 to 32 (an empty text
// too).
bool IsDbBlankText(const GStr& text) {
  for (const char c : text.view()) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 1 || code > 32) return false;
  }
  return true;
}

// "'" + the text with every "'" doubled + "'", after prefix.
GStr DbQuotedLiteral(const char* prefix, const GStr& text) {
  GStr doubled = text;
  DoubleChar(doubled, '\'');
  return prefix + ("'" + doubled + "'");
}

// The value's date-time after converting it, or null when it has none.
const GDateTime* DbDateTimeOf(ZenItem& value) {
  value.CastTo(ZEN_DATETIME);
  return value.GetData() ? value.GetData()->GetDateTime() : nullptr;
}

// Gathers an error of a value that does not read as its type.
void GatherDbValueError(DbGatheredError& errors, int number, const GStr& field_name, const GDBColumn& column,
                        const GStr& text) {
  errors.Column(number, field_name, column.name).SetParam("value", text);
}

// Digits with an optional sign, at most one point (with a digit on either
// side) and an optional exponent of "e" or "E", a sign and digits.
bool IsPlainDbDecimal(std::string_view text) {
  size_t at = 0;
  const auto digits = [&text, &at] {
    const size_t from = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - from;
  };
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  size_t mantissa = digits();
  if (at < text.size() && text[at] == '.') {
    ++at;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  return at == text.size();
}

// Traces the value a parameter sends (text: the value's text).
void TraceDbValue(GTraceScope& trace, const GStr& name, const ZenItem& value, const GStr& text) {
  if (!value.GetData()) {
    trace.Printf("Field '%s' value: NULL", name.c_str());
  } else if (value.Type() == ZEN_BINARY) {
    trace.Printf("Field '%s' value: %ld bytes of binary data", name.c_str(), value.GetBinaryLength());
  } else {
    trace.Printf("Field '%s' value: '%.100s' %s", name.c_str(), text.c_str(),
                 text.GetLength() > 100 ? "(truncated to 100 chars)" : "");
  }
}

}  // namespace

DbTypeGroup GetDbTypeGroup(int sql_type) {
  for (const DbTypeGroupRow& row : kDbTypeGroupRows) {
    if (row.sql_type == sql_type) return row.group;
  }
  return DbTypeGroup::kOther;
}

bool ReadDbInteger(const GStr& text, GStr& number) {
  number = text.Trimmed(1);
  long long value = 0;
  int consumed = -1;
  return std::sscanf(number.c_str(), "%lld%n", &value, &consumed) == 1 && consumed >= 0 &&
         static_cast<size_t>(consumed) >= number.GetLength();
}

bool ReadDbDecimal(const GStr& text, GStr& number) {
  number = text.Trimmed(1);
  for (size_t i = 0; i < number.GetLength(); ++i) {
    if (number[i] == ',') number.SetAt(i, '.');
  }
  // Only plain decimal syntax may enter the statement text: the reader
  // also takes "inf", "nan(...)", hexadecimal forms and an exponent mark
  // without digits ("1e").
  if (!IsPlainDbDecimal(number.view().substr(number.GetLength() - number.Trimmed(0).GetLength()))) return false;
  double value = 0;
  int consumed = -1;
  return std::sscanf(number.c_str(), "%lf%n", &value, &consumed) == 1 && consumed >= 0 &&
         static_cast<size_t>(consumed) >= number.GetLength();
}

DbTypedValue TypeDbValue(ZenItem& value, const GDBColumn& column, const GStr& field_name, DbGatheredError& errors) {
  DbTypedValue typed;
  const DbTypeGroup group = GetDbTypeGroup(column.type);
  const GStr text = value.GetCStr();
  bool blank = false;
  if (group == DbTypeGroup::kBinary) {
    // A binary of no bytes (an empty file) is a value of its own; only
    // what gives no binary, or an empty text, is missing.
    const bool given_binary = value.Type() == ZEN_BINARY;
    value.CastTo(ZEN_BINARY);
    blank = value.Type() != ZEN_BINARY || (!given_binary && value.GetBinaryLength() == 0);
  } else if (group != DbTypeGroup::kCharacter) {
    blank = IsDbBlankText(text);
  }
  if (blank) {
    value.Reset();
    if (column.nullable != 1) errors.Column(5, field_name, column.name);
    return typed;
  }
  typed.kind = DbTypedValue::Kind::kParameter;
  switch (group) {
    case DbTypeGroup::kCharacter:
    case DbTypeGroup::kGuid:
    case DbTypeGroup::kBinary: {
      const size_t length = group == DbTypeGroup::kBinary ? static_cast<size_t>(value.GetBinaryLength())
                                                          : text.GetLength();
      if (column.size != 0 && length > column.size) {
        GErrMsg& message = errors.Column(8, field_name, column.name);
        message.SetParam("value", text);
        message.SetParamInt("datalen", static_cast<long>(length));
        message.SetParamInt("length", static_cast<long>(column.size));
      }
      break;
    }
    case DbTypeGroup::kInteger:
    case DbTypeGroup::kDecimal: {
      const bool integer = group == DbTypeGroup::kInteger;
      if (!(integer ? ReadDbInteger(text, typed.literal) : ReadDbDecimal(text, typed.literal))) {
        GatherDbValueError(errors, integer ? 7 : 6, field_name, column, text);
      }
      typed.kind = DbTypedValue::Kind::kLiteral;
      value.SetString(typed.literal.c_str(), static_cast<long>(typed.literal.GetLength()));
      break;
    }
    case DbTypeGroup::kDate:
    case DbTypeGroup::kTime:
    case DbTypeGroup::kTimestamp: {
      const GDateTime* time = DbDateTimeOf(value);
      const bool no_date = !time || time->GetDayNumber() == 0;
      const bool no_time = !time || time->GetSeconds() < 0;
      if (group == DbTypeGroup::kDate && no_date) {
        GatherDbValueError(errors, 9, field_name, column, text);
      } else if (group == DbTypeGroup::kTime && no_time) {
        GatherDbValueError(errors, 10, field_name, column, text);
      } else if (group == DbTypeGroup::kTimestamp && no_date && no_time) {
        GatherDbValueError(errors, 11, field_name, column, text);
      } else {
        const GStr sent = group == DbTypeGroup::kDate   ? time->Format("YYYY-MM-DD", 0)
                          : group == DbTypeGroup::kTime ? time->Format("hh:mm:ss", 0)
                                                        : time->Format(nullptr, -1);
        value.SetString(sent.c_str(), static_cast<long>(sent.GetLength()));
        break;
      }
      value.SetString(text.c_str(), static_cast<long>(text.GetLength()));
      break;
    }
    case DbTypeGroup::kOther:
      // A type the table has no rule for: its text goes as a parameter,
      // which keeps the statement well-formed whatever the text holds.
      break;
  }
  return typed;
}

bool AppendDbKeyLiteral(GStr& condition, DbKeyFunction function, const GDBColumn& column, const GStr& text,
                        const GStr& field_name, DbGatheredError& errors) {
  const DbTypeGroup group = GetDbTypeGroup(column.type);
  GStr literal;
  bool written = true;
  if (column.type == kDbSqlServerTime) {
    written = function == DbKeyFunction::kUpdate;
    literal = DbQuotedLiteral("", text);
  } else if (group == DbTypeGroup::kCharacter || group == DbTypeGroup::kGuid) {
    literal = DbQuotedLiteral(IsDbWideType(column.type) ? "N" : "", text);
  } else if (group == DbTypeGroup::kDate || group == DbTypeGroup::kTime || group == DbTypeGroup::kTimestamp) {
    written = function != DbKeyFunction::kDeleteSingle;
    literal = DbQuotedLiteral("", text);
  } else if (group == DbTypeGroup::kInteger) {
    if (!ReadDbInteger(text, literal)) {
      GatherDbValueError(errors, 7, field_name, column, text);
      return false;
    }
  } else if (group == DbTypeGroup::kDecimal) {
    if (!ReadDbDecimal(text, literal)) {
      GatherDbValueError(errors, 6, field_name, column, text);
      return false;
    }
  } else {
    written = false;
  }
  if (!written) {
    errors.Column(34, field_name, column.name);
    return false;
  }
  condition += literal;
  return true;
}

void ExecuteDbValues(GDBStmt& statement, const GStr& sql, const std::vector<refptr<ZenItem>>& values,
                     const std::vector<const GDBColumn*>& params, const char* assertion, GTraceScope& trace) {
  // The same text comes again for the next record of the same shape: the
  // connection keeps it prepared.
  statement.PrepareCached(sql);
  const size_t count = values.size();
  // The texts of the parameters, kept in place while the statement runs.
  std::vector<GStr> texts(count);
  for (size_t k = 0; k < count; ++k) {
    if (params[k] && values[k]->GetData() && values[k]->Type() != ZEN_BINARY) texts[k] = values[k]->GetCStr();
  }
  // The SQLite driver loses a value sent at execution when it waits for a
  // lock before it runs the statement: there each value is bound in place
  // with its length, which keeps it out of the statement text all the same.
  const bool in_place = statement.TakesWholeValues();
  SQLUSMALLINT number = 0;
  for (size_t k = 0; k < count; ++k) {
    if (!params[k]) continue;
    const ZenItem& value = *values[k];
    const bool binary = value.Type() == ZEN_BINARY;
    const SQLLEN length = binary ? value.GetBinaryLength() : static_cast<SQLLEN>(texts[k].GetLength());
    const SQLSMALLINT c_type = binary ? SQL_C_BINARY : SQL_C_CHAR;
    if (!in_place) {
      statement.BindParameterAtExec(++number, c_type, params[k], length);
      continue;
    }
    TraceDbValue(trace, params[k]->name, value, texts[k]);
    if (!value.GetData()) {
      statement.BindParameterBytes(++number, c_type, nullptr, SQL_NULL_DATA, params[k]);
    } else {
      statement.BindParameterBytes(++number, c_type, binary ? value.GetBinaryData() : texts[k].c_str(), length,
                                   params[k]);
    }
  }
  if (statement.Execute() != SQL_NEED_DATA) return;
  size_t next = 0;
  SQLPOINTER token = nullptr;
  while (statement.ParamData(&token) == SQL_NEED_DATA) {
    while (next < count && !params[next]) ++next;
    if (next >= count) ThrowAssertFailure(assertion, "func_dbvalues.cpp", __LINE__);
    const ZenItem& value = *values[next];
    TraceDbValue(trace, params[next]->name, value, texts[next]);
    if (!value.GetData()) {
      statement.PutData(nullptr, SQL_NULL_DATA);
    } else if (value.Type() == ZEN_BINARY) {
      statement.PutData(value.GetBinaryData(), value.GetBinaryLength());
    } else {
      statement.PutData(texts[next].c_str(), static_cast<SQLLEN>(texts[next].GetLength()));
    }
    ++next;
  }
}

void DbOutputColumns::Add(const GDBColumn& column, int index) {
  output_ += output_.IsEmpty() ? "OUTPUT " : ", ";
  output_.AppendFormat("INSERTED.%s", column.quoted_name.c_str());
  declare_ += declare_.IsEmpty() ? "DECLARE @T TABLE (\n" : ",\n";
  declare_.AppendFormat("\t%s %s", column.quoted_name.c_str(),
                        GDBStmt::TypeName(column.type, static_cast<int>(column.size), column.digits).c_str());
  columns_[static_cast<size_t>(index)] = &column;
}

bool DbOutputColumns::Decide(bool base_named, int sql_server_version, bool asked) {
  if (!output_.IsEmpty() && base_named && sql_server_version >= 9 && asked) return true;
  output_ = GStr();
  declare_ = GStr();
  return false;
}

bool DbOutputColumns::ReadBack(GDBStmt& statement, long row_count, const GStr& base_name) {
  if (row_count >= 0) return false;
  while (statement.NumResultCols() == 0) {
    if (!statement.MoreResults()) return false;
  }
  if (!statement.Fetch()) return false;
  GScopeStack* stack = GScopeStack::Current();
  SQLUSMALLINT number = 0;
  for (const GDBColumn* column : columns_) {
    if (!column) continue;
    const refptr<ZenItem> value = statement.ReadData(++number, column->type, column->digits);
    if (stack) stack->SetVariable(GStr::Printf("%.128s.%s", base_name.c_str(), column->name.c_str()), value.get());
  }
  return true;
}
