// Table and column names as SQL identifiers.
#include "common/db/sqlname.h"

#include "common/base/strutil_escape.h"

namespace {

// A character of an unquoted name part.
bool IsSqlNameChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         byte >= 0x80;
}

// The length of the name part at the start of text: a quoted identifier or
// a run of name characters; 0 when there is none.
size_t SqlNamePartLength(std::string_view text) {
  if (text.empty() || text[0] != '"') {
    size_t length = 0;
    while (length < text.size() && IsSqlNameChar(text[length])) ++length;
    return length;
  }
  for (size_t at = 1; at < text.size(); ++at) {
    if (text[at] == '\0') return 0;
    if (text[at] != '"') continue;
    if (at + 1 < text.size() && text[at + 1] == '"') {
      ++at;
      continue;
    }
    // An empty quoted identifier names nothing.
    return at > 1 ? at + 1 : 0;
  }
  return 0;
}

}  // namespace

bool IsSqlIdentifierName(std::string_view name) {
  for (;;) {
    const size_t part = SqlNamePartLength(name);
    if (part == 0) return false;
    name.remove_prefix(part);
    if (name.empty()) return true;
    if (name[0] != '.') return false;
    name.remove_prefix(1);
  }
}

GStr QuoteSqlIdentifier(const GStr& name) {
  GStr inner = name;
  DoubleChar(inner, '"');
  return "\"" + inner + "\"";
}
