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

}  // namespace testing_support
