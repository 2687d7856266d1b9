// The service's FTP connections against a real FTP server on 127.0.0.1:
// the shared session, listings, uploads, downloads, renames, directory
// creation, the lost flag, and the speed report.
#include "service/ftp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/base/sysutil.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "service/service.h"
#include "service/svclog.h"
#include "tests/ftp_server.h"
#include "tests/service/cut_body.h"
#include "tests/service/log_capture.h"
#include "tests/scoped_clock.h"

namespace {

namespace fs = std::filesystem;
using platform::FtpTransferType;
using testing_support::CountOf;
using testing_support::FtpServer;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Each test logs everything into its own file.
class FtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session is the process's: one that a test of another suite left
    // open would serve these without the start they count.
    close_internet_session();
    log_path_ = work_ / "ftp.log";
    set_log_level(9);
    set_log_console(false);
    set_log_file_name(GStr(log_path_.c_str()));
  }
  void TearDown() override {
    close_log_file();
    set_log_file_name("");
    set_log_level(0);
    close_internet_session();
  }

  std::unique_ptr<Ftp> Connect(const FtpServer& server) {
    auto ftp = std::make_unique<Ftp>("127.0.0.1", server.port(), FtpServer::kUser, FtpServer::kPassword, true, nullptr,
                                     nullptr, nullptr);
    EXPECT_TRUE(ftp->IsConnected());
    return ftp;
  }
  std::string Log() {
    close_log_file();
    return ReadFile(log_path_);
  }
  // Uploads text to path; true when it was confirmed.
  static bool Upload(Ftp& ftp, const GStr& path, const std::string& text, FtpTransferType type) {
    return ftp.OpenFile(path, type) && ftp.Write(platform::MemoryBody(text.data(), text.size()));
  }

  TempDir work_;
  std::string log_path_;
};

TEST_F(FtpTest, OneSessionUntilItIsClosed) {
  FtpServer server;
  {
    auto first = Connect(server);
    auto second = Connect(server);
    EXPECT_TRUE(first->CheckConnection());
    EXPECT_TRUE(second->CheckConnection());
  }
  EXPECT_EQ(CountOf(Log(), "Initializing WinInet Library"), 1);
  close_internet_session();
  auto third = Connect(server);
  EXPECT_TRUE(third->CheckConnection());
  EXPECT_EQ(CountOf(Log(), "Initializing WinInet Library"), 2);
}

// The shared session does not carry one connection's proxy to the next:
// each goes through its own proxy, or none.
TEST_F(FtpTest, EachConnectionGoesThroughItsOwnProxy) {
  FtpServer server;
  const std::string tunnels = work_ / "tunnels.log";
  testing_support::FixtureProcess proxy("connect_proxy.py", {tunnels});
  const std::string via = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string control = "127.0.0.1:" + std::to_string(server.port()) + "\n";
  const auto proxied = [&] {
    return std::make_unique<Ftp>("127.0.0.1", server.port(), FtpServer::kUser, FtpServer::kPassword, true,
                                 via.c_str(), nullptr, nullptr);
  };

  auto direct = Connect(server);  // opens the session without a proxy
  auto tunnelled = proxied();
  ASSERT_TRUE(tunnelled->IsConnected());
  EXPECT_TRUE(tunnelled->CheckConnection());
  EXPECT_EQ(CountOf(ReadFile(tunnels), control), 1) << ReadFile(tunnels);

  close_internet_session();
  tunnelled = proxied();  // opens the session through the proxy
  direct = Connect(server);
  EXPECT_TRUE(direct->CheckConnection());
  EXPECT_TRUE(Upload(*direct, "direct.txt", "d", FtpTransferType::kBinary));
  EXPECT_EQ(CountOf(ReadFile(tunnels), control), 2) << ReadFile(tunnels);
  EXPECT_EQ(ReadFile(server.root() / "direct.txt"), "d");
}

