// Fuzzes the decoding built-ins of the Base64, URL and blob codecs through
// the registry, as a page calls them: the input is the text of base64_decode
// and url_decode and the binary of blob_decode. Each call must end with a
// value or a coded error (GFuncExc); any other exception, a crash or a read
// outside the input fails the run. Bytes that Base64 decodes must encode
// and decode to themselves again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base/exceptions.h"
#include "fuzz/fuzz_engine.h"
#include "tools/zeval_session.h"

namespace {

// The result of the built-in name called with argument; null after a coded
// error.
refptr<ZenItem> CallCodec(ZenFuncs& funcs, const char* name, const ZenItem& argument) {
  ZenItem args;
  args.SetList();
  args.ListAdd(argument, GStr(), true);
  refptr<ZenItem> result = new ZenItem;
  try {
    if (!funcs.Call(name, *result, args)) std::abort();
  } catch (GFuncExc* e) {
    GExcHolder hold(e);
    e->Handled();
    return nullptr;
  } catch (...) {
    std::abort();
  }
  return result;
}

// The bytes of a text or binary value.
std::string CodecBytes(const ZenItem& item) {
  return item.GetData() ? std::string(item.GetData()->AsString().view()) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzEngine();
  static ZEvalHost* host = new ZEvalHost();
  ZEvalSession session;
  ZenFuncs& funcs = *host->ZenFuncPtr();
  const char* bytes = reinterpret_cast<const char*>(data);
  const ZenItem text(ZenItemData::NewString(bytes, static_cast<long>(size)));
  const ZenItem binary(ZenItemData::NewBinary(bytes, static_cast<long>(size)));
  CallCodec(funcs, "url_decode", text);
  CallCodec(funcs, "blob_decode", binary);
  const refptr<ZenItem> decoded = CallCodec(funcs, "base64_decode", text);
  if (decoded && decoded->Type() == ZEN_BINARY) {
    const refptr<ZenItem> encoded = CallCodec(funcs, "base64_encode", *decoded);
    const refptr<ZenItem> again = encoded ? CallCodec(funcs, "base64_decode", *encoded) : nullptr;
    if (!again || CodecBytes(*again) != CodecBytes(*decoded)) std::abort();
  }
  return 0;
}
