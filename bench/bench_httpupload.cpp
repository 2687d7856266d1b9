// Posting 1,000 files of 4 KB to the real test server on 127.0.0.1: the
// service's HTTP upload over its one kept connection, against the curl
// program started once per file (curl --data-binary), and against one curl
// process posting them all. Wall time: the server and the curl processes
// count.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "service/httpsend.h"
#include "tests/http_server.h"
#include "tests/temp_dir.h"

namespace {

constexpr int kUploadFiles = 1000;
constexpr size_t kFileSize = 4096;

// The server, the files and their copies on disk, made once.
struct Setup {
  Setup() {
    testing_support::ClearProxyEnvironment();
    for (int i = 0; i < kUploadFiles; ++i) {
      std::string data(kFileSize, '\0');
      for (size_t b = 0; b < kFileSize; ++b) data[b] = static_cast<char>((i * 31 + b * 7) & 0xFF);
      const std::string path = dir / ("file" + std::to_string(i));
      testing_support::WriteFile(path, data);
      files.push_back(std::move(data));
      paths.push_back(path);
    }
    // One curl process for all: a config that posts each file in turn.
    std::ofstream config(dir / "all.curlrc");
    for (int i = 0; i < kUploadFiles; ++i) {
      config << "url = \"" << Url(i) << "\"\ndata-binary = \"@" << paths[i] << "\"\noutput = \"/dev/null\"\n";
      if (i + 1 < kUploadFiles) config << "next\n";
    }
  }

  std::string Url(int i) const { return server.Url() + "/in?filename=file" + std::to_string(i); }

  testing_support::HttpServer server;
  testing_support::TempDir dir{"fennor_bench_http_"};
  std::vector<std::string> files;
  std::vector<std::string> paths;
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

// Runs curl with args; true when it exited with 0.
bool RunCurl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "--silent", "--show-error", "--fail", "--noproxy", "*"});
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ServiceUploadOverOneConnection(benchmark::State& state) {
  Setup& setup = TheSetup();
  for (auto _ : state) {
    Section section("SOFTWARE\\Tolvo Software\\Fennor", "Bench");
    section.url_host = "127.0.0.1";
    section.url_port = setup.server.port();
    section.url = GStr(setup.server.Url().c_str());
    for (int i = 0; i < kUploadFiles; ++i) {
      const GStr path = GStr::Printf("/in?filename=file%d", i);
      const HttpAnswer answer = http_upload(section, path, "file",
                                            platform::MemoryBody(setup.files[i].data(), setup.files[i].size()),
                                            "application/octet-stream");
      if (answer.status != 200) state.SkipWithError("an upload failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kUploadFiles);
}
BENCHMARK(BM_ServiceUploadOverOneConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

// One file, one curl process per iteration (the files in turn): a process
// costs the same whichever file it posts, and the rate per file compares
// directly with the two above, while a brief run starts only a few processes.
void BM_CurlProcessPerFile(benchmark::State& state) {
  Setup& setup = TheSetup();
  int i = 0;
  for (auto _ : state) {
    if (!RunCurl({"--output", "/dev/null", "--data-binary", "@" + setup.paths[i], setup.Url(i)})) {
      state.SkipWithError("curl failed");
    }
    i = (i + 1) % kUploadFiles;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CurlProcessPerFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneCurlProcessForAll(benchmark::State& state) {
  Setup& setup = TheSetup();
  for (auto _ : state) {
    if (!RunCurl({"--config", setup.dir / "all.curlrc"})) state.SkipWithError("curl failed");
  }
  state.SetItemsProcessed(state.iterations() * kUploadFiles);
}
BENCHMARK(BM_OneCurlProcessForAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
