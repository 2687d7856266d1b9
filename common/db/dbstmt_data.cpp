// Statements: input parameters (bound buffers or data sent at execution),
// column data read piece by piece or as values by SQL type, column
// attributes and the text form of SQL types.
#include <sqlext.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/databuffer.h"
#include "common/base/datetime.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dberror.h"
#include "common/db/dbstmt.h"
#include "common/db/dbstmt_run.h"
#include "common/db/dbtable.h"
#include "common/db/sqlitefile.h"
#include "platform/charclass.h"
#include "platform/odbccalls.h"

namespace {

// The largest piece PutData sends in one call.
constexpr SQLLEN kPutPiece = 0x40000;

// The DBMS whose driver takes each parameter value in one SQLPutData call
// only (a second piece fails or crashes it).
constexpr char kOnePieceDBMS[] = "SQLite";

// Characters of a text parameter shown in its log line.
constexpr size_t kShownChars = 30;

// ReadData's buffers: short character data, long data read in one call,
// and the pieces of longer data.
constexpr SQLLEN kCharBuffer = 2048;
constexpr int kLongInOneCall = 32766;
constexpr int kLongPiece = 16384;

// Fraction digits a date-time value can carry (drivers may report more).
constexpr int kMaxFractionDigits = 6;

constexpr SQLSMALLINT kFirstAttrBuffer = 128;

// SQL type codes the ODBC 2 headers do not name.
constexpr int kSqlTimeWithFraction = -154;
constexpr int kSqlDateTimeOffset = -155;
constexpr int kSqlXml = -152;

// The length of a NUL-terminated text without its trailing white space.
long RightTrimmedLength(const char* text) {
  size_t length = std::strlen(text);
  while (length > 0 && charclass::IsSpace(text[length - 1])) --length;
  return static_cast<long>(length);
}

const char* Plural(long count) { return count == 1 ? "" : "s"; }

// The fraction digits a number read by its SQL type shows: the scale of
// exact decimals, none for integers, the default for floating point.
int NumberPrecision(int sql_type, int scale) {
  if (sql_type == SQL_NUMERIC || sql_type == SQL_DECIMAL) return scale;
  if (sql_type == SQL_FLOAT || sql_type == SQL_REAL || sql_type == SQL_DOUBLE) return ZenItemData::kDefaultPrecision;
  return 0;
}

// The bytes of a blob in the text form SQLite's driver gives it ("X'0A1B'");
// false for any other text.
bool ReadSqliteBlobText(std::string_view text, std::string* bytes) {
  if (text.size() < 3 || (text[0] != 'X' && text[0] != 'x') || text[1] != '\'' || text.back() != '\'') return false;
  const std::string_view digits = text.substr(2, text.size() - 3);
  if (digits.size() % 2 != 0) return false;
  bytes->clear();
  bytes->reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int high = charclass::HexValue(digits[i]);
    const int low = charclass::HexValue(digits[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

// The C type and buffer size ReadData reads a column of the SQL type with
// when it is bound ({0, 0}: read by SQLGetData only).
struct ReadBinding {
  SQLSMALLINT c_type;
  SQLLEN size;
};
ReadBinding ReadBindingOf(int sql_type) {
  switch (sql_type) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_WVARCHAR:
    case SQL_WCHAR:
      return {SQL_C_CHAR, kCharBuffer};
    case SQL_NUMERIC:
    case SQL_DECIMAL:
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIGINT:
    case SQL_FLOAT:
    case SQL_REAL:
    case SQL_DOUBLE:
      return {SQL_C_DOUBLE, sizeof(double)};
    case SQL_DATE:
    case SQL_TIME:
    case SQL_TIMESTAMP:
    case kSqlTimeWithFraction:
      return {SQL_C_TIMESTAMP, sizeof(TimestampRecord)};
    case SQL_BIT:
      return {SQL_C_LONG, sizeof(SQLINTEGER)};
    default:
      return {0, 0};
  }
}

// A timestamp column's value of the record: its text kept when the text
// shows it (IsShownTimestamp), else the datetime read now.
refptr<ZenItem> TimestampValue(const TimestampRecord& record, int sql_type, int digits) {
  if (sql_type == SQL_TIMESTAMP && IsShownTimestamp(record, digits)) {
    char text[kShownTimestampLength];
    WriteShownTimestamp(record, text);
    return new ZenItem(ZenItemData::NewTimestampText(std::string_view(text, sizeof text)));
  }
  refptr<ZenItem> value = new ZenItem();
  value->SetSqlValue(record, sql_type, digits);
  return value;
}

// TimestampValue into a payload held alone, in place where it can be.
bool ReplaceTimestamp(ZenItemData& payload, const TimestampRecord& record, int sql_type, int digits) {
  if (sql_type == SQL_TIMESTAMP && IsShownTimestamp(record, digits)) {
    char text[kShownTimestampLength];
    WriteShownTimestamp(record, text);
    return payload.ReplaceTimestampText(std::string_view(text, sizeof text));
  }
  return payload.ReplaceDateTime(ZenItem::SqlDateTime(record, sql_type, digits));
}

// Buffers of bound columns start at multiples of this, so that every value
// is aligned for its type.
constexpr size_t kBoundAlignment = alignof(std::max_align_t);

// How one SQL type is written: a fixed text, or a pattern with the size
// (and the scale); some have their own text for size 0, or for a scale.
struct TypeNameRow {
  int sql_type;
  const char* text;        // with %d for the size (and the scale)
  const char* unsized;     // for size 0, or null
  const char* with_scale;  // with %d for a scale of 1 or more, or null
};

constexpr TypeNameRow kTypeNames[] = {
    {SQL_CHAR, "CHAR(%d)", nullptr, nullptr},
    {SQL_VARCHAR, "VARCHAR(%d)", "VARCHAR(MAX)", nullptr},
    {SQL_LONGVARCHAR, "LONG VARCHAR", nullptr, nullptr},
    {SQL_WCHAR, "WCHAR(%d)", nullptr, nullptr},
    {SQL_WVARCHAR, "WVARCHAR(%d)", "WVARCHAR(MAX)", nullptr},
    {SQL_WLONGVARCHAR, "LONG WVARCHAR", nullptr, nullptr},
    {SQL_DECIMAL, "DECIMAL(%d,%d)", nullptr, nullptr},
    {SQL_NUMERIC, "NUMERIC(%d,%d)", nullptr, nullptr},
    {SQL_TINYINT, "TINYINT", nullptr, nullptr},
    {SQL_SMALLINT, "SMALLINT", nullptr, nullptr},
    {SQL_INTEGER, "INTEGER", nullptr, nullptr},
    {SQL_BIGINT, "BIGINT", nullptr, nullptr},
    {SQL_REAL, "REAL", nullptr, nullptr},
    {SQL_FLOAT, "FLOAT", nullptr, nullptr},
    {SQL_DOUBLE, "DOUBLE", nullptr, nullptr},
    {SQL_BIT, "BIT", nullptr, nullptr},
    {SQL_BINARY, "BINARY(%d)", nullptr, nullptr},
    {SQL_VARBINARY, "VARBINARY(%d)", "VARBINARY(MAX)", nullptr},
    {SQL_LONGVARBINARY, "LONG VARBINARY", nullptr, nullptr},
    {SQL_DATE, "DATE", nullptr, nullptr},
    {SQL_TIME, "TIME", nullptr, "TIME(%d)"},
    {kSqlTimeWithFraction, "TIME", nullptr, "TIME(%d)"},
    {SQL_TIMESTAMP, "DATETIME", nullptr, "DATETIME2(%d)"},
    {kSqlDateTimeOffset, "DATETIMEOFFSET", nullptr, nullptr},
    {kSqlXml, "XML", nullptr, nullptr},
    {SQL_GUID, "UNIQUEIDENTIFIER", nullptr, nullptr},
};

}  // namespace

void GDBStmt::Bind(SQLUSMALLINT number, SQLSMALLINT c_type, SQLPOINTER buffer, const GDBColumn* column, bool at_exec,
                   SQLLEN length, bool sized) {
  SQLSMALLINT sql_type = 0;
  SQLULEN size = 0;
  SQLSMALLINT digits = 0;
  if (column) {
    sql_type = column->type;
    size = column->size;
    digits = column->digits;
  } else {
    // The driver describes the parameters of a prepared text only.
    if (run_directly_) PrepareOwnHandle();
    SQLSMALLINT nullable = 0;
    const auto describe = [&] { return platform::odbc::SQLDescribeParam(hstmt, number, &sql_type, &size, &digits, &nullable); };
    SQLRETURN rc = Run("SQLDescribeParam", describe);
    if (!SQL_SUCCEEDED(rc)) {
      SetLastError("SQLDescribeParam", rc);
      if (!RenewLink()) last_error->Throw();
      rc = Run("SQLDescribeParam", describe);
      if (!SQL_SUCCEEDED(rc)) Fail("SQLDescribeParam", rc);
    }
  }
  SQLLEN* indicator = nullptr;
  if (at_exec) {
    indicator = &at_exec_indicators_[number];
    *indicator = length >= 0 ? SQL_LEN_DATA_AT_EXEC(length) : SQL_DATA_AT_EXEC;
  } else if (sized) {
    indicator = &at_exec_indicators_[number];
    *indicator = length;
  }
  const SQLLEN buffer_length = sized && length > 0 ? length : 0;
  const char* operation = at_exec ? "SQLBindParam" : "SQLBindParameter";
  const SQLRETURN rc = Run(operation, [&] {
    return platform::odbc::SQLBindParameter(hstmt, number, SQL_PARAM_INPUT, c_type, sql_type, size, digits, buffer,
                                            buffer_length, indicator);
  });
  if (!SQL_SUCCEEDED(rc)) Fail(operation, rc);
  param_bindings_.push_back({number, c_type, sql_type, size, digits, buffer, buffer_length, indicator});
  params_bound = true;
  if (at_exec) data_at_exec = true;
}

void GDBStmt::BindParameter(SQLUSMALLINT number, SQLSMALLINT c_type, SQLPOINTER buffer, const GDBColumn* column) {
  Bind(number, c_type, buffer, column, false);
}

void GDBStmt::BindParameterBytes(SQLUSMALLINT number, SQLSMALLINT c_type, const void* buffer, SQLLEN length,
                                 const GDBColumn* column) {
  Bind(number, c_type, const_cast<void*>(buffer), column, false, length, true);
}

void GDBStmt::BindParameterAtExec(SQLUSMALLINT number, SQLSMALLINT c_type, const GDBColumn* column, SQLLEN length) {
  // The parameter's number is its token: ParamData hands it back.
  Bind(number, c_type, reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(number)), column, true, length);
}

SQLRETURN GDBStmt::ParamData(SQLPOINTER* token) {
  const SQLRETURN rc = Run("SQLParamData", [&] { return platform::odbc::SQLParamData(hstmt, token); });
  ++param_number;
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NEED_DATA) Fail("SQLParamData", rc);
  needed_param_ = rc == SQL_NEED_DATA ? static_cast<SQLUSMALLINT>(reinterpret_cast<uintptr_t>(*token)) : 0;
  if (rc != SQL_NEED_DATA) sql += "\n-- last param, executing statement";
  return rc;
}

