// The page parser (MB/s): a 1 MB page of HTML text with nested tags,
// attributes on lines of their own, comments and ignored blocks, parsed
// from a file as a page is loaded; and a tag whose quote never closes,
// which the reader extends line by line to the end of the page (rows of
// 100 KB and 1 MB: the time grows with the page, not with its square).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/page/pagetree.h"
#include "common/page/ztags.h"

namespace {

constexpr size_t kPageBytes = 1 << 20;

// About 1 MB of a page: table rows in nested tags, a comment and an
// ignored block per section.
std::string PageText() {
  std::string text = "<html><body>\n";
  for (int i = 0; text.size() < kPageBytes; ++i) {
    text += "  <ztag uid=" + std::to_string(i) + " default_quoting=\"html\">\n";
    text += "    <zcomment section " + std::to_string(i) + " // of the page\n      note='rows follow'>\n";
    for (int row = 0; row < 8; ++row) {
      text += "    <tr><td class=\"cell\">$row.name</td><td>a < b &amp; c</td>"
              "<ztag ignore_client_disconnect=true>$row.value</ztag></tr>\n";
    }
    text += "    <zignore><p>old <b>markup</b> kept out</p></zignore>\n  </ztag>\n";
  }
  return text + "</body></html>\n";
}

void BM_ParsePage(benchmark::State& state) {
  const std::string text = PageText();
  for (auto _ : state) {
    std::FILE* source = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    GPageTree tree("bench.zml");
    tree.SetSource(source);
    tree.Parse();
    benchmark::DoNotOptimize(tree.GetRoot());
    std::fclose(source);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePage)->Unit(benchmark::kMillisecond);

// A tag line whose quoted attribute never closes, then short lines up to
// bytes in all.
std::string UnclosedQuotePage(size_t bytes) {
  std::string text = "<zif cond=\"true>\n";
  while (text.size() < bytes) text += "line text\n";
  return text;
}

void BM_ParseUnclosedQuote(benchmark::State& state) {
  const std::string text = UnclosedQuotePage(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::FILE* source = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    GPageTree tree("bench.zml");
    tree.SetSource(source);
    try {
      tree.Parse();
      state.SkipWithError("the open quote was not an error");
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      if (!e->GetMessage() || e->GetMessage()->GetCode() != "H007") state.SkipWithError("not the open quote's error");
    }
    std::fclose(source);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseUnclosedQuote)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
