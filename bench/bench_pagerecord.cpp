// Page records (MB/s of record): a page of about 1 MB, parsed with tags of
// several classes, written as its model's record and read back from it, as
// application data files carry pages.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "common/cache/cstream.h"
#include "common/page/pmodel.h"
#include "tests/page/page_runner.h"

namespace {

constexpr size_t kRecordPageBytes = 1 << 20;

// About 1 MB of a page: sections of table rows with conditions, loops,
// calls and a zul block each.
std::string RecordPageText() {
  std::string text =
      "<zprocdef name=\"cell\"><zprocarg name=\"v\" value=\"\"/><zprocbody><td>$v</td></zprocbody></zprocdef>\n";
  for (int i = 0; text.size() < kRecordPageBytes; ++i) {
    text += "<ztag uid=" + std::to_string(i) + " default_quoting=\"html\">\n";
    text += "  <zif cond=\"x > " + std::to_string(i) + "\">\n";
    for (int row = 0; row < 8; ++row) {
      text += "    <tr><td class=\"cell\">$row.name</td><@cell v=\"$row.value\"/></tr>\n";
    }
    text += "  <zelse>none</zelse></zif>\n  <zrepeat count=\"3\">[$iter]</zrepeat>\n";
    text += "  <zul target=\"n\"><item id=\"a" + std::to_string(i) + "\" label=\"L\"/></zul>\n</ztag>\n";
  }
  return text;
}

// The record of the page's model.
const std::string& PageRecord() {
  static const std::string record = [] {
    testing_support::PageRunner runner;
    runner.WriteFile("/big.zml", RecordPageText());
    std::ostringstream out;
    runner.Model("/big.zml")->Write(out);
    return out.str();
  }();
  return record;
}

void BM_WritePageRecord(benchmark::State& state) {
  std::istringstream in(PageRecord());
  in >> std::noskipws;
  const refptr<GCacheObj> model = GPageModel::CreateFromStream(in);
  for (auto _ : state) {
    std::ostringstream out;
    model->Write(out);
    benchmark::DoNotOptimize(out.tellp());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PageRecord().size()));
}
BENCHMARK(BM_WritePageRecord)->Unit(benchmark::kMillisecond);

void BM_ReadPageRecord(benchmark::State& state) {
  const std::string& record = PageRecord();
  for (auto _ : state) {
    std::istringstream in(record);
    in >> std::noskipws;
    benchmark::DoNotOptimize(GPageModel::CreateFromStream(in));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
}
BENCHMARK(BM_ReadPageRecord)->Unit(benchmark::kMillisecond);

}  // namespace
