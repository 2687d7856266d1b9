// Reading the RSA key text block line by line.
#include "common/base/keytext.h"

namespace {

// A line without its trailing blanks, tabs, carriage returns and line feeds.
std::string_view TrimEnd(std::string_view line) {
  const size_t end = line.find_last_not_of(" \t\r\n");
  return end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
}

// The decimal value of a "_length" setting: an optional sign, then digits
// up to the first other character; saturated at KeyTextBlock::kMaxLength.
long DecimalValue(std::string_view text) {
  size_t pos = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) pos = 1;
  long value = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    value = value * 10 + (text[pos] - '0');
    if (value > KeyTextBlock::kMaxLength) value = KeyTextBlock::kMaxLength;
  }
  return negative ? -value : value;
}

}  // namespace

KeyTextBlock ReadKeyText(std::string_view text) {
  KeyTextBlock block;
  while (!text.empty()) {
    const size_t feed = text.find('\n');
    const std::string_view line = TrimEnd(text.substr(0, feed));
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
    if (!block.open) {
      if (line == kKeyTextStart) block.open = true;
      continue;
    }
    if (!line.empty() && line[0] == '_') {
      const size_t equals = line.find('=');
      const std::string_view name = line.substr(0, equals);
      const std::string_view value = equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1);
      if (name == "_length") block.length = DecimalValue(value);
      if (name == "_enigma") block.enigma = GStr(value.data(), value.size());
      continue;
    }
    block.data.Append(line.data(), line.size());
    block.data += "\n";
    if (line == kKeyTextEnd) block.open = false;
  }
  return block;
}
