// Rescans of a watched directory: the time of one whole-section scan over a
// directory of 10,000 and of 100,000 files that are all queued already (the
// regular safety-net rescan), and of the first scan that queues them all.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/brief.h"
#include "service/config.h"
#include "service/svclog.h"

namespace {

// A directory of count empty files under $TMPDIR (else /tmp), made once per
// size and removed at exit.
class FileTree {
 public:
  explicit FileTree(int count) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/fennor_bench_XXXXXX";
    path_ = ::mkdtemp(pattern.data());
    for (int i = 0; i < count; ++i) {
      const std::string name = path_ + "/file_" + std::to_string(i) + ".dat";
      const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  }
  ~FileTree() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The file counts of the two trees (small ones in a brief run).
const int kSmallTree = static_cast<int>(bench_support::Sized(10000, 200));
const int kLargeTree = static_cast<int>(bench_support::Sized(100000, 1000));

const FileTree& TreeOf(int count) {
  static FileTree small(kSmallTree);
  static FileTree large(kLargeTree);
  return count == kSmallTree ? small : large;
}

std::unique_ptr<Section> NewSection(const std::string& directory) {
  auto section = std::make_unique<Section>("SOFTWARE\\Bench", "Bench");
  section->directory = directory.c_str();
  section->disable_events = true;
  return section;
}

void BM_RescanKnownFiles(benchmark::State& state) {
  set_log_level(kLogMain);
  const int count = static_cast<int>(state.range(0));
  std::unique_ptr<Section> section = NewSection(TreeOf(count).path());
  section->Scan(nullptr);
  for (auto _ : state) section->Scan(nullptr);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_RescanKnownFiles)->Arg(kSmallTree)->Arg(kLargeTree)->Unit(benchmark::kMillisecond);

void BM_FirstScanQueuesAll(benchmark::State& state) {
  set_log_level(kLogMain);
  const int count = static_cast<int>(state.range(0));
  const std::string& directory = TreeOf(count).path();
  for (auto _ : state) {
    std::unique_ptr<Section> section = NewSection(directory);
    section->Scan(nullptr);
    benchmark::DoNotOptimize(section->queue.size());
    state.PauseTiming();
    section.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_FirstScanQueuesAll)->Arg(kSmallTree)->Arg(kLargeTree)->Unit(benchmark::kMillisecond);

}  // namespace
