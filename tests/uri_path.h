// Test helper: a file's path as the path of a URI reference, for the places
// that take a URI (an XSLT document() argument, a file: URL), so that a
// temporary folder with a blank in its name still makes a valid URI.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace testing_support {

// path with each byte other than a letter, a digit, "-._~" and "/"
// percent-encoded ("/tmp/a b" gives "/tmp/a%20b").
inline std::string UriPath(const std::string& path) {
  std::string encoded;
  for (const char c : path) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        std::string_view("-._~/").find(c) != std::string_view::npos) {
      encoded += c;
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", byte);
      encoded += escape;
    }
  }
  return encoded;
}

}  // namespace testing_support
