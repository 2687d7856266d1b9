// The list and query conversions over long inputs, called through the
// registry of the general built-ins as a page calls them. Rows of 10,000
// and 100,000 items, whose ratio shows how the time grows with the input
// (10 for linear growth): query text of distinct names read into a list,
// lists written as query text and as HTML lists; and 10 MB of query text
// that is almost all empty pieces.
#include <benchmark/benchmark.h>

#include <string>

#include "common/base/zendata.h"
#include "common/page/zenfuncs.h"
#include "tools/zeval_session.h"

namespace {

// Calls the built-in with one argument over and over; the result's element
// count, or its length for a text, goes into the counters.
void CallWith(benchmark::State& state, const char* name, const refptr<ZenItem>& argument) {
  ZEvalHost host;
  ZEvalSession session;
  const GStr function = name;
  ZenItem args(ZenItemData::NewList());
  args.ListAdd(*argument, GStr(), true);
  ZenItem result;
  for (auto _ : state) {
    if (!host.ZenFuncPtr()->Call(function, result, args)) state.SkipWithError("no such built-in");
  }
  state.counters["result"] =
      static_cast<double>(result.Type() == ZEN_LIST ? result.GetCountOrNone() : result.GetCStr().GetLength());
}

// A list of n named numbers.
refptr<ZenItem> NamedNumbers(int n) {
  const refptr<ZenItem> list = ZenItem::List();
  for (int i = 0; i < n; ++i) list->ListAdd(*ZenItem::Number(i, 0), ("n" + std::to_string(i)).c_str(), true);
  return list;
}

void BM_QueryToList(benchmark::State& state) {
  std::string query;
  for (int i = 0; i < state.range(0); ++i) query += "n" + std::to_string(i) + "=" + std::to_string(i) + "&";
  query.pop_back();
  CallWith(state, "query2list", ZenItem::String(query.c_str()));
}
BENCHMARK(BM_QueryToList)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_QueryToListOfEmptyPieces(benchmark::State& state) {
  std::string query;
  while (query.size() < 10000000) query += "&&&a=%";
  CallWith(state, "query2list", ZenItem::String(query.c_str()));
}
BENCHMARK(BM_QueryToListOfEmptyPieces)->Unit(benchmark::kMillisecond);

void BM_ListToQuery(benchmark::State& state) {
  CallWith(state, "list2query", NamedNumbers(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ListToQuery)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ListToHtml(benchmark::State& state) {
  CallWith(state, "list2html", NamedNumbers(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ListToHtml)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
