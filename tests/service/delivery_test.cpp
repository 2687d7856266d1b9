// Files delivered end to end: the built program, run interactively with a
// registry file, watches a folder and sends what is dropped into it to a
// real HTTP or FTP server; the answer decides whether the file is deleted,
// moved, kept or sent again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/count_of.h"
#include "tests/ftp_server.h"
#include "tests/http_server.h"
#include "tests/reg_lines.h"
#include "tests/service/program.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Dword;
using testing_support::FtpServer;
using testing_support::HttpServer;
using testing_support::Program;
using testing_support::ReadFile;
using testing_support::SleepMs;
using testing_support::TempDir;
using testing_support::Text;
using testing_support::WriteFile;

constexpr int kDeliveryWaitMs = 20000;

// Every byte value, so that nothing on the way may change the contents.
std::string Binary(int size) {
  std::string data;
  for (int i = 0; i < size; ++i) data += static_cast<char>(i * 7 + 3);
  return data;
}

// The modification time of path as the request carries it, local time.
std::string QueryTime(const std::string& path) {
  const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(path));
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(written));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d+%H:%M:%S", &local);
  return text;
}

// Waits up to ms until done() holds.
template <typename Done>
bool WaitUntil(Done done, int ms) {
  for (int waited = 0; !done(); waited += 20) {
    if (waited >= ms) return false;
    SleepMs(20);
  }
  return true;
}

// A watched folder "in", a folder to run in, and the service run over a
// registry file with one section "Out" holding the given values.
class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::ClearProxyEnvironment();
    fs::create_directories(dir_ / "in");
    fs::create_directories(dir_ / "run");
  }

  // The key line of another section "name" of the registry file.
  static std::string SectionKey(const std::string& name) { return "\n" + testing_support::SectionKey(name); }

  void Start(const std::string& section_values, int log_level = 3, int initial_delay = 0) {
    const std::string registry = dir_ / "delivery.reg";
    WriteFile(registry, std::string(testing_support::kHeader) + testing_support::kServiceKey +
                            Dword("Loglevel", log_level) +
                            "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor\\Out]\n" +
                            Text("Directory", source_) + Dword("InitialDelay", initial_delay) + section_values);
    program_ = std::make_unique<Program>(dir_.path() + "/run", std::vector<std::string>{FENNOR_BINARY, "interactive"},
                                         std::map<std::string, std::string>{{"FENNOR_REGISTRY", registry}},
                                         dir_ / "run");
    ASSERT_TRUE(program_->started());
  }

  // The part of a request target after the file name: "&mtime=…&retry=N".
  static std::string Retry(const std::string& target) { return target.substr(target.rfind("&retry=")); }

  TempDir dir_{"fennor_delivery_"};
  fs::path source_ = dir_ / "in";  // the section's folder
  std::unique_ptr<Program> program_;
};

