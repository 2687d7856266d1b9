// The FTP layer against a real FTP server on 127.0.0.1: logon, paths as
// given, listings, uploads in both transfer types, downloads, commands,
// error numbers, one control connection per session and the time-outs.
#include "platform/inet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "tests/ftp_server.h"

namespace {

namespace fs = std::filesystem;
using platform::FtpConnection;
using platform::FtpFindData;
using platform::FtpLogon;
using platform::FtpTransferType;
using platform::InternetSession;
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

class InetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = InternetSession::Open("Fennor/test", "");
    ASSERT_NE(session_, nullptr);
  }
  std::unique_ptr<FtpConnection> Connect(const FtpServer& server, bool passive = true) {
    return FtpConnection::Connect(*session_, Logon(server, passive));
  }
  std::string Remote(const FtpServer& server, const std::string& name) { return ReadFile(server.root() / name); }

  std::unique_ptr<InternetSession> session_;
};

TEST_F(InetTest, ConnectFailuresGiveInternetErrors) {
  FtpServer server;
  FtpLogon wrong = Logon(server);
  wrong.password = "wrong";
  EXPECT_EQ(FtpConnection::Connect(*session_, wrong), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_LOGIN_FAILURE);

  FtpLogon closed = Logon(server);
  server.Kill();
  EXPECT_EQ(FtpConnection::Connect(*session_, closed), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_CANNOT_CONNECT);
  EXPECT_TRUE(platform::IsInternetError(platform::GetLastError()));
}

TEST_F(InetTest, UploadsInBothModesAndBothDataConnectionKinds) {
  FtpServer server;
  for (const bool passive : {true, false}) {
    auto connection = Connect(server, passive);
    ASSERT_NE(connection, nullptr);
    const std::string text = "one\ntwo\r\nthree\n";
    ASSERT_TRUE(Upload(*connection, "b.txt", text));
    EXPECT_EQ(Remote(server, "b.txt"), text);
    ASSERT_TRUE(Upload(*connection, "a.txt", text, FtpTransferType::kAscii));
    EXPECT_EQ(Remote(server, "a.txt"), "one\r\ntwo\r\nthree\r\n");
  }
}

TEST_F(InetTest, AsciiLineEndsSplitAcrossPieces) {
  FtpServer server;
  auto connection = Connect(server);
  ASSERT_NE(connection, nullptr);
  auto file = connection->OpenFile("split.txt", FtpTransferType::kAscii);
  ASSERT_NE(file, nullptr);
  for (const std::string piece : {"a\r", "\nb", "\n", "\nc\r"}) ASSERT_TRUE(file->Write(piece.data(), piece.size()));
  ASSERT_TRUE(file->Close());
  EXPECT_EQ(Remote(server, "split.txt"), "a\r\nb\r\n\r\nc\r");
}

TEST_F(InetTest, EmptyUploadCreatesAnEmptyFile) {
  FtpServer server;
  auto connection = Connect(server);
  ASSERT_NE(connection, nullptr);
  auto file = connection->OpenFile("empty.dat", FtpTransferType::kBinary);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->Close());
  EXPECT_TRUE(fs::exists(server.root() / "empty.dat"));
  EXPECT_EQ(fs::file_size(server.root() / "empty.dat"), 0u);
}

