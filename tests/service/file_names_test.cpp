// File names as a section meets them in its folder: a backslash, dots and
// control bytes are characters of a name. The actions put each file inside
// their own folder under its own name or leave it where it is, and every log
// line of a delivery shows the name in its printable form.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "service/config.h"
#include "service/response.h"
#include "service/sendfile.h"
#include "service/svclog.h"
#include "tests/ftp_server.h"
#include "tests/gstr_print.h"
#include "tests/http_server.h"
#include "tests/scoped_env.h"
#include "tests/service/log_capture.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::CountOf;
using testing_support::FtpServer;
using testing_support::HttpServer;
using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::WriteFile;

// Every regular file below root, as "prefix/relative path".
void CollectFiles(const fs::path& root, const std::string& prefix, std::set<std::string>* files) {
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files->insert(prefix + fs::relative(entry.path(), root).string());
  }
}

// Runs a section's queue until nothing is tried any more.
void RunQueue(Section& section) {
  for (int run = 0; run < 50 && section.ProcessQueue(); ++run) {
  }
}

// Makes the section upload to the server's top folder, deleting each file
// the server took.
void UploadTo(const FtpServer& server, Section& section) {
  section.url = GStr(("ftp://127.0.0.1:" + std::to_string(server.port()) + "/").c_str());
  section.ftp = true;
  section.url_host = "127.0.0.1";
  section.url_port = server.port();
  section.url_path = "/";
  section.url_user = FtpServer::kUser;
  section.url_password = FtpServer::kPassword;
  section.passive_ftp = true;
  parse_response_rule("200", "delete", &section.rules);
}

// The names dropped into the watched folder "top/in" (the subfolders "a"
// and "sub" hold two of them), and where each ends: the name it keeps in
// the action's folder, or none when it stays (a name beginning with "." is
// hidden and never sent).
struct NameCase {
  const char* name;
  const char* leaf;            // without preserve-dirs
  const char* preserved_leaf;  // with preserve-dirs
};
const NameCase kNames[] = {
    {"a\\b", "a\\b", "a\\b"},
    {"..\\x", nullptr, nullptr},
    {"zz\\..\\..\\x", "zz\\..\\..\\x", "zz\\..\\..\\x"},
    {"..\\..\\..\\escape.txt", nullptr, nullptr},
    {"a/b", "b", "a/b"},
    {"..y", nullptr, nullptr},
    {"semi;colon back\\slash.txt", "semi;colon back\\slash.txt", "semi;colon back\\slash.txt"},
    {"sub/zz\\..\\..\\up.txt", "zz\\..\\..\\up.txt", "sub/zz\\..\\..\\up.txt"},
};

// One action over all the names: every file ends in the action's folder
// under its own name or stays where it was, and nothing else appears.
TEST(FileNames, EveryActionKeepsAFileInsideItsFolderUnderItsOwnName) {
  testing_support::ClearProxyEnvironment();
  LogCapture log;
  FtpServer ftp_server;
  const std::string year(expand_time_pattern("%Y", platform::NowSeconds()).view());
  struct ActionCase {
    const char* title;
    std::function<void(Section&, const std::string& top)> setup;
    bool preserve_dirs;
    std::string folder;  // where the files go, "top/..." or "ftp/..."
    bool backslash_stays;
  };
  const ActionCase actions[] = {
      {"move to a sibling folder",
       [](Section& s, const std::string&) { parse_response_rule("200", "move ../out", &s.rules); }, false,
       "top/deep/out/", false},
      {"move keeping subfolders",
       [](Section& s, const std::string&) { parse_response_rule("200", "move ..\\out", &s.rules); }, true,
       "top/deep/out/", false},
      {"move to an absolute archive folder of the year",
       [](Section& s, const std::string& top) {
         parse_response_rule("200", ("move " + top + "/archive/%Y").c_str(), &s.rules);
       },
       false, "top/archive/" + year + "/", false},
      // An FTP path reads a backslash as a separator: such a name stays.
      {"FTP upload",
       [&ftp_server](Section& s, const std::string&) { UploadTo(ftp_server, s); }, true, "ftp/", true},
  };
  for (const ActionCase& action : actions) {
    SCOPED_TRACE(action.title);
    TempDir top("fennor_names_");
    const fs::path in = fs::path(top.path()) / "deep" / "in";
    fs::create_directories(in / "a");
    fs::create_directories(in / "sub");
    for (const char* folder : {"a", "sub"}) fs::create_directories(fs::path(ftp_server.root().path()) / folder);
    for (const NameCase& c : kNames) WriteFile(in / c.name, c.name);

    Section section("SOFTWARE\\Test", "Names");
    section.directory = GStr(in.c_str());
    section.url = "null";
    section.initial_delay = 0;
    section.recursive = true;
    section.disable_events = true;
    section.preserve_dirs = action.preserve_dirs;
    action.setup(section, top.path());
    section.Scan(nullptr);
    RunQueue(section);

    std::set<std::string> expected;
    for (const NameCase& c : kNames) {
      const char* leaf = action.preserve_dirs ? c.preserved_leaf : c.leaf;
      const bool stays = !leaf || (action.backslash_stays && std::string(c.name).find('\\') != std::string::npos);
      expected.insert(stays ? std::string("top/deep/in/") + c.name : action.folder + leaf);
    }
    std::set<std::string> found;
    CollectFiles(top.path(), "top/", &found);
    CollectFiles(ftp_server.root().path(), "ftp/", &found);
    EXPECT_EQ(found, expected) << log.Text();
    for (const fs::directory_entry& entry : fs::directory_iterator(ftp_server.root().path())) {
      fs::remove_all(entry.path());
    }
  }
}

