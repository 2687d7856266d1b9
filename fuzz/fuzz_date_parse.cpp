// Fuzzes the free-form date reader and the HTTP date reader, which read
// texts from pages, records and request headers. A value the reader accepts
// must be consistent and must read back from its own default text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base/datetime.h"
#include "common/base/datetime_parse.h"
#include "fuzz/date_fuzz_common.h"
#include "fuzz/fuzz_target.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FixFuzzClock();
  const std::string text(reinterpret_cast<const char*>(data), size);

  GDateTime value;
  value.Parse(text.c_str());
  if (!IsConsistent(value, -1)) abort();
  if (!value.IsUnset()) {
    const GStr written = value.Format(nullptr, -1);
    GDateTime back;
    back.Parse(written.c_str());
    if (GDateTime::Compare(back, value) != 0 || back.GetDayNumber() != value.GetDayNumber() ||
        back.GetSeconds() != value.GetSeconds()) {
      abort();
    }
  }

  const int64_t t = ParseHttpDate(text.c_str());
  if (t < 0) abort();
  return 0;
}
