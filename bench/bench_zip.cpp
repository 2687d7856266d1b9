// The ZIP writer beside the tools a page author would use for the same
// archive, over the same files: a 50 MB text corpus (the project's own source
// and documentation files, cycled) and 50 MB of random bytes. One clock (the
// steady wall clock) times every side; the sides take turns, a few samples
// each, and a row reports the medians: MB/s and the archive's size for
// ZipAdd, Info-ZIP's "zip -5" and Python's zipfile (ZIP_DEFLATED, level 5);
// and, in process, the writer's compressor beside zlib at level 5. A last
// row adds a 1 GB sparse file and reports the growth of the peak resident
// memory. The load average before the rows is printed.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/brief.h"
#include "common/lib/zip/deflate.h"
#include "common/lib/zip/zipwriter.h"
#include "tests/resident_memory.h"
#include "tests/temp_dir.h"

namespace {

const size_t kZipBenchSize = bench_support::Sized(50u << 20, 1u << 20);
const size_t kZipBenchSamples = bench_support::Rounds(3);

double ZipBenchMedian(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double SecondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times every side kZipBenchSamples times, the sides taking turns (each
// first in one of the rounds); the row's time is the first side's median.
// Returns the median seconds of each side.
std::vector<double> AlternatedMedians(benchmark::State& state, const std::vector<std::function<void()>>& sides) {
  std::vector<std::vector<double>> times(sides.size());
  for (auto _ : state) {
    for (size_t k = 0; k < kZipBenchSamples; ++k) {
      for (size_t s = 0; s < sides.size(); ++s) {
        const size_t side = (s + k) % sides.size();
        times[side].push_back(SecondsOf(sides[side]));
      }
    }
    state.SetIterationTime(ZipBenchMedian(times[0]));
  }
  std::vector<double> medians;
  for (const std::vector<double>& side : times) medians.push_back(ZipBenchMedian(side));
  return medians;
}

// The project's text files one after another until size bytes.
std::string TextCorpus(size_t size) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(FENNOR_SOURCE_DIR)) {
    const std::string ext = entry.path().extension().string();
    const std::string path = entry.path().string();
    if (path.find("/build") != std::string::npos || path.find("/.git") != std::string::npos) continue;
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".md" || ext == ".txt"))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::string corpus;
  while (corpus.size() < size && !files.empty()) {
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      corpus.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (corpus.size() >= size) break;
    }
  }
  corpus.resize(size);
  return corpus;
}

std::string RandomCorpus(size_t size) {
  std::mt19937_64 gen(98);
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = gen();
    std::copy_n(reinterpret_cast<const char*>(&v), 8, bytes.data() + i);
  }
  return bytes;
}

const std::string& Corpus(int kind) {
  static const std::string text = TextCorpus(kZipBenchSize);
  static const std::string random = RandomCorpus(kZipBenchSize);
  return kind == 0 ? text : random;
}

void PrintZipBenchLoad() {
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("load average before the rows: %s\n", load.c_str());
}

