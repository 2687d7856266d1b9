// Test helpers: value lines of the registry file's .reg text format.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace testing_support {

// A string value line: "name"="value", with "\" and '"' escaped.
inline std::string Text(const std::string& name, const std::string& value) {
  std::string escaped;
  for (char c : value) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return "\"" + name + "\"=\"" + escaped + "\"\n";
}

// A DWORD value line: "name"=dword:xxxxxxxx.
inline std::string Dword(const std::string& name, int32_t value) {
  char line[128];
  std::snprintf(line, sizeof line, "\"%s\"=dword:%08x\n", name.c_str(), static_cast<uint32_t>(value));
  return line;
}

// The hex bytes of a value line, "xx,xx,...".
inline std::string HexBytes(const std::string& bytes) {
  std::string hex;
  for (unsigned char byte : bytes) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    if (!hex.empty()) hex += ',';
    hex += pair;
  }
  return hex;
}

// An expandable string value line: "name"=hex(2): with the text (ASCII) in
// UTF-16LE and its NUL.
inline std::string ExpandText(const std::string& name, const std::string& value) {
  std::string utf16;
  for (char c : value + '\0') {
    utf16 += c;
    utf16 += '\0';
  }
  return "\"" + name + "\"=hex(2):" + HexBytes(utf16) + "\n";
}

// A binary value line: "name"=hex:xx,....
inline std::string Binary(const std::string& name, const std::string& bytes) {
  return "\"" + name + "\"=hex:" + HexBytes(bytes) + "\n";
}

}  // namespace testing_support
