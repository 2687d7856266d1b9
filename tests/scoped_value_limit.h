// Test helper: lowers the size limit of values to 1 MiB for one scope and
// puts the product's 256 MiB back. A case of the limit then builds values a
// few bytes past 1 MiB: the same checks run, on a 256th of the bytes.
#pragma once

#include <cstddef>

#include "common/base/valuelimit.h"
#include "common/base/zendata.h"

namespace testing_support {

// The limit in force while a ScopedValueLimit lives, and its text in W037.
inline constexpr size_t kTestValueLimit = size_t{1} << 20;
inline constexpr char kTestValueLimitText[] = "1048576 bytes";

class ScopedValueLimit {
 public:
  ScopedValueLimit() { SetMaxValueBytesForTest(kTestValueLimit); }
  ~ScopedValueLimit() { SetMaxValueBytesForTest(kMaxValueBytes); }
  ScopedValueLimit(const ScopedValueLimit&) = delete;
  ScopedValueLimit& operator=(const ScopedValueLimit&) = delete;
};

}  // namespace testing_support
