// The compression built-ins beside their peers on the same 50 MB text
// corpus: gzip at level 6 beside Python's gzip.compress(…, 6) and
// "gzip -6", gunzip beside Python's gzip.decompress and "gzip -d", unzip of
// a 50 MB archive beside "unzip -p" and Python's zipfile read. One clock on
// every side: CPU time (the calling thread's around the built-in; Python's
// process_time around the call, the input read before; the program's own
// CPU time as its parent counts it). The sides take turns, a row reports
// each side's median and the peer's time over ours (above 1: we are
// faster), and a side that computed something else fails the row.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/brief.h"
#include "bench/php_beside.h"
#include "common/base/zendata.h"
#include "common/lib/libtables.h"
#include "tests/command_output.h"
#include "tests/temp_dir.h"
#include "tools/zeval_session.h"

namespace {

const size_t kGzipCorpusBytes = bench_support::Sized(50u << 20, 1u << 20);
const int kGzipSamples = bench_support::Rounds(5);

// Text of words drawn from a fixed vocabulary by a fixed generator, in
// lines: compressible as prose is, never a short repeat.
std::string GzipCorpus() {
  static const char* const kWords[] = {"the",     "archive", "of",      "pages",   "value",   "engine", "request",
                                       "session", "built",   "in",      "file",    "stream",  "header", "quota",
                                       "table",   "entry",   "deflate", "inflate", "window",  "bytes",  "compressed",
                                       "and",     "a",       "to",      "with",    "zlib",    "reader", "writer"};
  std::string text;
  text.reserve(kGzipCorpusBytes + 64);
  uint32_t state = 12345;
  while (text.size() < kGzipCorpusBytes) {
    state = state * 1103515245u + 12345u;
    text += kWords[(state >> 16) % (sizeof kWords / sizeof kWords[0])];
    text += ((state >> 8) % 13 == 0) ? '\n' : ' ';
  }
  text.resize(kGzipCorpusBytes);
  return text;
}

// The corpus in a folder of its own, with its gzip stream and ZIP archive
// made by the programs.
struct GzipBenchFiles {
  testing_support::TempDir dir{"fennor_bgz_"};
  std::string corpus = GzipCorpus();
  std::string text_path = dir / "corpus.txt";
  std::string gz_path = dir / "corpus.txt.gz";
  std::string zip_path = dir / "corpus.zip";
  std::string peer_path = dir / "peer.py";

  GzipBenchFiles() {
    testing_support::WriteFile(text_path, corpus);
    testing_support::CommandOutput("gzip -6 -c " + text_path + " > " + gz_path);
    testing_support::CommandOutput("cd " + dir.path() + " && zip -q -6 corpus.zip corpus.txt");
    // The peers: a Python call timed in the process, or a program timed
    // as its parent counts its CPU time. Each prints the seconds and the
    // length of what it made.
    testing_support::WriteFile(peer_path, R"(import gzip, resource, subprocess, sys, time, zipfile
mode, path = sys.argv[1], sys.argv[2]
if mode == 'program':
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(sys.argv[3:], stdout=subprocess.PIPE, check=True).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime, len(out))
    sys.exit(0)
data = open(path, 'rb').read()
start = time.process_time()
if mode == 'gzip':
    out = gzip.compress(data, 6)
elif mode == 'gunzip':
    out = gzip.decompress(data)
else:
    with zipfile.ZipFile(path) as z:
        out = z.read(z.namelist()[0])
print(time.process_time() - start, len(out))
)");
  }
};

GzipBenchFiles& Files() {
  static GzipBenchFiles* files = new GzipBenchFiles();
  return *files;
}

// One peer sample: seconds and the length of its result.
bench_support::Sample PeerSample(const std::string& arguments) {
  const std::string line = testing_support::CommandOutput("python3 " + Files().peer_path + " " + arguments);
  bench_support::Sample sample;
  const size_t space = line.find(' ');
  if (space == std::string::npos) return sample;
  sample.seconds = std::stod(line.substr(0, space));
  sample.text = line.substr(space + 1, line.find_last_not_of("\n") - space);
  return sample;
}