TEST_F(DeliveryTest, HttpRetryThenMoveDeliversByteForByteWithTheFileInformation) {
  HttpServer server(HttpServer::Options().Script(R"({"/in": [{"status": 500}, {"status": 200}]})"));
  fs::create_directories(dir_ / "sent");
  WriteFile(dir_ / "sent/a b.txt", "an earlier file of that name");
  Start(Text("URL", server.Url() + "/in") + Text("Response500", "retry 1") +
        Text("Response200", "move " + (dir_ / "sent")));
  const std::string data = Binary(70000);
  WriteFile(dir_ / "in/a b.txt", data);
  const std::string query = "/in?filename=a%20b%2Etxt&mtime=" + QueryTime(dir_ / "in/a b.txt");

  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir_ / "sent/a b.txt.1"); }, kDeliveryWaitMs)) << program_->Out();
  const auto requests = server.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ(query + "&retry=0", requests[0].target);
  EXPECT_EQ(query + "&retry=1", requests[1].target);
  EXPECT_EQ(data, requests[1].body);
  EXPECT_EQ(data, ReadFile(dir_ / "sent/a b.txt.1"));
  EXPECT_EQ("an earlier file of that name", ReadFile(dir_ / "sent/a b.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "in/a b.txt"));
}

// At log level 4 an answer's text body is logged, each line indented,
// without the lines of blanks that pad an error page.
TEST_F(DeliveryTest, AnAnswersBodyIsLoggedWithoutItsPadding) {
  std::string padded = "<p>refused</p>\n\n<p>second paragraph</p>\n";
  for (int line = 0; line < 8; ++line) padded += std::string(63, ' ') + "\n";
  std::string json_text;
  for (char c : padded) json_text += c == '\n' ? std::string("\\n") : std::string(1, c);
  HttpServer server(HttpServer::Options().Script(
      R"({"/in": [{"status": 500, "headers": {"Content-Type": "text/html"}, "body": ")" + json_text + R"("}]})"));
  Start(Text("URL", server.Url() + "/in") + Text("Response500", "ignore"), 4);
  WriteFile(dir_ / "in/a.txt", "a");
  ASSERT_TRUE(program_->WaitForOutput("ignoring file 'a.txt'", kDeliveryWaitMs)) << program_->Out();
  const std::string log = program_->Out();
  const size_t body = log.find("Response body:\n");
  ASSERT_NE(body, std::string::npos) << log;
  const std::string logged = log.substr(body, log.find("ignoring file", body) - body);
  EXPECT_EQ(logged.find("Response body:\n\t<p>refused</p>\n\t\n\t<p>second paragraph</p>\n"), 0u) << log;
  EXPECT_EQ(logged.find("      "), std::string::npos) << log;
}

TEST_F(DeliveryTest, AStatusWithoutARuleKeepsTheFile) {
  HttpServer server(HttpServer::Options().Script(R"({"/in": [{"status": 404}]})"));
  Start(Text("URL", server.Url() + "/in") + Text("Response200", "delete"));
  WriteFile(dir_ / "in/kept.txt", "stays");
  ASSERT_TRUE(program_->WaitForOutput("returned 404", kDeliveryWaitMs)) << program_->Out();
  EXPECT_TRUE(program_->WaitForOutput("no action for status 404", kDeliveryWaitMs)) << program_->Out();
  SleepMs(300);
  EXPECT_EQ("stays", ReadFile(dir_ / "in/kept.txt"));
  EXPECT_EQ(1u, server.Requests().size());
}

TEST_F(DeliveryTest, ServerDownIs999ThenDeliveryWhenItIsBack) {
  int port = 0;
  {
    HttpServer gone;
    port = gone.port();
  }
  Start(Text("URL", "http://127.0.0.1:" + std::to_string(port) + "/in") + Text("Response999", "retry 1") +
        Text("Response200", "delete"));
  WriteFile(dir_ / "in/later.txt", "sent once the server is back");
  ASSERT_TRUE(program_->WaitForOutput("'later.txt' returned 999", kDeliveryWaitMs)) << program_->Out();
  // The line says why there was no answer.
  EXPECT_TRUE(program_->WaitForOutput("In Out: sending of 'later.txt' returned 999 no answer from 127.0.0.1:" +
                                          std::to_string(port) + ": Connection refused\n",
                                      kDeliveryWaitMs))
      << program_->Out();
  EXPECT_TRUE(fs::exists(dir_ / "in/later.txt"));

  HttpServer back(HttpServer::Options().Port(port));
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(dir_ / "in/later.txt"); }, kDeliveryWaitMs)) << program_->Out();
  const auto requests = back.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("sent once the server is back", requests[0].body);
  EXPECT_NE("&retry=0", Retry(requests[0].target));
}