void GDBStmt::LogParam(const void* data, SQLLEN size) {
  if (size == SQL_NULL_DATA) {
    sql.AppendFormat("\n-- param %d is NULL", param_number);
  } else if (size == SQL_NTS) {
    const char* text = static_cast<const char*>(data);
    const long length = static_cast<long>(std::strlen(text));
    sql.AppendFormat("\n-- param %d is %ld char%s: '%.30s'", param_number, length, Plural(length), text);
    if (length > static_cast<long>(kShownChars)) {
      const long hidden = length - static_cast<long>(kShownChars);
      sql.AppendFormat("(+%ld char%s not shown)", hidden, Plural(hidden));
    }
  } else {
    sql.AppendFormat("\n-- param %d is %ld bytes of binary data", param_number, static_cast<long>(size));
  }
}

void GDBStmt::PutData(const void* data, SQLLEN size) {
  LogParam(data, size);
  GDBWaitClock& clock = GDBWaitClock::System();
  const double start = clock.NowMs();
  SQLLEN piece_limit = kPutPiece;
  if (TakesWholeValues()) {
    piece_limit = std::max<SQLLEN>(size, 1);
    // This driver stores as many bytes as the binding announced: data of a
    // length left open would be lost without a word.
    auto indicator = at_exec_indicators_.find(needed_param_);
    if (size >= 0 && indicator != at_exec_indicators_.end() && indicator->second == SQL_DATA_AT_EXEC) {
      last_error = new GDBError("SQLPutData", SQL_ERROR,
                                {{"HY090", 0, "The length of data sent at execution must be given when binding"}}, sql,
                                conn->GetContext()->GetDisplayName());
      last_error->Throw();
    }
  }
  const char* bytes = static_cast<const char*>(data);
  SQLLEN sent = 0;
  // A NULL or NUL-terminated value goes in one call; so does an empty one.
  do {
    const SQLLEN piece = size < 0 ? size : std::min(piece_limit, size - sent);
    SQLPOINTER at = const_cast<char*>(bytes + (size < 0 ? 0 : sent));
    SQLRETURN rc;
    while ((rc = platform::odbc::SQLPutData(hstmt, at, piece)) == SQL_STILL_EXECUTING) clock.Sleep(0);
    if (rc == SQL_SUCCESS_WITH_INFO) GDBEnv::Current().LogError("SQLPutData", rc, hdbc, hstmt);
    if (!SQL_SUCCEEDED(rc)) {
      GThreadState::Current(true)->AddDBWaitTime(clock.NowMs() - start);
      Fail("SQLPutData", rc);
    }
    if (size >= 0) sent += piece;
  } while (size >= 0 && sent < size);
  GThreadState::Current(true)->AddDBWaitTime(clock.NowMs() - start);
}

