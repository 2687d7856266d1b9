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
#include "tests/service/log_capture.h"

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

}  // namespace
