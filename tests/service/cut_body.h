// Test helper: a body source of 1 MB whose first bytes read and whose rest
// cannot be had, as a file cut short or failing while it is sent.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/body_source.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace testing_support {

// good_bytes of 'b', then result: 0 (the end came early) or -1 (a read
// failure, ERROR_IO_DEVICE).
inline platform::BodySource CutBody(size_t good_bytes, long result) {
  return {1 << 20, [good_bytes, result](uint64_t offset, char* buffer, size_t count) -> long {
            if (offset >= good_bytes) {
              if (result < 0) platform::SetLastError(platform::ERROR_IO_DEVICE);
              return result;
            }
            const size_t given = std::min<size_t>(count, good_bytes - offset);
            std::fill_n(buffer, given, 'b');
            return static_cast<long>(given);
          }};
}

}  // namespace testing_support
