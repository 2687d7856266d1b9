// Fuzzes the decoding built-ins with outside bytes: the input goes, as a
// string or as a binary as each row takes it, through every decoder of the
// table below via the registry of the general tables, as a page calls them.
// A call must end with a value or a coded error of the built-ins (GFuncExc);
// any other exception, a crash or a read or write outside a buffer fails the
// run. Bytes that Base64 decodes must encode and decode to themselves again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base/zendata.h"
#include "fuzz/fuzz_builtin_call.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"
#include "tools/zeval_session.h"

namespace {

// How a decoder takes the input.
enum class DecoderInput { kString, kBinary };

// A decoder: the built-in's name and the form of its argument.
struct FuzzedDecoder {
  const char* name;
  DecoderInput input;
};

constexpr FuzzedDecoder kFuzzedDecoders[] = {
    {"utf82ansi", DecoderInput::kString},  {"utf82wide", DecoderInput::kString},
    {"wide2utf8", DecoderInput::kBinary},  {"wide2ansi", DecoderInput::kBinary},
    {"wide2html", DecoderInput::kBinary},  {"url_decode", DecoderInput::kString},
    {"blob_decode", DecoderInput::kBinary}, {"base64_decode", DecoderInput::kString},
};

// The result of the built-in name called with argument; null after a coded
// error.
refptr<ZenItem> CallDecoder(ZenFuncs& funcs, const char* name, const ZenItem& argument) {
  return CallFuzzedBuiltin(funcs, name, {&argument});
}

// The bytes of a text or binary value.
std::string DecodedBytes(const ZenItem& item) {
  return item.GetData() ? std::string(item.GetData()->AsString().view()) : std::string();
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  static ZEvalHost* host = new ZEvalHost();
  ZEvalSession session;
  ZenFuncs& funcs = *host->ZenFuncPtr();
  const char* bytes = reinterpret_cast<const char*>(data);
  const ZenItem text(ZenItemData::NewString(bytes, static_cast<long>(size)));
  const ZenItem binary(ZenItemData::NewBinary(bytes, static_cast<long>(size)));
  for (const FuzzedDecoder& decoder : kFuzzedDecoders) {
    CallDecoder(funcs, decoder.name, decoder.input == DecoderInput::kString ? text : binary);
  }
  const refptr<ZenItem> decoded = CallDecoder(funcs, "base64_decode", text);
  if (decoded && decoded->Type() == ZEN_BINARY) {
    const refptr<ZenItem> encoded = CallDecoder(funcs, "base64_encode", *decoded);
    const refptr<ZenItem> again = encoded ? CallDecoder(funcs, "base64_decode", *encoded) : nullptr;
    if (!again || DecodedBytes(*again) != DecodedBytes(*decoded)) std::abort();
  }
  return 0;
}
