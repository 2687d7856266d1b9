// The value stream form, which is the load time of application data files:
// writing and reading a nested value of about 10 MB (lists of hashes of
// strings, numbers, bools and binaries), in MB/s of stream bytes.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "common/base/zendata.h"

namespace {

// About 10 MB: 200 lists of 250 hashes, each with four entries.
refptr<ZenItem> NestedValue() {
  refptr<ZenItem> root = ZenItem::List();
  const GStr text(std::string(100, 't'));
  for (int i = 0; i < 200; ++i) {
    refptr<ZenItem> list = ZenItem::List();
    for (int j = 0; j < 250; ++j) {
      refptr<ZenItem> row = new ZenItem;
      row->SetHash();
      row->HashSet(ZenItem::String(text).get(), "name");
      row->HashSet(ZenItem::Number(i * 1000.25 + j, 2).get(), "amount");
      row->HashSet(ZenItem::Bool(j % 2 == 0).get(), "flag");
      refptr<ZenItem> bytes = new ZenItem;
      bytes->SetBinary(text.c_str(), 40);
      row->HashSet(bytes.get(), "bytes");
      list->ListAdd(*row, "row", true);
    }
    root->ListAdd(*list, GStr::Printf("part%d", i), true);
  }
  return root;
}

std::string Written(const ZenItem& value) {
  std::ostringstream out;
  ZenItem::Serialize(out, value);
  return out.str();
}

void BM_ZenStreamWrite(benchmark::State& state) {
  const refptr<ZenItem> value = NestedValue();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string written = Written(*value);
    bytes += written.size();
    benchmark::DoNotOptimize(written.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ZenStreamWrite)->Unit(benchmark::kMillisecond);

void BM_ZenStreamRead(benchmark::State& state) {
  const std::string written = Written(*NestedValue());
  for (auto _ : state) {
    std::istringstream in(written);
    ZenItem value;
    ZenItem::Deserialize(in, value);
    benchmark::DoNotOptimize(value.GetData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(written.size() * state.iterations()));
}
BENCHMARK(BM_ZenStreamRead)->Unit(benchmark::kMillisecond);

}  // namespace
