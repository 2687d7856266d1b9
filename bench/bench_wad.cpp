// Loading an application data file of about 10 MB (error texts of random
// words, deflated and scrambled) into a fresh cache, against the floor of
// plain zlib inflate of the same compressed body into the same 8192-byte
// buffer. Both count the inflated body's bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "common/cache/c_errors.h"
#include "common/cache/cache.h"
#include "common/host/global.h"
#include "tests/cache/wad_writer.h"

namespace {

// Records of error texts until the file reaches about 10 MB.
testing_support::WadFile TenMegabyteFile() {
  testing_support::WadFile wad;
  // A fixed seed gives the same words, and so the same file, in every run.
  uint32_t state = 7;
  // The state carries on from word to word. Bits from 16 up are used because the low bits of such
  // a generator repeat quickly. The first step from 7 gives 3429651764; shifted that is 52332, and
  // 52332 % 9 = 6, so the first word has 8 letters. Lengths run from 2 to 10.
  const auto word = [&state] {
    std::string text;
    state = state * 1103515245u + 12345u;
    const int length = 2 + static_cast<int>((state >> 16) % 9);
    for (int i = 0; i < length; ++i) {
      state = state * 1103515245u + 12345u;
      text += static_cast<char>('a' + (state >> 16) % 26);
    }
    return text;
  };
  // Counts bytes before deflating, which is why the limit lies above the file's 10 MB. The record
  // that crosses it is still kept whole.
  size_t plain = 0;
  for (int n = 0; plain < 17 * 1024 * 1024; ++n) {
    std::ostringstream record;
    refptr<GCErrors> errors = new GCErrors(("errors " + std::to_string(n)).c_str());
    errors->Write(record);
    std::string bytes = record.str();
    // The head of the record is whatever Write produces for a new object. Its last three bytes
    // give way to a list of 100 entries, so this relies on that tail being exactly three bytes
    // long.
    bytes.resize(bytes.size() - 3);
    bytes += "100{";
    // The bound must match the "100{" above; the keys run from S100.en to S199.en.
    for (int e = 0; e < 100; ++e) {
      bytes.append("S").append(std::to_string(100 + e)).append(".en").push_back('\0');
      bytes.append(word()).append(" ").append(word()).push_back('\0');
      for (int w = 0; w < 120; ++w) bytes.append(word()).push_back(' ');
      bytes.push_back('\0');
    }
    bytes += "}";
    // Must come before the move below, after which the size of bytes is unspecified.
    plain += bytes.size();
    wad.records.push_back({"GCErrors", std::move(bytes)});
  }
  return wad;
}

struct WadFixture {
  // Delegating lets one generated file, a temporary, serve all the members; it is gone once they
  // are built.
  WadFixture() : WadFixture(TenMegabyteFile()) {}
  explicit WadFixture(const testing_support::WadFile& wad)
      : file(testing_support::WadBytes(wad)),
        body(testing_support::ScrambledPart(wad) + wad.before_end + wad.end_line),
        compressed(testing_support::Deflated(body)),
        fd(testing_support::MemoryFile(file)) {
    engine->SetErrorLogSetting("/dev/null");
  }

  refptr<GGlobal> engine = new GGlobal(nullptr, "bench");
  // Members are initialised in the order declared here: compressed reads body and fd reads file,
  // so neither may move above its source.
  const std::string file;
  const std::string body;  // as the reader sees it
  // Not const, because zlib's next_in takes a pointer to non-const bytes.
  std::string compressed;  // the body as stored, before scrambling
  const platform::UniqueFd fd;
};

// Built on the first call, before that benchmark's timed loop, and then shared, so both benchmarks
// work on the same bytes.
WadFixture& SharedWad() {
  static WadFixture fixture;
  return fixture;
}

void BM_LoadWad(benchmark::State& state) {
  WadFixture& f = SharedWad();
  // The descriptor is shared and keeps its offset, so each round rewinds it before reading.
  for (auto _ : state) {
    ::lseek(f.fd.get(), 0, SEEK_SET);
    GCache cache;
    cache.Read(f.fd.get(), *f.engine);
    benchmark::DoNotOptimize(cache.Count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
  state.counters["file_MB"] = static_cast<double>(f.file.size()) / (1024 * 1024);
  state.counters["inflated_MB"] = static_cast<double>(f.body.size()) / (1024 * 1024);
}
BENCHMARK(BM_LoadWad)->Unit(benchmark::kMillisecond);

void BM_ZlibInflateFloor(benchmark::State& state) {
  WadFixture& f = SharedWad();
  char out[8192];
  for (auto _ : state) {
    // The zeroed stream selects zlib's default allocators, which inflateInit reads.
    z_stream stream{};
    inflateInit(&stream);
    stream.next_in = reinterpret_cast<Bytef*>(f.compressed.data());
    stream.avail_in = static_cast<uInt>(f.compressed.size());
    int err = Z_OK;
    // Z_OK means there is more to do; Z_STREAM_END or an error ends the loop. Each round
    // overwrites the same buffer, so 17 MB of output takes about 2,176 rounds.
    while (err == Z_OK) {
      stream.next_out = reinterpret_cast<Bytef*>(out);
      stream.avail_out = sizeof out;
      err = inflate(&stream, Z_NO_FLUSH);
      benchmark::DoNotOptimize(out[0]);
    }
    inflateEnd(&stream);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}
BENCHMARK(BM_ZlibInflateFloor)->Unit(benchmark::kMillisecond);

}  // namespace
