// The Base64, URL and blob built-ins beside PHP 8.2 doing the same work:
// base64_encode / base64_encode and chunk_split to the same 72-character
// CRLF lines, and base64_decode / base64_decode, of 10 MB; url_encode /
// rawurlencode and url_decode / urldecode of 1 MB; blob_encode /
// serialize and blob_decode / unserialize of a nested value of 1 MB, and the
// same value's stream form written into memory (what the temporary file of
// blob_encode costs). The two sides are timed and compared by php_side.h;
// the texts of the Base64 and URL rows must be PHP's to the byte. Run
// pinned to one core (taskset -c N) so that both sides share its caches.
#include <benchmark/benchmark.h>

#include <functional>
#include <sstream>
#include <string>

#include "bench/php_side.h"
#include "common/base/zendata.h"
#include "tools/zeval_session.h"

namespace {

// The inputs, made the same way on both sides: $bytes (10 MB of every byte
// value, a multiple of 54 bytes so that both sides end with a line break),
// $text (1 MB for the URL coders, without the "-", "." and "~" that the
// two sides encode differently) and $nested (1,000 named lists of ten named
// texts of 100 bytes).
constexpr char kCodecPhpInputs[] =
    "$bytes = substr(str_repeat(implode('', array_map('chr', range(0, 255))), 40960), 0, 10485720);"
    "$text = substr(str_repeat(\"Hello World/Az09_\\xE9?&=\", 50000), 0, 1048576);"
    "$nested = []; for ($i = 0; $i < 1000; $i++) { $e = [];"
    "  for ($j = 0; $j < 10; $j++) $e['name' . $j] = str_repeat(chr(97 + $j), 100); $nested['item' . $i] = $e; }";

constexpr size_t kCodecBytes = 10485720;
constexpr size_t kCodecText = 1048576;

std::string CodecByteRun() {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string bytes;
  bytes.reserve(kCodecBytes);
  while (bytes.size() < kCodecBytes) bytes += all;
  bytes.resize(kCodecBytes);
  return bytes;
}

std::string CodecUrlText() {
  std::string text;
  while (text.size() < kCodecText) text += "Hello World/Az09_\xE9?&=";
  text.resize(kCodecText);
  return text;
}

refptr<ZenItem> CodecNested() {
  refptr<ZenItem> value = ZenItem::List();
  for (int i = 0; i < 1000; ++i) {
    refptr<ZenItem> entry = ZenItem::List();
    for (int j = 0; j < 10; ++j) {
      entry->ListAdd(*ZenItem::String(GStr(std::string(100, static_cast<char>('a' + j)).c_str())),
                     GStr::Printf("name%d", j), true);
    }
    value->ListAdd(*entry, GStr::Printf("item%d", i), true);
  }
  return value;
}

// The bytes of a value's payload.
std::string_view CodecBytesOf(const ZenItem& item) {
  return item.GetData() ? item.GetData()->AsString().view() : std::string_view();
}

// The built-in called with one argument through the registry of the
// general tables.
refptr<ZenItem> CallCodecBuiltIn(const char* name, const ZenItem& argument) {
  static ZEvalHost* const host = new ZEvalHost();
  ZenItem args;
  args.SetList();
  args.ListAdd(argument, GStr(), true);
  refptr<ZenItem> result = new ZenItem();
  host->ZenFuncPtr()->Call(name, *result, args);
  return result;
}

// One round of reps calls of the built-in with argument.
php_side::EngineRound CodecRound(const char* name, refptr<ZenItem> argument) {
  return [name, argument](int reps) {
    refptr<ZenItem> result;
    for (int k = 0; k < reps; ++k) result = CallCodecBuiltIn(name, *argument);
    return php_side::TextSignature(CodecBytesOf(*result));
  };
}

refptr<ZenItem> CodecBinary(const std::string& bytes) {
  return new ZenItem(ZenItemData::NewBinary(bytes.data(), static_cast<long>(bytes.size())));
}

refptr<ZenItem> CodecString(std::string_view text) { return ZenItem::String(GStr(text.data(), text.size())); }

void BM_Base64Encode(benchmark::State& state) {
  php_side::CompareWithPhp(state, "base64_encode",
                           std::string(kCodecPhpInputs) + "$f = fn() => chunk_split(base64_encode($bytes), 72, \"\\r\\n\");",
                           CodecRound("base64_encode", CodecBinary(CodecByteRun())), 5, true);
}

void BM_Base64Decode(benchmark::State& state) {
  const refptr<ZenItem> text = CallCodecBuiltIn("base64_encode", *CodecBinary(CodecByteRun()));
  php_side::CompareWithPhp(state, "base64_decode",
                           std::string(kCodecPhpInputs) +
                               "$t = chunk_split(base64_encode($bytes), 72, \"\\r\\n\"); $f = fn() => base64_decode($t);",
                           CodecRound("base64_decode", text), 5, true);
}

void BM_UrlEncode(benchmark::State& state) {
  php_side::CompareWithPhp(state, "url_encode", std::string(kCodecPhpInputs) + "$f = fn() => rawurlencode($text);",
                           CodecRound("url_encode", CodecString(CodecUrlText())), 20, true);
}

void BM_UrlDecode(benchmark::State& state) {
  std::string encoded(CodecBytesOf(*CallCodecBuiltIn("url_encode", *CodecString(CodecUrlText()))));
  for (size_t at = encoded.find("%20"); at != std::string::npos; at = encoded.find("%20", at + 1)) {
    encoded.replace(at, 3, "+");
  }
  php_side::CompareWithPhp(
      state, "url_decode",
      std::string(kCodecPhpInputs) + "$u = str_replace('%20', '+', rawurlencode($text)); $f = fn() => urldecode($u);",
      CodecRound("url_decode", CodecString(encoded)), 20, true);
}

void BM_BlobEncode(benchmark::State& state) {
  php_side::CompareWithPhp(state, "blob_encode", std::string(kCodecPhpInputs) + "$f = fn() => serialize($nested);",
                           CodecRound("blob_encode", CodecNested()), 20, false);
}

void BM_BlobDecode(benchmark::State& state) {
  const refptr<ZenItem> blob = CallCodecBuiltIn("blob_encode", *CodecNested());
  php_side::CompareWithPhp(state, "blob_decode",
                           std::string(kCodecPhpInputs) + "$s = serialize($nested); $f = fn() => unserialize($s);",
                           CodecRound("blob_decode", blob), 20, false);
}

// The stream form written into memory, without the temporary file.
void BM_BlobStreamInMemory(benchmark::State& state) {
  const refptr<ZenItem> nested = CodecNested();
  php_side::CompareWithPhp(
      state, "blob_memory", std::string(kCodecPhpInputs) + "$f = fn() => serialize($nested);",
      [nested](int reps) {
        std::string bytes;
        for (int k = 0; k < reps; ++k) {
          std::ostringstream stream;
          ZenItem::Serialize(stream, *nested);
          bytes = stream.str();
        }
        return php_side::TextSignature(bytes);
      },
      20, false);
}

BENCHMARK(BM_Base64Encode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64Decode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UrlEncode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UrlDecode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlobEncode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlobDecode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlobStreamInMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
