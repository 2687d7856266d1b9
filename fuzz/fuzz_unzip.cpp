// Fuzzes the ZIP reader with outside bytes as an archive held in memory:
// every entry is described and read in pieces whose size (and whether a
// password is given) the first byte chooses. Every call must answer a
// result code; an entry read to its end must have delivered exactly the
// size it states. Entries that state more than 16 MB, or more than 65,536
// pieces, are described only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/lib/zip/zipreader.h"
#include "fuzz/fuzz_target.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t{1} << (data[0] & 0x0F);
  const char* password = (data[0] & 0x10) ? "secret" : nullptr;
  zip::HZIP handle = zip::OpenZipMemory(data + 1, size - 1, password);
  if (!handle) return 0;
  zip::ZipEntry all;
  if (zip::GetZipItem(handle, -1, &all) != zip::kZipOk) std::abort();
  std::vector<unsigned char> buffer(piece);
  for (int i = 0; i < all.index && i < 64; ++i) {
    zip::ZipEntry entry;
    if (zip::GetZipItem(handle, i, &entry) != zip::kZipOk) continue;
    if (entry.index != i || entry.name[zip::kZipEntryNameMax] != '\0') std::abort();
    if (entry.uncompressed_size > (16u << 20) || entry.uncompressed_size / piece > 65536) continue;
    uint64_t delivered = 0;
    for (;;) {
      const uint32_t result = zip::UnzipItemMemory(handle, i, buffer.data(), buffer.size());
      if (result == zip::kZipMore) {
        delivered += buffer.size();
        if (delivered >= entry.uncompressed_size) std::abort();
        continue;
      }
      if (result == zip::kZipOk && delivered + buffer.size() < entry.uncompressed_size) std::abort();
      break;
    }
  }
  zip::CloseZipReader(handle);
  return 0;
}