uint64_t FileSize(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// ZipAdd beside "zip -5" and Python's zipfile, each writing one archive of
// the same file.
void BM_ZipAddBesideTools(benchmark::State& state) {
  const std::string& input = Corpus(static_cast<int>(state.range(0)));
  const testing_support::TempDir dir("fennor_bench_zip_");
  const std::string source = dir / "corpus.dat";
  testing_support::WriteFile(source, input);
  const std::string ours = dir / "ours.zip";
  const std::string infozip = dir / "infozip.zip";
  const std::string python = dir / "python.zip";
  const std::string script = "import zipfile,sys\n"
                             "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=5) as z:\n"
                             "    z.write(sys.argv[2], 'corpus.dat')\n";
  testing_support::WriteFile(dir / "zip5.py", script);
  const std::vector<std::function<void()>> sides = {
      [&] {
        zip::HZIP zip = zip::CreateZip(ours, nullptr);
        if (zip::ZipAdd(zip, "corpus.dat", source, 0) != zip::kZipOk) state.SkipWithError("ZipAdd failed");
        zip::CloseZipWriter(zip);
      },
      [&] {
        std::filesystem::remove(infozip);
        if (std::system(("zip -5 -q -j " + infozip + " " + source).c_str()) != 0) state.SkipWithError("zip -5 failed");
      },
      [&] {
        if (std::system(("/usr/bin/python3 " + dir / "zip5.py" + " " + python + " " + source).c_str()) != 0)
          state.SkipWithError("python3 zipfile failed");
      },
  };
  const std::vector<double> times = AlternatedMedians(state, sides);
  const double mb = static_cast<double>(input.size()) / 1e6;
  state.counters["ours_MBps"] = mb / times[0];
  state.counters["zip5_MBps"] = mb / times[1];
  state.counters["python5_MBps"] = mb / times[2];
  state.counters["zip5_time_over_ours"] = times[1] / times[0];
  state.counters["ours_bytes"] = static_cast<double>(FileSize(ours));
  state.counters["zip5_bytes"] = static_cast<double>(FileSize(infozip));
  state.counters["python5_bytes"] = static_cast<double>(FileSize(python));
}
BENCHMARK(BM_ZipAddBesideTools)
    ->ArgName("random")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The writer's compressor beside zlib's deflate at level 5, in process, on
// the same bytes.
void BM_DeflateBesideZlib(benchmark::State& state) {
  const std::string& input = Corpus(static_cast<int>(state.range(0)));
  zip::Deflater deflater;
  uint64_t our_size = 0;
  uint64_t zlib_size = 0;
  std::vector<unsigned char> out(compressBound(static_cast<uLong>(input.size())));
  const std::vector<std::function<void()>> sides = {
      [&] {
        size_t read = 0;
        our_size = 0;
        uint64_t length = 0;
        deflater.Compress(
            [&](unsigned char* buffer, size_t size) -> long {
              const size_t n = std::min(size, input.size() - read);
              std::copy_n(input.data() + read, n, buffer);
              read += n;
              return static_cast<long>(n);
            },
            [](const unsigned char*, size_t) { return true; }, &length);
        our_size = length;
      },
      [&] {
        z_stream stream{};
        deflateInit2(&stream, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream.avail_in = static_cast<uInt>(input.size());
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, Z_FINISH);
        zlib_size = stream.total_out;
        deflateEnd(&stream);
      },
  };
  const std::vector<double> times = AlternatedMedians(state, sides);
  const double mb = static_cast<double>(input.size()) / 1e6;
  state.counters["ours_MBps"] = mb / times[0];
  state.counters["zlib5_MBps"] = mb / times[1];
  state.counters["ours_bytes"] = static_cast<double>(our_size);
  state.counters["zlib5_bytes"] = static_cast<double>(zlib_size);
  state.counters["ours_size_over_zlib5"] = static_cast<double>(our_size) / static_cast<double>(zlib_size);
}
BENCHMARK(BM_DeflateBesideZlib)
    ->ArgName("random")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A 1 GB sparse source: the writer's memory stays bounded by its window and
// buffers, whatever the entry's size.
void BM_ZipAddSparseSourcePeakMemory(benchmark::State& state) {
  const testing_support::TempDir dir("fennor_bench_zip_");
  const std::string source = dir / "sparse.dat";
  { std::ofstream(source, std::ios::binary); }
  std::filesystem::resize_file(source, uint64_t{1} << 30);
  const std::string archive = dir / "sparse.zip";
  for (auto _ : state) {
    testing_support::ResetPeakResident();
    const uint64_t before = testing_support::ResidentBytes("VmHWM");
    const double seconds = SecondsOf([&] {
      zip::HZIP zip = zip::CreateZip(archive, nullptr);
      if (zip::ZipAdd(zip, "sparse.dat", source, 0) != zip::kZipOk) state.SkipWithError("ZipAdd failed");
      zip::CloseZipWriter(zip);
    });
    state.SetIterationTime(seconds);
    state.counters["peak_growth_MB"] =
        static_cast<double>(testing_support::ResidentBytes("VmHWM") - before) / (1 << 20);
    state.counters["MBps"] = static_cast<double>(uint64_t{1} << 30) / 1e6 / seconds;
  }
}
BENCHMARK(BM_ZipAddSparseSourcePeakMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

const bool kZipBenchLoadPrinted = (PrintZipBenchLoad(), true);

}  // namespace