TEST_F(DeliveryTest, AFileHeldOpenByAWriterIsSentOnlyAfterItIsClosed) {
  HttpServer server;
  Start(Text("URL", server.Url() + "/in") + Text("Response200", "delete"));
  // Another process creates the file, writes half, holds it open until the
  // service has found it busy, writes the rest and closes it.
  const std::string path = dir_ / "in/growing.txt";
  const std::string go_on = dir_ / "go-on";
  std::vector<std::string> arguments = {
      "/bin/sh", "-c",
      "exec 3>\"$0\"; printf first >&3; while [ ! -e \"$1\" ]; do sleep 0.05; done; printf second >&3", path,
      go_on};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t writer = 0;
  ASSERT_EQ(0, posix_spawn(&writer, argv[0], nullptr, nullptr, argv.data(), environ));

  EXPECT_TRUE(program_->WaitForOutput("file 'growing.txt' is busy", kDeliveryWaitMs)) << program_->Out();
  EXPECT_TRUE(server.Requests().empty());
  WriteFile(go_on, "");
  int status = 0;
  ASSERT_EQ(writer, ::waitpid(writer, &status, 0));
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(path); }, kDeliveryWaitMs)) << program_->Out();
  const auto requests = server.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("firstsecond", requests[0].body);
}

// A writer that appends a piece at a time and holds no handle between its
// writes: the file goes once it has been quiet for the initial delay,
// whole, in one request.
TEST_F(DeliveryTest, AFileWrittenInPiecesIsSentWholeOnceQuietForTheInitialDelay) {
  HttpServer server;
  Start(Text("URL", server.Url() + "/in") + Text("Response200", "delete"), 3, 2);
  ASSERT_TRUE(program_->WaitForOutput("Ready: ", kDeliveryWaitMs)) << program_->Out();
  const fs::path path = dir_ / "in/p.txt";
  std::string whole;
  for (int piece = 0; piece < 8; ++piece) {
    const std::string line = "piece " + std::to_string(piece) + "\n";
    std::ofstream(path, std::ios::binary | std::ios::app) << line;
    whole += line;
    SleepMs(500);
  }
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(path); }, kDeliveryWaitMs)) << program_->Out();
  const auto requests = server.Requests();
  ASSERT_EQ(1u, requests.size()) << program_->Out();
  EXPECT_EQ(whole, requests[0].body);
}

// A folder made after the start: the Ready line says it is missing, and
// once it is made, a file dropped into it goes within the initial delay
// and a second (bounded generously here), not at the next full rescan.
TEST_F(DeliveryTest, AFolderMadeAfterTheStartIsWatchedOnceItAppears) {
  HttpServer server;
  source_ = dir_ / "later/in";
  Start(Text("URL", server.Url() + "/in") + Text("Response200", "delete") + Dword("ScanInterval", 600), 3, 2);
  ASSERT_TRUE(program_->WaitForOutput("Ready: watching Out (its directory " + source_.string() + " is missing)",
                                      kDeliveryWaitMs))
      << program_->Out();
  fs::create_directories(source_);
  WriteFile(source_ / "a.txt", "into the new folder");
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(source_ / "a.txt"); }, 10000)) << program_->Out();
  ASSERT_EQ(1u, server.Requests().size()) << program_->Out();
  EXPECT_EQ("into the new folder", server.Requests()[0].body);
}

// "replacefile" writes the answer over the file and keeps the original as
// its backup: the new file has the original's mode, neither it nor the
// backup is sent again, rescans included, and the file once changed is
// sent as a new one.
TEST_F(DeliveryTest, AReplacedFileAndItsBackupAreNotSentAgainUntilTheFileChanges) {
  HttpServer server(HttpServer::Options().Script(R"({"/in": [{"status": 200, "body": "the answer"}]})"));
  Start(Text("URL", server.Url() + "/in") + Text("Response200", "replacefile") + Dword("ScanInterval", 10), 5);
  const fs::path path = dir_ / "in/a.txt";
  WriteFile(path, "the original");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(program_->WaitForOutput("replaced contents of file", kDeliveryWaitMs)) << program_->Out();
  // A full rescan after the replacement finds both files as they were left.
  const size_t replaced = program_->Out().find("replaced contents of file");
  ASSERT_TRUE(WaitUntil([&] { return program_->Out().find("enumerating directory", replaced) != std::string::npos; },
                        kDeliveryWaitMs))
      << program_->Out();
  SleepMs(500);
  EXPECT_EQ(1u, server.Requests().size()) << program_->Out();
  EXPECT_EQ("the answer", ReadFile(path));
  EXPECT_EQ("the original", ReadFile(dir_ / "in/a.bak"));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
            fs::status(path).permissions());

  WriteFile(path, "changed by its owner");
  ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() == 2; }, kDeliveryWaitMs)) << program_->Out();
  EXPECT_EQ("changed by its owner", server.Requests()[1].body);
}

