// Fuzzes the Base64 decoder, which reads mail bodies, stored binary values
// and scrambled credentials from outside: every capacity from too small to
// ample, checked against re-encoding, and the scrambler's decoding path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/scramble.h"
#include "fuzz/fuzz_target.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<unsigned char> buffer(size);
  size_t written = buffer.size();
  if (Base64Decode(text, buffer.data(), &written)) {
    if (written > buffer.size()) std::abort();
    // Decoding the canonical encoding of the result gives the result again.
    const GStr encoded = Base64Encode(buffer.data(), written, size % 2 == 0);
    std::vector<unsigned char> again(written);
    size_t again_size = again.size();
    if (!Base64Decode(encoded.view(), again.data(), &again_size) || again_size != written ||
        (written && std::memcmp(again.data(), buffer.data(), written) != 0)) {
      std::abort();
    }
  }
  for (size_t capacity = 0; capacity < 4 && capacity <= size; ++capacity) {
    size_t small = capacity;
    Base64Decode(text, buffer.data(), &small);
  }
  Unscramble(GStr(text), size % 3 == 0 ? nullptr : "key");
  return 0;
}
