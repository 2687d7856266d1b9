// Fuzzes Blowfish envelope decryption with outside envelopes and keys: the
// first byte gives the key length, the key bytes follow, the rest is the
// envelope. A call ends with the data or a coded error; the data is never
// longer than the envelope's enciphered part, and enciphering it again under
// the same key gives an envelope that opens to it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base/zendata.h"
#include "common/lib/libtables.h"
#include "fuzz/fuzz_builtin_call.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"
#include "tools/zeval_session.h"

namespace {

constexpr size_t kEnvelopeFuzzHeader = 8;

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzEngine();
  static ZEvalHost* host = new ZEvalHost(kCryptFunctions);
  ZEvalSession session;
  const ZenFuncs& funcs = *host->ZenFuncPtr();
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t key_length = std::min<size_t>(data[0] % 64, rest.size());
  const ZenItem key = FuzzBinary(rest.substr(0, key_length));
  const std::string envelope = rest.substr(key_length);
  const ZenItem sealed = FuzzBinary(envelope);
  const refptr<ZenItem> opened = CallFuzzedBuiltin(funcs, "blowfish_decrypt", {&sealed, &key});
  if (!opened) return 0;
  if (opened->Type() != ZEN_BINARY) std::abort();
  const std::string plain = FuzzResultBytes(opened);
  if (envelope.size() < kEnvelopeFuzzHeader || plain.size() > envelope.size() - kEnvelopeFuzzHeader) std::abort();
  const ZenItem plain_item = FuzzBinary(plain);
  const refptr<ZenItem> again = CallFuzzedBuiltin(funcs, "blowfish_encrypt", {&plain_item, &key});
  const ZenItem again_item = FuzzBinary(FuzzResultBytes(again));
  if (FuzzResultBytes(CallFuzzedBuiltin(funcs, "blowfish_decrypt", {&again_item, &key})) != plain) std::abort();
  return 0;
}