TEST_F(InetTest, PathsAreSentAsGiven) {
  FtpServer server;
  fs::create_directory(server.root() / "in");
  auto connection = Connect(server);
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(Upload(*connection, "in/rel.txt", "r"));
  ASSERT_TRUE(Upload(*connection, "/abs.txt", "a"));
  ASSERT_TRUE(Upload(*connection, "in/with blank%25.txt", "b"));
  EXPECT_EQ(Remote(server, "in/rel.txt"), "r");
  EXPECT_EQ(Remote(server, "abs.txt"), "a");
  EXPECT_EQ(Remote(server, "in/with blank%25.txt"), "b");

  // Every operation starts in the logon directory: a changed directory
  // moves no later path.
  ASSERT_TRUE(connection->SetCurrentDirectory("in"));
  std::string directory;
  ASSERT_TRUE(connection->GetCurrentDirectory(&directory));
  EXPECT_EQ(directory, "/");
  ASSERT_TRUE(Upload(*connection, "after.txt", "x"));
  EXPECT_EQ(Remote(server, "after.txt"), "x");
  EXPECT_EQ(List(*connection, "in"), (std::vector<std::string>{"rel.txt", "with blank%25.txt"}));
  EXPECT_EQ(List(*connection, "/in"), (std::vector<std::string>{"rel.txt", "with blank%25.txt"}));
  EXPECT_FALSE(connection->SetCurrentDirectory("missing"));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_EXTENDED_ERROR);
}

TEST_F(InetTest, ListingGivesNamesKindsSizesAndTimes) {
  FtpServer server;
  fs::create_directory(server.root() / "sub");
  WriteFile(server.root() / "data.bin", std::string(1234, 'x'));
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(server.root() / "data.bin", when);
  auto connection = Connect(server);
  ASSERT_NE(connection, nullptr);

  FtpFindData first;
  auto find = connection->FindFirstFile("", &first);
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
  FtpServer server;
  fs::create_directory(server.root() / "empty");
  auto connection = Connect(server);
  ASSERT_NE(connection, nullptr);
  FtpFindData entry;
  EXPECT_EQ(connection->FindFirstFile("empty", &entry), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_MORE_FILES);
  EXPECT_EQ(connection->FindFirstFile("missing", &entry), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_EXTENDED_ERROR);
}

TEST_F(InetTest, GetRenameDeleteAndMakeDirectory) {
  FtpServer server;
  WriteFile(server.root() / "remote.bin", std::string("\0\r\n\xff", 4));
  auto connection = Connect(server);
  ASSERT_NE(connection, nullptr);
  TempDir local;
  WriteFile(local / "copy.bin", "older and longer content");
  ASSERT_TRUE(connection->GetFile("remote.bin", local / "copy.bin"));
  EXPECT_EQ(ReadFile(local / "copy.bin"), std::string("\0\r\n\xff", 4));

  ASSERT_TRUE(connection->RenameFile("remote.bin", "renamed.bin"));
  EXPECT_FALSE(fs::exists(server.root() / "remote.bin"));
  ASSERT_TRUE(connection->CreateDirectory("made"));
  EXPECT_TRUE(fs::is_directory(server.root() / "made"));
  ASSERT_TRUE(connection->DeleteFile("renamed.bin"));
  EXPECT_FALSE(fs::exists(server.root() / "renamed.bin"));
}

