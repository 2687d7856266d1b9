// The FTP layer against a real FTP server on 127.0.0.1: logon, paths as
// given, listings, uploads in both transfer types, downloads, commands,
// error numbers, one control connection per session and the time-outs.
#include "platform/inet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/transferstop.h"
#include "platform/winerror.h"
#include "tests/fixture_process.h"
#include "tests/ftp_server.h"

namespace {

namespace fs = std::filesystem;
using platform::FtpConnection;
using platform::FtpFindData;
using platform::FtpLogon;
using platform::FtpTransferType;
using platform::InternetSession;
using testing_support::FixtureProcess;
using testing_support::FtpServer;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

FtpLogon Logon(const FtpServer& server, bool passive = true) {
  FtpLogon logon;
  logon.host = "127.0.0.1";
  logon.port = server.port();
  logon.user = FtpServer::kUser;
  logon.password = FtpServer::kPassword;
  logon.passive = passive;
  return logon;
}

// Uploads text to path in one piece; true when the server confirmed it.
bool Upload(FtpConnection& connection, const std::string& path, const std::string& text,
            FtpTransferType type = FtpTransferType::kBinary) {
  auto file = connection.OpenFile(path, type);
  return file && file->Write(text.data(), text.size()) && file->Close();
}

// The names of a listing, directories marked with a trailing "/".
std::vector<std::string> List(FtpConnection& connection, const std::string& path) {
  std::vector<std::string> names;
  FtpFindData entry;
  auto find = connection.FindFirstFile(path, &entry);
  if (!find) return names;
  const FtpFindData* next = &entry;
  do {
    names.push_back(next->name + (next->attributes & platform::kAttributeDirectory ? "/" : ""));
  } while ((next = find->FindNextFile()) != nullptr);
  return names;
}

// Each test has its own server and a connection to it.
class InetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = InternetSession::Open("Fennor/test", "", Timeouts());
    ASSERT_NE(session_, nullptr);
    server_ = std::make_unique<FtpServer>(Rate());
    connection_ = Connect();
    ASSERT_NE(connection_, nullptr);
  }
  virtual platform::InternetTimeouts Timeouts() const { return {}; }
  // The server's rate limit (bytes a second, 0: none).
  virtual long Rate() const { return 0; }

  std::unique_ptr<FtpConnection> Connect(bool passive = true) {
    return FtpConnection::Connect(*session_, Logon(*server_, passive));
  }
  // A file on the server, or a path of the server's folder.
  std::string Remote(const std::string& name) { return ReadFile(Root(name)); }
  std::string Root(const std::string& name) { return server_->root() / name; }

  std::unique_ptr<InternetSession> session_;
  std::unique_ptr<FtpServer> server_;
  std::unique_ptr<FtpConnection> connection_;
};

TEST_F(InetTest, ConnectFailuresGiveInternetErrors) {
  FtpLogon wrong = Logon(*server_);
  wrong.password = "wrong";
  EXPECT_EQ(FtpConnection::Connect(*session_, wrong), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_LOGIN_FAILURE);

  FtpLogon closed = Logon(*server_);
  server_->Kill();
  EXPECT_EQ(FtpConnection::Connect(*session_, closed), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_CANNOT_CONNECT);
  EXPECT_TRUE(platform::IsInternetError(platform::GetLastError()));
}

TEST_F(InetTest, UploadsInBothModesAndBothDataConnectionKinds) {
  for (const bool passive : {true, false}) {
    auto connection = Connect(passive);
    ASSERT_NE(connection, nullptr);
    const std::string text = "one\ntwo\r\nthree\n";
    ASSERT_TRUE(Upload(*connection, "b.txt", text));
    EXPECT_EQ(Remote("b.txt"), text);
    ASSERT_TRUE(Upload(*connection, "a.txt", text, FtpTransferType::kAscii));
    EXPECT_EQ(Remote("a.txt"), "one\r\ntwo\r\nthree\r\n");
  }
}

