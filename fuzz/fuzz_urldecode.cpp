// Fuzzes URL decoding of request parameters: the decoder works in place on
// a C text and must never read or write past its end, whatever "%" and "%u"
// sequences it meets; decoding an encoded text must give the text back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/base/codecs.h"
#include "fuzz/fuzz_target.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  // The decoder sees the input up to its first NUL, exactly sized.
  const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
  std::vector<char> text(data, data + length);
  text.push_back('\0');
  UrlDecode(text.data());
  if (std::strlen(text.data()) > length) std::abort();

  GStr plain(reinterpret_cast<const char*>(data), length);
  GStr encoded = plain;
  UrlEncode(encoded);
  std::vector<char> round(encoded.c_str(), encoded.c_str() + encoded.GetLength() + 1);
  UrlDecode(round.data());
  if (plain != round.data()) std::abort();
  return 0;
}