bool GDBStmt::TakesWholeValues() { return conn->GetDBMSName() == kOnePieceDBMS; }

int GDBStmt::GetData(SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER buffer, SQLLEN buffer_length) {
  SQLLEN indicator = 0;
  const SQLRETURN rc = Run("SQLGetData", [&] {
    return platform::odbc::SQLGetData(hstmt, column, c_type, buffer, buffer_length, &indicator);
  });
  if (rc == SQL_NO_DATA) return 0;
  if (!SQL_SUCCEEDED(rc)) Fail("SQLGetData", rc);
  // A truncated piece fills the buffer (character data leaves room for the
  // closing NUL).
  if (indicator >= buffer_length || (indicator == SQL_NO_TOTAL && rc == SQL_SUCCESS_WITH_INFO)) {
    return static_cast<int>(c_type == SQL_C_CHAR ? buffer_length - 1 : buffer_length);
  }
  return static_cast<int>(indicator);
}

int GDBStmt::GetDataSize(SQLUSMALLINT column) { return GetDataSize(column, SQL_C_BINARY); }

int GDBStmt::GetDataSize(SQLUSMALLINT column, SQLSMALLINT c_type) {
  SQLLEN indicator = 0;
  char empty = 0;
  const SQLRETURN rc =
      Run("SQLGetData", [&] { return platform::odbc::SQLGetData(hstmt, column, c_type, &empty, 0, &indicator); });
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) Fail("SQLGetData", rc);
  return static_cast<int>(indicator);
}

