// The character-set built-ins beside PHP 8.2 doing the same work: ansi2utf8
// of 10 MB of Windows-1252 text against iconv('CP1252', 'UTF-8', ...), and
// utf82ansi of its UTF-8 form back against iconv('UTF-8', 'CP1252', ...).
// The two sides are timed and compared by php_side.h; each result must be
// PHP's to the byte. Run pinned to one core (taskset -c N) so that both
// sides share its caches, with FENNOR_ACP=1252: the built-ins convert from
// the ANSI code page, which must be Windows-1252 here.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "bench/php_side.h"
#include "common/base/zendata.h"
#include "tools/zeval_session.h"

namespace {

// The inputs, made the same way on both sides: $ansi, 10 MB repeating every
// byte from the blank up that Windows-1252 defines (iconv refuses the five
// it leaves undefined), and $utf8, its UTF-8 form.
constexpr char kCharsetPhpInputs[] =
    "$c = ''; for ($b = 32; $b < 256; $b++) if (!in_array($b, [0x81, 0x8D, 0x8F, 0x90, 0x9D])) $c .= chr($b);"
    "$ansi = substr(str_repeat($c, intdiv(10485760, strlen($c)) + 1), 0, 10485760);"
    "$utf8 = iconv('CP1252', 'UTF-8', $ansi);";

constexpr size_t kCharsetBytes = 10485760;

std::string CharsetAnsiText() {
  std::string cycle;
  for (int b = 32; b < 256; ++b) {
    if (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D) cycle += static_cast<char>(b);
  }
  std::string text;
  text.reserve(kCharsetBytes + cycle.size());
  while (text.size() < kCharsetBytes) text += cycle;
  text.resize(kCharsetBytes);
  return text;
}

// The built-in called with one text through the registry of the general
// tables.
refptr<ZenItem> CallCharsetBuiltIn(const char* name, const refptr<ZenItem>& text) {
  static ZEvalHost* const host = new ZEvalHost();
  ZenItem args;
  args.SetList();
  args.ListAdd(*text, GStr(), true);
  refptr<ZenItem> result = new ZenItem();
  host->ZenFuncPtr()->Call(name, *result, args);
  return result;
}

// One round of reps calls of the built-in with text.
php_side::EngineRound CharsetRound(const char* name, refptr<ZenItem> text) {
  return [name, text](int reps) {
    refptr<ZenItem> result;
    for (int k = 0; k < reps; ++k) result = CallCharsetBuiltIn(name, text);
    return php_side::TextSignature(result->GetCStr().view());
  };
}

void BM_AnsiToUtf8(benchmark::State& state) {
  const std::string ansi = CharsetAnsiText();
  php_side::CompareWithPhp(state, "ansi2utf8",
                           std::string(kCharsetPhpInputs) + "$f = fn() => iconv('CP1252', 'UTF-8', $ansi);",
                           CharsetRound("ansi2utf8", ZenItem::String(GStr(ansi.data(), ansi.size()))), 5, true);
}

void BM_Utf8ToAnsi(benchmark::State& state) {
  const std::string ansi = CharsetAnsiText();
  const refptr<ZenItem> utf8 = CallCharsetBuiltIn("ansi2utf8", ZenItem::String(GStr(ansi.data(), ansi.size())));
  php_side::CompareWithPhp(state, "utf82ansi",
                           std::string(kCharsetPhpInputs) + "$f = fn() => iconv('UTF-8', 'CP1252', $utf8);",
                           CharsetRound("utf82ansi", utf8), 5, true);
}

BENCHMARK(BM_AnsiToUtf8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Utf8ToAnsi)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
