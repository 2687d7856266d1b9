// GDataBuffer appends and front consumption, and GZipBuffer compression of a
// generated HTML table at level 6, for comparison with "gzip -6" on the same
// bytes (the generator is a fixed linear congruential sequence, so the
// bytes can be reproduced outside the program).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/base/databuffer.h"

namespace {

// Rows of "<tr><td>n</td><td>word</td><td>%08x</td></tr>\n" from the
// sequence x = x * 1103515245 + 12345 mod 2^31, starting at x = 1.
std::string HtmlTable(size_t bytes) {
  static const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
  std::string text;
  uint32_t x = 1;
  char row[128];
  for (int n = 0; text.size() < bytes; ++n) {
    x = (x * 1103515245u + 12345u) & 0x7fffffffu;
    std::snprintf(row, sizeof row, "<tr><td>%d</td><td>%s</td><td>%08x</td></tr>\n", n, kWords[x % 8], x);
    text += row;
  }
  text.resize(bytes);
  return text;
}

void BM_DataBufferAppend(benchmark::State& state) {
  const std::string piece(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    refptr<GDataBuffer> buffer = new GDataBuffer(4096, 0);
    for (int i = 0; i < (4 << 20) / state.range(0); ++i) buffer->Append(piece.data(), static_cast<int>(piece.size()));
    benchmark::DoNotOptimize(buffer->GetTotal());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (4 << 20));
}
BENCHMARK(BM_DataBufferAppend)->Arg(100)->Arg(4096);

// Eating a full 1 MiB block in 1 KB steps: constant work per step, since the
// rest of the block is never moved forward.
void BM_DataBufferConsumeBlockInSteps(benchmark::State& state) {
  const std::string block(GDataBuffer::MAX_BLOCKSIZE, 'x');
  refptr<GDataBuffer> buffer = new GDataBuffer(0, GDataBuffer::MAX_BLOCKSIZE);
  for (auto _ : state) {
    buffer->Append(block.data(), static_cast<int>(block.size()));
    buffer->Append("y", 1);  // a second block, so the first one is freed at its end
    for (int i = 0; i < 1024; ++i) buffer->Consume(1024);
    buffer->Consume(1);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * GDataBuffer::MAX_BLOCKSIZE);
}
BENCHMARK(BM_DataBufferConsumeBlockInSteps);

void BM_GZipBufferLevel6(benchmark::State& state) {
  const std::string text = HtmlTable(static_cast<size_t>(state.range(0)));
  size_t compressed = 0;
  for (auto _ : state) {
    refptr<GZipBuffer> zip = new GZipBuffer(6, static_cast<int>(text.size()));
    for (size_t pos = 0; pos < text.size(); pos += 65536) {
      zip->Append(text.data() + pos, static_cast<int>(std::min<size_t>(65536, text.size() - pos)));
    }
    zip->Append(nullptr, 0, Z_FINISH);
    compressed = static_cast<size_t>(zip->GetTotal());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.counters["ratio"] = static_cast<double>(compressed) / static_cast<double>(text.size());
}
BENCHMARK(BM_GZipBufferLevel6)->Arg(1 << 20)->Arg(16 << 20);

}  // namespace