refptr<ZenItem> GDBStmt::ReadLong(SQLUSMALLINT column, bool binary) {
  refptr<ZenItem> value = new ZenItem();
  const SQLSMALLINT c_type = binary ? SQL_C_BINARY : SQL_C_CHAR;
  const int size = GetDataSize(column);
  if (size == SQL_NULL_DATA) return value;
  // SQLite gives a blob as text in its hex form ("X'0A1B'"), longer than
  // its bytes, where a text's bytes are its characters: read as text in one
  // piece of its length it is that form cut at the blob's length, and the
  // driver's binary reads of it differ with the columns bound. The form is
  // read whole and its bytes taken from it.
  if (!binary && size >= 0 && IsSqliteDbms(conn->GetDBMSName())) {
    const int text_size = GetDataSize(column, SQL_C_CHAR);
    if (text_size > size) {
      std::vector<char> text(static_cast<size_t>(text_size) + 1);
      const int count = std::max(GetData(column, SQL_C_CHAR, text.data(), text_size + 1), 0);
      const std::string_view form(text.data(), static_cast<size_t>(count));
      std::string bytes;
      if (ReadSqliteBlobText(form, &bytes) && bytes.size() == static_cast<size_t>(size)) {
        value->SetBinary(bytes.data(), static_cast<long>(bytes.size()));
      } else {
        value->SetString(form.data(), static_cast<long>(form.size()));
      }
      return value;
    }
  }
  if (size == SQL_NO_TOTAL || size > kLongInOneCall) {
    GDataBuffer pieces(kLongPiece, kLongPiece);
    std::vector<char> piece(kLongPiece);
    int count;
    while ((count = GetData(column, c_type, piece.data(), kLongPiece)) >= 1) pieces.Append(piece.data(), count);
    if (binary) {
      value->SetBinaryBuffer(pieces);
    } else {
      value->SetStringBuffer(pieces);
    }
  } else if (size >= 1) {
    std::vector<char> whole(static_cast<size_t>(size) + 1);
    const int count = std::max(GetData(column, c_type, whole.data(), size + 1), 0);
    if (binary) {
      value->SetBinary(whole.data(), count);
    } else {
      value->SetString(whole.data(), count);
    }
  } else if (binary) {
    value->SetBinary("", 0);
  } else {
    value->SetString("", 0);
  }
  return value;
}