// A queued name whose parts would climb out of the move's folder is
// refused with a line, and the file stays where it is.
TEST(FileNames, AMoveWhoseNameWouldLeaveTheFolderIsRefusedAndTheFileStays) {
  LogCapture log;
  TempDir top("fennor_names_");
  const fs::path in = fs::path(top.path()) / "in";
  fs::create_directories(in / "sub");
  WriteFile(fs::path(top.path()) / "x", "outside");
  WriteFile(in / "kept", "inside");
  Section section("SOFTWARE\\Test", "Names");
  section.directory = GStr(in.c_str());
  section.url = "null";
  section.preserve_dirs = true;
  parse_response_rule("200", "move ../out/o", &section.rules);
  for (const char* name : {"../x", "sub/../kept", "./kept"}) {
    SCOPED_TRACE(name);
    QueuedFile fresh;
    fresh.name = name;
    QueuedFile& entry = section.queue.Insert(std::move(fresh));
    entry.attempts = 1;
    section.ApplyResponse(entry, 200, nullptr);
    EXPECT_FALSE(entry.active);
    EXPECT_FALSE(entry.remove);
    EXPECT_EQ(log.Count(std::string("In Names: not moving file '") + name +
                        "': its name would leave the destination folder"),
              1)
        << log.Text();
  }
  EXPECT_EQ(testing_support::ReadFile(fs::path(top.path()) / "x"), "outside");
  EXPECT_EQ(testing_support::ReadFile(in / "kept"), "inside");
  EXPECT_FALSE(fs::exists(fs::path(top.path()) / "out"));
}

// A name with a line feed, a tab and an escape byte, in a folder whose name
// holds a tab and an escape byte too: every line the delivery of the file
// writes shows them as "\xNN", and no byte of them splits or colours a
// line.
TEST(FileNames, EveryLineOfADeliveryShowsTheNameInItsPrintableForm) {
  testing_support::ClearProxyEnvironment();
  const std::string raw = "in\nout\tab\x1B[31mred.txt";
  const std::string shown = "in\\x0Aout\\x09ab\\x1B[31mred.txt";
  HttpServer http(HttpServer::Options().Script(R"({"/in": [{"status": 500, "reason": "Server\tError"}]})"));
  FtpServer ftp_server;
  struct DeliveryCase {
    const char* title;
    std::function<void(Section&)> setup;
    std::vector<std::string> lines;  // each with the shown name in place of %s
  };
  const DeliveryCase deliveries[] = {
      {"null URL, moved",
       [](Section& s) { parse_response_rule("200", "move ../out", &s.rules); },
       {"detected new file '%s'", "file #1: '%s'", "file '%s' processed", "moving file '%s' to '",
        "/out/%s'"}},
      {"HTTP answering 500, retried",
       [&http](Section& s) {
         s.url = GStr(("http://127.0.0.1:" + std::to_string(http.port()) + "/in").c_str());
         s.url_host = "127.0.0.1";
         s.url_port = http.port();
         s.url_path = "/in";
         parse_response_rule("500", "retry 300", &s.rules);
       },
       {"detected new file '%s'", "sending of '%s' returned 500 Server\\x09Error", "retrying file '%s' after 300"}},
      // A remote path cannot hold a line feed: the upload is refused.
      {"FTP upload, refused",
       [&ftp_server](Section& s) { UploadTo(ftp_server, s); },
       {"detected new file '%s'", "Cannot create request to /%s (FTP upload", "sending of '%s' returned 999",
        "no action for status 999 - ignoring file '%s'"}},
  };
  for (const DeliveryCase& delivery : deliveries) {
    SCOPED_TRACE(delivery.title);
    LogCapture log;
    TempDir top("fennor_names_");
    const fs::path in = fs::path(top.path()) / "box\t\x1B[0m";
    fs::create_directories(in);
    WriteFile(in / raw, "x");

    Section section("SOFTWARE\\Test", "Names");
    section.directory = GStr(in.c_str());
    section.url = "null";
    section.initial_delay = 0;
    section.disable_events = true;
    delivery.setup(section);
    section.Scan(nullptr);
    RunQueue(section);

    const std::string text = log.Text();
    EXPECT_EQ(text.find('\x1B'), std::string::npos) << text;
    EXPECT_EQ(text.find("out\tab"), std::string::npos) << text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.rfind("out", 0), std::string::npos) << "a line begins inside the name: " << line;
    }
    for (const std::string& pattern : delivery.lines) {
      std::string expected = pattern;
      expected.replace(expected.find("%s"), 2, shown);
      EXPECT_EQ(CountOf(text, expected), 1) << expected << "\n" << text;
    }
  }
}

}  // namespace
