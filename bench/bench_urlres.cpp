// URL resources: requests per second of a trivial page served through the
// engine's entry (ProcessRequest: admission, session, action, resource,
// page run, response) on 1, 4 and 8 threads, against an action that answers
// with a fixed body; and the cost of a 50 KB page requested right after a
// request of it failed (the failure expires the page), against the same
// page requested after a success.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "common/host/global.h"
#include "common/request/action.h"
#include "common/request/httpreq.h"
#include "tests/tools/serial_worker.h"
#include "tests/tools/io_completion.h"
#include "tests/tools/server_variables.h"

namespace {

constexpr const char kModule[] = "benchurl";

// A server whose writes go nowhere; asynchronous ones complete on its
// worker thread.
class NullServer {
 public:
  NullServer(const char* path, const char* query) {
    block_.cbSize = sizeof block_;
    block_.ConnID = this;
    block_.lpszMethod = "GET";
    block_.lpszPathInfo = path;
    block_.lpszQueryString = query;
    block_.lpszContentType = "";
    block_.GetServerVariable = GetVariable;
    block_.WriteClient = WriteClient;
    block_.ServerSupportFunction = Support;
  }
  platform::EXTENSION_CONTROL_BLOCK* Block() {
    block_.ConnID = this;
    return &block_;
  }
  void SetQuery(const char* query) { block_.lpszQueryString = query; }

 private:
  static NullServer* Of(platform::HCONN connection) { return static_cast<NullServer*>(connection); }
  static bool GetVariable(platform::HCONN connection, const char* name, void* buffer, uint32_t* size) {
    return testing_support::AnswerServerVariable(Of(connection)->variables_, name, buffer, size);
  }
  static bool WriteClient(platform::HCONN connection, const void*, uint32_t* size, uint32_t flags) {
    NullServer* server = Of(connection);
    if (flags & platform::HSE_IO_ASYNC) {
      server->worker_.Post([server, bytes = *size] { server->completion_.Report(&server->block_, bytes, 0); });
    }
    return true;
  }
  static bool Support(platform::HCONN connection, uint32_t request, void* buffer, uint32_t*, uint32_t* data_type) {
    Of(connection)->completion_.Take(request, buffer, data_type);
    return true;
  }

  platform::EXTENSION_CONTROL_BLOCK block_{};
  std::map<std::string, std::string> variables_{{"REMOTE_ADDR", "127.0.0.1"}, {"ALL_RAW", ""}};
  testing_support::IoCompletion completion_;
  testing_support::SerialWorker worker_;  // last: ends first
};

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
  std::string page = "<zif cond='input::fail == 1'>${nosuch + 1}</zif>\n";
  while (page.size() < 50 * 1024) page += "<p>A line of the page with an ${input::fail} expression in it.</p>\n";
  return page;
}

// The engine, started once over an application folder with a trivial and
// a big page.
GGlobal* Engine() {
  static GGlobal* const engine = [] {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("fennor_bench_urlres_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "app" / "public");
    std::ofstream(dir / "app" / "public" / "trivial.zml") << "trivial";
    std::ofstream(dir / "app" / "public" / "big.zml") << BigPage();
    const std::string key = std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Morvance\\") + kModule;
    std::ofstream(dir / "registry.reg") << "Windows Registry Editor Version 5.00\n\n"
                                        << key << "]\n\"source directory\"=\"" << (dir / "app").string() << "\"\n\n"
                                        << key << "\\Param]\n\"server_abuse_limit\"=\"1000000/60\"\n";
    ::setenv("FENNOR_REGISTRY", (dir / "registry.reg").c_str(), 1);
    GGlobal* made = new BenchEngine;
    made->AddRef();
    made->SetErrorLogSetting("");
    if (!made->Init()) std::abort();
    made->SetErrorLogSetting("");
    return made;
  }();
  return engine;
}

// arg 0: the page through its URL resource, 1: the plain action.
void BM_TrivialRequest(benchmark::State& state) {
  GGlobal* engine = Engine();
  NullServer server(state.range(0) == 1 ? "/plain" : "/public/trivial.zml", "");
  for (auto _ : state) benchmark::DoNotOptimize(engine->ProcessRequest(server.Block()));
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
  for (auto _ : state) {
    state.PauseTiming();
    engine->ProcessRequest(before.Block());
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine->ProcessRequest(measured.Block()));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 1 ? "after a failure" : "after a success");
}
BENCHMARK(BM_BigPageAfterRequest)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
