// Static files: serving a 100 KB style sheet, plain and gzipped, against a
// memcpy of its bytes; loading a 10 MB text file (read and gzip copy at
// level 6) against zlib's own deflate at level 6 of the same bytes. The
// 10 MB file stays in the temporary directory as
// fennor_rawfile_bench.txt, so that command-line tools can be timed on it.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "common/base/zendata.h"
#include "common/cache/rawfile.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "platform/files.h"

namespace {

// Text of random words and CSS-like lines, length bytes.
std::string Text(size_t length) {
  // The generator starts from a fixed seed, so every run gets the same bytes, and a shorter text
  // is a prefix of a longer one.
  std::string text;
  uint32_t state = 11;
  while (text.size() < length) {
    state = state * 1103515245u + 12345u;
    // The first state is 11 * 1103515245 + 12345 modulo 2^32 = 3548745448, which gives ".c149 {
    // margin: 6px; color: #796811; }". The shifts skip the lowest bits, which repeat after short
    // periods in such a generator.
    text += ".c" + std::to_string((state >> 16) % 500) + " { margin: " + std::to_string((state >> 8) % 40) +
            "px; color: #" + std::to_string((state >> 4) % 999999) + "; }\n";
  }
  // The loop stops at or past the length, so the last line may be cut in the middle.
  text.resize(length);
  return text;
}

std::string TempPath(const char* name) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, which would otherwise put the file in the root folder.
  return std::string(base && *base ? base : "/tmp") + "/" + name;
}

// Members are initialised in declaration order before the constructor body runs, so the engine,
// texts and paths exist when the files are written. Destruction runs in reverse, so file is
// released before engine; keep that order.
struct Fixture {
  Fixture() {
    engine->SetErrorLogSetting("/dev/null");
    // The unnamed stream closes at the end of the statement, so the bytes are written out before
    // Refresh below.
    std::ofstream(css_path, std::ios::binary) << css;
    std::ofstream(big_path, std::ios::binary) << big;
    file = new GRawFile("/style.css", css_path.c_str());
    file->Refresh();
  }
  ~Fixture() { platform::DeleteFile(css_path); }

  refptr<GGlobal> engine = new GGlobal(nullptr, "bench");
  const std::string css = Text(100 * 1024);
  const std::string big = Text(10 * 1024 * 1024);
  const std::string css_path = TempPath("fennor_rawfile_bench.css");
  const std::string big_path = TempPath("fennor_rawfile_bench.txt");
  refptr<GRawFile> file;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void Serve(benchmark::State& state, bool gzip) {
  // The first call builds the fixture and writes both files, so it has to stay outside the timed
  // loop.
  Fixture& f = Shared();
  GThread* thread = GThread::Current(true);
  for (auto _ : state) {
    const refptr<GHttpRequest> request = new GHttpRequest(thread, true);
    if (gzip) request->RequestHeaders().Set("Accept-Encoding", "gzip");
    f.file->Run(request.get(), false);
    benchmark::DoNotOptimize(request->GetOutput().GetLength());
  }
  state.counters["body_bytes"] = static_cast<double>(gzip ? f.file->GetData()->GetCompressedLength() : f.css.size());
}

void BM_RunPlain(benchmark::State& state) { Serve(state, false); }
BENCHMARK(BM_RunPlain)->Unit(benchmark::kMicrosecond);

void BM_RunGzipped(benchmark::State& state) { Serve(state, true); }
BENCHMARK(BM_RunGzipped)->Unit(benchmark::kMicrosecond);

void BM_MemcpyFloor(benchmark::State& state) {
  Fixture& f = Shared();
  // Allocated once before the loop, so that only the copy is timed.
  std::string out(f.css.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), f.css.data(), f.css.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the written bytes as read; without it, the repeated identical
    // copies could be dropped.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyFloor)->Unit(benchmark::kMicrosecond);

void BM_Load10MB(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    unsigned error = 0;
    // Opened in each pass because a handle that was read to its end would give the next Load
    // nothing; the opening is timed too.
    const platform::UniqueFile file = platform::OpenFile(f.big_path, "rb", &error);
    const refptr<GRawData> data = new GRawData(f.file.get());
    data->Load(file.get());
    benchmark::DoNotOptimize(data->GetCompressedLength());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.big.size()));
}
BENCHMARK(BM_Load10MB)->Unit(benchmark::kMillisecond);

void BM_ZlibDeflate6Floor(benchmark::State& state) {
  Fixture& f = Shared();
  // compressBound gives the largest size the compressed bytes can need, so compress2 cannot run
  // out of room.
  std::string out(compressBound(static_cast<uLong>(f.big.size())), '\0');
  for (auto _ : state) {
    // Goes in as the capacity and comes out as the compressed size, so it is set again in each
    // pass; otherwise the next call would be offered only the size of the last result.
    uLongf length = static_cast<uLongf>(out.size());
    compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(f.big.data()),
              static_cast<uLong>(f.big.size()), 6);
    benchmark::DoNotOptimize(length);
  }
  // Counts the bytes before compression, as BM_Load10MB does, so the two rates can be compared
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.big.size()));
}
BENCHMARK(BM_ZlibDeflate6Floor)->Unit(benchmark::kMillisecond);

}  // namespace
