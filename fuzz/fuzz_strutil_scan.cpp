// Fuzzes the scanners that read page text and error texts from outside
// (bracket matching, identifier and variable-reference lengths) and the C and
// quote unescapes. Bracket matching is checked against a plain recursive
// matcher, also when the text comes in pieces; the escapes must round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/base/bracketscan.h"
#include "common/base/strutil.h"
#include "fuzz/fuzz_target.h"

namespace {

char ClosingOf(char open) {
  switch (open) {
    case '"': return '"';
    case '\'': return '\'';
    case '(': return ')';
    case '<': return '>';
    case '[': return ']';
    case '{': return '}';
    default: return '\0';
  }
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

// Bracket matching written as the rule reads, with one call per nested group.
int RecursiveMatch(const char* text) {
  const char open = text[0];
  const char close = ClosingOf(open);
  if (!close) return -1;
  bool in_comment = false;
  for (size_t i = 1; text[i]; ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (!text[++i]) return 0;
      continue;
    }
    if (in_comment) {
      if (c == close) return static_cast<int>(i);
      if (c == '\n') in_comment = false;
      continue;
    }
    if ((open == '<' || open == '{') && c == '/' && text[i + 1] == '/') {
      in_comment = true;
      ++i;
      continue;
    }
    if (c == close) return static_cast<int>(i);
    if (!IsQuote(open) && ((c == open && c != '<') || IsQuote(c))) {
      const int nested = RecursiveMatch(text + i);
      if (nested <= 0) return 0;
      i += static_cast<size_t>(nested);
    }
  }
  return 0;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const char* text = bytes.c_str();  // the C text ends at the first NUL
  const int length = static_cast<int>(std::strlen(text));

  const int match = MatchBracket(text);
  Check(match == RecursiveMatch(text));
  Check(match < length);
  if (match > 0) Check(text[match] == ClosingOf(text[0]));

  // The same text (with the bytes after a NUL) fed in pieces whose length
  // the last byte picks.
  BracketScan scan;
  const size_t piece = size > 0 ? 1 + data[size - 1] % 7 : 1;
  for (size_t at = 0; at < size; at += piece) scan.Feed(std::string_view(bytes).substr(at, piece));
  Check(scan.Feed(std::string_view("", 1)) == match);

  for (int flags = 0; flags < 8; ++flags) {
    const int n = IdentifierLength(text, flags & 1, flags & 2, flags & 4);
    Check(n >= 0 && n <= length);
  }
  const int reference = VarRefLength(text);
  Check(reference >= 0 && reference <= length);

  std::string unescaped(text);
  UnescapeC(unescaped.data());
  Check(std::strlen(unescaped.c_str()) <= static_cast<size_t>(length));

  GStr c_text(text);
  EscapeC(c_text);
  std::string round_trip(c_text.view());
  UnescapeC(round_trip.data());
  Check(std::string_view(round_trip.c_str()) == text);

  GStr quoted(bytes);
  EscapeQuotes(quoted);
  StripSlashes(quoted);
  Check(quoted.view() == bytes);
  return 0;
}
