// FTP uploads: 1,000 files of 4 KB through the service's FTP client to the
// test FTP server on 127.0.0.1 (tests/fixtures/ftpd.py), over one
// connection, and with a new connection for each file as the upload step
// makes them (all in the one internet session). bench/ftp_curl.sh times the
// same uploads with the curl program for comparison.
#include <benchmark/benchmark.h>

#include <string>

#include "service/ftp.h"
#include "tests/ftp_server.h"

namespace {

constexpr int kFiles = 1000;
constexpr size_t kFileBytes = 4096;

using testing_support::FtpServer;

std::unique_ptr<Ftp> Connect(const FtpServer& server) {
  return std::make_unique<Ftp>("127.0.0.1", server.port(), FtpServer::kUser, FtpServer::kPassword, true, nullptr,
                               nullptr, nullptr);
}

// Uploads one file; false when the server did not confirm it.
bool Upload(Ftp& ftp, int index, const std::string& data) {
  const GStr name = GStr::Printf("file%04d.dat", index);
  return ftp.OpenFile(name, platform::FtpTransferType::kBinary) && ftp.Write(platform::MemoryBody(data.data(), data.size()));
}

void BM_FtpUploadsOneConnection(benchmark::State& state) {
  FtpServer server;
  const std::string data(kFileBytes, 'x');
  for (auto _ : state) {
    auto ftp = Connect(server);
    for (int i = 0; i < kFiles; ++i) {
      if (!Upload(*ftp, i, data)) state.SkipWithError("upload failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  close_internet_session();
}
BENCHMARK(BM_FtpUploadsOneConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FtpUploadsConnectionPerFile(benchmark::State& state) {
  FtpServer server;
  const std::string data(kFileBytes, 'x');
  for (auto _ : state) {
    for (int i = 0; i < kFiles; ++i) {
      auto ftp = Connect(server);
      if (!Upload(*ftp, i, data)) state.SkipWithError("upload failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  close_internet_session();
}
BENCHMARK(BM_FtpUploadsConnectionPerFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
