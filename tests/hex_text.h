// Test helper: bytes written as lower-case hexadecimal digits, two a byte.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace testing_support {

// The n bytes at bytes as "0a1b...".
inline std::string HexText(const unsigned char* bytes, size_t n) {
  std::string text;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    text += two;
  }
  return text;
}

// The bytes of a string as "0a1b...".
inline std::string HexText(const std::string& bytes) {
  return HexText(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace testing_support
