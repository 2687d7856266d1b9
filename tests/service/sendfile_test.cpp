// Sending queued files to a real HTTP server: the request path with the
// file's information, the body byte for byte, and the answer's status and
// body handed to the response rules.
#include "service/sendfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/base/sysutil.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/winerror.h"
#include "service/config.h"
#include "service/svclog.h"
#include "tests/gstr_print.h"
#include "tests/ftp_server.h"
#include "tests/http_server.h"
#include "tests/resident_memory.h"
#include "tests/scoped_env.h"
#include "tests/service/log_capture.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::CountOf;
using testing_support::HttpServer;
using testing_support::ReadFile;
using testing_support::ResetPeakResident;
using testing_support::ResidentBytes;
using testing_support::TempDir;
using testing_support::WriteFile;

class SendFileTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::ClearProxyEnvironment(); }
  void TearDown() override { free_sections(); }

  // A section over the private directory sending to port on 127.0.0.1.
  std::unique_ptr<Section> SectionFor(int port) {
    auto section = std::make_unique<Section>("SOFTWARE\\Tolvo Software\\Fennor", "Web");
    section->directory = GStr(dir_.path().c_str());
    section->url = GStr(("http://127.0.0.1:" + std::to_string(port) + "/in").c_str());
    section->url_host = "127.0.0.1";
    section->url_port = port;
    section->url_path = "/in";
    section->initial_delay = 0;
    return section;
  }
  // A section uploading in binary to server's root, the file deleted on 200.
  std::unique_ptr<Section> FtpSectionFor(const testing_support::FtpServer& server) {
    auto section = SectionFor(server.port());
    section->url = GStr(("ftp://127.0.0.1:" + std::to_string(server.port()) + "/").c_str());
    section->ftp = true;
    section->url_path = "/";
    section->url_user = testing_support::FtpServer::kUser;
    section->url_password = testing_support::FtpServer::kPassword;
    section->passive_ftp = true;
    section->transfer_mode = 1;
    parse_response_rule("200", "delete", &section->rules);
    return section;
  }
  // Runs the queue until nothing is tried any more.
  static void RunAll(Section& section) {
    for (int run = 0; run < 20 && section.ProcessQueue(); ++run) {
    }
  }

  testing_support::LogCapture log_;
  TempDir dir_;
};

TEST_F(SendFileTest, RequestPathCarriesTheFileInformation) {
  Section section("SOFTWARE\\Test", "s");
  section.url_path = "/in";
  QueuedFile entry;
  entry.name = "sub/a b.txt";
  entry.mtime = 1700000000;
  const std::string mtime = expand_time_pattern("%Y-%m-%d+%H:%M:%S", entry.mtime).c_str();
  EXPECT_EQ("/in?filename=a%20b%2Etxt&mtime=" + mtime + "&retry=2", file_request_path(section, entry, 2).c_str());
  section.url_extra = "?k=v";
  section.preserve_dirs = true;
  EXPECT_EQ("/in?k=v&filename=sub%2Fa%20b%2Etxt&mtime=" + mtime + "&retry=0",
            file_request_path(section, entry, 0).c_str());
  section.disable_file_info = true;
  EXPECT_EQ(std::string("/in?k=v"), file_request_path(section, entry, 0).c_str());
}

TEST_F(SendFileTest, ARetryResendsWithTheCountAndSuccessDeletes) {
  HttpServer server(HttpServer::Options().Script(R"({"/in": [{"status": 500}, {"status": 200}]})"));
  auto section = SectionFor(server.port());
  parse_response_rule("500", "retry 0", &section->rules);
  parse_response_rule("200", "delete", &section->rules);
  fs::create_directories(dir_ / "sub");
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>(i * 13);
  WriteFile(dir_ / "sub/a b.txt", binary);
  int64_t mtime = 0;
  platform::GetModificationTime(dir_ / "sub/a b.txt", &mtime);
  section->QueueFile("sub/a b.txt", mtime, false);
  RunAll(*section);

  const auto requests = server.Requests();
  ASSERT_EQ(2u, requests.size());
  const std::string info = "/in?filename=a%20b%2Etxt&mtime=" +
                           std::string(expand_time_pattern("%Y-%m-%d+%H:%M:%S", mtime).c_str());
  EXPECT_EQ(info + "&retry=0", requests[0].target);
  EXPECT_EQ(info + "&retry=1", requests[1].target);
  EXPECT_EQ(binary, requests[1].body);
  EXPECT_FALSE(fs::exists(dir_ / "sub/a b.txt"));
  EXPECT_TRUE(section->queue.empty());
}