TEST_F(FtpTest, ServiceShutdownClosesTheSession) {
  const std::string registry = work_ / "empty.reg";
  WriteFile(registry, "Windows Registry Editor Version 5.00\n\n"
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor]\n\"Logfile\"=\"" +
                          log_path_ + "\"\n\"Loglevel\"=dword:00000009\n");
  setenv("FENNOR_REGISTRY", registry.c_str(), 1);
  FtpServer server;
  Connect(server);
  EXPECT_FALSE(run_service("Fennor"));  // no sections
  unsetenv("FENNOR_REGISTRY");
  Connect(server);
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "Initializing WinInet Library"), 2) << log;
  EXPECT_LT(log.find("### Fennor exits ###"), log.rfind("Initializing WinInet Library")) << log;
}

TEST_F(FtpTest, FailedConnectionHasNoHandle) {
  FtpServer server;
  Ftp ftp("127.0.0.1", server.port(), FtpServer::kUser, "wrong", true, nullptr, nullptr, nullptr);
  EXPECT_FALSE(ftp.IsConnected());
  EXPECT_FALSE(ftp.CheckConnection());
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_LOGIN_FAILURE);
  EXPECT_EQ(ftp.FindFirstFile("x"), nullptr);
  EXPECT_FALSE(ftp.DeleteFile("x"));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
}

TEST_F(FtpTest, Listings) {
  FtpServer server;
  fs::create_directories(server.root() / "in/empty");
  WriteFile(server.root() / "in/a.txt", "a");
  auto ftp = Connect(server);

  std::vector<std::string> names;
  for (auto entry = ftp->FindFirstFile("in"); entry; entry = ftp->FindNextFile()) {
    names.push_back(entry->name + (entry->attributes & platform::kAttributeDirectory ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "empty/"}));

  // An empty directory is no error; a missing one is, and marks the
  // connection lost.
  EXPECT_EQ(ftp->FindFirstFile("in\\empty"), nullptr);
  EXPECT_FALSE(ftp->IsLost());
  EXPECT_EQ(Log().find("FTP listing of"), std::string::npos);
  EXPECT_EQ(ftp->FindFirstFile("missing"), nullptr);
  EXPECT_TRUE(ftp->IsLost());
  EXPECT_FALSE(ftp->CheckConnection());
  EXPECT_NE(Log().find("FTP listing of 'missing' on 127.0.0.1:" + std::to_string(server.port()) + " failed: " +
                       std::string(Win32ErrorText(platform::ERROR_INTERNET_EXTENDED_ERROR).view()) +
                       "; the server said '550 "),
            std::string::npos)
      << Log();
}

TEST_F(FtpTest, UploadsInPiecesInBothModes) {
  FtpServer server;
  fs::create_directories(server.root() / "in");
  auto ftp = Connect(server);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  ASSERT_GT(text.size(), 3 * 4096u);
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

  ASSERT_TRUE(Upload(*ftp, "bin.txt", text, FtpTransferType::kBinary));
  ASSERT_TRUE(Upload(*ftp, "in\\ascii.txt", text, FtpTransferType::kAscii));
  ASSERT_TRUE(Upload(*ftp, "/in/x", "root", FtpTransferType::kBinary));
  EXPECT_EQ(ReadFile(server.root() / "bin.txt"), text);
  EXPECT_EQ(ReadFile(server.root() / "in/ascii.txt"), crlf);
  EXPECT_EQ(ReadFile(server.root() / "in/x"), "root");

  // An empty file is opened and closed without a write.
  ASSERT_TRUE(ftp->OpenFile("in/empty.txt", FtpTransferType::kBinary));
  ftp->Close();
  EXPECT_TRUE(fs::exists(server.root() / "in/empty.txt"));
  EXPECT_FALSE(ftp->IsLost());
}

