// The drain of an FTP source through the main loop: 200 files on the test
// FTP server on 127.0.0.1 (tests/fixtures/ftpd.py), fetched, sent to the
// "null" URL and deleted by the section's rule, pass after pass of the real
// loop with its real waits. No directory event wakes the loop for such
// files, so the figure shows what the loop's pacing allows: "per_wait" is
// how many times faster the files go than one per shortest wait of the
// loop (the goal is 10 or more).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/brief.h"
#include "platform/waitable.h"
#include "service/config.h"
#include "service/mainloop.h"
#include "service/svclog.h"
#include "tests/ftp_server.h"
#include "tests/scoped_env.h"
#include "tests/service/program.h"

namespace {

constexpr int kSourceFiles = 200;
// A drain that takes longer has failed (the files would go one a wait in 60 s).
constexpr auto kLongestDrain = std::chrono::seconds(120);

using testing_support::FtpServer;

void BM_FtpSourceDrainThroughTheLoop(benchmark::State& state) {
  FtpServer server;
  testing_support::TempDir dir("fennor_bench_drain_");
  std::ofstream(dir / "registry.reg")
      << testing_support::kHeader << testing_support::kServiceKey << "\n"
      << testing_support::SectionKey("Remote") << "\"Directory\"=\"ftp://127.0.0.1:" << server.port() << "/in\"\n"
      << "\"SrcAuthentication\"=\"" << FtpServer::kUser << ":" << FtpServer::kPassword << "\"\n"
      << "\"PassiveFtp\"=dword:00000001\n\"URL\"=\"null\"\n\"InitialDelay\"=dword:00000000\n"
      << "\"Response200\"=\"delete\"\n";
  testing_support::ScopedEnv registry("FENNOR_REGISTRY", dir / "registry.reg");
  const std::filesystem::path folder = server.root() / "in";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kSourceFiles; ++i) std::ofstream(folder / ("file" + std::to_string(i) + ".dat")) << "data";
    read_config("Fennor");
    set_log_level(kLogMain);
    platform::UniqueWaitable stop(platform::CreateEvent(true, false));
    SystemLoop system(stop.get());
    MainLoop loop(&system);
    state.ResumeTiming();
    const auto deadline = std::chrono::steady_clock::now() + kLongestDrain;
    while (!std::filesystem::is_empty(folder)) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("the files were not all sent");
        break;
      }
      loop.RunPass();
    }
    state.PauseTiming();
    free_sections();
    state.ResumeTiming();
  }
  close_internet_session();
  state.SetItemsProcessed(state.iterations() * kSourceFiles);
  // One file per shortest wait, against the files sent per second.
  state.counters["per_wait"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSourceFiles *
                                                      MainLoop::kShortestWaitMs / 1000.0,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FtpSourceDrainThroughTheLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_support::Rounds(3));

}  // namespace
