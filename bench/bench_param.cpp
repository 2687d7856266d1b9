// A request reading an application parameter that is set: at its first use
// in a request (the request takes the engine's parameter set) and once the
// request holds it, on 1 and 16 threads, against a lookup in a
// std::unordered_map under a std::mutex.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/base/zendata.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"

namespace {

// Keeps one engine for the whole process, built over a temporary registry file by whichever
// benchmark first calls UseEngine, so that the runs on 1 and 16 threads read one parameter set.
// The two GetParam benchmarks differ in where the request is made: inside the timed loop, or once
// before it. The map benchmark needs no engine and holds the same thirteen names.
constexpr const char kEngineKey[] = "SOFTWARE\\Fennor\\Bench";
constexpr const char kName[] = "db_max_busywait";

// An engine whose parameters come from a registry file of a dozen values.
class ParamEngine {
 public:
  ParamEngine() {
    // mkdtemp replaces the X's in place, so it needs a writable string, and the pointer it returns
    // points into that string; folder_ takes a copy.
    std::string folder = (std::filesystem::temp_directory_path() / "fennor_bench_param_XXXXXX").string();
    folder_ = mkdtemp(folder.data());
    const std::string path = folder_ + "/registry.reg";
    std::ofstream file(path);
    file << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" << kEngineKey << "\\Param]\n";
    for (int i = 0; i < 12; ++i) file << "\"setting_" << i << "\"=\"" << i << "\"\n";
    // Hexadecimal fa is 250, the number that the map benchmark stores under the same name.
    file << "\"" << kName << "\"=dword:000000fa\n";
    file.close();
    setenv("FENNOR_REGISTRY", path.c_str(), 1);
    global_ = new GGlobal(nullptr, "bench");
    global_->SetRegKey(kEngineKey);
    global_->InitParameters();
  }

  ~ParamEngine() {
    // Released by hand because members are destroyed only after this body, which would delete the
    // folder while the engine still held its reference.
    global_.reset();
    std::filesystem::remove_all(folder_);
  }
  ParamEngine(const ParamEngine&) = delete;
  ParamEngine& operator=(const ParamEngine&) = delete;

 private:
  std::string folder_;
  refptr<GGlobal> global_;
};

// A function-local static is built once: of 16 threads arriving together, one runs the constructor
// and the others wait for it.
void UseEngine() { static ParamEngine engine; }

void BM_GetParamFirstUse(benchmark::State& state) {
  UseEngine();
  GThread* thread = GThread::Current(true);
  const GStr name = kName;
  for (auto _ : state) {
    // Made anew in each pass so that GetParam is always a first use; making and destroying the
    // request is therefore part of the time.
    const refptr<GHttpRequest> request = new GHttpRequest(thread, false);
    benchmark::DoNotOptimize(request->GetParam(name).get());
  }
}
BENCHMARK(BM_GetParamFirstUse)->Threads(1)->Threads(16)->UseRealTime();

void BM_GetParamCached(benchmark::State& state) {
  UseEngine();
  const refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), false);
  const GStr name = kName;
  // This untimed call makes the request take the parameter set, so the loop times later lookups
  // only. Each thread has its own request.
  request->GetParam(name);
  for (auto _ : state) benchmark::DoNotOptimize(request->GetParam(name).get());
}
BENCHMARK(BM_GetParamCached)->Threads(1)->Threads(16)->UseRealTime();

void BM_UnorderedMapUnderMutex(benchmark::State& state) {
  static std::mutex lock;
  static const std::unordered_map<std::string, refptr<ZenItem>> params = [] {
    std::unordered_map<std::string, refptr<ZenItem>> made;
    for (int i = 0; i < 12; ++i) made["setting_" + std::to_string(i)] = ZenItem::String(GStr(std::to_string(i)));
    made[kName] = ZenItem::Number(250, 0);
    return made;
  }();
  const std::string name = kName;
  for (auto _ : state) {
    // Declared outside the locked block: the reference is copied under the lock but dropped after
    // it is released.
    refptr<ZenItem> value;
    {
      std::lock_guard<std::mutex> hold(lock);
      value = params.find(name)->second;
    }
    benchmark::DoNotOptimize(value.get());
  }
}
BENCHMARK(BM_UnorderedMapUnderMutex)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