refptr<ZenItem> GDBStmt::ReadText(SQLUSMALLINT column) {
  refptr<ZenItem> value = new ZenItem();
  char piece[kCharBuffer];
  piece[0] = '\0';
  int count = GetData(column, SQL_C_CHAR, piece, kCharBuffer);
  if (count == SQL_NULL_DATA) return value;
  // Most values fit in one piece and are taken from the buffer itself.
  // Each piece counts up to its first NUL. A piece that did not fill the
  // buffer was the last: the driver would answer the next read with no
  // data.
  GStr text;
  const char* data = piece;
  if (count >= kCharBuffer - 1) {
    for (; count >= 1; count = GetData(column, SQL_C_CHAR, piece, kCharBuffer)) {
      text += piece;
      if (count < kCharBuffer - 1) break;
    }
    data = text.c_str();
  }
  value->SetString(data, RightTrimmedLength(data));
  return value;
}

void GDBStmt::BindReadColumns(const std::vector<ReadColumn>& columns) {
  ReleaseReadColumns();
  if (columns_bound || columns.empty()) return;
  // Without SQLGetData on any column in any order, only the columns before
  // the first one read by SQLGetData are bound; without it on bound
  // columns, no character column is, since one longer than its buffer is
  // read again.
  const long extensions = conn->GetDataExtensions();
  const bool any_column = (extensions & SQL_GD_ANY_COLUMN) && (extensions & SQL_GD_ANY_ORDER);
  const bool read_again = (extensions & SQL_GD_BOUND) != 0;
  std::vector<BoundColumn> planned(columns.size());
  size_t size = 0;
  bool any_bound = false;
  for (size_t i = 0; i < columns.size(); ++i) {
    const ReadBinding binding = ReadBindingOf(columns[i].sql_type);
    if (binding.c_type == 0 || (binding.c_type == SQL_C_CHAR && !read_again)) {
      if (any_column) continue;
      break;
    }
    planned[i] = {binding.c_type, columns[i].sql_type, columns[i].scale, size};
    size += (static_cast<size_t>(binding.size) + kBoundAlignment - 1) / kBoundAlignment * kBoundAlignment;
    any_bound = true;
  }
  if (!any_bound) return;
  read_columns_ = std::move(planned);
  read_buffer_ = std::make_unique<char[]>(size);
  read_indicators_ = std::make_unique<SQLLEN[]>(read_columns_.size());
  for (size_t i = 0; i < read_columns_.size(); ++i) {
    const BoundColumn& bound = read_columns_[i];
    if (bound.c_type == 0) continue;
    const SQLRETURN rc = platform::odbc::SQLBindCol(hstmt, static_cast<SQLUSMALLINT>(i + 1), bound.c_type,
                                                    read_buffer_.get() + bound.offset,
                                                    ReadBindingOf(bound.sql_type).size, &read_indicators_[i]);
    // A driver that refuses a binding has every column read by SQLGetData.
    if (!SQL_SUCCEEDED(rc)) {
      ReleaseReadColumns();
      return;
    }
  }
}

void GDBStmt::ReleaseReadColumns() {
  if (read_columns_.empty()) return;
  platform::odbc::SQLFreeStmt(hstmt, SQL_UNBIND);
  read_columns_.clear();
  read_buffer_.reset();
  read_indicators_.reset();
}