TEST_F(InetTest, AsciiLineEndsSplitAcrossPieces) {
  auto file = connection_->OpenFile("split.txt", FtpTransferType::kAscii);
  ASSERT_NE(file, nullptr);
  for (const std::string piece : {"a\r", "\nb", "\n", "\nc\r"}) ASSERT_TRUE(file->Write(piece.data(), piece.size()));
  ASSERT_TRUE(file->Close());
  EXPECT_EQ(Remote("split.txt"), "a\r\nb\r\n\r\nc\r");
}

TEST_F(InetTest, EmptyUploadCreatesAnEmptyFile) {
  auto file = connection_->OpenFile("empty.dat", FtpTransferType::kBinary);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->Close());
  EXPECT_TRUE(fs::exists(Root("empty.dat")));
  EXPECT_EQ(fs::file_size(Root("empty.dat")), 0u);
}

TEST_F(InetTest, PathsAreSentAsGiven) {
  fs::create_directory(Root("in"));
  ASSERT_TRUE(Upload(*connection_, "in/rel.txt", "r"));
  ASSERT_TRUE(Upload(*connection_, "/abs.txt", "a"));
  ASSERT_TRUE(Upload(*connection_, "in/with blank%25.txt", "b"));
  EXPECT_EQ(Remote("in/rel.txt"), "r");
  EXPECT_EQ(Remote("abs.txt"), "a");
  EXPECT_EQ(Remote("in/with blank%25.txt"), "b");

  // Every operation starts in the logon directory: a changed directory
  // moves no later path.
  ASSERT_TRUE(connection_->SetCurrentDirectory("in"));
  std::string directory;
  ASSERT_TRUE(connection_->GetCurrentDirectory(&directory));
  EXPECT_EQ(directory, "/");
  ASSERT_TRUE(Upload(*connection_, "after.txt", "x"));
  EXPECT_EQ(Remote("after.txt"), "x");
  EXPECT_EQ(List(*connection_, "in"), (std::vector<std::string>{"rel.txt", "with blank%25.txt"}));
  EXPECT_EQ(List(*connection_, "/in"), (std::vector<std::string>{"rel.txt", "with blank%25.txt"}));
  EXPECT_FALSE(connection_->SetCurrentDirectory("missing"));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_EXTENDED_ERROR);
}

TEST_F(InetTest, ListingGivesNamesKindsSizesAndTimes) {
  fs::create_directory(Root("sub"));
  WriteFile(Root("data.bin"), std::string(1234, 'x'));
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(Root("data.bin"), when);

  FtpFindData first;
  auto find = connection_->FindFirstFile("", &first);
  ASSERT_NE(find, nullptr);
  const FtpFindData* second = find->FindNextFile();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(find->FindNextFile(), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_MORE_FILES);
  const FtpFindData& file = first.name == "data.bin" ? first : *second;
  const FtpFindData& directory = first.name == "data.bin" ? *second : first;
  EXPECT_EQ(file.name, "data.bin");
  EXPECT_EQ(file.attributes, platform::kAttributeNormal);
  EXPECT_EQ(file.size, 1234u);
  EXPECT_EQ(directory.name, "sub");
  EXPECT_EQ(directory.attributes, platform::kAttributeDirectory);
  // An old file is listed with its date (the server lists in UTC).
  const int64_t listed_days = file.last_write / 86400;
  const int64_t real_days = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::file_clock::to_sys(when).time_since_epoch()).count() / 86400;
  EXPECT_EQ(listed_days, real_days);
}

TEST_F(InetTest, EmptyAndMissingDirectories) {
  fs::create_directory(Root("empty"));
  FtpFindData entry;
  EXPECT_EQ(connection_->FindFirstFile("empty", &entry), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_MORE_FILES);
  EXPECT_EQ(connection_->FindFirstFile("missing", &entry), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_EXTENDED_ERROR);
}

