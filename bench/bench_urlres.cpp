// URL resources: requests per second of a trivial page served through the
// engine's entry (ProcessRequest: admission, session, action, resource,
// page run, response) on 1, 4 and 8 threads, against an action that answers
// with a fixed body; and the cost of a 50 KB page requested right after a
// request of it failed (the failure expires the page), against the same
// page requested after a success. The client stays connected, and every
// timed request must have written the page's whole body.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/brief.h"
#include "bench/null_server.h"
#include "bench/request_engine.h"
#include "common/host/global.h"
#include "common/request/action.h"
#include "common/request/httpreq.h"

namespace {

using bench_support::NullServer;

constexpr const char kModule[] = "benchurl";

// The action that answers the path "/plain" with a fixed page, in place
// of a resource; every other path as the built-in action does.
class BenchAction : public GAction {
 public:
  bool RunAction(GHttpRequest& request, const GStr& path) override {
    if (path != "/plain") return GAction::RunAction(request, path);
    request.HttpOK("200 OK");
    request.Write("trivial");
    return true;
  }
};

class BenchEngine : public GGlobal {
 public:
  BenchEngine() : GGlobal(nullptr, kModule) {}
  GAction* CreateAction() override { return new BenchAction; }
};

// The 50 KB page: text lines and one failure when the query asks for it.
std::string BigPage() {
  std::string page = "<zif cond=\"input::fail == '1'\">${nosuch + 1}</zif>\n";
  while (page.size() < 50 * 1024) page += "<p>A line of the page with an ${input::fail} expression in it.</p>\n";
  return page;
}

// The engine, started once over an application folder with a trivial and
// a big page.
GGlobal* Engine() {
  static GGlobal* const engine = [] {
    bench_support::WriteApplication(kModule, {{"trivial.zml", "trivial"}, {"big.zml", BigPage()}});
    return bench_support::StartEngine(new BenchEngine);
  }();
  return engine;
}

// arg 0: the page through its URL resource, 1: the plain action.
void BM_TrivialRequest(benchmark::State& state) {
  GGlobal* engine = Engine();
  NullServer server(state.range(0) == 1 ? "/plain" : "/public/trivial.zml", "");
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine->ProcessRequest(server.Block()));
    if (!server.BodyHasLength(7)) {
      state.SkipWithError(("the body is not the page's: '" + server.Body() + "'").c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 1 ? "plain handler" : "page");
}
BENCHMARK(BM_TrivialRequest)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// arg 1: each measured request follows a failed one (which expired the
// page); 0: it follows a successful one.
void BM_BigPageAfterRequest(benchmark::State& state) {
  GGlobal* engine = Engine();
  NullServer before("/public/big.zml", state.range(0) == 1 ? "fail=1" : "fail=0");
  NullServer measured("/public/big.zml", "fail=0");
  engine->ProcessRequest(measured.Block());
  const size_t length = measured.SettledLength();
  if (length < 40 * 1024) {
    state.SkipWithError(("the big page wrote no whole body: " + measured.Body().substr(0, 300)).c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    engine->ProcessRequest(before.Block());
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine->ProcessRequest(measured.Block()));
    if (!measured.BodyHasLength(length)) {
      state.SkipWithError("a timed request wrote another body than the page's");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 1 ? "after a failure" : "after a success");
}
// Five requests each: the engine delays every failure of a code after the
// fifth in five minutes, which would time the delay instead of the page.
BENCHMARK(BM_BigPageAfterRequest)->Arg(0)->Arg(1)->Iterations(bench_support::Rounds(5))->UseRealTime();

}  // namespace
