// The cost of one traced function: a GTraceScope opened and closed inside
// an open trace, with tracing off, with entry and exit lines, and with
// timed lines carrying the scope's message.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/base/tracer.h"
#include "common/host/global.h"
#include "common/host/thread.h"

namespace {

// An engine whose log directory is a temporary directory (or none), and a
// tracer of the calling thread with an outer scope open, so that the
// measured scopes never open or close the trace file.
class TraceBench {
 public:
  TraceBench(uint32_t flags, bool with_directory) {
    char path[] = "/tmp/fennor_bench_trace_XXXXXX";
    dir_ = ::mkdtemp(path);
    global_ = new GGlobal(nullptr, "bench");
    if (with_directory) global_->SetLogDirectory(dir_.c_str());
    global_->SetTraceOptions(flags);
    tracer_ = new GTracer(GThread::Current(true));
  }

  ~TraceBench() {
    tracer_->Release();
    global_.reset();
    std::filesystem::remove_all(dir_);
  }

  GTracer* tracer() { return tracer_; }

 private:
  std::string dir_;
  refptr<GGlobal> global_;
  GTracer* tracer_;
};

void RunScopes(benchmark::State& state, uint32_t flags, bool with_directory) {
  TraceBench bench(flags, with_directory);
  GTraceScope outer(bench.tracer(), "Bench::Outer");
  int n = 0;
  for (auto _ : state) {
    GTraceScope scope(bench.tracer(), "Bench::Scope", "n=%d", n++);
    benchmark::ClobberMemory();
  }
}

void BM_TraceScopeOff(benchmark::State& state) { RunScopes(state, 0, false); }
BENCHMARK(BM_TraceScopeOff);

void BM_TraceScopeOffWithDirectory(benchmark::State& state) { RunScopes(state, 0, true); }
BENCHMARK(BM_TraceScopeOffWithDirectory);

void BM_TraceScopeLines(benchmark::State& state) { RunScopes(state, kTraceScopes, true); }
BENCHMARK(BM_TraceScopeLines);

void BM_TraceScopeTimedWithMessage(benchmark::State& state) {
  RunScopes(state, kTraceScopes | kTraceMessages | kTraceTiming, true);
}
BENCHMARK(BM_TraceScopeTimedWithMessage);

}  // namespace
