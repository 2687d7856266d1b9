// Pages served through their models (pages/s and MB/s of output): a 50 KB
// page with 500 "$"-expressions and a 1 MB page of the same make-up,
// against std::string appends building the same text; and the copy and
// preparation of a 1 MB page's variant.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/page/pmodel.h"
#include "bench/page_runs.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::PageInput;
using testing_support::PageRunner;

// The value of every expression.
constexpr char kValue[] = "Ann & Bob";
constexpr char kEscaped[] = "Ann &amp; Bob";

// The literal pieces of a page with segments expressions: rows of about
// 100 bytes, one expression each.
std::vector<std::string> Pieces(int segments) {
  std::vector<std::string> pieces;
  for (int row = 0; row < segments; ++row) {
    pieces.push_back("<tr><td class=\"row\">" + std::to_string(row) +
                     "</td><td class=\"name\" style=\"padding: 2px 6px\">");
  }
  pieces.push_back("</td></tr>\n");
  return pieces;
}

std::string PageText(const std::vector<std::string>& pieces) {
  std::string text;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) text += (i ? "</td></tr>\n" : "") + pieces[i] + "$name";
  return text + pieces.back();
}

// Runs the page of segments expressions; range(0) is the count.
void BM_RunPage(benchmark::State& state) {
  const std::vector<std::string> pieces = Pieces(static_cast<int>(state.range(0)));
  PageRunner runner;
  runner.WriteFile("/page.zml", PageText(pieces));
  const PageInput input{{{"name", kValue}}, {}, false, ""};
  RunPageLoop(state, runner, "/page.zml", input);
}
BENCHMARK(BM_RunPage)->Arg(500)->Arg(10240)->Unit(benchmark::kMicrosecond);

// The same output built with std::string appends.
void BM_AppendText(benchmark::State& state) {
  const std::vector<std::string> pieces = Pieces(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
      if (i) text += "</td></tr>\n";
      text += pieces[i];
      text += kEscaped;
    }
    text += pieces.back();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_AppendText)->Arg(500)->Arg(10240)->Unit(benchmark::kMicrosecond);

// Copies and prepares the 1 MB page's variant: a page with a translatable
// text makes a variant per language, so each language is a new copy.
void BM_CloneAndPrepare(benchmark::State& state) {
  const std::vector<std::string> pieces = Pieces(10240);
  PageRunner runner;
  runner.WriteFile("/page.zml", "<zif cond=\"true\" uid=\"1\">\n" + PageText(pieces) + "</zif>\n");
  refptr<GPageModel> model = runner.Model("/page.zml");
  int language = 0;
  for (auto _ : state) {
    // The variants are dropped (a reparse, not timed) before they pile up.
    if (language % 16 == 15) {
      state.PauseTiming();
      model->SetDirty(false, false);
      model = runner.Model("/page.zml");
      state.ResumeTiming();
    }
    const refptr<GPageTree> variant = GPageTree::Clone(*model, ("l" + std::to_string(language++)).c_str());
    benchmark::DoNotOptimize(variant.get());
  }
}
BENCHMARK(BM_CloneAndPrepare)->Unit(benchmark::kMillisecond);

}  // namespace
