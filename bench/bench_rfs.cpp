// The file-area built-ins beside what a page author would otherwise call,
// PHP 8.2's file functions, in directories of one file system, both sides
// timed by their CPU time in alternated samples (bench/php_beside.h):
// rfs_write of 10,000 files of 1 KB beside file_put_contents to a temporary
// name and rename (the same safety against a failed write), rfs_read beside
// file_get_contents, and rfs_sha256_hash of a 100 MB file beside
// hash_file('sha256'). A last row, the engine alone, writes near a full
// quota over a tree of 10,000 files, where every write counts the tree.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/brief.h"
#include "bench/php_beside.h"
#include "common/host/global.h"
#include "tests/page/page_runner.h"
#include "tests/temp_dir.h"

namespace {

constexpr int kRfsFiles = 10000;
constexpr int kRfsFileBytes = 1024;
constexpr size_t kRfsBigBytes = size_t{100} << 20;
constexpr uint32_t kRfsNoLimit = 0xFFFFFFFF;

// A file area in a temporary folder with the directory "w" for the small
// files, and a folder "php" beside it for PHP's.
struct RfsBenchArea {
  RfsBenchArea() {
    std::filesystem::create_directories(root + "/w");
    std::filesystem::create_directories(php);
    runner.Engine().SetRFSArea(GStr(root.c_str()), kRfsNoLimit);
  }
  testing_support::TempDir dir{"fennor_bench_rfs_"};
  const std::string root = dir / "area";
  const std::string php = dir / "php";
  testing_support::PageRunner runner;
};

bool SameOutput(const std::string& mine, const std::string& php) { return mine == php; }

// The PHP input: the folder and 1 KB of data.
std::string PhpInput(const RfsBenchArea& area) {
  return "$d = '" + area.php + "'; $kb = str_repeat('k', " + std::to_string(kRfsFileBytes) + ")";
}

// A page over the small files: the expression for file 'w/f<iter>.txt'
// that writes nothing when it succeeds.
std::string FilesPage(const std::string& condition) {
  return "<zrepeat count='" + std::to_string(kRfsFiles) + "'><zif cond=\"" + condition + "\">x</zif></zrepeat>" +
         bench_support::Repeated("${''}", bench_support::PlantedCosts());
}

void BM_RfsWriteBesidePhp(benchmark::State& state) {
  RfsBenchArea area;
  area.runner.WriteFile("/write.zml", FilesPage("rfs_write('w/f' + format(iter, 0, 0) + '.txt', page::kb) == false"));
  const std::string kb(kRfsFileBytes, 'k');
  testing_support::PageInput input;
  input.variables.push_back({"kb", kb});
  const auto engine = [&] {
    const double start = bench_support::ThreadCpuSeconds();
    const testing_support::PageRun run = area.runner.Run("/write.zml", input);
    return bench_support::Sample{bench_support::ThreadCpuSeconds() - start,
                                 run.exception ? "error " + run.Code() : run.output};
  };
  const std::string php =
      "ob_start(); for ($i = 1; $i <= " + std::to_string(kRfsFiles) +
      "; $i++) { $f = \"$d/f$i.txt\"; if (file_put_contents(\"$f.tmp\", $kb) !== strlen($kb) || !rename(\"$f.tmp\", "
      "$f)) echo 'x'; } $r = ob_get_clean();";
  bench_support::CompareSides(state, bench_support::Planted(engine), SameOutput, PhpInput(area), php, 1, "$r");
  state.SetLabel("10,000 files of 1 KB, replaced through a temporary file");
}
BENCHMARK(BM_RfsWriteBesidePhp)->Apply(bench_support::ConfigureRow);

void BM_RfsReadBesidePhp(benchmark::State& state) {
  RfsBenchArea area;
  const std::string kb(kRfsFileBytes, 'k');
  for (int i = 1; i <= kRfsFiles; ++i) {
    const std::string name = "/f" + std::to_string(i) + ".txt";
    testing_support::WriteFile(area.root + "/w" + name, kb);
    testing_support::WriteFile(area.php + name, kb);
  }
  area.runner.WriteFile("/read.zml", FilesPage("length(rfs_read('w/f' + format(iter, 0, 0) + '.txt')) == 0"));
  const auto engine = [&] { return bench_support::RunPageSample(area.runner, "/read.zml"); };
  const std::string php = "ob_start(); for ($i = 1; $i <= " + std::to_string(kRfsFiles) +
                          "; $i++) { if (strlen(file_get_contents(\"$d/f$i.txt\")) === 0) echo 'x'; } $r = ob_get_clean();";
  bench_support::CompareSides(state, bench_support::Planted(engine), SameOutput, PhpInput(area), php, 1, "$r");
  state.SetLabel("10,000 files of 1 KB");
}
BENCHMARK(BM_RfsReadBesidePhp)->Apply(bench_support::ConfigureRow);

void BM_RfsSha256BesidePhp(benchmark::State& state) {
  RfsBenchArea area;
  std::string big(kRfsBigBytes, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  testing_support::WriteFile(area.root + "/big.bin", big);
  testing_support::WriteFile(area.php + "/big.bin", big);
  area.runner.WriteFile("/sha.zml", "${rfs_sha256_hash('big.bin')}" +
                                        bench_support::Repeated("${''}", bench_support::PlantedCosts()));
  const auto engine = [&] { return bench_support::RunPageSample(area.runner, "/sha.zml"); };
  bench_support::CompareSides(state, bench_support::Planted(engine), SameOutput, PhpInput(area), "$r = hash_file('sha256', \"$d/big.bin\");",
                              1, "$r");
  state.SetLabel("one file of 100 MB");
}
BENCHMARK(BM_RfsSha256BesidePhp)->Apply(bench_support::ConfigureRow);

// rfs_write of 1 KB replacing a file of a tree of 10,000 files whose quota
// leaves less room than the write: every write counts the whole tree again
// before it may replace the file. CPU time of the engine's thread per write.
void BM_RfsWriteNearFullQuota(benchmark::State& state) {
  RfsBenchArea area;
  const std::string kb(kRfsFileBytes, 'k');
  for (int i = 1; i <= kRfsFiles; ++i) testing_support::WriteFile(area.root + "/w/f" + std::to_string(i) + ".txt", kb);
  const uint32_t tree = static_cast<uint32_t>(kRfsFiles) * kRfsFileBytes;
  area.runner.Engine().SetRFSArea(GStr(area.root.c_str()), tree + kRfsFileBytes / 2);
  area.runner.WriteFile("/one.zml", "<zif cond=\"rfs_write('w/f1.txt', kb) == false\">x</zif>");
  testing_support::PageInput input;
  input.variables.push_back({"kb", kb});
  for (auto _ : state) {
    const double start = bench_support::ThreadCpuSeconds();
    const testing_support::PageRun run = area.runner.Run("/one.zml", input);
    state.SetIterationTime(bench_support::ThreadCpuSeconds() - start);
    if (run.exception || !run.output.empty()) {
      state.SkipWithError(("the write failed: " + run.Code()).c_str());
      return;
    }
  }
  state.counters["load"] = bench_support::LoadAverage();
  state.SetLabel("each write counts 10,000 files");
}
BENCHMARK(BM_RfsWriteNearFullQuota)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(bench_support::Rounds(50));

}  // namespace
