// Fuzzes the ZIP writer's compressor: any bytes, repeated so that long inputs
// slide the window and handed out in pieces of any size, compress without a
// failed internal check and inflate with zlib back to themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/lib/zip/deflate.h"
#include "fuzz/fuzz_target.h"
#include "tests/lib/zip_test_data.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  // One compressor for every input, as a writer keeps one for its entries.
  static zip::Deflater deflater;
  if (size < 2) return 0;
  // The first byte picks the repeat count, the second the source's piece size.
  const size_t repeats = 1 + data[0] % 64;
  const size_t piece = 1 + static_cast<size_t>(data[1]) * 257;
  const std::string unit(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string input;
  for (size_t i = 0; i < repeats; ++i) input += unit;
  size_t read = 0;
  std::string packed;
  uint64_t length = 0;
  const bool ok = deflater.Compress(
      [&](unsigned char* buffer, size_t wanted) -> long {
        const size_t n = std::min({wanted, piece, input.size() - read});
        std::copy_n(input.data() + read, n, buffer);
        read += n;
        return static_cast<long>(n);
      },
      [&](const unsigned char* bytes, size_t n) {
        packed.append(reinterpret_cast<const char*>(bytes), n);
        return true;
      },
      &length);
  if (!ok || !deflater.Error().empty() || length != packed.size()) std::abort();
  if (testing_support::InflateRaw(packed) != input) std::abort();
  return 0;
}
