// Character classes and case-blind comparisons with fixed meanings.
//
// The classes are those of the C library's "C" locale, written out so that
// they never change with the machine's locale; bytes from 0x80 up belong to
// none of them. Case-blind comparisons use the one Windows-1252 case table
// (platform/codepage), which under UTF-8 folds ASCII letters only and keeps
// each multi-byte character whole. Everything that classifies characters or compares
// names without case uses these, never <cctype>.
#pragma once

#include <string_view>

#include "platform/codepage.h"

namespace charclass {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAlpha(char c) { return IsUpper(c) || IsLower(c); }
constexpr bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
constexpr bool IsXDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Blank, tab, newline, vertical tab, form feed and carriage return.
constexpr bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Blank and tab only.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }
constexpr bool IsControl(char c) { return (c >= 0 && c < ' ') || c == 0x7F; }

// The value of a hexadecimal digit, or -1.
constexpr int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text without leading, trailing, or leading and trailing blanks and tabs.
constexpr std::string_view TrimLeftBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}
constexpr std::string_view TrimRightBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}
constexpr std::string_view TrimBlanks(std::string_view s) { return TrimLeftBlanks(TrimRightBlanks(s)); }

// Equal without regard to case (codepage::EqualsNoCase).
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  return codepage::EqualsNoCase(a.data(), a.size(), b.data(), b.size());
}

// EqualsNoCase for secrets: the time taken depends on the lengths only,
// never on where the texts first differ.
inline bool SecretEqualsNoCase(std::string_view given, std::string_view secret) {
  if (given.size() != secret.size()) return false;
  unsigned difference = 0;
  for (size_t i = 0; i < secret.size(); ++i) {
    difference |= codepage::ToLower1252(static_cast<unsigned char>(given[i])) ^
                  codepage::ToLower1252(static_cast<unsigned char>(secret[i]));
  }
  return difference == 0;
}

// Whether text begins with prefix, without regard to case.
inline bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Whether text ends with suffix, without regard to case.
inline bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace charclass
