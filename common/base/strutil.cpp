// Text utilities: escapes.
#include "common/base/strutil.h"

#include <array>

namespace {

// Bytes that HtmlEscape replaces.
constexpr std::array<bool, 256> MakeHtmlSpecials() {
  std::array<bool, 256> table{};
  for (int c = 1; c < 32; ++c) table[c] = true;
  constexpr unsigned char kMarkup[] = {'\'', '"', '&', '<', '>', 0x80};
  for (unsigned char c : kMarkup) table[c] = true;
  return table;
}
constexpr std::array<bool, 256> kHtmlSpecials = MakeHtmlSpecials();

}  // namespace

GStr HtmlEscape(const GStr& text) {
  const size_t n = text.GetLength();
  const char* data = text.c_str();
  size_t first = 0;
  while (first < n && !kHtmlSpecials[static_cast<unsigned char>(data[first])]) ++first;
  if (first == n) return text;

  GStr result(data, first);
  for (size_t i = first; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (!kHtmlSpecials[c]) {
      result += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\'': result += "&#39;"; break;
      case '"': result += "&#34;"; break;
      case '&': result += "&amp;"; break;
      case '<': result += "&lt;"; break;
      case '>': result += "&gt;"; break;
      case 0x80: result += "&#8364;"; break;
      default: result.AppendFormat("&#%d;", c); break;
    }
  }
  return result;
}
