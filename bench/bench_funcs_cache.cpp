// The cache-control built-ins, timed by one clock (the CPU time of the
// calling thread here, of the single-threaded PHP process there), the sides
// taking turns, each figure the median of its samples per call
// (bench/php_side.h and bench/compare_sides.h):
// - xml2list of a 1 MB document, as written and with its instances
//   expanded, beside PHP 8.2's simplexml_load_string turned into arrays with
//   json_decode(json_encode(...), true), the idiom page authors use (the two
//   build different structures, so only the times are compared);
// - cache_info and cache_dirty(name, true) beside the direct calls of the
//   object cache they make (GCache::GetObj without making or refreshing the
//   object and the reads of the fields it describes, GCache::SetDirty):
//   what the built-in adds is its call and the value it builds.
// Each row reports the load average. Run pinned to one core (taskset -c N)
// so that both sides share its caches.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "bench/brief.h"
#include "bench/php_side.h"
#include "common/base/zendata.h"
#include "common/cache/cache.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/page/zenfuncs.h"
#include "tests/page/page_runner.h"

namespace {

// The document of the XML rows, made the same way on both sides: one root
// holding 4,000 items, each with attributes, a body and two children, and
// one instance of the first item per 100 items; about 1 MB.
constexpr char kXmlPhpInput[] =
    "$doc = '<catalog>'; for ($i = 0; $i < 4000; $i++) {"
    "  $doc .= '<item id=\"i' . $i . '\" name=\"Item number ' . $i . '\" price=\"' . ($i * 3) . '.25\">'"
    "    . 'Description of item ' . $i . ' with some words in its body'"
    "    . '<part kind=\"a\" size=\"' . $i . '\">first part of item ' . $i . '</part>'"
    "    . '<part kind=\"b\" size=\"' . ($i + 1) . '\">second part of item ' . $i . '</part></item>';"
    "  if ($i % 100 == 99) $doc .= '<instance interface=\"i0\" name=\"copy ' . $i . '\"/>'; }"
    "$doc .= '</catalog>';";

std::string XmlDocument() {
  std::string doc = "<catalog>";
  for (int i = 0; i < 4000; ++i) {
    const std::string n = std::to_string(i);
    doc += "<item id=\"i" + n + "\" name=\"Item number " + n + "\" price=\"" + std::to_string(i * 3) + ".25\">";
    doc += "Description of item " + n + " with some words in its body";
    doc += "<part kind=\"a\" size=\"" + n + "\">first part of item " + n + "</part>";
    doc += "<part kind=\"b\" size=\"" + std::to_string(i + 1) + "\">second part of item " + n + "</part></item>";
    if (i % 100 == 99) doc += "<instance interface=\"i0\" name=\"copy " + n + "\"/>";
  }
  return doc + "</catalog>";
}

// The argument list of a call, built once per row as the page's compiled
// call holds it.
refptr<ZenItem> CacheCallArgs(const std::vector<refptr<ZenItem>>& arguments) {
  refptr<ZenItem> args = ZenItem::List();
  for (const refptr<ZenItem>& argument : arguments) args->ListAdd(*argument, GStr(), true);
  return args;
}

// The built-in name called through the registry of the engine's functions
// with the argument list; its result.
refptr<ZenItem> CallCacheBuiltIn(GGlobal& engine, const char* name, ZenItem& args) {
  refptr<ZenItem> result = new ZenItem();
  engine.ZenFuncPtr()->Call(name, *result, args);
  return result;
}

// The engine of every row, with the objects the cache rows name.
testing_support::PageRunner& Runner() {
  static testing_support::PageRunner* const runner = [] {
    auto* made = new testing_support::PageRunner();
    GCache& cache = *made->Engine().GetCache();
    for (int i = 0; i < 1000; ++i) {
      const refptr<GCacheObj> obj =
          cache.GetObj(GStr::Printf("table%d", i).c_str(), nullptr, GThread::NewCacheObj, false);
      obj->Uses("orders", nullptr, GThread::NewCacheObj);
      obj->AddETag("tag");
    }
    return made;
  }();
  return *runner;
}

void XmlRow(benchmark::State& state, bool expand) {
  GGlobal& engine = Runner().Engine();
  const refptr<ZenItem> args = CacheCallArgs({ZenItem::String(GStr(XmlDocument().c_str())), ZenItem::Bool(expand)});
  php_side::CompareWithPhp(
      state, expand ? "xml2list_expanded" : "xml2list",
      std::string(kXmlPhpInput) + "$f = fn() => json_decode(json_encode(simplexml_load_string($doc)), true);",
      [&engine, args](int reps) {
        refptr<ZenItem> result;
        for (int k = 0; k < reps; ++k) result = CallCacheBuiltIn(engine, "xml2list", *args);
        return std::to_string(result->GetCountOrNone());
      },
      5, false);
}

void BM_XmlToList(benchmark::State& state) { XmlRow(state, false); }
void BM_XmlToListExpanded(benchmark::State& state) { XmlRow(state, true); }

void BM_CacheInfo(benchmark::State& state) {
  GGlobal& engine = Runner().Engine();
  GCache& cache = *engine.GetCache();
  const refptr<ZenItem> args = CacheCallArgs({ZenItem::String("table500")});
  bench_support::CompareInProcess(
      state, [&engine, args] { benchmark::DoNotOptimize(CallCacheBuiltIn(engine, "cache_info", *args)); },
      [&cache] {
        // The lookup and every field the description shows, without the value.
        const refptr<GCacheObj> obj = cache.GetObj("table500", nullptr, nullptr, true);
        benchmark::DoNotOptimize(obj->ClassName());
        benchmark::DoNotOptimize(obj->GetFile());
        benchmark::DoNotOptimize(obj->HasException() || obj->IsDirty() || obj->IsExpired());
        benchmark::DoNotOptimize(obj->GetUpdated() + obj->GetMTime() + obj->GetCacheable());
        benchmark::DoNotOptimize(obj->GetUses());
        benchmark::DoNotOptimize(obj->GetETags());
        benchmark::DoNotOptimize(obj->GetInfo());
      },
      200000);
}

void BM_CacheDirtyAtOnce(benchmark::State& state) {
  GGlobal& engine = Runner().Engine();
  GCache& cache = *engine.GetCache();
  const refptr<ZenItem> args = CacheCallArgs({ZenItem::String("table500"), ZenItem::Bool(true)});
  bench_support::CompareInProcess(
      state, [&engine, args] { CallCacheBuiltIn(engine, "cache_dirty", *args); },
      [&cache] { cache.SetDirty("table500"); }, 200000);
}

BENCHMARK(BM_XmlToList)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlToListExpanded)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheInfo)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CacheDirtyAtOnce)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