// A replaced file stays the service's own work across an end without a
// goodbye (SIGKILL) and a start: it is not sent, and so not replaced, again.
// A file written anew by its owner while the service was down, byte for
// byte as the service left it, is a new file: it is sent, and its backup
// takes a new name beside the older backup, which keeps the original.
TEST_F(DeliveryTest, AReplacedFileIsKnownAfterARestartAndNoBackupIsOverwritten) {
  HttpServer server(HttpServer::Options().Script(
      R"({"/in": [{"status": 200, "body": "first answer"}, {"status": 200, "body": "second answer"},
                  {"status": 200, "body": "third answer"}]})"));
  const std::string values = Text("URL", server.Url() + "/in") + Text("Response200", "replacefile");
  Start(values, 5);
  for (const std::string name : {"a", "b"}) {
    WriteFile(source_ / (name + ".txt"), "original " + name);
    const std::string path = source_.string() + "/" + name;
    ASSERT_TRUE(program_->WaitForOutput("replaced contents of file '" + path + ".txt'", kDeliveryWaitMs))
        << program_->Out();
    EXPECT_NE(program_->Out().find("replaced contents of file '" + path + ".txt', the original kept as '" + path +
                                   ".bak'\n"),
              std::string::npos)
        << program_->Out();
  }
  // The service's own rename of the original is no removal.
  SleepMs(500);
  EXPECT_EQ(program_->Out().find("removed file"), std::string::npos) << program_->Out();
  program_->Signal(SIGKILL);
  ASSERT_TRUE(program_->Wait(10000));

  const std::string written_b = ReadFile(dir_ / "in/b.txt");
  fs::remove(dir_ / "in/b.txt");
  WriteFile(dir_ / "in/b.txt", written_b);
  Start(values, 5);
  // b.txt is sent and replaced again; a.txt would have been by then.
  ASSERT_TRUE(program_->WaitForOutput("replaced contents of file '" + source_.string() + "/b.txt'", kDeliveryWaitMs))
      << program_->Out();
  SleepMs(1000);
  EXPECT_NE(program_->Out().find("file 'a.txt' is as the service wrote it"), std::string::npos) << program_->Out();
  const auto requests = server.Requests();
  ASSERT_EQ(3u, requests.size()) << program_->Out();
  EXPECT_EQ("second answer", requests[2].body);
  EXPECT_EQ("first answer", ReadFile(dir_ / "in/a.txt"));
  EXPECT_EQ("original a", ReadFile(dir_ / "in/a.bak"));
  EXPECT_EQ("third answer", ReadFile(dir_ / "in/b.txt"));
  EXPECT_EQ("original b", ReadFile(dir_ / "in/b.bak"));
  EXPECT_EQ("second answer", ReadFile(dir_ / "in/b.1.bak"));
}