// One sample of ours: the built-in called on the input, timed by the
// thread's CPU time; the text is the length of the result (its entries'
// data for a list).
bench_support::Sample OurSample(const char* name, const std::vector<refptr<ZenItem>>& arguments) {
  static ZEvalHost* host = new ZEvalHost(kZlibFunctions);
  ZEvalSession session;
  ZenItem args(ZenItemData::NewList());
  for (const refptr<ZenItem>& argument : arguments) args.ListAdd(*argument, GStr(), true);
  ZenItem result;
  const double start = bench_support::ThreadCpuSeconds();
  host->ZenFuncPtr()->Call(name, result, args);
  const double seconds = bench_support::ThreadCpuSeconds() - start;
  long length = result.GetBinaryLength();
  if (result.Type() == ZEN_LIST && result.GetCountOrNone() > 0)
    length = result.GetListItem(0)->GetNamedItem("data")->GetBinaryLength();
  return bench_support::Sample{seconds, std::to_string(length)};
}

refptr<ZenItem> BinaryOf(const std::string& bytes) {
  refptr<ZenItem> value = new ZenItem;
  value->SetBinary(bytes.data(), static_cast<long>(bytes.size()));
  return value;
}

// Takes the samples of the three sides in turns and reports the row.
// Results must agree: equal lengths, or for gzip (whose streams differ in
// their headers) lengths within 1%.
void CompareThree(benchmark::State& state, const std::function<bench_support::Sample()>& ours,
                  const std::string& python, const std::string& program, bool lengths_close) {
  std::vector<double> our_times, python_times, program_times;
  for (auto _ : state) {
    for (int k = 0; k < kGzipSamples; ++k) {
      const bench_support::Sample a = ours();
      const bench_support::Sample b = PeerSample(python);
      const bench_support::Sample c = PeerSample(program);
      for (const bench_support::Sample* peer : {&b, &c}) {
        const double x = std::stod(a.text.empty() ? "0" : a.text);
        const double y = std::stod(peer->text.empty() ? "-1" : peer->text);
        if (peer->seconds < 0 || (lengths_close ? std::abs(x - y) > x / 100 : x != y)) {
          state.SkipWithError(("results differ: " + a.text + " against " + peer->text).c_str());
          return;
        }
      }
      our_times.push_back(a.seconds);
      python_times.push_back(b.seconds);
      program_times.push_back(c.seconds);
    }
    state.SetIterationTime(bench_support::MedianOf(our_times));
  }
  const double mine = bench_support::MedianOf(our_times);
  state.counters["ours_ms"] = mine * 1000;
  state.counters["python_ms"] = bench_support::MedianOf(python_times) * 1000;
  state.counters["program_ms"] = bench_support::MedianOf(program_times) * 1000;
  state.counters["python_over_ours"] = bench_support::MedianOf(python_times) / mine;
  state.counters["program_over_ours"] = bench_support::MedianOf(program_times) / mine;
}

void BM_Gzip6(benchmark::State& state) {
  GzipBenchFiles& f = Files();
  const refptr<ZenItem> input = BinaryOf(f.corpus);
  CompareThree(
      state, [&] { return OurSample("gzip", {input, ZenItem::Number(6)}); }, "gzip " + f.text_path,
      "program " + f.text_path + " gzip -6 -c " + f.text_path, true);
}

void BM_Gunzip(benchmark::State& state) {
  GzipBenchFiles& f = Files();
  const refptr<ZenItem> input = BinaryOf(testing_support::ReadFile(f.gz_path));
  CompareThree(
      state, [&] { return OurSample("gunzip", {input}); }, "gunzip " + f.gz_path,
      "program " + f.gz_path + " gzip -d -c " + f.gz_path, false);
}

void BM_Unzip(benchmark::State& state) {
  GzipBenchFiles& f = Files();
  const refptr<ZenItem> input = BinaryOf(testing_support::ReadFile(f.zip_path));
  CompareThree(
      state, [&] { return OurSample("unzip", {input}); }, "zipfile " + f.zip_path,
      "program " + f.zip_path + " unzip -p " + f.zip_path, false);
}

const bool kGzipRowsRegistered = [] {
  bench_support::PrintLoadAverage();
  bench_support::ConfigureRow(benchmark::RegisterBenchmark("BM_Gzip6", BM_Gzip6));
  bench_support::ConfigureRow(benchmark::RegisterBenchmark("BM_Gunzip", BM_Gunzip));
  bench_support::ConfigureRow(benchmark::RegisterBenchmark("BM_Unzip", BM_Unzip));
  return true;
}();

}  // namespace
