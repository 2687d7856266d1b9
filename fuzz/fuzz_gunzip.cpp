// Fuzzes gunzip with outside bytes as a gzip stream: a call must end with
// a value or a coded error, and a value must survive gzip and gunzip
// unchanged. Streams that state between 64 MB and the engine's limit are
// passed over: they are accepted and only cost time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/base/zendata.h"
#include "common/lib/libtables.h"
#include "fuzz/fuzz_builtin_call.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"
#include "tools/zeval_session.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  if (size >= 4) {
    const uint32_t stated = data[size - 4] | data[size - 3] << 8 | data[size - 2] << 16 | uint32_t{data[size - 1]} << 24;
    if (stated > (64u << 20) && stated <= (256u << 20)) return 0;
  }
  FuzzEngine();
  static ZEvalHost* host = new ZEvalHost(kZlibFunctions);
  ZEvalSession session;
  const ZenFuncs& funcs = *host->ZenFuncPtr();
  const ZenItem stream(ZenItemData::NewBinary(data, static_cast<long>(size)));
  const refptr<ZenItem> plain = CallFuzzedBuiltin(funcs, "gunzip", {&stream});
  if (!plain) return 0;
  if (plain->Type() != ZEN_BINARY) std::abort();
  const ZenItem level(ZenItemData::NewNumber(size % 10, 0));
  const refptr<ZenItem> packed = CallFuzzedBuiltin(funcs, "gzip", {plain.get(), &level});
  if (!packed) std::abort();
  const refptr<ZenItem> again = CallFuzzedBuiltin(funcs, "gunzip", {packed.get()});
  if (!again || again->GetBinaryLength() != plain->GetBinaryLength() ||
      std::memcmp(again->GetBinaryData(), plain->GetBinaryData(), static_cast<size_t>(plain->GetBinaryLength())) != 0)
    std::abort();
  return 0;
}