TEST_F(SendFileTest, TheAnswerBodyReplacesTheFile) {
  HttpServer server(HttpServer::Options().Script(
      R"({"/in": [{"status": 201, "body": "answered", "headers": {"Content-Type": "text/plain"}}]})"));
  auto section = SectionFor(server.port());
  parse_response_rule("201", "replacefile", &section->rules);
  WriteFile(dir_ / "a.txt", "original");
  section->QueueFile("a.txt", 1, false);
  RunAll(*section);
  EXPECT_EQ("answered", ReadFile(dir_ / "a.txt"));
  EXPECT_EQ("original", ReadFile(dir_ / "a.bak"));
  EXPECT_NE(std::string::npos, log_.Text().find("Response body:\n\tanswered\n"));
}

// The status text is text from outside: the line of the send shows its
// control bytes as "\xNN", in at most 300 bytes in all; a longer text is cut
// before the escape or character that would not fit with the "…" after it.
TEST_F(SendFileTest, TheStatusTextIsShownEscapedInAtMost300Bytes) {
  const std::string x(400, 'x');
  struct Case {
    std::string reason;  // JSON, as the server's script holds it
    std::string shown;
  };
  const Case cases[] = {
      {"Refused\\u001b[1m" + x, "Refused\\x1B[1m" + x.substr(0, 283) + "…"},
      {x.substr(0, 300), x.substr(0, 300)},
      {x.substr(0, 301), x.substr(0, 297) + "…"},
      {x.substr(0, 296) + "\\u00e2\\u0080\\u0093yy", x.substr(0, 296) + "…"},  // "–" in UTF-8
      {x.substr(0, 293) + "\\u0007" + x, x.substr(0, 293) + "\\x07…"},
      {x.substr(0, 294) + "\\u0007" + x, x.substr(0, 294) + "…"},
  };
  std::string answers;
  for (const Case& c : cases) {
    answers += std::string(answers.empty() ? "" : ", ") + R"({"status": 500, "reason": ")" + c.reason + "\"}";
  }
  HttpServer server(HttpServer::Options().Script(R"({"/in": [)" + answers + "]}"));
  auto section = SectionFor(server.port());
  parse_response_rule("500", "delete", &section->rules);
  int number = 0;
  for (const Case& c : cases) {
    const std::string name = "f" + std::to_string(number++) + ".txt";
    SCOPED_TRACE(name);
    WriteFile(dir_ / name, "a");
    section->QueueFile(GStr(name.c_str()), 1, false);
    RunAll(*section);
    const std::string log = log_.Text();
    const std::string start = "In Web: sending of '" + name + "' returned 500 ";
    const size_t line = log.find(start);
    ASSERT_NE(line, std::string::npos) << log;
    const std::string shown = log.substr(line + start.size(), log.find('\n', line) - line - start.size());
    EXPECT_EQ(shown, c.shown);
    EXPECT_LE(shown.size(), 300u);
  }
}

TEST_F(SendFileTest, NoServerIs999AndTheFileStays) {
  int port = 0;
  {
    HttpServer gone;
    port = gone.port();
  }
  auto section = SectionFor(port);
  parse_response_rule("999", "retry 300", &section->rules);
  WriteFile(dir_ / "a.txt", "kept");
  section->QueueFile("a.txt", 1, false);
  EXPECT_TRUE(section->ProcessQueue());
  ASSERT_EQ(1u, section->queue.size());
  EXPECT_TRUE(section->queue.begin()->active);
  EXPECT_EQ("kept", ReadFile(dir_ / "a.txt"));
  EXPECT_NE(std::string::npos, log_.Text().find("returned 999"));
}

TEST_F(SendFileTest, FtpUploadsUnderTheTransferNameAndRenames) {
  testing_support::FtpServer server;
  auto section = FtpSectionFor(server);
  section->transfer_name = "%H%M%S.tmp";
  std::string binary;
  for (int i = 0; i < 5000; ++i) binary += static_cast<char>(i * 31);
  WriteFile(dir_ / "a.bin", binary);
  WriteFile(dir_ / "empty.txt", "");
  section->QueueFile("a.bin", 1, false);
  section->QueueFile("empty.txt", 2, false);
  RunAll(*section);
  EXPECT_EQ(binary, ReadFile(server.root() / "a.bin"));
  EXPECT_TRUE(fs::exists(server.root() / "empty.txt"));
  EXPECT_EQ(2, std::distance(fs::directory_iterator(server.root().path()), fs::directory_iterator()));
  EXPECT_FALSE(fs::exists(dir_ / "a.bin"));

  // A path that names a file is the remote name itself.
  section->url_path = "/fixed.bin";
  section->transfer_name = "";
  WriteFile(dir_ / "b.bin", "bee");
  section->QueueFile("b.bin", 3, false);
  RunAll(*section);
  EXPECT_EQ("bee", ReadFile(server.root() / "fixed.bin"));

  server.Kill();
  parse_response_rule("999", "retry 300", &section->rules);
  WriteFile(dir_ / "c.bin", "sea");
  section->QueueFile("c.bin", 4, false);
  EXPECT_TRUE(section->ProcessQueue());
  EXPECT_TRUE(fs::exists(dir_ / "c.bin"));
  EXPECT_NE(std::string::npos, log_.Text().find("In Web: sending of 'c.bin' returned 999"));
}

