// XML models: finding a loaded model in the cache against the cache's own
// GetObj of the same name, and a copy of a loaded 5,000-node tree against
// parsing its file again. The file stays in the temporary directory as
// fennor_xmlmodel_bench/menu.xml.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/cache/cache.h"
#include "common/cache/xmlmodel.h"
#include "common/host/global.h"
#include "platform/files.h"

namespace {

constexpr int kItems = 5000;

// A menu of kItems items in groups of 50, each item with an id, a label and
// a translatable uid on every tenth.
std::string Menu() {
  std::string text = "<menu id=\"main\">\n";
  for (int group = 0; group < kItems / 50; ++group) {
    text += "<group id=\"g" + std::to_string(group) + "\">\n";
    for (int i = 0; i < 49; ++i) {
      const std::string id = std::to_string(group * 50 + i);
      text += "<item id=\"i" + id + "\" label=\"Item " + id + "\"" + (i % 10 == 0 ? " uid=\"u" + id + "\"" : "") +
              ">Text of item " + id + "</item>\n";
    }
    text += "</group>\n";
  }
  return text + "</menu>\n";
}

struct Fixture {
  Fixture() {
    engine->SetErrorLogSetting("/dev/null");
    const char* base = std::getenv("TMPDIR");
    source = std::string(base && *base ? base : "/tmp") + "/fennor_xmlmodel_bench";
    std::filesystem::create_directories(source);
    std::ofstream(source + "/menu.xml", std::ios::binary) << Menu();
    engine->SetSourceDir(source.c_str());
    model = XMLModel::Find("/menu.xml", nullptr);
  }

  refptr<GGlobal> engine = new GGlobal(nullptr, "bench");
  std::string source;
  refptr<XMLModel> model;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_XMLModelFindHit(benchmark::State& state) {
  Shared();
  for (auto _ : state) {
    refptr<XMLModel> model = XMLModel::Find("/menu.xml", nullptr);
    benchmark::DoNotOptimize(model.get());
  }
}
BENCHMARK(BM_XMLModelFindHit);

// The yardstick: the cache's lookup of the same object.
void BM_CacheGetObjHit(benchmark::State& state) {
  GCache* cache = Shared().engine->GetCache();
  for (auto _ : state) {
    refptr<GCacheObj> obj = cache->GetObj("/menu.xml", nullptr, nullptr, false);
    benchmark::DoNotOptimize(obj.get());
  }
}
BENCHMARK(BM_CacheGetObjHit);

void BM_XMLTreeClone5000(benchmark::State& state) {
  const refptr<XMLTree> tree = Shared().model->GetTree();
  for (auto _ : state) {
    refptr<XMLTree> copy = tree->Clone();
    benchmark::DoNotOptimize(copy->GetRoot());
  }
}
BENCHMARK(BM_XMLTreeClone5000)->Unit(benchmark::kMicrosecond);

// The yardstick: parsing the file again.
void BM_XMLTreeLoad5000(benchmark::State& state) {
  Fixture& fixture = Shared();
  const std::string path = fixture.source + "/menu.xml";
  for (auto _ : state) {
    unsigned error = 0;
    const platform::UniqueFile file = platform::OpenFile(path, "rb", &error);
    const refptr<XMLTree> tree = new XMLTree(fixture.model.get());
    tree->Load(file.get());
    benchmark::DoNotOptimize(tree->GetRoot());
  }
}
BENCHMARK(BM_XMLTreeLoad5000)->Unit(benchmark::kMicrosecond);

}  // namespace
