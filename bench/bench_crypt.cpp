// The crypt:: built-ins beside what a page author would otherwise call, both
// sides timed by one clock, CPU time (of the engine's thread here, of the
// PHP or openssl process there, start-up excluded for PHP; PHP one kept
// process), in alternated samples, medians reported with the load
// (bench/php_side.h, bench/compare_sides.h):
//   - md5_hash / sha256_hash of 1 MB against PHP's md5() and hash('sha256');
//   - md5_add / sha256_add in 4 KB pieces against hash_init/hash_update;
//   - rsa_sign and rsa_decrypt with a 2048-bit key text imported per call
//     against openssl_pkey_get_private with openssl_sign and
//     openssl_private_decrypt on the same key as PEM;
//   - Blowfish envelopes of 64 MB against "openssl enc -bf-cbc" (speed only:
//     another framing and another key schedule);
//   - rsa_genkeypair(2048) against "openssl genpkey".
// A ratio above 1 means the engine is faster.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/brief.h"
#include "bench/php_side.h"
#include "common/base/codecs.h"
#include "common/base/zendata.h"
#include "common/lib/libtables.h"
#include "tests/temp_dir.h"
#include "tools/zeval_session.h"

namespace {

constexpr size_t kDigestInput = size_t{1} << 20;
constexpr size_t kDigestPiece = 4096;
constexpr size_t kBlowfishInput = size_t{64} << 20;
constexpr char kBenchPattern[] = "0123456789abcdef";

// The registry of the crypt table alone and an evaluation session on this
// thread.
struct CryptBench {
  ZEvalHost host{kCryptFunctions};
  ZEvalSession session;

