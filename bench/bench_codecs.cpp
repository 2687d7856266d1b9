// Text codecs on 1 MB inputs: Base64 encoding and decoding (with the mail
// line breaks), URL encoding, and Windows-1252 / UTF-8 conversions. The
// figures compare with coreutils' base64 and glibc's iconv programs run on
// the same amount of data.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "common/base/codecs.h"

namespace {

constexpr size_t kInputSize = 1 << 20;

std::string RandomBytes(size_t size) {
  std::mt19937 random(42);
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// Text as a German or French page would hold it: mostly ASCII letters with
// some accented letters, punctuation and line breaks.
std::string Text1252(size_t size) {
  static const char kSample[] = "Gr\xFC\xDF" "e aus K\xF6ln, caf\xE9 cr\xE8me \x80 50,- \x84Zitat\x93\r\n";
  std::string text;
  while (text.size() < size) text += kSample;
  text.resize(size);
  return text;
}

void BM_Base64Encode(benchmark::State& state) {
  const std::string input = RandomBytes(kInputSize);
  const bool line_breaks = state.range(0) != 0;
  for (auto _ : state) {
    GStr encoded = Base64Encode(input.data(), input.size(), line_breaks);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Base64Encode)->Arg(0)->Arg(1);

void BM_Base64Decode(benchmark::State& state) {
  const std::string input = RandomBytes(kInputSize);
  const GStr encoded = Base64Encode(input.data(), input.size(), true);
  std::vector<unsigned char> buffer(input.size());
  for (auto _ : state) {
    size_t size = buffer.size();
    benchmark::DoNotOptimize(Base64Decode(encoded.view(), buffer.data(), &size));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Base64Decode);

void BM_UrlEncode(benchmark::State& state) {
  const GStr input(Text1252(kInputSize));
  for (auto _ : state) {
    GStr text = input;
    UrlEncode(text);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputSize));
}
BENCHMARK(BM_UrlEncode);

void BM_1252ToUtf8(benchmark::State& state) {
  const GStr input(Text1252(kInputSize));
  for (auto _ : state) {
    GStr utf8 = ToUtf8(input, 1252);
    benchmark::DoNotOptimize(utf8);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputSize));
}
BENCHMARK(BM_1252ToUtf8);

void BM_Utf8To1252(benchmark::State& state) {
  const GStr input = ToUtf8(GStr(Text1252(kInputSize)), 1252);
  for (auto _ : state) {
    GStr text = FromUtf8(input, 1252);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.GetLength()));
}
BENCHMARK(BM_Utf8To1252);

void BM_1251ToUtf8ThroughIconv(benchmark::State& state) {
  const GStr input(Text1252(kInputSize));
  for (auto _ : state) {
    GStr utf8 = ToUtf8(input, 1251);
    benchmark::DoNotOptimize(utf8);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputSize));
}
BENCHMARK(BM_1251ToUtf8ThroughIconv);

}  // namespace
