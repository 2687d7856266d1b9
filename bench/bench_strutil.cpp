// Text utilities: HTML escaping of 1 MB texts that need nothing, some or
// only escapes, bracket matching over deeply nested text, and the reading
// of 1 MB of markup as one plain line: a run of "&" that starts no
// reference, a run of "<a" that starts no closed tag, and letters.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/brief.h"
#include "common/base/strutil.h"
#include "common/base/strutil_escape.h"

namespace {

constexpr size_t kMegabyte = 1024 * 1024;

// 1 MB of text in which every `every`-th byte is one of HtmlEscape's
// characters (0: none).
GStr MakeText(size_t every) {
  static constexpr char kSpecials[] = "<>&'\"\n";
  std::string text(kMegabyte, ' ');
  for (size_t i = 0; i < text.size(); ++i) {
    if (every && i % every == 0) {
      text[i] = kSpecials[(i / every) % (sizeof kSpecials - 1)];
    } else {
      text[i] = static_cast<char>('a' + i % 26);
    }
  }
  return GStr(text);
}

void BM_HtmlEscape(benchmark::State& state) {
  const GStr text = MakeText(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    GStr escaped = HtmlEscape(text);
    benchmark::DoNotOptimize(escaped.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.GetLength()));
}
// 0: clean text; 16: one byte in 16 escaped; 1: every byte escaped.
BENCHMARK(BM_HtmlEscape)->Arg(0)->Arg(16)->Arg(1);

void BM_MatchBracketNested(benchmark::State& state) {
  const std::string text = std::string(kMegabyte / 2, '(') + std::string(kMegabyte / 2, ')');
  for (auto _ : state) benchmark::DoNotOptimize(MatchBracket(text.c_str()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MatchBracketNested);

// 0: "&" repeated; 1: "<a" repeated; 2: letters. A small text in a brief
// run.
void BM_MarkupToPlainLine(benchmark::State& state) {
  static constexpr const char* kMarkupUnits[] = {"&", "<a", "abcdefghijklmnopqrstuvwxyz"};
  const std::string unit = kMarkupUnits[state.range(0)];
  const size_t size = bench_support::Sized(kMegabyte, 4096);
  std::string markup;
  while (markup.size() < size) markup += unit;
  markup.resize(size);
  for (auto _ : state) {
    GStr line = MarkupToPlainLine(markup);
    benchmark::DoNotOptimize(line.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * markup.size()));
}
BENCHMARK(BM_MarkupToPlainLine)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
