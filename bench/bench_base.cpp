// Base types against their standard-library counterparts: reference-counted
// pointers, string copies, formatting and case-blind comparison.
#include <benchmark/benchmark.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "common/base/gstr.h"
#include "common/base/refptr.h"

namespace {

// The count comes from the RefBase_TS base, so the object carries it and needs no separate control
// block.
class Payload : public RefBase_TS {
 public:
  int value = 1;
};

// Has no count of its own, because std::make_shared puts one in a control block beside the object.
struct PlainPayload {
  int value = 1;
};

void BM_RefptrCopyRelease(benchmark::State& state) {
  const refptr<Payload> original(new Payload);
  for (auto _ : state) {
    // Each pass takes one reference and drops it at the closing brace. The original holds its own
    // throughout, so the count never reaches zero and no delete is timed.
    refptr<Payload> copy(original);
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_RefptrCopyRelease);

void BM_SharedPtrCopyRelease(benchmark::State& state) {
  // The standard library skips the atomic operations while the process has
  // never had a second thread; the service always has several, so measure
  // the atomic path that refptr always takes.
  std::thread([] {}).join();
  const auto original = std::make_shared<PlainPayload>();
  for (auto _ : state) {
    std::shared_ptr<PlainPayload> copy(original);
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_SharedPtrCopyRelease);

void BM_GStrCopy(benchmark::State& state) {
  const GStr original(std::string(static_cast<size_t>(state.range(0)), 'x'));
  for (auto _ : state) {
    GStr copy(original);
    benchmark::DoNotOptimize(copy.c_str());
  }
}
BENCHMARK(BM_GStrCopy)->Arg(10)->Arg(1000);

void BM_StdStringCopy(benchmark::State& state) {
  const std::string original(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    // At 10 characters the common standard libraries keep the text inside the string object, while
    // at 1000 each copy allocates and frees heap memory.
    std::string copy(original);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_StdStringCopy)->Arg(10)->Arg(1000);

void BM_GStrFormat(benchmark::State& state) {
  GStr text;
  int n = 0;
  for (auto _ : state) {
    text.Format("%s:%d", "www.example.com", ++n);
    benchmark::DoNotOptimize(text.c_str());
  }
}
BENCHMARK(BM_GStrFormat);

void BM_StdStringSnprintf(benchmark::State& state) {
  // Declared outside the loop so that its capacity is kept and later assigns need no new
  // allocation.
  std::string text;
  int n = 0;
  for (auto _ : state) {
    char buffer[256];
    // snprintf returns the length of the full text, even if it was cut. Here that is at most 15 +
    // 1 + 10 = 26 characters, well inside the buffer, so the assign below reads only written
    // bytes.
    const int length = std::snprintf(buffer, sizeof buffer, "%s:%d", "www.example.com", ++n);
    text.assign(buffer, static_cast<size_t>(length));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_StdStringSnprintf);

// Two 32-byte names equal but for case, so every byte is compared.
constexpr const char kNameMixed[] = "Content-Type/Application.Header1";
constexpr const char kNameLower[] = "content-type/application.header1";

void BM_GStrCompareNoCase(benchmark::State& state) {
  const GStr a(kNameMixed);
  const GStr b(kNameLower);
  for (auto _ : state) benchmark::DoNotOptimize(a.CompareNoCase(b.view()));
}
BENCHMARK(BM_GStrCompareNoCase);

void BM_StdStringLowerLoop(benchmark::State& state) {
  const std::string a(kNameMixed);
  const std::string b(kNameLower);
  for (auto _ : state) {
    int result = 0;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n && result == 0; ++i) {
      // The casts matter because tolower is undefined for negative values other than EOF, which a
      // signed char can hold. 'C' against 'c' gives 99 - 99 = 0, so the loop goes on.
      result = std::tolower(static_cast<unsigned char>(a[i])) - std::tolower(static_cast<unsigned char>(b[i]));
    }
    // With an equal common part the shorter string sorts first: sizes 3 and 5 give 0 - 1 = -1.
    if (result == 0) result = (a.size() > b.size()) - (a.size() < b.size());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_StdStringLowerLoop);

void BM_Strcasecmp(benchmark::State& state) {
  const std::string a(kNameMixed);
  const std::string b(kNameLower);
  for (auto _ : state) benchmark::DoNotOptimize(strcasecmp(a.c_str(), b.c_str()));
}
BENCHMARK(BM_Strcasecmp);

}  // namespace
