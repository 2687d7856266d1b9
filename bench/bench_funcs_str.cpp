// The text and regular-expression built-ins beside PHP 8.2 doing the same
// work: on 1 MB texts split / explode, splitw with a list / preg_split of
// the alternatives, join / implode, replace / str_replace, toupper /
// strtoupper, a global regexp replace / preg_replace and a global match /
// preg_match_all; one match of a short text with groups / preg_match; per
// call, a zrepeat of 100,000 passes writing a substr and
// an index against the same PHP loop with substr and strpos.
// Per call in a page loop, beside the same loop in PHP: replace of a short
// text / str_replace, split and join / explode and implode, and a regexp
// replace of a short text / preg_replace.
//
// The harness is bench/php_side.h (the built-ins, called through the
// registry) and bench/php_beside.h (the page loops): a kept PHP process,
// both sides timed by their CPU time around the work alone in alternated
// samples, medians per call. Every sample checks what it timed: the length
// and CRC-32 of the result (of a list, its count and the CRC-32 of its
// items joined by a 0x01 byte), or the page's whole output, must be PHP's.
// Run pinned to one core (taskset -c N) so that both sides share its
// caches.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/php_beside.h"
#include "bench/php_side.h"
#include "bench/text_item.h"
#include "common/base/zendata.h"
#include "tests/page/page_runner.h"
#include "tools/zeval_session.h"