// A replaced file that is removed is forgotten: put back later as it was
// (a restore with its time), it is a new file and sent again.
TEST_F(DeliveryTest, AReplacedFileRemovedAndPutBackAsItWasIsSentAgain) {
  HttpServer server(HttpServer::Options().Script(
      R"({"/in": [{"status": 200, "body": "first answer"}, {"status": 200, "body": "second answer"}]})"));
  const std::string values = Text("URL", server.Url() + "/in") + Text("Response200", "replacefile");
  Start(values, 5);
  WriteFile(source_ / "a.txt", "the original");
  ASSERT_TRUE(program_->WaitForOutput("replaced contents of file", kDeliveryWaitMs)) << program_->Out();
  const fs::file_time_type written = fs::last_write_time(source_ / "a.txt");
  fs::rename(source_ / "a.txt", dir_ / "taken.txt");
  ASSERT_TRUE(program_->WaitForOutput("removed file 'a.txt'", kDeliveryWaitMs)) << program_->Out();
  program_->Signal(SIGKILL);
  ASSERT_TRUE(program_->Wait(10000));

  fs::rename(dir_ / "taken.txt", source_ / "a.txt");
  ASSERT_EQ(written, fs::last_write_time(source_ / "a.txt"));
  Start(values, 5);
  ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() == 2; }, kDeliveryWaitMs)) << program_->Out();
  EXPECT_EQ("first answer", server.Requests()[1].body);
}

// A state file that is a link (here to a file others may write, of
// another user when the test runs as root) is left as it is: the service
// says why it does not use it and replaces files all the same.
TEST_F(DeliveryTest, AStateFileThatIsALinkIsLeftAsItIs) {
  HttpServer server(HttpServer::Options().Script(R"({"/in": [{"status": 200, "body": "the answer"}]})"));
  const fs::path target = dir_ / "elsewhere";
  WriteFile(target, "not the service's");
  fs::permissions(target, fs::perms(0646));
  if (::geteuid() == 0) {
    ASSERT_EQ(0, ::chown(target.c_str(), 65534, 65534));
  }
  fs::create_symlink(target, dir_ / "run/Fennor.replaced");
  Start(Text("URL", server.Url() + "/in") + Text("Response200", "replacefile"), 5);
  WriteFile(source_ / "a.txt", "the original");
  ASSERT_TRUE(program_->WaitForOutput("replaced contents of file", kDeliveryWaitMs)) << program_->Out();
  EXPECT_NE(program_->Out().find("Warning: the record of replaced files 'Fennor.replaced' is not used: it is a "
                                 "symbolic link; the files the service replaces are sent again after a restart"),
            std::string::npos)
      << program_->Out();
  EXPECT_EQ("the answer", ReadFile(source_ / "a.txt"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "run/Fennor.replaced"));
  EXPECT_EQ(target, fs::read_symlink(dir_ / "run/Fennor.replaced"));
  EXPECT_EQ("not the service's", ReadFile(target));
  EXPECT_EQ(fs::perms(0646), fs::status(target).permissions());
}

// Writers that append a piece every 1.5 s and hold no handle between
// their writes, each starting at another point within a second of the
// wall clock (the parameter, in milliseconds): with an initial delay of 2 s
// each file goes whole, in one request, whatever part of a second it was
// found in. One writer to a service, so that its file is looked at when it
// is due; each point is a case of its own, run beside the others. A writer
// whose pause overslept towards the delay (a busy machine) may rightly see
// its file sent in part: that file is not judged, and the writer starts
// again at the same point of a second under another name.
class WritersPausingTest : public DeliveryTest, public ::testing::WithParamInterface<int> {};