bool GDBStmt::ReadColumnTruncated() const {
  for (size_t i = 0; i < read_columns_.size(); ++i) {
    const SQLLEN indicator = read_indicators_[i];
    if (read_columns_[i].c_type == SQL_C_CHAR && (indicator == SQL_NO_TOTAL || indicator >= kCharBuffer)) return true;
  }
  return false;
}

const char* GDBStmt::BoundBuffer(SQLUSMALLINT column, int sql_type, int scale, SQLSMALLINT* c_type,
                                 SQLLEN* indicator) const {
  if (column < 1 || column > read_columns_.size()) return nullptr;
  const BoundColumn& bound = read_columns_[column - 1];
  if (bound.c_type == 0 || bound.sql_type != sql_type || bound.scale != scale) return nullptr;
  *c_type = bound.c_type;
  *indicator = read_indicators_[column - 1];
  if (bound.c_type == SQL_C_CHAR && (*indicator == SQL_NO_TOTAL || *indicator >= kCharBuffer)) return nullptr;
  return read_buffer_.get() + bound.offset;
}

refptr<ZenItem> GDBStmt::ReadBound(SQLUSMALLINT column, int sql_type, int scale) {
  SQLSMALLINT c_type = 0;
  SQLLEN indicator = 0;
  const char* data = BoundBuffer(column, sql_type, scale, &c_type, &indicator);
  if (!data) return nullptr;
  const bool null = indicator == SQL_NULL_DATA;
  const int digits = std::clamp(scale, 0, kMaxFractionDigits);
  // A value's payload is made with it: no empty one cleared and set again.
  switch (c_type) {
    case SQL_C_CHAR:
      return null ? new ZenItem() : new ZenItem(ZenItemData::NewString(data, RightTrimmedLength(data)));
    case SQL_C_DOUBLE:
      return null ? new ZenItem()
                  : new ZenItem(ZenItemData::NewNumber(*reinterpret_cast<const double*>(data),
                                                       NumberPrecision(sql_type, scale)));
    case SQL_C_TIMESTAMP: {
      if (!null) return TimestampValue(*reinterpret_cast<const TimestampRecord*>(data), sql_type, digits);
      refptr<ZenItem> value = new ZenItem();
      value->SetDateTimeText("");
      return value;
    }
    default: {
      refptr<ZenItem> value = new ZenItem();
      if (!null) value->SetNumber(*reinterpret_cast<const SQLINTEGER*>(data), 0);
      return value;
    }
  }
}

bool GDBStmt::ReadDataInto(ZenItemData& payload, SQLUSMALLINT column, int sql_type, int scale) {
  SQLSMALLINT c_type = 0;
  SQLLEN indicator = 0;
  const char* data = BoundBuffer(column, sql_type, scale, &c_type, &indicator);
  if (!data || indicator == SQL_NULL_DATA) return false;
  const int digits = std::clamp(scale, 0, kMaxFractionDigits);
  if (c_type == SQL_C_CHAR) {
    const std::string_view text(data, static_cast<size_t>(RightTrimmedLength(data)));
    if (!payload.ReplaceString(text)) payload.SetString(text.data(), static_cast<long>(text.size()));
    return true;
  }
  if (c_type == SQL_C_DOUBLE) {
    const double number = *reinterpret_cast<const double*>(data);
    const int precision = NumberPrecision(sql_type, scale);
    if (!payload.ReplaceNumber(number, precision)) payload.SetNumber(number, precision);
    return true;
  }
  // A date or time goes only into one that holds a datetime already: made
  // anew, it costs what a new value costs.
  if (c_type == SQL_C_TIMESTAMP) {
    return ReplaceTimestamp(payload, *reinterpret_cast<const TimestampRecord*>(data), sql_type, digits);
  }
  return false;
}