TEST_F(InetTest, GetRenameDeleteAndMakeDirectory) {
  WriteFile(Root("remote.bin"), std::string("\0\r\n\xff", 4));
  TempDir local;
  WriteFile(local / "copy.bin", "older and longer content");
  ASSERT_TRUE(connection_->GetFile("remote.bin", local / "copy.bin"));
  EXPECT_EQ(ReadFile(local / "copy.bin"), std::string("\0\r\n\xff", 4));

  ASSERT_TRUE(connection_->RenameFile("remote.bin", "renamed.bin"));
  EXPECT_FALSE(fs::exists(Root("remote.bin")));
  ASSERT_TRUE(connection_->CreateDirectory("made"));
  EXPECT_TRUE(fs::is_directory(Root("made")));
  ASSERT_TRUE(connection_->DeleteFile("renamed.bin"));
  EXPECT_FALSE(fs::exists(Root("renamed.bin")));
}

TEST_F(InetTest, FailuresChangeNothing) {
  WriteFile(Root("keep.txt"), "kept");
  TempDir local;

  // Each failure leaves its error; the connection goes on working. A
  // failed download leaves the local file as it was, and nothing beside it.
  WriteFile(local / "x", "local");
  EXPECT_FALSE(connection_->GetFile("missing.txt", local / "x"));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(ReadFile(local / "x"), "local");
  EXPECT_EQ(std::distance(fs::directory_iterator(local.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(connection_->GetFile("keep.txt", local / "no/such/dir/x"));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(connection_->RenameFile("missing.txt", "keep.txt"));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_FALSE(connection_->DeleteFile("missing.txt"));
  EXPECT_FALSE(connection_->CreateDirectory("keep.txt"));
  EXPECT_EQ(connection_->OpenFile("no/such/dir/x", FtpTransferType::kBinary), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(Remote("keep.txt"), "kept");

  // A line break in a path never reaches the server as a second command.
  for (const std::string& path : {std::string("a\r\nDELE keep.txt"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(connection_->DeleteFile(path));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(connection_->RenameFile("keep.txt", path));
  }
  EXPECT_EQ(Remote("keep.txt"), "kept");
  std::string directory;
  EXPECT_TRUE(connection_->GetCurrentDirectory(&directory));
}

TEST_F(InetTest, OneOperationAtATimeWhileAFileIsOpen) {
  auto file = connection_->OpenFile("open.txt", FtpTransferType::kBinary);
  ASSERT_NE(file, nullptr);
  std::string directory;
  EXPECT_FALSE(connection_->GetCurrentDirectory(&directory));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FTP_TRANSFER_IN_PROGRESS);
  ASSERT_TRUE(file->Write("z", 1));
  ASSERT_TRUE(file->Close());
  EXPECT_TRUE(connection_->GetCurrentDirectory(&directory));
  EXPECT_EQ(Remote("open.txt"), "z");
}

TEST_F(InetTest, KilledServerFailsWithAnInternetError) {
  auto file = connection_->OpenFile("cut.bin", FtpTransferType::kBinary);
  ASSERT_NE(file, nullptr);
  server_->Kill();
  const std::string block(1 << 20, 'k');
  bool written = true;
  for (int i = 0; i < 64 && written; ++i) written = file->Write(block.data(), block.size());
  EXPECT_FALSE(written && file->Close());
  EXPECT_TRUE(platform::IsInternetError(platform::GetLastError())) << platform::GetLastError();
  std::string directory;
  EXPECT_FALSE(connection_->GetCurrentDirectory(&directory));
  EXPECT_TRUE(platform::IsInternetError(platform::GetLastError())) << platform::GetLastError();
}

// Through an HTTP proxy that wants credentials: the control connection and
// every data connection are tunnels of the proxy.
TEST_F(InetTest, ThroughAProxy) {
  TempDir work;
  const std::string log = work / "tunnels.log";
  FixtureProcess proxy("connect_proxy.py", {log, "--user", "puser", "--password", "ppass"});
  auto session = InternetSession::Open("Fennor/test", "127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_NE(session, nullptr);
  FtpLogon logon = Logon(*server_);
  EXPECT_EQ(FtpConnection::Connect(*session, logon), nullptr);
  EXPECT_TRUE(platform::IsInternetError(platform::GetLastError())) << platform::GetLastError();

  logon.proxy_user = "puser";
  logon.proxy_password = "ppass";
  auto connection = FtpConnection::Connect(*session, logon);
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(Upload(*connection, "via.txt", "proxied"));
  EXPECT_EQ(Remote("via.txt"), "proxied");
  const std::string control = "127.0.0.1:" + std::to_string(server_->port()) + "\n";
  const std::string tunnels = ReadFile(log);
  EXPECT_EQ(tunnels.rfind(control, 0), 0u) << tunnels;
  EXPECT_GT(tunnels.size(), control.size()) << tunnels;
}

// A server that stops answering in the middle of a transfer: the operation
// fails with the time-out error once the stall time-out has passed (a
// transfer left waiting would hold the test until ctest's own time-out).
class InetStallTest : public InetTest {
 protected:
  platform::InternetTimeouts Timeouts() const override {
    platform::InternetTimeouts timeouts;
    timeouts.connect_seconds = 2;
    timeouts.stall_seconds = 2;
    return timeouts;
  }
  long Rate() const override { return 256 * 1024; }
  // Freezes the server after a moment, from another thread.
  std::thread PauseSoon() {
    return std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      server_->Pause();
    });
  }
};

TEST_F(InetStallTest, StalledDownloadTimesOut) {
  WriteFile(Root("big.bin"), std::string(8 << 20, 'd'));
  TempDir local;
  std::thread pause = PauseSoon();
  EXPECT_FALSE(connection_->GetFile("big.bin", local / "big.bin"));
  pause.join();
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_TIMEOUT);
}

TEST_F(InetStallTest, StalledUploadTimesOut) {
  auto file = connection_->OpenFile("big.bin", FtpTransferType::kBinary);
  ASSERT_NE(file, nullptr);
  std::thread pause = PauseSoon();
  const std::string piece(4096, 'u');
  bool ok = true;
  for (int i = 0; i < 64 * 256 && ok; ++i) ok = file->Write(piece.data(), piece.size());
  if (ok) ok = file->Close();
  pause.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_TIMEOUT);
}

TEST_F(InetStallTest, StalledCommandTimesOut) {
  server_->Pause();
  std::string directory;
  EXPECT_FALSE(connection_->GetCurrentDirectory(&directory));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_TIMEOUT);
}

TEST_F(InetStallTest, StalledConfirmationTimesOut) {
  auto file = connection_->OpenFile("small.bin", FtpTransferType::kBinary);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->Write("abc", 3));
  server_->Pause();
  EXPECT_FALSE(file->Close());
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_TIMEOUT);
}

