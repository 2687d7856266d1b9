// Rescans of a watched directory: the time of one whole-section scan over a
// directory of 10,000 and of 100,000 files that are all queued already (the
// regular safety-net rescan), and of the first scan that queues them all.
// The queue run per file to the "null" URL, with the look at whether the
// file changed since it was queued; and the anonymous resident memory of
// the content-type lookups of 100,000 files of as many extensions, which
// stays flat.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/brief.h"
#include "service/config.h"
#include "service/content_types.h"
#include "service/svclog.h"
#include "tests/resident_memory.h"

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

// Each file of a directory of 10,000 sent to the "null" URL (no rule: the
// entry stays, inactive): the open, the look at its size and time, the
// busy test and the send, per file.
void BM_QueueRunPerFile(benchmark::State& state) {
  set_log_level(kLogMain);
  const int count = static_cast<int>(state.range(0));
  const std::string& directory = TreeOf(count).path();
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Section> section = NewSection(directory);
    section->url = "null";
    section->initial_delay = 0;
    section->Scan(nullptr);
    // Due at once, and looked at as a file that may still be written.
    section->initial_delay = 2;
    state.ResumeTiming();
    while (section->HasActiveEntry() && section->ProcessQueue()) {
    }
    state.PauseTiming();
    section.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_QueueRunPerFile)->Arg(10000)->Unit(benchmark::kMillisecond);

// The content types of 100,000 file names of as many extensions, with a
// registry file that names one: the growth of the anonymous resident
// memory (RssAnon) from the first 10,000 names to all of them.
void BM_ContentTypesOfUniqueExtensions(benchmark::State& state) {
  const std::string registry = TreeOf(10000).path() + "/types.reg";
  std::ofstream(registry) << "Windows Registry Editor Version 5.00\n\n[HKEY_CLASSES_ROOT\\.txt]\n"
                             "\"Content Type\"=\"text/plain\"\n";
  ::setenv("FENNOR_REGISTRY", registry.c_str(), 1);
  const int count = static_cast<int>(state.range(0));
  int64_t growth_kb = 0;
  for (auto _ : state) {
    ContentTypes types;
    uint64_t after_first = 0;
    for (int i = 0; i < count; ++i) {
      benchmark::DoNotOptimize(types.Of(GStr::Printf("file.e%d", i)));
      if (i == count / 10) after_first = testing_support::ResidentBytes("RssAnon");
    }
    growth_kb = (static_cast<int64_t>(testing_support::ResidentBytes("RssAnon")) - static_cast<int64_t>(after_first)) /
                1024;
  }
  ::unsetenv("FENNOR_REGISTRY");
  std::filesystem::remove(registry);
  state.counters["RssAnon_growth_kB"] = static_cast<double>(growth_kb);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ContentTypesOfUniqueExtensions)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
