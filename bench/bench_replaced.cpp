// The "replacefile" action beside a record of 0, 20,000 and 100,000
// replaced files in the state file: replacements per second (the answer
// written over a file, its backup kept and the file recorded), and the
// first question after a start, which reads the state file and looks at
// each recorded file. The record's files are real files of the folder, so
// that none of their records is dropped as stale.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench/brief.h"
#include "common/base/databuffer.h"
#include "common/base/refptr.h"
#include "platform/fileaccess.h"
#include "platform/files.h"
#include "service/config.h"
#include "service/replaced_files.h"
#include "service/response.h"
#include "service/svclog.h"
#include "tests/temp_dir.h"

namespace {

// A folder of count files that a state file records as replaced, made
// once per count and removed at exit.
class RecordedFolder {
 public:
  explicit RecordedFolder(int64_t count) {
    std::filesystem::create_directories(dir_ / "in/recorded");
    std::string text;
    for (int64_t i = 0; i < count; ++i) {
      const std::string path = dir_ / ("in/recorded/answer_of_file_" + std::to_string(i) + ".csv");
      testing_support::WriteFile(path, "an answer");
      WrittenStamp stamp;
      platform::IsRegularFile(path, &stamp.mtime, &stamp.size, &stamp.mtime_nsec);
      text += ReplacedFilesRecordLine(path, stamp);
    }
    testing_support::WriteFile(state_path(), text);
    std::filesystem::permissions(state_path(), std::filesystem::perms(0600));
  }
  const std::string& path() const { return dir_.path(); }
  std::string state_path() const { return dir_ / "Bench.replaced"; }

 private:
  testing_support::TempDir dir_{"fennor_bench_replaced_"};
};

const RecordedFolder& FolderOf(int64_t count) {
  static std::map<int64_t, std::unique_ptr<RecordedFolder>> folders;
  std::unique_ptr<RecordedFolder>& folder = folders[count];
  if (!folder) folder = std::make_unique<RecordedFolder>(count);
  return *folder;
}

int64_t RowRecordCount(const benchmark::State& state) {
  return static_cast<int64_t>(bench_support::Sized(static_cast<size_t>(state.range(0)),
                                                   static_cast<size_t>(state.range(0) / 100)));
}

// Each round a new file of the folder answered 200 and replaced by the
// answer, with the state file in use since the start of the row.
void BM_ReplaceFile(benchmark::State& state) {
  set_log_level(kLogMain);
  const RecordedFolder& folder = FolderOf(RowRecordCount(state));
  replaced_files().UseStateFile(folder.state_path());
  Section section("SOFTWARE\\Bench", "Bench");
  section.directory = (folder.path() + "/in").c_str();
  section.url = "null";
  parse_response_rule("200", "replacefile", &section.rules);
  refptr<GDataBuffer> body = new GDataBuffer();
  body->Append("the answer", 10);
  // The start's reading of the record is not a replacement's cost.
  benchmark::DoNotOptimize(replaced_files().IsAsWritten(folder.path() + "/in/none", WrittenStamp()));
  // Each file name once in the process, whichever run of the row it falls in.
  static int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "row_" + std::to_string(state.range(0)) + "_file_" + std::to_string(round++) + ".csv";
    const std::string path = folder.path() + "/in/" + name;
    testing_support::WriteFile(path, "the original");
    // The entry knows the file as the queue knows a file it opened to send:
    // a replacement writes only over that very file.
    platform::UnsharedFile sent;
    if (platform::OpenFileToSend(path, &sent) != 0) {
      state.SkipWithError("the file to replace cannot be opened");
      break;
    }
    QueuedFile fresh;
    fresh.name = name.c_str();
    QueuedFile& entry = section.queue.Insert(std::move(fresh));
    entry.attempts = 1;
    entry.mtime = sent.mtime();
    entry.mtime_nsec = sent.mtime_nsec();
    entry.size = static_cast<int64_t>(sent.size());
    entry.device = sent.device();
    entry.inode = sent.inode();
    state.ResumeTiming();
    section.ApplyResponse(entry, 200, body.get());
    if (!entry.written) {
      state.SkipWithError("the file was not replaced");
      break;
    }
  }
  replaced_files().UseStateFile(std::string());
  state.SetItemsProcessed(state.iterations());
  state.counters["records"] = static_cast<double>(RowRecordCount(state));
}
BENCHMARK(BM_ReplaceFile)
    ->Arg(0)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(bench_support::MinSeconds(2.0));

// The first question after a start: the state file read and each recorded
// file looked at.
void BM_ReadRecordAtStart(benchmark::State& state) {
  set_log_level(kLogMain);
  const RecordedFolder& folder = FolderOf(RowRecordCount(state));
  for (auto _ : state) {
    replaced_files().UseStateFile(folder.state_path());
    benchmark::DoNotOptimize(replaced_files().IsAsWritten(folder.path() + "/in/none", WrittenStamp()));
  }
  replaced_files().UseStateFile(std::string());
  state.SetItemsProcessed(state.iterations() * RowRecordCount(state));
}
BENCHMARK(BM_ReadRecordAtStart)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(bench_support::MinSeconds(1.0));

}  // namespace