namespace {

using bench_support::TextItem;

// The inputs, made the same way on both sides. PHP's part defines $in for
// the row named by $row; the engine's builders below mirror it.
constexpr char kPhpInputs[] =
    "function pieces() { $p = []; for ($i = 0; $i < 1024; $i++) $p[] = str_repeat(chr(97 + $i % 26), 1023);"
    "  return $p; }"
    "function words() { $p = pieces(); $t = $p[0]; for ($i = 1; $i < 1024; $i++) $t .= ($i % 2 ? '--' : '==') . $p[$i];"
    "  return $t; }"
    "$numbers = str_repeat('abc 12345 def ', 74898);"
    "$s = str_repeat('abcdefghij', 6) . 'x';";

// Each row's PHP work on $in, its result in $r.
constexpr char kPhpRows[] =
    "switch ($row) {"
    " case 'split': $in = implode(',', pieces()); $f = fn() => explode(',', $in); break;"
    " case 'splitw': $in = words(); $f = fn() => preg_split('/--|==/', $in); break;"
    " case 'join': $in = array_map(fn($p) => $p . 'z', pieces()); $f = fn() => implode(',', $in); break;"
    " case 'replace': $in = str_repeat('abcdefghij', 104858); $f = fn() => str_replace('cd', 'XYZ', $in); break;"
    " case 'toupper': $in = str_repeat('Hello World 123 ', 65536); $f = fn() => strtoupper($in); break;"
    " case 'regexp_replace': $f = fn() => preg_replace('/[0-9]+/', '#', $numbers); break;"
    " case 'match_g': $f = function() use ($numbers) { preg_match_all('/[a-z]+/', $numbers, $m); return $m[0]; }; break;"
    " case 'match_one': $f = function() { preg_match('/^([a-z.]+)@([a-z.-]+)$/', 'first.last@mail.example.org', $m);"
    "   return $m; }; break;"
    " case 'zrepeat': $f = function() use ($s) { ob_start();"
    "   for ($iter = 1; $iter <= 100000; $iter++) { echo substr($s, $iter % 50, 3); echo strpos($s, 'x'); }"
    "   return ob_get_clean(); }; break;"
    "}";

uint32_t Crc(std::string_view bytes) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The signature PHP writes for a value: "count:crc" of a list's items
// joined by 0x01, "length:crc" of a text.
std::string Signature(const ZenItem& value) {
  if (const ZenList* list = value.GetList()) {
    std::string joined;
    for (int i = 0; i < list->Count(); ++i) {
      if (i > 0) joined += '\x01';
      joined += list->At(i)->GetCStr().view();
    }
    return std::to_string(list->Count()) + ":" + std::to_string(Crc(joined));
  }
  return php_side::TextSignature(value.GetCStr().view());
}

// The 1024 pieces of 1023 letters the split, splitw and join rows use.
std::vector<std::string> Pieces() {
  std::vector<std::string> pieces;
  for (int i = 0; i < 1024; ++i) pieces.emplace_back(1023, static_cast<char>('a' + i % 26));
  return pieces;
}

refptr<ZenItem> Pattern(const char* pattern, const char* options) {
  refptr<ZenItem> item = new ZenItem();
  item->SetRegexp(pattern, options);
  return item;
}

// One row's work on the engine side: a call that returns its result.
using EngineCall = std::function<refptr<ZenItem>()>;

// A call of the built-in name with the arguments, through the registry of
// the general tables.
EngineCall BuiltIn(const char* name, std::vector<refptr<ZenItem>> arguments) {
  static ZEvalHost* const host = new ZEvalHost();
  auto args = std::make_shared<ZenItem>();
  args->SetList();
  for (const refptr<ZenItem>& argument : arguments) args->ListAdd(*argument, GStr(), true);
  return [name, args] {
    refptr<ZenItem> result = new ZenItem();
    host->ZenFuncPtr()->Call(name, *result, *args);
    return result;
  };
}

// Runs the row beside PHP: reps calls per sample on each side.
void CompareWithPhp(benchmark::State& state, const char* row, const EngineCall& call, int reps) {
  php_side::CompareWithPhp(
      state, row, std::string(kPhpInputs) + kPhpRows,
      [call](int calls) {
        refptr<ZenItem> result;
        for (int k = 0; k < calls; ++k) result = call();
        return result ? Signature(*result) : std::string("none");
      },
      reps, true);
}

void BM_Split(benchmark::State& state) {
  std::string text;
  for (const std::string& piece : Pieces()) text += (text.empty() ? "" : ",") + piece;
  CompareWithPhp(state, "split", BuiltIn("split", {TextItem(text), TextItem(",")}), 20);
}

void BM_SplitwList(benchmark::State& state) {
  const std::vector<std::string> pieces = Pieces();
  std::string text = pieces[0];
  for (size_t i = 1; i < pieces.size(); ++i) text += (i % 2 ? "--" : "==") + pieces[i];
  refptr<ZenItem> separators = ZenItem::List();
  separators->ListAdd(*TextItem("--"), GStr(), true);
  separators->ListAdd(*TextItem("=="), GStr(), true);
  CompareWithPhp(state, "splitw", BuiltIn("splitw", {TextItem(text), separators}), 20);
}

void BM_Join(benchmark::State& state) {
  refptr<ZenItem> list = ZenItem::List();
  for (const std::string& piece : Pieces()) list->ListAdd(*TextItem(piece + "z"), GStr(), true);
  CompareWithPhp(state, "join", BuiltIn("join", {list, TextItem(",")}), 20);
}

void BM_Replace(benchmark::State& state) {
  CompareWithPhp(state, "replace", BuiltIn("replace", {TextItem(bench_support::Repeated("abcdefghij", 104858)), TextItem("cd"), TextItem("XYZ")}),
                 20);
}

void BM_ToUpper(benchmark::State& state) {
  CompareWithPhp(state, "toupper", BuiltIn("toupper", {TextItem(bench_support::Repeated("Hello World 123 ", 65536))}), 40);
}

void BM_RegexpReplace(benchmark::State& state) {
  CompareWithPhp(state, "regexp_replace",
                 BuiltIn("replace", {TextItem(bench_support::Repeated("abc 12345 def ", 74898)), Pattern("[0-9]+", "g"), TextItem("#")}), 10);
}

void BM_MatchGlobal(benchmark::State& state) {
  CompareWithPhp(state, "match_g", BuiltIn("match", {TextItem(bench_support::Repeated("abc 12345 def ", 74898)), Pattern("[a-z]+", "g")}),
                 10);
}

// One matching call: PHP keeps the compiled pattern between calls, and the
// engine's regexp value is made once.
void BM_MatchOne(benchmark::State& state) {
  CompareWithPhp(state, "match_one",
                 BuiltIn("match", {TextItem("first.last@mail.example.org"), Pattern("^([a-z.]+)@([a-z.-]+)$", "")}),
                 200000);
}

// The per-call row: the loop page, run as the engine serves it, its output
// the result.
void BM_ZRepeatSubstrIndex(benchmark::State& state) {
  auto runner = std::make_shared<testing_support::PageRunner>();
  runner->WriteFile("/loop.zml", "<zrepeat count='100000'>${substr(page::s, iter % 50, 3)}${index(page::s, 'x')}</zrepeat>");
  testing_support::PageInput input;
  input.variables = {{"s", bench_support::Repeated("abcdefghij", 6) + "x"}};
  CompareWithPhp(
      state, "zrepeat",
      [runner, input] {
        const testing_support::PageRun run = runner->Run("/loop.zml", input);
        return ZenItem::String(GStr(run.output.data(), run.output.size()));
      },
      3);
}

// The built-ins per call in a page loop of 100,000 passes, registered in
// this order: the engine's loop body and PHP's echo of the same line.
const struct {
  const char* name;
  const char* body;
  const char* php_echo;
} kLoopCallRows[] = {
    {"replace_short", "${replace('abcdefghij', 'cd', 'XYZ')}", "str_replace('cd', 'XYZ', 'abcdefghij')"},
    {"split_join", "${join(split('ab,cd,ef,gh', ','), ';')}", "implode(';', explode(',', 'ab,cd,ef,gh'))"},
    {"regexp_replace_short", "${replace('abc 123 def 45', regexp('[0-9]+', 'g'), '#')}",
     "preg_replace('/[0-9]+/', '#', 'abc 123 def 45')"},
};

const bool kLoopCallsRegistered = [] {
  for (const auto& row : kLoopCallRows) {
    bench_support::ConfigureRow(benchmark::RegisterBenchmark(
        (std::string("BM_CallInLoopBesidePhp/") + row.name).c_str(),
        [row](benchmark::State& state) { bench_support::PageLoopBesidePhp(state, row.body, row.php_echo); }));
  }
  return true;
}();

BENCHMARK(BM_Split)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitwList)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Join)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Replace)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToUpper)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegexpReplace)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatchGlobal)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatchOne)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZRepeatSubstrIndex)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