// The last bytes of a file.
std::string Tail(const std::string& path, size_t count) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(-static_cast<std::streamoff>(count), std::ios::end);
  std::string tail(count, '\0');
  file.read(tail.data(), static_cast<std::streamsize>(count));
  return tail;
}

// A file far larger than the memory the send may take goes out over HTTP
// and FTP read in pieces from the open file: the whole of it arrives, ending
// in its own last bytes, the source is deleted only after the server took
// it, and the process's peak memory grows by a fraction of the file.
TEST_F(SendFileTest, AFileFarLargerThanTheMemoryUsedIsSentInPieces) {
  constexpr uint64_t kFileBytes = 256ull << 20;
  constexpr uint64_t kLargestGrowth = 48ull << 20;
  const std::string kTail = "last bytes of the file";
  HttpServer http;
  testing_support::FtpServer ftp;
  struct Case {
    const char* name;
    std::unique_ptr<Section> section;
    std::function<std::string()> received;  // the path of what the server stored
  };
  Case cases[] = {
      {"http.bin", SectionFor(http.port()),
       [&http] {
         const auto requests = http.Requests(false);
         return requests.size() == 1 ? requests[0].body_file : std::string();
       }},
      {"ftp.bin", FtpSectionFor(ftp), [&ftp] { return ftp.root() / "ftp.bin"; }},
  };
  parse_response_rule("200", "delete", &cases[0].section->rules);
  for (Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string source = dir_ / row.name;
    {
      std::ofstream file(source, std::ios::binary);
      file.seekp(static_cast<std::streamoff>(kFileBytes - kTail.size()));
      file << kTail;
    }
    ASSERT_EQ(kFileBytes, fs::file_size(source));
    row.section->QueueFile(row.name, 1, false);
    ResetPeakResident();
    const uint64_t before = ResidentBytes("VmRSS");
    RunAll(*row.section);
    const uint64_t peak = ResidentBytes("VmHWM");
    // The kernel brings each thread's count of resident pages into the
    // process's figures now and then, so the peak can read a page below the
    // resident size read before it: no difference is taken.
    EXPECT_LT(peak, before + kLargestGrowth) << before;
    EXPECT_FALSE(fs::exists(source));
    const std::string received = row.received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(kFileBytes, fs::file_size(received));
    EXPECT_EQ(kTail, Tail(received, kTail.size()));
    fs::remove(received);
  }
}

// A path that names a file with a transfer name: the data goes to the
// transfer name in the path's directory, which is then renamed to the path.
TEST_F(SendFileTest, FtpPathNamingAFileTakesTheTransferNameInItsDirectory) {
  testing_support::FtpServer server;
  fs::create_directories(server.root() / "in");
  auto section = FtpSectionFor(server);
  section->url_path = "/in/fixed.bin";
  section->transfer_name = "upload.tmp";
  WriteFile(dir_ / "a.bin", "payload");
  section->QueueFile("a.bin", 1, false);
  RunAll(*section);
  EXPECT_EQ("payload", ReadFile(server.root() / "in/fixed.bin"));
  EXPECT_EQ(1, std::distance(fs::directory_iterator(server.root() / "in"), fs::directory_iterator()));
  EXPECT_NE(std::string::npos, server.Events().find("stored in/upload.tmp")) << server.Events();
  EXPECT_FALSE(fs::exists(dir_ / "a.bin"));
  EXPECT_NE(std::string::npos, log_.Text().find("In Web: sending of 'a.bin' returned 200"));
}