// A server whose listing never ends: the listing is given up at its limit
// of entries, at its time limit when the lines come slowly, or at once on
// a stop request; each time with an internet error, so that the connection
// counts as lost.
TEST(InetEndlessListingTest, IsGivenUpAtItsLimitsOrOnAStopRequest) {
  const struct {
    const char* what;
    long rate;             // the server's bytes a second (0: as fast as it can)
    long listing_seconds;  // the listing's time limit
    bool stop;             // a stop request half a second after the start
    unsigned error;
  } cases[] = {
      {"entries", 0, 120, false, platform::ERROR_INTERNET_CONNECTION_ABORTED},
      {"time", 4096, 2, false, platform::ERROR_INTERNET_TIMEOUT},
      {"stop", 4096, 120, true, platform::ERROR_INTERNET_OPERATION_CANCELLED},
  };
  for (const auto& c : cases) {
    platform::InternetTimeouts timeouts;
    timeouts.listing_seconds = c.listing_seconds;
    auto session = InternetSession::Open("Fennor/test", "", timeouts);
    FtpServer server(c.rate, {"--endless", "/endless"});
    auto connection = FtpConnection::Connect(*session, Logon(server));
    ASSERT_NE(connection, nullptr) << c.what;
    std::thread stopper([&c] {
      if (!c.stop) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      platform::RequestTransferStop();
    });
    FtpFindData entry;
    EXPECT_EQ(connection->FindFirstFile("/endless", &entry), nullptr) << c.what;
    const unsigned error = platform::GetLastError();
    stopper.join();
    platform::WithdrawTransferStop();
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_TRUE(platform::IsInternetError(error)) << c.what;
  }
}

}  // namespace
