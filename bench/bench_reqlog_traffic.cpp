// The request log under steady traffic: one thread sends requests of a
// trivial page with a 4 KB query through the engine's entry
// (ProcessRequest) back to back, the request log on, 200,000 of them after
// 5,000 to warm up. The row gives the requests per CPU-second of the whole
// process (the housekeeping passes that the request log's wake-ups cause
// included: a wake-up for every request would cost a pass each), the
// requests per wall second, the resident growth of the process over the
// run, and how many of its checkpoints (every 10,000 requests) found the
// file no longer than at the one before: lines held back in memory.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/compare_sides.h"
#include "bench/null_server.h"
#include "bench/request_engine.h"
#include "common/host/global.h"
#include "tests/resident_memory.h"

namespace {

constexpr char kTrafficModule[] = "benchreqlog";
const size_t kTrafficRequests = bench_support::Sized(200000, 2000);
const size_t kWarmUpRequests = bench_support::Sized(5000, 100);
const size_t kCheckpointRequests = bench_support::Sized(10000, 500);

uint64_t FileBytes(const std::string& path) {
  std::error_code failed;
  const uint64_t bytes = std::filesystem::file_size(path, failed);
  return failed ? 0 : bytes;
}

void BM_RequestLogUnderSteadyTraffic(benchmark::State& state) {
  bench_support::WriteApplication(kTrafficModule, {{"p.zml", "page"}});
  GGlobal* engine = bench_support::StartEngine(new GGlobal(nullptr, kTrafficModule));
  const std::string log = (std::filesystem::temp_directory_path() /
                           ("fennor_bench_reqlog_traffic_" + std::to_string(::getpid()) + ".log"))
                              .string();
  std::filesystem::remove(log);
  engine->SetRequestLogSetting(log.c_str());
  const std::string query = "filename=" + std::string(4096, 'f');
  bench_support::NullServer server("/public/p.zml", query.c_str());
  for (size_t i = 0; i < kWarmUpRequests; ++i) engine->ProcessRequest(server.Block());
  if (server.Body() != "page") {
    state.SkipWithError(("the body is not the page's: " + server.Body()).c_str());
    return;
  }
  for (auto _ : state) {
    const uint64_t resident = testing_support::ResidentBytes();
    const double cpu = bench_support::ProcessCpuSeconds();
    const double wall = bench_support::WallSeconds();
    uint64_t file_before = FileBytes(log);
    int held_back = 0;
    for (size_t i = 1; i <= kTrafficRequests; ++i) {
      engine->ProcessRequest(server.Block());
      if (i % kCheckpointRequests != 0) continue;
      const uint64_t file = FileBytes(log);
      if (file <= file_before) ++held_back;
      file_before = file;
    }
    const double cpu_seconds = bench_support::ProcessCpuSeconds() - cpu;
    const double wall_seconds = bench_support::WallSeconds() - wall;
    state.SetIterationTime(wall_seconds);
    state.counters["requests_per_cpu_second"] = static_cast<double>(kTrafficRequests) / cpu_seconds;
    state.counters["requests_per_second"] = static_cast<double>(kTrafficRequests) / wall_seconds;
    state.counters["resident_growth_mb"] =
        (static_cast<double>(testing_support::ResidentBytes()) - static_cast<double>(resident)) / (1 << 20);
    state.counters["checkpoints_held_back"] = held_back;
  }
  state.counters["load"] = bench_support::LoadAverage();
  std::filesystem::remove(log);
}
BENCHMARK(BM_RequestLogUnderSteadyTraffic)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
