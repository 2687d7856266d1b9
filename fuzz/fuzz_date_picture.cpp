// Fuzzes the picture reader and writer of GDateTime and the character-class
// pictures. The input is a picture, a line feed and a text; a value the
// reader accepts must be consistent.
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
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\n');
  const std::string picture = input.substr(0, split);
  const std::string text = split == std::string::npos ? std::string() : input.substr(split + 1);

  for (bool lenient : {false, true}) {
    GDateTime value;
    if (value.ParsePicture(text.c_str(), picture.c_str(), lenient)) {
      if (!IsConsistent(value, 0) || value.IsUnset()) abort();
      value.Format(picture.c_str(), -1);
    } else if (!value.IsUnset()) {
      abort();
    }
  }

  GDateTime sample;
  sample.SetDays(DayNumber(17, 5, 2023) + 0.5, 6);
  sample.Format(picture.c_str(), -1);
  MatchPicture(text.c_str(), picture.c_str());
  return 0;
}