  refptr<ZenItem> Call(const char* name, const std::vector<refptr<ZenItem>>& arguments) {
    ZenItem args(ZenItemData::NewList());
    for (const refptr<ZenItem>& argument : arguments) args.ListAdd(*argument, GStr(), true);
    refptr<ZenItem> result = new ZenItem;
    host.ZenFuncPtr()->Call(name, *result, args);
    return result;
  }
};

refptr<ZenItem> BenchText(const std::string& text) { return ZenItem::String(GStr(text.data(), text.size())); }
refptr<ZenItem> BenchBinary(const std::string& bytes) {
  refptr<ZenItem> item = new ZenItem;
  item->SetBinary(bytes.data(), static_cast<long>(bytes.size()));
  return item;
}
std::string BenchBytes(const refptr<ZenItem>& item) {
  return item->GetData() ? std::string(item->GetData()->AsString().view()) : std::string();
}

std::string PatternOf(size_t size) {
  std::string text;
  while (text.size() < size) text += kBenchPattern;
  text.resize(size);
  return text;
}

// The children's CPU seconds of a shell that runs command (bash's "times").
double ShellChildSeconds(const std::string& command) {
  const std::string line = "bash -c '" + command + " >/dev/null 2>&1; times' 2>/dev/null | tail -1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "r"), ::pclose);
  if (!pipe) return -1;
  double user_min = 0, user_sec = 0, sys_min = 0, sys_sec = 0;
  if (std::fscanf(pipe.get(), "%lfm%lfs %lfm%lfs", &user_min, &user_sec, &sys_min, &sys_sec) != 4) return -1;
  return user_min * 60 + user_sec + sys_min * 60 + sys_sec;
}

// A digest of 1 MB in one call: range 0 MD5, 1 SHA-256.
void BM_CryptDigestBesidePhp(benchmark::State& state) {
  const bool sha = state.range(0) == 1;
  CryptBench bench;
  const refptr<ZenItem> input = BenchText(PatternOf(kDigestInput));
  const char* name = sha ? "sha256_hash" : "md5_hash";
  php_side::CompareWithPhp(
      state, "x",
      "$s = str_repeat('" + std::string(kBenchPattern) + "', " + std::to_string(kDigestInput / 16) + ");" +
          (sha ? "$f = function() use ($s) { return hash('sha256', $s); };" : "$f = function() use ($s) { return md5($s); };"),
      [&](int reps) {
        refptr<ZenItem> result;
        for (int k = 0; k < reps; ++k) result = bench.Call(name, {input});
        return php_side::TextSignature(BenchBytes(result));
      },
      20, true);
}
BENCHMARK(BM_CryptDigestBesidePhp)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A digest of 1 MB added in 4 KB pieces: range 0 MD5, 1 SHA-256.
void BM_CryptDigestStepsBesidePhp(benchmark::State& state) {
  const bool sha = state.range(0) == 1;
  CryptBench bench;
  const refptr<ZenItem> piece = BenchText(PatternOf(kDigestPiece));
  const int pieces = static_cast<int>(kDigestInput / kDigestPiece);
  const char* init = sha ? "sha256_init" : "md5_init";
  const char* add = sha ? "sha256_add" : "md5_add";
  const char* final = sha ? "sha256_final" : "md5_final";
  php_side::CompareWithPhp(
      state, "x",
      "$p = str_repeat('" + std::string(kBenchPattern) + "', " + std::to_string(kDigestPiece / 16) + ");" +
          "$f = function() use ($p) { $h = hash_init('" + (sha ? "sha256" : "md5") + "'); for ($i = 0; $i < " +
          std::to_string(pieces) + "; $i++) hash_update($h, $p); return hash_final($h); };",
      [&](int reps) {
        refptr<ZenItem> result;
        for (int k = 0; k < reps; ++k) {
          refptr<ZenItem> running = bench.Call(init, {});
          for (int i = 0; i < pieces; ++i) running = bench.Call(add, {running, piece});
          result = bench.Call(final, {running});
        }
        return php_side::TextSignature(BenchBytes(result));
      },
      20, true);
}
BENCHMARK(BM_CryptDigestStepsBesidePhp)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A 2048-bit key pair as a key text and as PEM (through "openssl rsa"),
// and a ciphertext of "benchmark data" in both byte orders.
struct BenchKey {
  std::string private_text;
  std::string pem_path;
  std::string cipher;
  std::string cipher_path;
};

BenchKey MakeBenchKey(CryptBench& bench, const testing_support::TempDir& dir) {
  BenchKey key;
  const refptr<ZenItem> pair = bench.Call("rsa_genkeypair", {ZenItem::Number(2048), BenchText("")});
  key.private_text = pair->GetNamedItem("private_key")->GetCStr().c_str();
  const std::string& text = key.private_text;
  const size_t from = text.find('\n', text.find("_length=")) + 1;
  const std::string base64 = text.substr(from, text.find("===  End") - from);
  std::string blob(base64.size(), '\0');
  size_t size = blob.size();
  Base64Decode(base64, blob.data(), &size);
  blob.resize(size);
  testing_support::WriteFile(dir / "key.blob", blob);
  key.pem_path = dir / "key.pem";
  std::system(("openssl rsa -inform MSBLOB -in " + dir / "key.blob" + " -out " + key.pem_path + " 2>/dev/null").c_str());
  key.cipher = BenchBytes(bench.Call("rsa_encrypt", {BenchText("benchmark data"), pair->GetNamedItem("public_key")}));
  key.cipher_path = dir / "cipher";
  testing_support::WriteFile(key.cipher_path, std::string(key.cipher.rbegin(), key.cipher.rend()));
  return key;
}

// rsa_sign (range 0) and rsa_decrypt (range 1), the key text read per call.
void BM_CryptRsaPrivateBesidePhp(benchmark::State& state) {
  const bool decrypt = state.range(0) == 1;
  CryptBench bench;
  const testing_support::TempDir dir("fennor_bench_crypt_");
  const BenchKey key = MakeBenchKey(bench, dir);
  const refptr<ZenItem> text = BenchText(key.private_text);
  const refptr<ZenItem> cipher = BenchBinary(key.cipher);
  const refptr<ZenItem> data = BenchText("benchmark data");
  const std::string php = decrypt ? "$c = file_get_contents('" + key.cipher_path + "'); $pem = file_get_contents('" +
                                        key.pem_path +
                                        "'); $f = function() use ($c, $pem) { $k = openssl_pkey_get_private($pem); "
                                        "openssl_private_decrypt($c, $out, $k); return $out; };"
                                  : "$pem = file_get_contents('" + key.pem_path +
                                        "'); $f = function() use ($pem) { $k = openssl_pkey_get_private($pem); "
                                        "openssl_sign('benchmark data', $sig, $k, OPENSSL_ALGO_SHA256); return $sig; };";
  php_side::CompareWithPhp(
      state, "x", php,
      [&](int reps) {
        refptr<ZenItem> result;
        for (int k = 0; k < reps; ++k) {
          result = decrypt ? bench.Call("rsa_decrypt", {cipher, text, BenchText("")})
                           : bench.Call("rsa_sign", {data, text, BenchText("")});
        }
        return php_side::TextSignature(BenchBytes(result));
      },
      50, decrypt);
}
BENCHMARK(BM_CryptRsaPrivateBesidePhp)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Alternated samples of the engine's work and of a command (CompareSides
// with the other side named "openssl"): the counters engine_us and
// openssl_us (medians) and openssl_over_engine.
template <class EngineWork>
void CompareWithCommand(benchmark::State& state, EngineWork engine, const std::string& command) {
  bench_support::CompareSides(
      state, bench_support::OtherSide{"openssl"},
      [&] {
        const double start = bench_support::ThreadCpuSeconds();
        engine();
        return bench_support::Sample{bench_support::ThreadCpuSeconds() - start, ""};
      },
      [&] { return bench_support::Sample{ShellChildSeconds(command), ""}; },
      [&command](const bench_support::Sample&, const bench_support::Sample& openssl) {
        return openssl.seconds < 0 ? "did not run: " + command : std::string();
      });
}

// 64 MB through a Blowfish envelope and back.
void BM_CryptBlowfishBesideOpenssl(benchmark::State& state) {
  CryptBench bench;
  const testing_support::TempDir dir("fennor_bench_crypt_");
  const std::string input = PatternOf(kBlowfishInput);
  testing_support::WriteFile(dir / "input", input);
  const refptr<ZenItem> data = BenchBinary(input);
  const refptr<ZenItem> key = BenchText("a benchmark key");
  const std::string openssl_key = "-K 612062656e63686d61726b206b6579 -iv 0001020304050607";
  const std::string command = "openssl enc -bf-cbc -provider legacy -provider default " + openssl_key + " -in " +
                              dir / "input" + " -out " + dir / "sealed" + " && openssl enc -d -bf-cbc -provider legacy "
                              "-provider default " + openssl_key + " -in " + dir / "sealed" + " -out " + dir / "opened";
  CompareWithCommand(
      state,
      [&] {
        const refptr<ZenItem> sealed = bench.Call("blowfish_encrypt", {data, key});
        const refptr<ZenItem> opened = bench.Call("blowfish_decrypt", {sealed, key});
        if (opened->GetBinaryLength() != static_cast<long>(input.size())) state.SkipWithError("the envelope did not open");
      },
      command);
  state.counters["engine_MB_per_s"] = 2.0 * static_cast<double>(kBlowfishInput >> 20) / (state.counters["engine_us"] / 1e6);
}
BENCHMARK(BM_CryptBlowfishBesideOpenssl)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// One 2048-bit key pair with its two key texts.
void BM_CryptGenKeyPairBesideOpenssl(benchmark::State& state) {
  CryptBench bench;
  CompareWithCommand(
      state, [&] { benchmark::DoNotOptimize(bench.Call("rsa_genkeypair", {ZenItem::Number(2048), BenchText("")})); },
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048");
}
BENCHMARK(BM_CryptGenKeyPairBesideOpenssl)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