TEST_P(WritersPausingTest, LessThanTheInitialDelayAreSentWholeAndOnce) {
  HttpServer server;
  Start(Text("URL", server.Url() + "/in") + Text("Response200", "delete"), 3, 2);
  ASSERT_TRUE(program_->WaitForOutput("Ready: ", kDeliveryWaitMs)) << program_->Out();
  constexpr int kPieces = 3;
  constexpr int kPauseMs = 1500;
  // Well below the delay: the service counts its rests in whole seconds.
  constexpr auto kLongestKeptPause = std::chrono::milliseconds(1750);
  constexpr int kTries = 5;
  const int offset_ms = GetParam();
  std::string kept_name;  // the file of the writer that kept its pauses
  std::string kept_whole;
  bool kept = false;
  for (int attempt = 0; attempt < kTries && !kept; ++attempt) {
    const std::string name = "w" + std::to_string(offset_ms) + static_cast<char>('a' + attempt) + ".txt";
    const auto second = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now());
    std::this_thread::sleep_until(second + std::chrono::milliseconds(offset_ms));
    // The file appears with its first piece (written under a hidden name
    // and renamed), so that it is first seen as it then is.
    std::string whole;
    kept = true;
    auto last_write = std::chrono::steady_clock::now();
    for (int piece = 0; piece < kPieces; ++piece) {
      if (piece > 0) {
        SleepMs(kPauseMs);
        kept = kept && std::chrono::steady_clock::now() - last_write < kLongestKeptPause;
      }
      const std::string text = name + " piece " + std::to_string(piece) + "\n";
      whole += text;
      const fs::path path = source_ / (piece == 0 ? "." + name : name);
      std::ofstream(path, std::ios::binary | std::ios::app) << text;
      if (piece == 0) fs::rename(path, source_ / name);
      last_write = std::chrono::steady_clock::now();
    }
    if (kept) {
      kept_name = name;
      kept_whole = whole;
    }
    ASSERT_TRUE(WaitUntil([&] { return fs::is_empty(source_); }, kDeliveryWaitMs)) << program_->Out();
  }
  if (!kept) GTEST_SKIP() << "the writer never kept its pauses below the delay on this machine";
  std::map<std::string, std::vector<std::string>> received;
  for (const auto& request : server.Requests()) {
    const size_t name = request.target.find("filename=") + 9;
    received[request.target.substr(name, request.target.find('&', name) - name)].push_back(request.body);
  }
  std::string encoded = kept_name;
  encoded.replace(encoded.find('.'), 1, "%2E");
  EXPECT_EQ(std::vector<std::string>{kept_whole}, received[encoded]) << kept_name << "\n" << program_->Out();
}

INSTANTIATE_TEST_SUITE_P(Offsets, WritersPausingTest, ::testing::Values(100, 350, 600, 850));

// The watched folder deleted and made again, at once or after the service
// noticed it went: the service says so once each time and takes the
// folder up again at once, so that a file made in it goes within seconds,
// not at the next full rescan ten minutes later.
TEST_F(DeliveryTest, AWatchedFolderDeletedAndMadeAgainIsWatchedAgain) {
  HttpServer server;
  Start(Text("URL", server.Url() + "/in") + Text("Response200", "delete") + Dword("ScanInterval", 600), 3, 0);
  ASSERT_TRUE(program_->WaitForOutput("Ready: ", kDeliveryWaitMs)) << program_->Out();
  const std::string gone = "In Out: the directory '" + source_.string() + "' was removed";
  struct Case {
    const char* file;
    bool made_after_the_notice;
  };
  const Case cases[] = {{"at-once.txt", false}, {"after-the-notice.txt", true}};
  int removals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(source_ / "old.txt", "in the folder before");
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(source_ / "old.txt"); }, kDeliveryWaitMs)) << program_->Out();
    fs::remove_all(source_);
    ++removals;
    if (c.made_after_the_notice) {
      ASSERT_TRUE(WaitUntil([&] { return testing_support::CountOf(program_->Out(), gone) == removals; },
                            kDeliveryWaitMs))
          << program_->Out();
      SleepMs(500);
    }
    fs::create_directories(source_);
    WriteFile(source_ / c.file, c.file);
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(source_ / c.file); }, 10000)) << program_->Out();
    EXPECT_EQ(removals, testing_support::CountOf(program_->Out(), gone)) << program_->Out();
  }
  const auto requests = server.Requests();
  ASSERT_EQ(4u, requests.size()) << program_->Out();
  EXPECT_EQ("at-once.txt", requests[1].body);
  EXPECT_EQ("after-the-notice.txt", requests[3].body);
}

