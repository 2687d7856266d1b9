// Lookups of application objects on a hit, as a request makes them: a
// component entry by id and language, and a UI node by its path (ns per
// lookup).
#include <benchmark/benchmark.h>

#include <string>

#include "common/cache/cache.h"
#include "common/host/global.h"
#include "common/page/c_components.h"
#include "common/page/c_zul.h"
#include "tests/page/page_runner.h"

namespace {

// A page runner's engine with a template component and a .zul file whose
// node takes it as its default template.
struct Application {
  Application() {
    runner.WriteFile("/box.zml", "box");
    runner.WriteFile("/menu.zul", "<ui><panel id='main'><box id='boxed' label='B'/></panel></ui>");
    runner.WriteFile(GCComponents::kName, "<components><template id='box' src='/box.zml'/></components>");
    const std::string file = runner.SourceDir() + GCComponents::kName;
    registry = new GCComponents(GCComponents::kName, file.c_str());
    registry->Flush();
    runner.Engine().GetCache()->InsertObj(registry.get());
    runner.Engine().SetComponents(registry);
  }

  testing_support::PageRunner runner;
  refptr<GCComponents> registry;
};

void BM_FindComponentHit(benchmark::State& state) {
  Application app;
  if (!app.registry->FindComponent("box", "en")) {
    state.SkipWithError("no entry");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(app.registry->FindComponent("box", "en").get());
}

void BM_ZulNodeFindHit(benchmark::State& state) {
  Application app;
  const refptr<GCZulNode> first = GCZulNode::Find("/menu.zul/main/boxed", nullptr, nullptr);
  if (!first || first->HasException()) {
    state.SkipWithError("the node failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(GCZulNode::Find("/menu.zul/main/boxed?x=1", nullptr, nullptr).get());
}

}  // namespace

BENCHMARK(BM_FindComponentHit);
BENCHMARK(BM_ZulNodeFindHit);