TEST_F(InetTest, FailuresChangeNothing) {
  FtpServer server;
  WriteFile(server.root() / "keep.txt", "kept");
  auto connection = Connect(server);
  ASSERT_NE(connection, nullptr);
  TempDir local;

  // Each failure leaves its error; the connection goes on working.
  EXPECT_FALSE(connection->GetFile("missing.txt", local / "x"));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_FALSE(connection->GetFile("keep.txt", local / "no/such/dir/x"));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(connection->RenameFile("missing.txt", "keep.txt"));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_FALSE(connection->DeleteFile("missing.txt"));
  EXPECT_FALSE(connection->CreateDirectory("keep.txt"));
  EXPECT_EQ(connection->OpenFile("no/such/dir/x", FtpTransferType::kBinary), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(ReadFile(server.root() / "keep.txt"), "kept");

  // A line break in a path never reaches the server as a second command.
  for (const std::string& path : {std::string("a\r\nDELE keep.txt"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(connection->DeleteFile(path));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(connection->RenameFile("keep.txt", path));
  }
  EXPECT_EQ(ReadFile(server.root() / "keep.txt"), "kept");
  std::string directory;
  EXPECT_TRUE(connection->GetCurrentDirectory(&directory));
}

TEST_F(InetTest, OneOperationAtATimeWhileAFileIsOpen) {
  FtpServer server;
  auto connection = Connect(server);
  ASSERT_NE(connection, nullptr);
  auto file = connection->OpenFile("open.txt", FtpTransferType::kBinary);
  ASSERT_NE(file, nullptr);
  std::string directory;
  EXPECT_FALSE(connection->GetCurrentDirectory(&directory));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FTP_TRANSFER_IN_PROGRESS);
  ASSERT_TRUE(file->Write("z", 1));
  ASSERT_TRUE(file->Close());
  EXPECT_TRUE(connection->GetCurrentDirectory(&directory));
  EXPECT_EQ(Remote(server, "open.txt"), "z");
}

TEST_F(InetTest, KilledServerFailsWithAnInternetError) {
  FtpServer server;
  auto connection = Connect(server);
  ASSERT_NE(connection, nullptr);
  auto file = connection->OpenFile("cut.bin", FtpTransferType::kBinary);
  ASSERT_NE(file, nullptr);
  server.Kill();
  const std::string block(1 << 20, 'k');
  bool written = true;
  for (int i = 0; i < 64 && written; ++i) written = file->Write(block.data(), block.size());
  EXPECT_FALSE(written && file->Close());
  EXPECT_TRUE(platform::IsInternetError(platform::GetLastError())) << platform::GetLastError();
  std::string directory;
  EXPECT_FALSE(connection->GetCurrentDirectory(&directory));
  EXPECT_TRUE(platform::IsInternetError(platform::GetLastError())) << platform::GetLastError();
}

// A server that stops answering in the middle of a transfer: the operation
// fails with the time-out error once the stall time-out has passed.
class InetStallTest : public InetTest {
 protected:
  void SetUp() override {
    platform::InternetTimeouts timeouts;
    timeouts.connect_seconds = 2;
    timeouts.stall_seconds = 2;
    session_ = InternetSession::Open("Fennor/test", "", timeouts);
    ASSERT_NE(session_, nullptr);
  }
  // Freezes the server after a moment, from another thread.
  std::thread PauseSoon(FtpServer& server) {
    return std::thread([&server] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      server.Pause();
    });
  }
};

TEST_F(InetStallTest, StalledDownloadTimesOut) {
  FtpServer server(256 * 1024);
  WriteFile(server.root() / "big.bin", std::string(8 << 20, 'd'));
  auto connection = Connect(server);
  ASSERT_NE(connection, nullptr);
  TempDir local;
  std::thread pause = PauseSoon(server);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(connection->GetFile("big.bin", local / "big.bin"));
  const auto took = std::chrono::steady_clock::now() - start;
  pause.join();
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_TIMEOUT);
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(InetStallTest, StalledUploadTimesOut) {
  FtpServer server(256 * 1024);
  auto connection = Connect(server);
  ASSERT_NE(connection, nullptr);
  auto file = connection->OpenFile("big.bin", FtpTransferType::kBinary);
  ASSERT_NE(file, nullptr);
  std::thread pause = PauseSoon(server);
  const auto start = std::chrono::steady_clock::now();
  const std::string piece(4096, 'u');
  bool ok = true;
  for (int i = 0; i < 64 * 256 && ok; ++i) ok = file->Write(piece.data(), piece.size());
  if (ok) ok = file->Close();
  const auto took = std::chrono::steady_clock::now() - start;
  pause.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_TIMEOUT);
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(InetStallTest, StalledCommandTimesOut) {
  FtpServer server;
  auto connection = Connect(server);
  ASSERT_NE(connection, nullptr);
  server.Pause();
  std::string directory;
  EXPECT_FALSE(connection->GetCurrentDirectory(&directory));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_TIMEOUT);
}

TEST_F(InetStallTest, StalledConfirmationTimesOut) {
  FtpServer server;
  auto connection = Connect(server);
  ASSERT_NE(connection, nullptr);
  auto file = connection->OpenFile("small.bin", FtpTransferType::kBinary);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->Write("abc", 3));
  server.Pause();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(file->Close());
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
