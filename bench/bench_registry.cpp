// Reading the registry file: 1,000 values from a file of 10,000 lines once it
// is parsed (the usual case: the file changes rarely), and the parse itself.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/base/regkey.h"
#include "platform/registry.h"

namespace {

constexpr int kKeys = 1000;
constexpr int kValuesPerKey = 8;

// 1,000 sections of 8 values each, with their blank lines: 10,002 lines.
std::string TenThousandLines() {
  std::string text = "Windows Registry Editor Version 5.00\n\n";
  for (int k = 0; k < kKeys; ++k) {
    text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\Key" + std::to_string(k) + "]\n";
    for (int v = 0; v < kValuesPerKey; ++v) {
      if (v % 2 == 0) {
        text += "\"Value" + std::to_string(v) + "\"=\"text of value " + std::to_string(v) + "\"\n";
      } else {
        text += "\"Value" + std::to_string(v) + "\"=dword:0000002a\n";
      }
    }
    text += "\n";
  }
  return text;
}

// The file, written once, named in FENNOR_REGISTRY and removed at exit.
class BenchFile {
 public:
  BenchFile() {
    char name[] = "/tmp/fennor_bench_reg_XXXXXX";
    const int fd = ::mkstemp(name);
    ::close(fd);
    path_ = name;
    std::ofstream(path_, std::ios::binary) << TenThousandLines();
    ::setenv("FENNOR_REGISTRY", path_.c_str(), 1);
  }
  ~BenchFile() { std::remove(path_.c_str()); }

  static void Use() { static BenchFile file; }

 private:
  std::string path_;
};

void BM_ReadThousandValues(benchmark::State& state) {
  BenchFile::Use();
  char data[64];
  for (auto _ : state) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string subkey = "SOFTWARE\\Bench\\Key" + std::to_string(k);
      platform::HKEY key = nullptr;
      if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, subkey.c_str(), 0, platform::KEY_READ, &key) != 0) {
        state.SkipWithError("open failed");
        return;
      }
      unsigned size = sizeof data;
      platform::RegQueryValueEx(key, "Value4", nullptr, reinterpret_cast<unsigned char*>(data), &size);
      benchmark::DoNotOptimize(data);
      platform::RegCloseKey(key);
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_ReadThousandValues)->Unit(benchmark::kMillisecond);

void BM_ReadThousandValuesThroughGRegKey(benchmark::State& state) {
  BenchFile::Use();
  for (auto _ : state) {
    for (int k = 0; k < kKeys; ++k) {
      GRegKey key(platform::HKEY_LOCAL_MACHINE, GStr::Printf("SOFTWARE\\Bench\\Key%d", k), false, false);
      benchmark::DoNotOptimize(key.GetString("Value4", ""));
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_ReadThousandValuesThroughGRegKey)->Unit(benchmark::kMillisecond);

void BM_ParseTenThousandLines(benchmark::State& state) {
  const std::string text = TenThousandLines();
  for (auto _ : state) {
    platform::RegTree tree;
    platform::RegParseError error;
    benchmark::DoNotOptimize(platform::ParseRegFile(text, &tree, &error));
  }
}
BENCHMARK(BM_ParseTenThousandLines)->Unit(benchmark::kMillisecond);

}  // namespace