refptr<ZenItem> GDBStmt::ReadData(SQLUSMALLINT column, int sql_type, int scale) {
  if (!read_columns_.empty()) {
    if (refptr<ZenItem> bound = ReadBound(column, sql_type, scale)) return bound;
  }
  refptr<ZenItem> value = new ZenItem();
  // The types a column may be bound for are read in the same C types.
  switch (ReadBindingOf(sql_type).c_type) {
    case SQL_C_CHAR:
      return ReadText(column);
    case SQL_C_DOUBLE: {
      double number = 0;
      if (GetData(column, SQL_C_DOUBLE, &number, sizeof number) < 1) return value;
      value->SetData(ZenItemData::NewNumber(number, NumberPrecision(sql_type, scale)));
      return value;
    }
    case SQL_C_TIMESTAMP: {
      TimestampRecord record{};
      static_assert(sizeof record == sizeof(SQL_TIMESTAMP_STRUCT), "the driver fills a timestamp record");
      if (GetData(column, SQL_C_TIMESTAMP, &record, sizeof record) < 1) {
        value->SetDateTimeText("");
        return value;
      }
      return TimestampValue(record, sql_type, std::clamp(scale, 0, kMaxFractionDigits));
    }
    case SQL_C_LONG: {
      SQLINTEGER bit = 0;
      if (GetData(column, SQL_C_LONG, &bit, sizeof bit) >= 1) value->SetNumber(bit, 0);
      return value;
    }
    default:
      break;
  }
  switch (sql_type) {
    case kSqlDateTimeOffset:
    case SQL_GUID: {
      char text[kCharBuffer];
      text[0] = '\0';
      if (GetData(column, SQL_C_CHAR, text, kCharBuffer) >= 0) value->SetString(text);
      return value;
    }
    case kSqlXml:
    case SQL_WLONGVARCHAR:
    case SQL_LONGVARCHAR:
      return ReadLong(column, false);
    case SQL_LONGVARBINARY:
    case SQL_VARBINARY:
    case SQL_BINARY:
      return ReadLong(column, true);
    default: {
      refptr<GErrMsg> message = new GErrMsg('D', 22, nullptr, "GDBStmt::ReadData");
      message->SetParamInt("type", sql_type);
      throw new GFatalExc(message.get(), true);
    }
  }
}

GDBStmt::ColumnDescription GDBStmt::DescribeCol(SQLUSMALLINT column) {
  SQLCHAR name[101] = {};
  SQLSMALLINT name_length = 0;
  SQLSMALLINT type = 0;
  SQLULEN size = 0;
  SQLSMALLINT decimals = 0;
  SQLSMALLINT nullable = 0;
  const SQLRETURN rc = Run("SQLDescribeCol", [&] {
    return platform::odbc::SQLDescribeCol(hstmt, column, name, sizeof name, &name_length, &type, &size, &decimals,
                                          &nullable);
  });
  if (!SQL_SUCCEEDED(rc)) Fail("SQLDescribeCol", rc);
  return {GStr(reinterpret_cast<const char*>(name)), type, static_cast<int>(std::min<SQLULEN>(size, INT32_MAX)), decimals};
}

const char* GDBStmt::ColAttributes(SQLUSMALLINT column, SQLUSMALLINT attribute) {
  if (!attr_buffer) {
    attr_buffer_size = kFirstAttrBuffer;
    attr_buffer = std::make_unique<char[]>(attr_buffer_size);
  }
  for (;;) {
    SQLSMALLINT length = 0;
    SQLLEN numeric = 0;
    attr_buffer[0] = '\0';
    const SQLRETURN rc = Run("SQLColAttributes", [&] {
      return platform::odbc::SQLColAttributes(hstmt, column, attribute, attr_buffer.get(), attr_buffer_size, &length,
                                              &numeric);
    });
    if (!SQL_SUCCEEDED(rc)) Fail("SQLColAttributes", rc);
    if (length < attr_buffer_size) return attr_buffer.get();
    attr_buffer_size = static_cast<SQLSMALLINT>(length + 1);
    attr_buffer = std::make_unique<char[]>(attr_buffer_size);
  }
}

GStr GDBStmt::TypeName(int sql_type, int size, int scale) {
  for (const TypeNameRow& row : kTypeNames) {
    if (row.sql_type != sql_type) continue;
    if (row.unsized && size == 0) return row.unsized;
    if (row.with_scale && scale >= 1) return GStr::Printf(row.with_scale, scale);
    return GStr::Printf(row.text, size, scale);
  }
  return GStr::Printf("(unknown type %d)", sql_type);
}
