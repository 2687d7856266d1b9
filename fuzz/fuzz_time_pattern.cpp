// Fuzzes the expansion of file name patterns with local-time fields, which
// come from the service's configuration (log file, move destinations). A
// pattern without "%" must come back unchanged but for its backslashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_target.h"
#include "service/svclog.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const GStr expanded = expand_time_pattern(GStr(text.data(), text.size()), 1718445600);
  if (!text.empty() && text.size() < 4000 && text.find('%') == std::string::npos &&
      text.find('\0') == std::string::npos) {
    std::string plain = text;
    for (char& c : plain) {
      if (c == '\\') c = '/';
    }
    if (expanded.view() != plain) std::abort();
  }
  return 0;
}