TEST_F(FtpTest, GetDeleteAndRename) {
  FtpServer server;
  fs::create_directories(server.root() / "in");
  WriteFile(server.root() / "in/file.dat", std::string("bytes\r\n\0", 8));
  WriteFile(server.root() / "in/transfer.tmp", "sent");
  auto ftp = Connect(server);
  TempDir local;
  WriteFile(local / "copy", "an older and longer local file");

  ASSERT_TRUE(ftp->GetFile("in\\file.dat", GStr((local / "copy").c_str())));
  EXPECT_EQ(ReadFile(local / "copy"), std::string("bytes\r\n\0", 8));
  ASSERT_TRUE(ftp->RenameFile("in/transfer.tmp", "in\\final.dat"));
  EXPECT_EQ(ReadFile(server.root() / "in/final.dat"), "sent");
  ASSERT_TRUE(ftp->DeleteFile("/in/file.dat"));
  EXPECT_FALSE(fs::exists(server.root() / "in/file.dat"));
}

TEST_F(FtpTest, FailuresLeaveBothSidesAlone) {
  FtpServer server;
  fs::create_directories(server.root() / "in");
  WriteFile(server.root() / "in/transfer.tmp", "sent");
  WriteFile(server.root() / "in/remote.dat", "remote");
  TempDir local;

  // A rename that fails keeps the transfer name.
  auto ftp = Connect(server);
  EXPECT_FALSE(ftp->RenameFile("in/transfer.tmp", "missing/dir/final.dat"));
  EXPECT_TRUE(ftp->IsLost());
  EXPECT_EQ(ReadFile(server.root() / "in/transfer.tmp"), "sent");

  // A download that fails reports it and keeps the remote file.
  ftp = Connect(server);
  EXPECT_FALSE(ftp->GetFile("in/remote.dat", GStr((local / "no/dir/copy").c_str())));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(ftp->IsLost());
  EXPECT_FALSE(ftp->GetFile("in/missing.dat", GStr((local / "copy").c_str())));
  EXPECT_TRUE(ftp->IsLost());
  EXPECT_EQ(ReadFile(server.root() / "in/remote.dat"), "remote");

  // An upload the server refuses changes nothing on the server.
  ftp = Connect(server);
  EXPECT_FALSE(ftp->OpenFile("missing/dir/x", FtpTransferType::kBinary));
  EXPECT_TRUE(ftp->IsLost());
  EXPECT_FALSE(ftp->Write(platform::MemoryBody("x", 1)));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(fs::exists(server.root() / "missing"));
}

// A body that cannot be read while it is uploaded (a file cut short, or a
// read failing) ends the upload unconfirmed, with the reason as the error.
TEST_F(FtpTest, ABodyThatCannotBeReadEndsTheUploadUnconfirmed) {
  FtpServer server;
  struct Case {
    long result;  // what the source gives after its first bytes
    unsigned error;
  };
  for (const Case& row : {Case{0, platform::ERROR_HANDLE_EOF}, Case{-1, platform::ERROR_IO_DEVICE}}) {
    SCOPED_TRACE(row.error);
    auto ftp = Connect(server);
    ASSERT_TRUE(ftp->OpenFile("cut.bin", FtpTransferType::kBinary));
    const platform::BodySource body = testing_support::CutBody(10000, row.result);
    EXPECT_FALSE(ftp->Write(body));
    EXPECT_EQ(platform::GetLastError(), row.error);
  }
}

TEST_F(FtpTest, CreateDirectoryMakesEachMissingLevelOnce) {
  FtpServer server;
  fs::create_directories(server.root() / "a");
  auto ftp = Connect(server);

  GStr path = "a/b/c/file.txt";
  ASSERT_TRUE(ftp->CreateDirectory(path));
  EXPECT_TRUE(fs::is_directory(server.root() / "a/b/c"));
  std::string log = Log();
  EXPECT_EQ(CountOf(log, "Creating FTP directory a\n"), 0);
  EXPECT_EQ(CountOf(log, "Creating FTP directory a/b\n"), 1);
  EXPECT_EQ(CountOf(log, "Creating FTP directory a/b/c\n"), 1);
  // Relative paths still start at the logon directory.
  ASSERT_TRUE(Upload(*ftp, path, "in c", FtpTransferType::kBinary));
  EXPECT_EQ(ReadFile(server.root() / "a/b/c/file.txt"), "in c");

  // A second time there is nothing to create.
  ASSERT_TRUE(ftp->CreateDirectory(path));
  EXPECT_EQ(CountOf(Log(), "Creating FTP directory"), 2);

  // Backslashes, an absolute path that keeps its leading slash, and a name
  // without a directory.
  GStr backslashes = "x\\y\\name";
  ASSERT_TRUE(ftp->CreateDirectory(backslashes));
  EXPECT_TRUE(fs::is_directory(server.root() / "x/y"));
  GStr absolute = "/abs/dir/name";
  ASSERT_TRUE(ftp->CreateDirectory(absolute));
  EXPECT_TRUE(fs::is_directory(server.root() / "abs/dir"));
  EXPECT_EQ(CountOf(Log(), "Creating FTP directory /abs\n"), 1);
  GStr bare = "name";
  ASSERT_TRUE(ftp->CreateDirectory(bare));
  EXPECT_FALSE(ftp->IsLost());
}

