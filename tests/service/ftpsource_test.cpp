// FTP source sections against the real FTP server fixture: listing into the
// queue, hostile names, downloads with their times, idle connections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/sysutil.h"
#include "platform/winerror.h"
#include "service/config.h"
#include "service/mainloop.h"
#include "tests/ftp_server.h"
#include "tests/gstr_print.h"
#include "tests/scoped_clock.h"
#include "tests/scoped_env.h"
#include "tests/service/log_capture.h"
#include "tests/service/program.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FtpServer;
using testing_support::LogCapture;
using testing_support::ReadFile;
using testing_support::WriteFile;

std::unique_ptr<Section> FtpSourceOn(const FtpServer& server, const char* path) {
  auto section = std::make_unique<Section>("SOFTWARE\\Test", "Remote");
  section->ftp_source = true;
  section->directory = GStr::Printf("ftp://127.0.0.1:%d%s", server.port(), path);
  section->src_authentication = GStr::Printf("%s:%s", FtpServer::kUser, FtpServer::kPassword);
  section->passive_ftp = true;
  section->initial_delay = 0;
  return section;
}

std::vector<std::string> Names(const Section& section) {
  std::vector<std::string> names;
  for (const QueuedFile& entry : section.queue) names.emplace_back(entry.name.view());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FtpSourceTest, ListsIntoTheQueueAndRejectsHostileNames) {
  FtpServer server;
  fs::create_directories(server.root() / "in/sub/~old");
  WriteFile(server.root() / "in/a.txt", "A");
  WriteFile(server.root() / "in/sub/b.txt", "B");
  WriteFile(server.root() / "in/sub/~old/c.txt", "C");
  WriteFile(server.root() / "in/..\\x", "evil");
  WriteFile(server.root() / "in/a\\b", "evil");
  LogCapture log;
  std::unique_ptr<Section> section = FtpSourceOn(server, "/in");
  section->recursive = true;
  section->exclude_prefix = "~";
  section->Scan(nullptr);
  EXPECT_EQ(Names(*section), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  const std::string text = log.Text();
  EXPECT_NE(text.find("In Remote: ignoring the listed name '..\\x'"), std::string::npos) << text;
  EXPECT_NE(text.find("In Remote: ignoring the listed name 'a\\b'"), std::string::npos) << text;
  // The rejected files stay on the server.
  EXPECT_TRUE(fs::exists(server.root() / "in/..\\x"));

  // A rescan over the kept connection finds the same files known.
  section->Scan(nullptr);
  EXPECT_EQ(section->queue.size(), 2u);
  EXPECT_NE(log.Text().find("file 'a.txt' already known"), std::string::npos);
}

// Names as a server may list them: those that could leave the section's
// directories are refused, dots inside a name are an ordinary name.
TEST(FtpSourceTest, ListedNamesAreRefusedOnlyWhenTheyCouldLeaveTheDirectory) {
  const struct {
    std::string name;
    bool queued;
  } cases[] = {
      {"report..2024.csv", true}, {"a..b", true},   {"..a", true},     {"b..", true},  {"...", true},
      {"plain.txt", true},        {".", false},     {"..", false},     {"a/b", false}, {"../up", false},
      {"a\\b", false},          {"a\x01" "b", false},  {"a\tb\x7F", false},
  };
  std::string listing;
  for (const auto& one : cases) listing += "-rw-r--r--   1 owner    group           3 Jan 01  2024 " + one.name + "\r\n";
  testing_support::TempDir scripts("fennor_listing_");
  WriteFile(scripts / "names.txt", listing);
  FtpServer server(0, {"--listing", "/names=" + (scripts / "names.txt")});
  LogCapture log;
  std::unique_ptr<Section> section = FtpSourceOn(server, "/names");
  section->Scan(nullptr);
  const std::vector<std::string> names = Names(*section);
  for (const auto& one : cases) {
    EXPECT_EQ(one.queued, std::find(names.begin(), names.end(), one.name) != names.end()) << one.name;
  }
  EXPECT_EQ(names.size(), 6u);
}

// Servers that never stop: a directory loop ("d" in every listing) is cut
// at the depth limit, and a listing without end is given up with a line
// that names the section; either way the scan returns.
TEST(FtpSourceTest, ADirectoryLoopAndAnEndlessListingEndTheScan) {
  FtpServer server(0, {"--loop", "/loop", "--endless", "/endless"});
  LogCapture log;
  std::unique_ptr<Section> looping = FtpSourceOn(server, "/loop");
  looping->recursive = true;
  looping->Scan(nullptr);
  std::string text = log.Text();
  EXPECT_NE(text.find("In Remote: not listing the 1 subdirectories of /loop/d/"), std::string::npos) << text;
  EXPECT_NE(text.find(": deeper than 32 levels"), std::string::npos) << text;
  size_t listings = 0;
  for (size_t at = text.find("polling FTP directory"); at != std::string::npos;
       at = text.find("polling FTP directory", at + 1)) {
    ++listings;
  }
  EXPECT_EQ(listings, 33u);

  std::unique_ptr<Section> endless = FtpSourceOn(server, "/endless");
  endless->Scan(nullptr);
  text = log.Text();
  EXPECT_NE(text.find("In Remote: giving up the listing of FTP directory /endless: "), std::string::npos) << text;
  EXPECT_TRUE(endless->queue.empty());
}

TEST(FtpSourceTest, DownloadsIntoATemporaryFileWithTheListedTimeAsLocalTime) {
  ScopedTimeZone zone("Europe/Berlin");
  FtpServer server;
  fs::create_directories(server.root() / "in");
  WriteFile(server.root() / "in/a.txt", "payload");
  std::unique_ptr<Section> section = FtpSourceOn(server, "/in");
  section->Scan(nullptr);
  QueuedFile* entry = section->queue.Find("a.txt");
  ASSERT_NE(entry, nullptr);
  const GStr local = section->FtpFetch("a.txt", entry->mtime);
  ASSERT_FALSE(local.IsEmpty());
  EXPECT_EQ(ReadFile(local.c_str()), "payload");
  EXPECT_NE(fs::path(local.c_str()).filename().string().find("ftp_"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(local.c_str(), &st), 0);
  // The listing's wall-clock time, set as Berlin's local time, lies one or
  // two hours before the same reading taken as UTC.
  const int64_t shift = entry->mtime - st.st_mtime;
  EXPECT_TRUE(shift == 3600 || shift == 7200) << shift;
  fs::remove(local.c_str());

  LogCapture log;
  EXPECT_TRUE(section->FtpFetch("missing.txt", 0).IsEmpty());
  // The failure names the section, the server and its reply.
  EXPECT_NE(log.Text().find("In Remote: Cannot FTP download /in/missing.txt from 127.0.0.1:" +
                            std::to_string(server.port()) + ": " +
                            std::string(Win32ErrorText(platform::ERROR_INTERNET_EXTENDED_ERROR).view()) +
                            "; the server said '550 "),
            std::string::npos)
      << log.Text();
}

TEST(FtpSourceTest, ALostServerIsReplacedAndIdleConnectionsClose) {
  auto server = std::make_unique<FtpServer>();
  fs::create_directories(server->root() / "in");
  WriteFile(server->root() / "in/a.txt", "A");
  std::unique_ptr<Section> section = FtpSourceOn(*server, "/in");
  ASSERT_NE(section->GetFtpConnection("listing"), nullptr);
  Ftp* first = section->GetFtpConnection("listing");
  EXPECT_EQ(section->GetFtpConnection("listing"), first);  // kept while it answers

  LogCapture log;
  section->next_scan_time = 1000;
  close_idle_connections(*section, 1000 - 10);  // due soon: kept
  EXPECT_EQ(log.Text().find("closing FTP connection"), std::string::npos);
  close_idle_connections(*section, 1000 - 300);  // idle: closed
  EXPECT_NE(log.Text().find("In Remote: closing FTP connection"), std::string::npos);

  ASSERT_NE(section->GetFtpConnection("listing"), nullptr);
  const std::string where = "127.0.0.1:" + std::to_string(server->port());
  server.reset();
  EXPECT_EQ(section->GetFtpConnection("listing"), nullptr);
  const std::string text = log.Text();
  EXPECT_NE(text.find("no longer connected!"), std::string::npos) << text;
  EXPECT_NE(text.find("In Remote: Cannot connect to " + where + " for the FTP listing: "), std::string::npos) << text;
}

// A server that lists the same 33 files at every scan and keeps each file
// it was told to delete keeps its section's queue from ever emptying; a
// local section of the same priority after it in the list still gets its
// turn within a few passes, and the FTP section keeps getting its own.
TEST(FtpSourceTest, AQueueThatNeverEmptiesTakesTurnsWithASectionOfThePriority) {
  FtpServer server(0, {"--ignore-delete"});
  fs::create_directories(server.root() / "in");
  for (int i = 0; i < 33; ++i) WriteFile(server.root() / ("in/f" + std::to_string(i) + ".txt"), "remote");
  testing_support::TempDir dir("fennor_turns_");
  fs::create_directories(dir / "local");
  fs::create_directories(dir / "sent");
  WriteFile(dir / "local/mine.txt", "local");
  WriteFile(dir / "registry.reg",
            std::string(testing_support::kHeader) + testing_support::kServiceKey + "\n" +
                testing_support::SectionKey("Local") + "\"Directory\"=\"" + (dir / "local") +
                "\"\n\"URL\"=\"null\"\n\"InitialDelay\"=dword:00000000\n\"Response200\"=\"move " + (dir / "sent") +
                "\"\n\n" + testing_support::SectionKey("Remote") + "\"Directory\"=\"ftp://127.0.0.1:" +
                std::to_string(server.port()) + "/in\"\n\"SrcAuthentication\"=\"" + FtpServer::kUser + ":" +
                FtpServer::kPassword + "\"\n\"PassiveFtp\"=dword:00000001\n\"URL\"=\"null\"\n"
                "\"InitialDelay\"=dword:00000000\n\"ScanInterval\"=dword:0000000a\n\"Response200\"=\"delete\"\n");
  testing_support::ScopedEnv registry("FENNOR_REGISTRY", dir / "registry.reg");
  ASSERT_EQ(read_config("Fennor"), 2);
  ASSERT_EQ(active_sections().front()->name, "Remote");  // first in the list
  LogCapture log(kLogMain);

  // Each pass comes when the FTP section's scan is due again.
  int64_t now = platform::NowSeconds();
  int delivered_in = 0;
  for (int pass = 1; pass <= 6; ++pass) {
    platform::SetNowForTest(now * 1000);
    poll_sections(true, [&now] { return now; });
    if (delivered_in == 0 && fs::exists(dir / "sent/mine.txt")) delivered_in = pass;
    now += 10;
  }
  platform::ClearNowForTest();
  const std::string text = log.Text();
  EXPECT_GE(delivered_in, 1) << text;
  EXPECT_LE(delivered_in, 3) << text;
  EXPECT_GE(testing_support::CountOf(text, "In Remote: file '"), 3) << text;
  EXPECT_TRUE(active_sections().front()->HasActiveEntry());
  free_sections();
  close_internet_session();
}

}  // namespace
