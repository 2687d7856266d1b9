// MD5 and SHA-256 throughput at the block sizes "openssl speed" reports
// (16, 64, 256, 1024, 8192 and 16384 bytes), for comparison with its figures.
#include <benchmark/benchmark.h>

#include <string>

#include "common/base/md5.h"
#include "common/base/sha256.h"

namespace {

// Update and Digest are both timed, so the fixed cost of finishing a digest weighs most on the
// 16-byte row.
void BM_Md5(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  GMD5 md5;
  for (auto _ : state) {
    md5.Update(data.data(), static_cast<long>(data.size()));
    benchmark::DoNotOptimize(md5.Digest());
  }
  // Counts input bytes only: 1,000 iterations of 64 bytes give 64,000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(8192)->Arg(16384);

void BM_Sha256(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  // Made once outside the loop, so its construction is not timed.
  SHA256 sha;
  for (auto _ : state) {
    sha.Update(data.data(), static_cast<long>(data.size()));
    // Keeps the compiler from dropping the digest as an unused result.
    benchmark::DoNotOptimize(sha.Digest());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(8192)->Arg(16384);

}  // namespace