// At log level 4 an answer whose body is text (JSON, XML, any "text/"
// type) is logged as its body's lines, indented; any other as its size and
// type.
TEST_F(DeliveryTest, TextAnswersAreLoggedAsTheirBodyAtLevel4) {
  struct Case {
    const char* content_type;
    const char* body;
    const char* logged;
  };
  const Case cases[] = {
      {"application/json", R"({\"id\": 7})", "Response body:\n\t{\"id\": 7}\n"},
      {"application/problem+json; charset=utf-8", R"({\"title\": \"refused\"})",
       "Response body:\n\t{\"title\": \"refused\"}\n"},
      {"Application/XML", "<done/>", "Response body:\n\t<done/>\n"},
      {"text/plain", "plain", "Response body:\n\tplain\n"},
      {"image/png", "PNG.", "Got 4 bytes of image/png\n"},
  };
  std::string answers;
  for (const Case& c : cases) {
    answers += std::string(answers.empty() ? "" : ", ") + R"({"status": 200, "headers": {"Content-Type": ")" +
               c.content_type + R"("}, "body": ")" + c.body + R"("})";
  }
  HttpServer server(HttpServer::Options().Script(R"({"/in": [)" + answers + "]}"));
  Start(Text("URL", server.Url() + "/in") + Text("Response200", "delete"), 4);
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    const std::string name = "f" + std::to_string(number++) + ".txt";
    WriteFile(source_ / name, name);
    ASSERT_TRUE(program_->WaitForOutput("removing file '" + name + "'", kDeliveryWaitMs)) << program_->Out();
    const std::string log = program_->Out();
    const size_t line = log.find("sending of '" + name + "' returned 200");
    ASSERT_NE(line, std::string::npos) << log;
    // The next line, after its time stamp.
    const size_t next = log.find("] ", log.find('\n', line)) + 2;
    EXPECT_EQ(log.substr(next, std::string(c.logged).size()), c.logged) << log;
  }
}

TEST_F(DeliveryTest, FtpDeliversUnderTheTransferNameThenDeletes) {
  FtpServer server;
  Start(Text("URL", "ftp://" + std::string(FtpServer::kUser) + ":" + FtpServer::kPassword + "@127.0.0.1:" +
                        std::to_string(server.port()) + "/") +
        Dword("PassiveFTP", 1) + Text("TransferMode", "binary") + Text("TransferName", "%H%M%S.tmp") +
        Text("Response200", "delete"));
  const std::string data = Binary(50000);
  WriteFile(dir_ / "in/a.bin", data);
  WriteFile(dir_ / "in/b.bin", "bee");
  ASSERT_TRUE(WaitUntil([&] { return fs::is_empty(dir_ / "in"); }, kDeliveryWaitMs)) << program_->Out();
  EXPECT_EQ(data, ReadFile(server.root() / "a.bin"));
  EXPECT_EQ("bee", ReadFile(server.root() / "b.bin"));
  EXPECT_EQ(2, std::distance(fs::directory_iterator(server.root().path()), fs::directory_iterator()));
}

// A neighbour (a backup tool, an indexer) opens each file over and over as
// soon as the service opened it, so that its opens meet the lease of the
// busy test: the service must live on and deliver every file.
TEST_F(DeliveryTest, ANeighbourOpeningEachFileNeitherEndsTheServiceNorLosesAFile) {
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) WriteFile(dir_ / ("in/f" + std::to_string(i) + ".txt"), "data");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir_ / "in").c_str(), IN_OPEN), 0);
  std::atomic<bool> done{false};
  std::thread neighbour([&] {
    // The file the service opened last (an open naming another file than
    // the one the neighbour is at) is opened in bursts until the next.
    std::string current;
    alignas(struct inotify_event) char buffer[65536];
    while (!done.load()) {
      for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < got;) {
          const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
          at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
          if (event->len > 0 && current != event->name) current = event->name;
        }
      }
      if (current.empty()) {
        struct pollfd ready = {watch, POLLIN, 0};
        ::poll(&ready, 1, 50);
        continue;
      }
      const std::string path = dir_ / ("in/" + current);
      for (int round = 0; round < 200; ++round) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  });
  Start(Text("URL", "null") + Text("Response200", "delete"));
  const bool delivered = WaitUntil([&] { return fs::is_empty(dir_ / "in") || program_->Wait(0); }, 60000);
  done.store(true);
  neighbour.join();
  ::close(watch);
  ASSERT_TRUE(delivered);
  EXPECT_TRUE(fs::is_empty(dir_ / "in")) << program_->Out();
  EXPECT_FALSE(program_->Wait(0)) << "the service ended with " << program_->exit_code();
}

