// Fuzzes json_decode with outside text, objects read as lists and as
// hashes; a call must end with a value or a coded error. What decodes is
// encoded (compact and indented) and decoded again, twice: the last two
// encodings must be the same text, so that writing and reading agree on
// every value the reader makes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/base/zendata.h"
#include "fuzz/fuzz_builtin_call.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"
#include "tools/zeval_session.h"

namespace {

// The text of a string value.
GStr JsonFuzzText(const refptr<ZenItem>& item) { return item ? item->GetCStr() : GStr(); }

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  static ZEvalHost* host = new ZEvalHost();
  ZEvalSession session;
  const ZenFuncs& funcs = *host->ZenFuncPtr();
  const ZenItem text(ZenItemData::NewString(reinterpret_cast<const char*>(data), static_cast<long>(size)));
  const ZenItem as_list(ZenItemData::NewBool(false));
  const ZenItem as_hash(ZenItemData::NewBool(true));
  CallFuzzedBuiltin(funcs, "json_decode", {&text, &as_hash});
  const refptr<ZenItem> decoded = CallFuzzedBuiltin(funcs, "json_decode", {&text, &as_list});
  if (!decoded) return 0;
  for (const ZenItem* pretty : {&as_list, &as_hash}) {
    // The first encoding writes numbers at their precision, which may
    // round them ("-3e-2" reads with precision 0 and is written "-0"); from
    // the value read back from it on, writing and reading must agree.
    const refptr<ZenItem> rounded = CallFuzzedBuiltin(funcs, "json_encode", {decoded.get(), pretty});
    if (!rounded) std::abort();
    const refptr<ZenItem> value = CallFuzzedBuiltin(funcs, "json_decode", {rounded.get(), &as_list});
    const refptr<ZenItem> encoded = value ? CallFuzzedBuiltin(funcs, "json_encode", {value.get(), pretty}) : nullptr;
    const refptr<ZenItem> again = encoded ? CallFuzzedBuiltin(funcs, "json_decode", {encoded.get(), &as_list}) : nullptr;
    if (!again) std::abort();
    const refptr<ZenItem> encoded_again = CallFuzzedBuiltin(funcs, "json_encode", {again.get(), pretty});
    if (JsonFuzzText(encoded_again) != JsonFuzzText(encoded)) std::abort();
  }
  return 0;
}
