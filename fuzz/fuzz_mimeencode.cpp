// Fuzzes the mail encoders with outside texts (header values, bodies): the
// RFC 2047 encoded words and quoted-printable lines must stay within their
// alphabet and line lengths, and quoted-printable must decode back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base/codecs.h"
#include "fuzz/fuzz_target.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes quoted-printable; the body's line ends come back as "\n".
std::string DecodeQuotedPrintable(const GStr& text) {
  std::string out;
  const char* s = text.c_str();
  const size_t n = text.GetLength();
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '=' && i + 2 < n && s[i + 1] == '\r' && s[i + 2] == '\n') {
      i += 2;
    } else if (s[i] == '=') {
      if (i + 2 >= n || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) std::abort();
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '\r') {
      if (i + 1 >= n || s[i + 1] != '\n') std::abort();
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const GStr input(reinterpret_cast<const char*>(data), size);

  GStr header = input;
  if (MimeEncodeWord(header, "utf-8")) {
    for (char c : header.view()) {
      if (c != '\r' && c != '\n' && (c < 0x21 || c > 0x7E) && c != ' ') std::abort();
    }
  }

  GStr body = input;
  MimeEncodeWord(body, nullptr);
  size_t column = 0;
  for (char c : body.view()) {
    if (c == '\n') {
      column = 0;
      continue;
    }
    if (c != '\r' && ++column > 76) std::abort();
  }
  // Bodies come back with "\r\n" line ends as "\n" and a final line end.
  std::string expected;
  for (size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\r' && i + 1 < size && data[i + 1] == '\n') continue;
    expected += c;
  }
  if (!expected.empty() && expected.back() != '\n') expected += '\n';
  if (DecodeQuotedPrintable(body) != expected) std::abort();
  return 0;
}