// At start-up no section has been scanned: a first section that sends a
// file in its pass must not keep the second one unscanned until its own
// next scan.
TEST_F(DeliveryTest, EverySectionIsScannedAtStartUp) {
  fs::create_directories(dir_ / "second");
  WriteFile(dir_ / "in/first.txt", "1");
  WriteFile(dir_ / "second/second.txt", "2");
  Start(Text("URL", "null") + Text("Response200", "delete") + SectionKey("Second") +
        Text("Directory", dir_ / "second") + Dword("InitialDelay", 0) + Text("URL", "null") +
        Text("Response200", "delete"));
  EXPECT_TRUE(WaitUntil([&] { return fs::is_empty(dir_ / "in") && fs::is_empty(dir_ / "second"); }, kDeliveryWaitMs))
      << program_->Out();
}

// Failing FTP and HTTP destinations with credentials in their URLs: no
// log line, at any level, shows a password.
TEST_F(DeliveryTest, NoLogLineShowsThePasswordOfAFailingDestination) {
  FtpServer server;
  int closed_port = 0;
  {
    HttpServer gone;
    closed_port = gone.port();
  }
  fs::create_directories(dir_ / "web");
  WriteFile(dir_ / "in/a.txt", "to ftp");
  WriteFile(dir_ / "web/b.txt", "to http");
  Start(Text("URL", "ftp://" + std::string(FtpServer::kUser) + ":" + FtpServer::kPassword + "@127.0.0.1:" +
                        std::to_string(server.port()) + "/missing/") +
            Dword("PassiveFTP", 1) + Text("Response200", "delete") + SectionKey("Web") +
            Text("Directory", dir_ / "web") + Dword("InitialDelay", 0) +
            Text("URL", "http://web-user:web-password@127.0.0.1:" + std::to_string(closed_port) + "/in") +
            Text("Response200", "delete"),
        9);
  ASSERT_TRUE(program_->WaitForOutput("In Out: Cannot create request to /missing/a.txt", kDeliveryWaitMs))
      << program_->Out();
  ASSERT_TRUE(program_->WaitForOutput("to http://***@127.0.0.1:", kDeliveryWaitMs)) << program_->Out();
  const std::string log = program_->Out();
  EXPECT_EQ(log.find(FtpServer::kPassword), std::string::npos) << log;
  EXPECT_EQ(log.find("web-password"), std::string::npos) << log;
}

// A stop request during a send to a server that never answers ends the
// transfer at once (not after the receive time-out of 15 minutes); the
// file stays, as after any failed send.
TEST_F(DeliveryTest, AStopDuringAStalledSendEndsTheServiceAtOnceAndKeepsTheFile) {
  HttpServer server(HttpServer::Options().Script(R"({"/in": [{"delay": 3600}]})"));
  Start(Text("URL", server.Url() + "/in") + Text("Response200", "delete"), 6);
  WriteFile(dir_ / "in/stalled.txt", "never answered");
  ASSERT_TRUE(program_->WaitForOutput("In Out: sending request to", kDeliveryWaitMs)) << program_->Out();
  SleepMs(500);
  program_->Signal(SIGINT);
  EXPECT_TRUE(program_->Wait(10000)) << program_->Out();
  EXPECT_EQ(0, program_->exit_code());
  EXPECT_EQ("never answered", ReadFile(dir_ / "in/stalled.txt"));
  EXPECT_NE(program_->Out().find("The operation was cancelled"), std::string::npos) << program_->Out();
}

}  // namespace
