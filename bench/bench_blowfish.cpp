// The engine's Blowfish: the password hash at cost 80 (1024 rounds, the
// setting the engine times at its first start to size password costs), in
// milliseconds per hash, and chained encryption throughput.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/base/blowfish.h"

namespace {

void BM_BCryptHashCost80(benchmark::State& state) {
  const unsigned char salt[Blowfish::kSaltSize] = {};
  for (auto _ : state) {
    Blowfish bf;
    benchmark::DoNotOptimize(bf.BCryptHash("password", salt, 80).c_str());
  }
}
BENCHMARK(BM_BCryptHashCost80)->Unit(benchmark::kMillisecond);

// Enciphers (or deciphers) a buffer in place, chained across iterations.
template <bool kDecrypt>
void BM_Blowfish(benchmark::State& state) {
  std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 'x');
  Blowfish bf;
  bf.SetKey("benchmark key", 13);
  for (auto _ : state) {
    if constexpr (kDecrypt) {
      bf.Decrypt(data.data(), data.data(), data.size());
    } else {
      bf.Encrypt(data.data(), data.data(), data.size());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blowfish<false>)->Name("BM_BlowfishEncrypt")->Arg(1024)->Arg(65536);
BENCHMARK(BM_Blowfish<true>)->Name("BM_BlowfishDecrypt")->Arg(65536);

}  // namespace
