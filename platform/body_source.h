// A body that a transfer reads in pieces as it sends them (an open file, or
// bytes in memory), so that its size never has to fit in memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace platform {

// size: the bytes it holds. read: copies up to count bytes from offset into
// buffer and gives the count copied (0 only at or past the end), or -1 with
// the last error set when the source cannot be read. A source that gives 0
// before its size (a file cut short meanwhile) fails the transfer with
// ERROR_HANDLE_EOF.
struct BodySource {
  uint64_t size = 0;
  std::function<long(uint64_t offset, char* buffer, size_t count)> read;
};

// A source over length bytes in memory, which must outlive it.
inline BodySource MemoryBody(const void* bytes, size_t length) {
  return {length, [bytes, length](uint64_t offset, char* buffer, size_t count) -> long {
            if (offset >= length) return 0;
            const size_t copied = std::min(count, length - static_cast<size_t>(offset));
            std::memcpy(buffer, static_cast<const char*>(bytes) + offset, copied);
            return static_cast<long>(copied);
          }};
}

}  // namespace platform