TEST_F(FtpTest, CreateDirectoryExpandsTheTimePatternIntoThePath) {
  ScopedTimeZone zone("UTC");
  ScopedNow now(1709636399123);  // 2024-03-05 10:59:59 UTC
  FtpServer server;
  auto ftp = Connect(server);
  GStr path = "out\\%Y\\%m%d\\100%\\file_%H.txt";
  ASSERT_TRUE(ftp->CreateDirectory(path));
  EXPECT_EQ(std::string(path.view()), "out/2024/0305/100%/file_10.txt");
  EXPECT_TRUE(fs::is_directory(server.root() / "out/2024/0305/100%"));
}

TEST_F(FtpTest, FailedCreationIsLoggedAndMarksTheConnectionLost) {
  FtpServer server;
  WriteFile(server.root() / "plain", "a file");
  auto ftp = Connect(server);
  ftp->SetSection("Out");
  GStr path = "plain/sub/name";
  EXPECT_FALSE(ftp->CreateDirectory(path));
  EXPECT_TRUE(ftp->IsLost());
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_EXTENDED_ERROR);
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "Creating FTP directory plain\n"), 1);
  // Named with the section, the server and its reply.
  EXPECT_NE(log.find("In Out: Cannot create directory plain on 127.0.0.1:" + std::to_string(server.port()) + ": " +
                     std::string(Win32ErrorText(platform::ERROR_INTERNET_EXTENDED_ERROR).view()) +
                     "; the server said '550 "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Creating FTP directory plain/sub"), std::string::npos);
}

TEST_F(FtpTest, KilledServerMarksTheConnectionLost) {
  FtpServer server;
  auto ftp = Connect(server);
  ASSERT_TRUE(ftp->CheckConnection());
  server.Kill();
  const std::string data(64 * 1024, 'k');
  EXPECT_FALSE(Upload(*ftp, "after.dat", data, FtpTransferType::kBinary));
  EXPECT_TRUE(platform::IsInternetError(platform::GetLastError()));
  EXPECT_TRUE(ftp->IsLost());
  EXPECT_FALSE(ftp->CheckConnection());
}

TEST(FtpSpeedReportTest, FirstAfterTenSecondsWithProgressThenEveryThirty) {
  struct Step {
    size_t written;
    int64_t now_ms;
    const char* line;  // empty: no report due
  } steps[] = {
      {0, 10001, ""},       // no progress yet
      {10240, 10000, ""},   // not more than 10 s
      {102400, 12000, "FTP transfer speed is 8.3 kB/sec - estimated 108 seconds left"},
      {204800, 42000, ""},  // not more than 30 s since the report
      {307200, 42001, "FTP transfer speed is 6.7 kB/sec - estimated 105 seconds left"},
      {1024000, 80000, "FTP transfer speed is 18.4 kB/sec - estimated 0 seconds left"},
  };
  FtpSpeedReport report(0, 1024000);
  for (const Step& step : steps) {
    EXPECT_EQ(std::string(report.Progress(step.written, step.now_ms).view()), step.line) << step.now_ms;
  }
}

}  // namespace
