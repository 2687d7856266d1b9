// Masking the passwords of a connection string.
#include "common/db/connmask.h"

#include <string>

// Walks the string one part at a time, each ending at a semicolon, and copies everything but
// password values unchanged, spacing and separators included. "PWD={a;b};UID=c" becomes
// "PWD=***;UID=c".
GStr MaskConnectionPasswords(const GStr& connection_string) {
  const std::string text(connection_string.view());
  std::string masked;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t equals = text.find('=', pos);
    size_t end = text.find(';', pos);
    // A part without an equals sign of its own is copied whole: in "DSN;UID=a" the first semicolon
    // comes before the equals sign.
    if (equals == std::string::npos || (end != std::string::npos && end < equals)) {
      const size_t stop = end == std::string::npos ? text.size() : end + 1;
      masked += text.substr(pos, stop - pos);
      pos = stop;
      continue;
    }
    const size_t key_begin = text.find_first_not_of(" \t", pos);
    const size_t key_end = text.find_last_not_of(" \t", equals - 1);
    const GStr key = key_begin < equals && key_end != std::string::npos && key_end >= key_begin
                         ? GStr(text.substr(key_begin, key_end - key_begin + 1).c_str())
                         : GStr();
    // A semicolon inside braces belongs to the value. An unclosed brace takes the rest of the
    // string, so a password cut short there is masked to the end.
    size_t value_end = equals + 1;
    if (value_end < text.size() && text[value_end] == '{') {
      const size_t close = text.find('}', value_end);
      value_end = close == std::string::npos ? text.size() : close + 1;
    }
    value_end = text.find(';', value_end);
    if (value_end == std::string::npos) value_end = text.size();
    masked += text.substr(pos, equals + 1 - pos);
    if (key.EqualsNoCase("PWD") || key.EqualsNoCase("PASSWORD")) {
      masked += "***";
    } else {
      masked += text.substr(equals + 1, value_end - equals - 1);
    }
    if (value_end < text.size()) masked += ';';
    pos = value_end + 1;
  }
  return GStr(masked.c_str());
}
