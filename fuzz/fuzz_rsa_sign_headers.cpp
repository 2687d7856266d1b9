// Fuzzes _rsa_sign with outside header blocks and a fixed test key made
// once: a call must end with the signed block, whose signature lines come
// last, each "Snn: " and at most 72 Base64 characters; nothing but a coded
// error may leave it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base/cryptcontext.h"
#include "common/base/cryptkey.h"
#include "common/base/zendata.h"
#include "fuzz/fuzz_builtin_call.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"
#include "platform/crypt.h"
#include "tools/zeval_session.h"

namespace {

// The key text of a signature key made for the run, without pass phrase.
const GStr& FuzzKeyText() {
  static const GStr text = [] {
    refptr<CryptContext> context = new CryptContext;
    return context->GenKey(512, platform::AT_SIGNATURE)->ExportText(true, "");
  }();
  return text;
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  static ZEvalHost* host = new ZEvalHost();
  ZEvalSession session;
  ZenItem args;
  args.SetList();
  args.ListAdd(*ZenItem::String(GStr(reinterpret_cast<const char*>(data), size)), GStr(), true);
  args.ListAdd(*ZenItem::String(FuzzKeyText()), GStr(), true);
  args.ListAdd(*ZenItem::String(""), GStr(), true);
  const refptr<ZenItem> result = FuzzCallBuiltin(*host->ZenFuncPtr(), "_rsa_sign", args);
  if (!result) return 0;
  if (result->Type() != ZEN_STRING) std::abort();
  // A 64-byte signature: Base64 lines of 72 and 16 characters.
  const std::string_view signed_block = result->GetCStr().view();
  const size_t first = signed_block.rfind("S01: ");
  if (first == std::string_view::npos || signed_block.size() - first != 5 + 72 + 3 + 5 + 16 + 2) std::abort();
  return 0;
}
