// XML models: finding a loaded model and a per-language copy in the cache
// against the cache's own GetObj of the same name; a copy of a loaded
// 5,000-node tree, and the whole rebuild of a per-language copy (copy,
// translation, expansion), against parsing the file again. The file stays
// in the temporary directory as fennor_xmlmodel_bench/menu.xml.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/cache/c_translation.h"
#include "common/cache/cache.h"
#include "common/cache/xmlmodel.h"
#include "common/host/global.h"
#include "platform/files.h"

namespace {

constexpr int kItems = 5000;

// A menu of kItems nodes in groups of 50: 48 items with an id, a label and
// a translatable uid on every tenth, and an instance of the group's first
// item.
std::string Menu() {
  std::string text = "<menu id=\"main\">\n";
  for (int group = 0; group < kItems / 50; ++group) {
    const std::string first = std::to_string(group * 50);
    text += "<group id=\"g" + std::to_string(group) + "\">\n";
    for (int i = 0; i < 48; ++i) {
      const std::string id = std::to_string(group * 50 + i);
      text += "<item id=\"i" + id + "\" label=\"Item " + id + "\"" + (i % 10 == 0 ? " uid=\"u" + id + "\"" : "") +
              ">Text of item " + id + "</item>\n";
    }
    text += "<instance id=\"x" + first + "\" interface=\"i" + first + "\" label=\"Copy\"/>\n</group>\n";
  }
  return text + "</menu>\n";
}

// German texts for every translatable item of the menu.
refptr<GCTranslation> GermanTexts() {
  std::string nodes;
  int count = 0;
  for (int id = 0; id < kItems; id += 10) {
    const std::string uid = "u" + std::to_string(id);
    nodes += "/menu.xml/" + uid + ".de" + '\0' + "/menu.xml" + '\0' + uid + '\0' + "de" + '\0' + "2{" +
             "label" + '\0' + "Eintrag" + '\0' + '\0' + "Text" + '\0' + "}";
    ++count;
  }
  std::istringstream in(std::string("translation\0" "7:T\0\0", 17) + std::to_string(count) + "{" + nodes + "}");
  in >> std::noskipws;
  return static_cast<GCTranslation*>(GCTranslation::CreateFromStream(in).get());
}

struct XmlModelFixture {
  XmlModelFixture() {
    engine->SetErrorLogSetting("/dev/null");
    const char* base = std::getenv("TMPDIR");
    source = std::string(base && *base ? base : "/tmp") + "/fennor_xmlmodel_bench";
    std::filesystem::create_directories(source);
    std::ofstream(source + "/menu.xml", std::ios::binary) << Menu();
    engine->SetSourceDir(source.c_str());
    engine->SetTranslationObject(GermanTexts());
    model = XMLModel::Find("/menu.xml", nullptr);
    german = XMLUserModel::Find("/menu.xml", nullptr, "de");
  }

  refptr<GGlobal> engine = new GGlobal(nullptr, "bench");
  std::string source;
  refptr<XMLModel> model;
  refptr<XMLModel> german;
};

XmlModelFixture& SharedXmlModel() {
  static XmlModelFixture fixture;
  return fixture;
}

void BM_XMLModelFindHit(benchmark::State& state) {
  SharedXmlModel();
  for (auto _ : state) {
    refptr<XMLModel> model = XMLModel::Find("/menu.xml", nullptr);
    benchmark::DoNotOptimize(model.get());
  }
}
BENCHMARK(BM_XMLModelFindHit);

// The yardstick: the cache's lookup of the same object.
void BM_CacheGetObjHit(benchmark::State& state) {
  GCache* cache = SharedXmlModel().engine->GetCache();
  for (auto _ : state) {
    refptr<GCacheObj> obj = cache->GetObj("/menu.xml", nullptr, nullptr, false);
    benchmark::DoNotOptimize(obj.get());
  }
}
BENCHMARK(BM_CacheGetObjHit);

void BM_XMLUserModelFindHit(benchmark::State& state) {
  SharedXmlModel();
  for (auto _ : state) {
    refptr<XMLModel> model = XMLUserModel::Find("/menu.xml", nullptr, "de");
    benchmark::DoNotOptimize(model.get());
  }
}
BENCHMARK(BM_XMLUserModelFindHit);

// The yardstick: the cache's lookup of the same copy by its key.
void BM_CacheGetObjUserKeyHit(benchmark::State& state) {
  GCache* cache = SharedXmlModel().engine->GetCache();
  for (auto _ : state) {
    refptr<GCacheObj> obj = cache->GetObj("de@/menu.xml", nullptr, nullptr, false);
    benchmark::DoNotOptimize(obj.get());
  }
}
BENCHMARK(BM_CacheGetObjUserKeyHit);

// The rebuild of a per-language copy from its loaded base.
void BM_XMLUserModelRebuild5000(benchmark::State& state) {
  XMLModel& german = *SharedXmlModel().german;
  for (auto _ : state) {
    german.SetDirty(false, false);
    german.Refresh();
    benchmark::DoNotOptimize(german.GetTree().get());
  }
  const XMLNode* item = german.GetTree()->FindNode("g0/x0");
  const refptr<ZenItem> label = item ? item->GetAttr("label") : nullptr;
  if (german.HasException() || !label || label->GetCStr() != "Copy" || item->GetBody() != "Text") {
    state.SkipWithError("the copy is not translated and expanded");
  }
}
BENCHMARK(BM_XMLUserModelRebuild5000)->Unit(benchmark::kMicrosecond);

void BM_XMLTreeClone5000(benchmark::State& state) {
  const refptr<XMLTree> tree = SharedXmlModel().model->GetTree();
  for (auto _ : state) {
    refptr<XMLTree> copy = tree->Clone();
    benchmark::DoNotOptimize(copy->GetRoot());
  }
}
BENCHMARK(BM_XMLTreeClone5000)->Unit(benchmark::kMicrosecond);

// The yardstick: parsing the file again.
void BM_XMLTreeLoad5000(benchmark::State& state) {
  XmlModelFixture& fixture = SharedXmlModel();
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
