// Reading the registry file: 1,000 values from a file of 10,000 lines once it
// is parsed (the usual case: the file changes rarely), and the parse itself;
// and one key of many values (10,000 and 200,000), parsed and read value by
// value as the service reads a section.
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

// One key of count values, as a section with many values would be.
std::string OneKeyOf(int count) {
  std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\Many]\n";
  for (int v = 0; v < count; ++v) text += "\"_value" + std::to_string(v) + "\"=\"text " + std::to_string(v) + "\"\n";
  return text;
}

// A file written once, removed at exit; Use names it in FENNOR_REGISTRY.
class BenchFile {
 public:
  explicit BenchFile(const std::string& text) {
    char name[] = "/tmp/fennor_bench_reg_XXXXXX";
    const int fd = ::mkstemp(name);
    ::close(fd);
    path_ = name;
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~BenchFile() { std::remove(path_.c_str()); }

  void Use() const { ::setenv("FENNOR_REGISTRY", path_.c_str(), 1); }

  // The file of 10,000 lines.
  static void UseTenThousandLines() {
    static const BenchFile file(TenThousandLines());
    file.Use();
  }

 private:
  std::string path_;
};

void BM_ReadThousandValues(benchmark::State& state) {
  BenchFile::UseTenThousandLines();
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
  BenchFile::UseTenThousandLines();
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

// Values per second: parsing one key of that many values.
void BM_ParseOneKeyOfManyValues(benchmark::State& state) {
  const std::string text = OneKeyOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    platform::RegTree tree;
    platform::RegParseError error;
    benchmark::DoNotOptimize(platform::ParseRegFile(text, &tree, &error));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseOneKeyOfManyValues)->Arg(10000)->Arg(200000)->Unit(benchmark::kMillisecond);

// Values per second: enumerating the key and reading each value's type and
// text, as a section is read.
void BM_ReadOneKeyOfManyValues(benchmark::State& state) {
  const BenchFile file(OneKeyOf(static_cast<int>(state.range(0))));
  file.Use();
  for (auto _ : state) {
    GRegKey key(platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\Bench\\Many", false, false);
    for (int index = 0;; ++index) {
      const char* found = key.EnumValue(index);
      if (!found) break;
      const GStr name(found);
      benchmark::DoNotOptimize(key.GetValueType(name.c_str()));
      benchmark::DoNotOptimize(key.GetString(name.c_str(), ""));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadOneKeyOfManyValues)->Arg(10000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