// Waits up to 15 seconds for the server's events to show text.
void WaitForEvent(const testing_support::FtpServer& server, const std::string& text) {
  for (int wait = 0; wait < 150 && CountOf(server.Events(), text) == 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// One logon serves the files that follow each other; a connection the
// server closed while the section waited is opened anew for the next file,
// which is sent once and not lost.
TEST_F(SendFileTest, FtpKeepsItsConnectionBetweenFilesAndReopensItAfterTheServerClosedIt) {
  testing_support::FtpServer server(0, {"--idle-timeout", "3"});
  auto section = FtpSectionFor(server);
  WriteFile(dir_ / "a.bin", "first");
  WriteFile(dir_ / "b.bin", "second");
  section->QueueFile("a.bin", 1, false);
  section->QueueFile("b.bin", 2, false);
  RunAll(*section);
  EXPECT_EQ(1, CountOf(server.Events(), "login ")) << server.Events();
  EXPECT_EQ(0, CountOf(server.Events(), "closed")) << server.Events();

  // The server ends the idle control connection after three seconds.
  WaitForEvent(server, "closed");
  WriteFile(dir_ / "c.bin", "third");
  section->QueueFile("c.bin", 3, false);
  RunAll(*section);

  // The server notes a stored file just after its "226" reply.
  WaitForEvent(server, "stored c.bin");
  const std::string events = server.Events();
  EXPECT_EQ(2, CountOf(events, "login ")) << events;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    EXPECT_EQ(1, CountOf(events, std::string("stored ") + name)) << events;
    EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  }
  EXPECT_EQ("third", ReadFile(server.root() / "c.bin"));
  EXPECT_EQ(1, CountOf(log_.Text(), "sending of 'c.bin' returned")) << log_.Text();
  EXPECT_TRUE(section->queue.empty());
}

// A file's content type comes from its extension's key; the types found
// are given again until the registry file changes.
TEST_F(SendFileTest, ContentTypesFollowTheRegistryFile) {
  const std::string registry = dir_.path() + "/types.reg";
  const auto write_registry = [&](const std::string& type) {
    WriteFile(registry, "Windows Registry Editor Version 5.00\n\n[HKEY_CLASSES_ROOT\\.xyz]\n\"Content Type\"=\"" +
                            type + "\"\n");
  };
  write_registry("text/one");
  testing_support::ScopedEnv registry_path("FENNOR_REGISTRY", registry);
  fs::create_directories(dir_ / "in");
  Section section("SOFTWARE\\Tolvo Software\\Fennor", "Null");
  section.directory = GStr((dir_ / "in").c_str());
  section.url = "null";
  section.initial_delay = 0;
  const auto type_of = [&](const char* name) {
    WriteFile(fs::path(dir_ / "in") / name, "x");
    section.QueueFile(name, 1, false);
    RunAll(section);
    const QueuedFile* entry = section.queue.Find(name);
    return entry ? std::string(entry->content_type.view()) : std::string("not queued");
  };
  EXPECT_EQ(type_of("a.xyz"), "text/one");
  EXPECT_EQ(type_of("b.xyz"), "text/one");
  EXPECT_EQ(type_of("c.none"), kDefaultContentType);
  write_registry("text/the-second");
  EXPECT_EQ(type_of("d.xyz"), "text/the-second");
}

// A failed FTP upload names the section, the server with its port, that
// it was an upload, and the server's reply.
TEST_F(SendFileTest, FtpUploadFailuresNameTheSectionTheServerAndItsReply) {
  testing_support::FtpServer server;
  const std::string where = "127.0.0.1:" + std::to_string(server.port());
  auto section = SectionFor(server.port());
  section->url = GStr(("ftp://" + where + "/").c_str());
  section->ftp = true;
  section->url_user = testing_support::FtpServer::kUser;
  section->url_password = "wrong";
  section->passive_ftp = true;
  WriteFile(dir_ / "a.txt", "a");
  section->QueueFile("a.txt", 1, false);
  RunAll(*section);
  std::string text = log_.Text();
  EXPECT_NE(text.find("In Web: Cannot connect to " + where + " for the FTP upload: " +
                      std::string(Win32ErrorText(platform::ERROR_INTERNET_LOGIN_FAILURE).view()) +
                      "; the server said '530 "),
            std::string::npos)
      << text;

  // A refused upload (no such folder) says what the server answered.
  section->url_password = testing_support::FtpServer::kPassword;
  section->url_path = "/missing/";
  WriteFile(dir_ / "b.txt", "b");
  section->QueueFile("b.txt", 2, false);
  RunAll(*section);
  text = log_.Text();
  EXPECT_NE(text.find("In Web: Cannot create request to /missing/b.txt (FTP upload to " + where + "): " +
                      std::string(Win32ErrorText(platform::ERROR_INTERNET_EXTENDED_ERROR).view()) +
                      "; the server said '550 "),
            std::string::npos)
      << text;

  // No server: no reply to name.
  server.Kill();
  WriteFile(dir_ / "c.txt", "c");
  section->QueueFile("c.txt", 3, false);
  RunAll(*section);
  text = log_.Text();
  EXPECT_NE(text.find("In Web: Cannot connect to " + where + " for the FTP upload: " +
                      std::string(Win32ErrorText(platform::ERROR_INTERNET_CANNOT_CONNECT).view()) + "\n"),
            std::string::npos)
      << text;
}

// At log level 4 an answer's body is the peer's text, whichever text type
// it has: each of its lines is shown indented, its control bytes (and under
// UTF-8 its C1 control characters) as "\xNN", so that none of its lines
// reads as a line of the service's log and none of it reaches the
// operator's terminal as a control sequence; a NUL does not end it. The
// name of any other type, logged with the body's size, is escaped too. CTest
// runs the suite under UTF-8 and under FENNOR_ACP=1252, where 0x80 to 0x9F
// are characters.
class SendFileEachCodePageTest : public SendFileTest {};

TEST_F(SendFileEachCodePageTest, AnAnswersBodyForgesNoLineAndSendsNoControlSequence) {
  // The body in the server's script (JSON) and as the log shows it.
  const std::string body =
      R"(ok\n[01.01.2030 00:00:00.000] In Import: file 'x.txt' sent, answer 200 OK\r\n)"
      R"(\u001b]0;owned\u0007\u001b[2J\u001b[1m\u009b31m red\u001b[0m\u0000 after\n)"
      R"([01.01.2030 00:00:00.001] In Import: file 'y.txt' sent, answer 200 OK)";
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  const std::string shown =
      "Response body:\n"
      "\tok\n"
      "\t[01.01.2030 00:00:00.000] In Import: file 'x.txt' sent, answer 200 OK\n"
      "\t\\x1B]0;owned\\x07\\x1B[2J\\x1B[1m" + std::string(utf8 ? "\\xC2\\x9B" : "\xC2\x9B") +
      "31m red\\x1B[0m\\x00 after\n"
      "\t[01.01.2030 00:00:00.001] In Import: file 'y.txt' sent, answer 200 OK\n";
  const char* const content_types[] = {
      "text/plain",       "text/html; charset=utf-8", "application/json",
      "application/xml",  "application/javascript",   "application/x-www-form-urlencoded",
      "application/problem+json", "application/atom+xml",
  };
  std::string answers;
  for (const char* type : content_types) {
    answers += std::string(answers.empty() ? "" : ", ") + R"({"status": 200, "headers": {"Content-Type": ")" + type +
               R"("}, "body": ")" + body + "\"}";
  }
  // Any other type is logged by its name, which is the peer's too.
  const std::string other_type = R"(image/png\u001b]0;owned\u0007)";
  answers += R"(, {"status": 200, "headers": {"Content-Type": ")" + other_type + R"("}, "body": ")" + body + "\"}";
  HttpServer server(HttpServer::Options().Script(R"({"/in": [)" + answers + "]}"));
  auto section = SectionFor(server.port());
  parse_response_rule("200", "delete", &section->rules);
  int number = 0;
  for (const char* type : content_types) {
    SCOPED_TRACE(type);
    const std::string name = "f" + std::to_string(number++) + ".txt";
    WriteFile(dir_ / name, "a");
    section->QueueFile(GStr(name.c_str()), 1, false);
    RunAll(*section);
    const std::string log = log_.Text();
    const size_t sent = log.find("In Web: sending of '" + name + "' returned 200");
    ASSERT_NE(sent, std::string::npos) << log;
    EXPECT_EQ(log.find(shown, sent), log.find("Response body:", sent)) << log;
  }
  WriteFile(dir_ / "other.txt", "a");
  section->QueueFile("other.txt", 1, false);
  RunAll(*section);
  const std::string log = log_.Text();
  EXPECT_NE(log.find(" bytes of image/png\\x1B]0;owned\\x07\n"), std::string::npos) << log;
  EXPECT_EQ(CountOf(log, "\n[01.01.2030"), 0) << log;
  EXPECT_EQ(log.find('\x1B'), std::string::npos) << log;
  EXPECT_EQ(log.find('\0'), std::string::npos) << log;
  if (utf8) {
    EXPECT_EQ(log.find("\xC2\x9B"), std::string::npos) << log;
  }
}

}  // namespace
