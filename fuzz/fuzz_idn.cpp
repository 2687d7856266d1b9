// Fuzzes the domain-name conversions: the input goes, as an ANSI text,
// through idn_encode and idn_decode via the registry of the general tables,
// and, read as UTF-16 units (unpaired surrogates included), straight
// through the platform's IdnToAscii and IdnToUnicode. A built-in must end
// with a string or a coded error of the built-ins; a platform conversion
// must fail with the invalid-name or short-buffer error or give a
// terminated result within its buffer, all ASCII from IdnToAscii.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/base/zendata.h"
#include "fuzz/fuzz_builtin_call.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"
#include "platform/idn.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "tools/zeval_session.h"

namespace {

// The units a conversion may write, as the built-ins give it.
constexpr size_t kIdnFuzzUnits = 256;

// Calls the built-in name with text; a value must be a string.
void CallIdnBuiltin(ZenFuncs& funcs, const char* name, const ZenItem& text) {
  ZenItem args;
  args.SetList();
  args.ListAdd(text, GStr(), true);
  const refptr<ZenItem> result = FuzzCallBuiltin(funcs, name, args);
  if (result && result->Type() != ZEN_STRING) std::abort();
}

// Runs a platform conversion over the units and checks what it gives.
void CheckConversion(size_t (*convert)(const char16_t*, size_t, char16_t*, size_t), const std::vector<char16_t>& units,
                     bool ascii) {
  std::vector<char16_t> output(kIdnFuzzUnits);
  const size_t written = convert(units.data(), units.size(), output.data(), output.size());
  if (written == 0) {
    const unsigned error = platform::GetLastError();
    if (error != platform::ERROR_INVALID_NAME && error != platform::ERROR_INSUFFICIENT_BUFFER) std::abort();
    return;
  }
  if (written > output.size() || output[written - 1] != 0) std::abort();
  for (size_t i = 0; ascii && i + 1 < written; ++i) {
    if (output[i] == 0 || output[i] > 0x7F) std::abort();
  }
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  static ZEvalHost* host = new ZEvalHost();
  ZEvalSession session;
  ZenFuncs& funcs = *host->ZenFuncPtr();
  const ZenItem text(ZenItemData::NewString(reinterpret_cast<const char*>(data), static_cast<long>(size)));
  CallIdnBuiltin(funcs, "idn_encode", text);
  CallIdnBuiltin(funcs, "idn_decode", text);
  std::vector<char16_t> units(size / 2);
  for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  CheckConversion(platform::IdnToAscii, units, true);
  CheckConversion(platform::IdnToUnicode, units, false);
  return 0;
}
