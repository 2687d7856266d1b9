// Fuzzes the code-page conversions with outside texts: any bytes of any
// supported page convert without failing, and UTF-8 produced from them
// converts back to UTF-16 unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base/codecs.h"
#include "common/base/exceptions.h"
#include "fuzz/fuzz_target.h"
#include "platform/codepage.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  static const unsigned kPages[] = {codepage::kUtf8, 1252, 850, 437, 1250, 1251, 932, 936, 50220, 65000};
  if (size == 0) return 0;
  const unsigned page = kPages[data[0] % std::size(kPages)];
  const GStr text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    const GStr utf8 = ToUtf8(text, page);
    if (FromUtf8(utf8, codepage::kUtf8) != utf8) std::abort();
    FromUtf8(text, page);
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    std::abort();
  }
  return 0;
}
