// The housekeeping thread's source watch: 10,000 source files are written
// and the time runs until the thread has marked every cached object of
// those files dirty; against a plain inotify read loop that reads the same
// 10,000 changes.
#include <benchmark/benchmark.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/brief.h"
#include "common/cache/cache.h"
#include "common/cache/cacheobj.h"
#include "common/host/bgthread.h"
#include "common/host/global.h"
#include "platform/clock.h"

namespace {

const int kFiles = static_cast<int>(bench_support::Sized(10000, 500));

// How many objects were marked dirty since the round began.
std::atomic<int> g_marked{0};

// A cached object of a source file that counts its first marking of a round.
class MarkedObj : public GCacheObj {
 public:
  using GCacheObj::GCacheObj;
  void SetDirty(bool propagate, bool shared) override {
    if (!marked.exchange(true)) g_marked.fetch_add(1);
    GCacheObj::SetDirty(propagate, shared);
  }
  std::atomic<bool> marked{false};
};

// A fresh directory of kFiles files; removed with the object.
struct SourceFiles {
  SourceFiles() {
    dir = std::filesystem::temp_directory_path() / ("fennor_bench_bg_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (int i = 0; i < kFiles; ++i) paths.push_back(dir + "/page" + std::to_string(i) + ".html");
    WriteAll();
  }
  ~SourceFiles() { std::filesystem::remove_all(dir); }
  void WriteAll() const {
    for (const std::string& path : paths) {
      if (std::FILE* file = std::fopen(path.c_str(), "w")) {
        std::fputs("changed", file);
        std::fclose(file);
      }
    }
  }
  std::string dir;
  std::vector<std::string> paths;
};

void BM_ThreadMarksChangedFilesDirty(benchmark::State& state) {
  SourceFiles files;
  // Engine time an hour ahead: every written file has settled.
  platform::SetNowForTest(platform::NowMs() + 3600 * 1000);
  refptr<GGlobal> global = new GGlobal(nullptr, "bench");
  std::vector<refptr<MarkedObj>> objects;
  for (int i = 0; i < kFiles; ++i) {
    refptr<MarkedObj> obj = new MarkedObj(("/page" + std::to_string(i) + ".html").c_str(), files.paths[i].c_str());
    global->GetCache()->InsertObj(obj.get());
    obj->Refresh();
    objects.push_back(obj);
  }
  global->SetSourceDir(files.dir.c_str());
  global->GetBackgroundThread(true);
  for (auto _ : state) {
    for (const refptr<MarkedObj>& obj : objects) obj->marked = false;
    g_marked = 0;
    files.WriteAll();
    while (g_marked.load() < kFiles) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  platform::ClearNowForTest();
}
BENCHMARK(BM_ThreadMarksChangedFilesDirty)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_support::MinSeconds(2.0));

// The yardstick: one inotify watch on the directory, read until the
// 10,000 closes after writing have arrived.
void BM_PlainInotifyReadLoop(benchmark::State& state) {
  SourceFiles files;
  const int fd = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(fd, files.dir.c_str(), IN_CLOSE_WRITE | IN_DELETE | IN_MOVE);
  for (auto _ : state) {
    std::thread reader([fd] {
      alignas(struct inotify_event) char buffer[65536];
      int seen = 0;
      while (seen < kFiles) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) return;
        for (ssize_t at = 0; at < got;) {
          const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
          if (event->mask & IN_CLOSE_WRITE) ++seen;
          at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
      }
    });
    files.WriteAll();
    reader.join();
  }
  close(fd);
}
BENCHMARK(BM_PlainInotifyReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_support::MinSeconds(2.0));

}  // namespace
