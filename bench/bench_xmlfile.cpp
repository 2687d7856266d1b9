// XML files in the object cache: a clone of the master document of a 1 MB
// file (GetClonedDOMDocument, which re-parses the master after every 21
// clones) against a fresh parse of the same bytes, and clones taken by 1 and
// 8 threads at once from one file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/cache/xmlfile.h"
#include "common/host/global.h"
#include "platform/files.h"

namespace {

// A document of about length bytes: items with attributes, some with uid.
std::string Document(size_t length) {
  std::string text = "<?xml version=\"1.0\"?>\n<catalog>\n";
  for (int i = 0; text.size() < length; ++i) {
    text += "  <item id=\"" + std::to_string(i) + "\"" + (i % 4 == 0 ? " uid=\"u" + std::to_string(i) + "\"" : "") +
            " price=\"" + std::to_string(i % 997) + ".50\"><name>Article " + std::to_string(i) +
            "</name><text>Text of the article, with some words.</text></item>\n";
  }
  return text + "</catalog>\n";
}

struct Fixture {
  Fixture() {
    engine->SetErrorLogSetting("/dev/null");
    const char* base = std::getenv("TMPDIR");
    directory = std::string(base && *base ? base : "/tmp");
    engine->SetSourceDir(directory.c_str());
    std::ofstream(directory + "/fennor_xmlfile_bench.xml", std::ios::binary) << bytes;
    file = GXMLFile::Find("/fennor_xmlfile_bench.xml", nullptr, nullptr);
    file->GetDOMDocument();
  }
  ~Fixture() { platform::DeleteFile(directory + "/fennor_xmlfile_bench.xml"); }

  refptr<GGlobal> engine = new GGlobal(nullptr, "bench");
  const std::string bytes = Document(1024 * 1024);
  std::string directory;
  refptr<GXMLFile> file;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_GetClonedDOMDocument1MB(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(f.file->GetClonedDOMDocument().get());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_GetClonedDOMDocument1MB)->Unit(benchmark::kMicrosecond);

// The same bytes parsed afresh into a new document each time.
void BM_FreshParse1MB(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    f.file->ReleaseDocuments();
    benchmark::DoNotOptimize(f.file->GetDOMDocument().get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_FreshParse1MB)->Unit(benchmark::kMicrosecond);

void BM_CloneThroughput(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(f.file->GetClonedDOMDocument().get());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CloneThroughput)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
