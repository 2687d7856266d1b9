// Fuzzes the RSA key text reader with outside texts: the first byte chooses
// whether the pass phrase of the seed keys is given, the rest is the text.
// Malformed texts, hostile lengths and keys that do not import give an empty
// result, never an error or a large allocation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base/cryptcontext.h"
#include "common/base/cryptkey.h"
#include "common/base/exceptions.h"
#include "fuzz/fuzz_target.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static refptr<CryptContext> context = new CryptContext;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    context->ImportKeyText(text.c_str(), data[0] & 1 ? "correct horse" : nullptr, false);
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    std::abort();
  }
  return 0;
}
