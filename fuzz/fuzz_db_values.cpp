// Fuzzes the typing of posted values and the key-condition literals of the
// record built-ins: the first byte chooses the column's SQL type, the
// second its nullability and size, the rest is the value's text. Each text
// gives a coded error of the value rules, NULL, a parameter, or a literal
// that is one SQL token (a plain number, or a quoted text whose quotes are
// all doubled); anything else aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "common/base/exceptions.h"
#include "common/db/dbtable.h"
#include "common/lib/dbrecord.h"
#include "common/lib/dbvalues.h"
#include "fuzz/fuzz_target.h"

namespace {

// One type code of every group, and codes of no group.
constexpr int16_t kFuzzDbTypes[] = {1, 12, -1, -8, -9, -10, -152, -11, -2, -3, -4, -7, -6, -5, 4, 5,
                                    2, 3,  6,  7,  8,  9,   10,   -154, 11, 0, 91, 93, -360};

// A plain number as the value rules let it into the statement text, after
// the white space that may lead it.
bool IsFuzzDbNumber(const std::string& text) {
  static const std::regex number("[ \\t\\n\\v\\f\\r]*[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?");
  return std::regex_match(text, number);
}

// A quoted text ('...' or N'...') whose inner quotes all come in pairs.
bool IsFuzzDbQuoted(const std::string& text) {
  size_t start = text.rfind("N'", 0) == 0 ? 2 : 1;
  if (text.size() < start + 1 || text[start - 1] != '\'' || text.back() != '\'') return false;
  for (size_t i = start; i + 1 < text.size(); ++i) {
    if (text[i] != '\'') continue;
    if (i + 2 >= text.size() || text[i + 1] != '\'') return false;
    ++i;
  }
  return true;
}

// Whether the code is one the value rules may gather.
bool IsFuzzDbValueError(const GErrMsg* message) {
  const int number = message->GetNumber();
  return message->GetLetter() == 'D' && ((number >= 5 && number <= 11) || number == 34);
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  GDBColumn column;
  column.name = "c";
  column.quoted_name = "\"c\"";
  column.type = kFuzzDbTypes[data[0] % (sizeof kFuzzDbTypes / sizeof kFuzzDbTypes[0])];
  column.nullable = data[1] & 1;
  column.size = data[1] >> 1;
  const GStr text(reinterpret_cast<const char*>(data + 2), size - 2);
  try {
    DbGatheredError errors("db_create_record", "t", "input::rec", nullptr);
    ZenItem value;
    value.SetString(text.c_str(), static_cast<long>(text.GetLength()));
    const DbTypedValue typed = TypeDbValue(value, column, "input::rec.c", errors);
    if (errors.Any()) {
      if (!IsFuzzDbValueError(errors.First())) std::abort();
    } else if (typed.kind == DbTypedValue::Kind::kLiteral && !IsFuzzDbNumber(typed.literal.c_str())) {
      std::abort();
    }
    for (const DbKeyFunction function : {DbKeyFunction::kCreate, DbKeyFunction::kUpdate, DbKeyFunction::kDeleteSingle}) {
      DbGatheredError key_errors("db_create_record", "t", "input::rec", nullptr);
      GStr condition;
      if (AppendDbKeyLiteral(condition, function, column, text, "input::rec.c", key_errors)) {
        const std::string literal(condition.view());
        if (!IsFuzzDbNumber(literal) && !IsFuzzDbQuoted(literal)) std::abort();
      } else if (!key_errors.Any() || !IsFuzzDbValueError(key_errors.First())) {
        std::abort();
      }
    }
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    std::abort();
  }
  return 0;
}
