// Fuzzes the decoding built-ins with outside bytes: the input goes, as a
// string or as a binary as each row takes it, through every decoder of the
// table below via the registry of the general tables. A call must end with a
// value or a coded error of the built-ins (GFuncExc); any other exception, a
// crash or a read or write outside a buffer fails the run.
#include <cstddef>
#include <cstdint>

#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "fuzz/fuzz_engine.h"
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
    {"utf82ansi", DecoderInput::kString},
    {"utf82wide", DecoderInput::kString},
    {"wide2utf8", DecoderInput::kBinary},
    {"wide2ansi", DecoderInput::kBinary},
    {"wide2html", DecoderInput::kBinary},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzEngine();
  static ZEvalHost* host = new ZEvalHost();
  ZEvalSession session;
  ZenFuncs& funcs = *host->ZenFuncPtr();
  const GStr bytes(reinterpret_cast<const char*>(data), size);
  for (const FuzzedDecoder& decoder : kFuzzedDecoders) {
    ZenItem argument;
    if (decoder.input == DecoderInput::kString) {
      argument.SetString(bytes.c_str(), static_cast<long>(bytes.GetLength()));
    } else {
      argument.SetBinary(bytes.c_str(), static_cast<long>(bytes.GetLength()));
    }
    ZenItem args;
    args.SetList();
    args.ListAdd(argument, GStr(), true);
    ZenItem result;
    try {
      funcs.Call(decoder.name, result, args);
    } catch (GFuncExc* e) {
      GExcHolder hold(e);
      e->Handled();
    }
  }
  return 0;
}
