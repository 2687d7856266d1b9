// The built program started by a careless or hostile operator: registry
// files, log settings and section values that must give a clear refusal or a
// warning, never a crash, a hang or silence. Each row is one generated
// registry file in a private temporary folder, run with "interactive".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/reg_lines.h"
#include "tests/service/log_capture.h"
#include "tests/service/program.h"

namespace {

namespace fs = std::filesystem;
using testing_support::CountOf;
using testing_support::Program;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::Text;
using testing_support::WriteFile;

using testing_support::kHeader;
using testing_support::kServiceKey;
constexpr const char kSectionKey[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor\\In]\n";
// Level 3 shows "Monitoring ..." once the sections are read.
constexpr const char kLogLevel3[] = "\"Loglevel\"=dword:00000003\n";
constexpr int kEndMs = 60000;

// "<dir>" in a row's texts stands for the work folder.
constexpr std::string_view kDir = "<dir>";
std::string Placed(std::string text, const std::string& dir) {
  for (size_t at = text.find(kDir); at != std::string::npos; at = text.find(kDir, at + dir.size())) {
    text.replace(at, kDir.size(), dir);
  }
  return text;
}

// A service key at level 3 with one section "In" watching "<dir>/in": its
// values are the minimal ones followed by extra.
std::string OneSection(const std::string& extra, const std::string& url = "null", const std::string& globals = "") {
  return std::string(kServiceKey) + kLogLevel3 + globals + "\n" + kSectionKey + Text("Directory", "<dir>/in") +
         Text("URL", url) + extra;
}

std::string Repeated(const std::string& piece, int count, const std::string& separator) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? separator : "") + piece;
  return text;
}

struct BadConfigCase {
  const char* what;
  std::string registry;  // below the header; written to "<dir>/registry.reg"
  bool starts;           // runs until stopped; else it ends by itself with 1
  std::vector<std::string> out;     // texts of standard output (the console log)
  std::vector<std::string> err;     // texts standard error holds, each once
  std::vector<std::string> absent;  // texts neither holds
  std::function<void(const std::string& dir)> prepare = nullptr;  // more set-up
  std::string registry_path = "<dir>/registry.reg";
  bool needs_permissions = false;  // permission bits must bind the program, also under root
  bool exit_line = true;           // the log level shows the exit line
};

const std::string kWarnType = "Warning: in section 'In' the value ";

std::vector<BadConfigCase> Cases() {
  return {
      // Crashes and hangs.
      {"a chain of 40,000 actions starts",
       OneSection(Text("Response500", Repeated("flush", 40000, ","))), true, {"Monitoring 1 directory"}, {}, {}},
      {"a FIFO as the registry file is refused, naming it", "", false,
       {"Got exception: Cannot open registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor: cannot read "
        "registry file '<dir>/fifo.reg': it is a FIFO, not a regular file"},
       {"Fennor: cannot read registry file '<dir>/fifo.reg': it is a FIFO, not a regular file"}, {},
       [](const std::string& dir) { ::mkfifo((dir + "/fifo.reg").c_str(), 0600); }, "<dir>/fifo.reg"},
      {"a device as the registry file is refused", "", false, {},
       {"Fennor: cannot read registry file '/dev/null': it is a character device, not a regular file"}, {}, nullptr,
       "/dev/null"},
      {"a directory as the registry file is refused", "", false, {},
       {"Fennor: cannot read registry file '<dir>/in': Is a directory"}, {}, nullptr, "<dir>/in"},

      // Failures reported nowhere before.
      {"a missing registry file is named with the reason", "", false,
       {"Got exception: Cannot open registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor: cannot read "
        "registry file '<dir>/none.reg': No such file or directory\n"},
       {"cannot read registry file '<dir>/none.reg': No such file or directory\n"}, {}, nullptr, "<dir>/none.reg"},
      {"a registry file in a missing directory names the directory", "", false,
       {"cannot read registry file '<dir>/gone/r.reg': No such file or directory "
        "(the directory '<dir>/gone' is missing)"},
       {"(the directory '<dir>/gone' is missing)"}, {}, nullptr, "<dir>/gone/r.reg"},
      {"an unreadable registry file is named in the log and on standard error",
       OneSection(""), false, {"cannot read registry file '<dir>/registry.reg': Permission denied"},
       {"Fennor: cannot read registry file '<dir>/registry.reg': Permission denied"}, {},
       [](const std::string& dir) { ::chmod((dir + "/registry.reg").c_str(), 0); }, "<dir>/registry.reg", true},
      {"a log file in a missing directory is reported once and the service runs",
       OneSection("", "null", Text("Logfile", "<dir>/gone/svc.log")), true, {"Monitoring 1 directory"},
       {"The log file '<dir>/gone/svc.log' cannot be written: "}, {}},
      {"a log file that is a directory is reported", OneSection("", "null", Text("Logfile", "<dir>/in")),
       true, {}, {"The log file '<dir>/in' cannot be written: "}, {}},
      {"a log file name over 255 bytes after its time fields is reported",
       OneSection("", "null", Text("Logfile", "<dir>/" + Repeated("%Y%m%d", 40, ""))), true, {},
       {"cannot be written: File name too long"}, {}},
      {"a log level below -1 hides no fatal error",
       std::string(kServiceKey) + "\"Loglevel\"=dword:80000000\n", false,
       {"Got exception: No Sections configured!"}, {"Got exception: No Sections configured!"}, {}, nullptr,
       "<dir>/registry.reg", false, false},
      {"every value after a long skipped name is read",
       std::string(kServiceKey) + kLogLevel3 + "\n" + kSectionKey + Text("_" + std::string(300, 'n'), "note") +
           Text("Directory", "<dir>/in") + Text("URL", "null"),
       true, {"Monitoring 1 directory"}, {}, {"Missing required"}},
      {"a long unknown name is refused by name",
       OneSection(Text(std::string(300, 'x'), "1")), false,
       {"Unknown registry value '" + std::string(300, 'x') + "' in section 'In'"}, {}, {}},
      {"a bad rule after a long skipped name is refused",
       OneSection(Text("_" + std::string(300, 'n'), "note") + Text("Response200", "explode")), false,
       {"Response '200' specifies an unknown action 'explode'"}, {}, {}},
      {"a UDP destination naming no section is refused", OneSection("", "udp://Nowhere"), false,
       {"UDP procotol references unknown section 'Nowhere'"}, {}, {}},
      {"a UDP destination naming a section without regard to case starts", OneSection("", "udp://in"), true,
       {"Monitoring 1 directory"}, {}, {"UDP procotol references unknown section"}},
      {"values of the wrong type are named in warnings",
       OneSection(Text("ScanInterval", "60") + Text("Recursive", "yes") +
                  "\"PassiveFtp\"=hex(4):01,00,00,00,00,00,00,00\n\"TransferMode\"=dword:00000001\n"),
       true,
       {kWarnType + "'ScanInterval' is REG_SZ, expected REG_DWORD; its default applies",
        kWarnType + "'Recursive' is REG_SZ, expected REG_DWORD",
        kWarnType + "'PassiveFtp' is REG_DWORD of 8 bytes, expected REG_DWORD",
        kWarnType + "'TransferMode' is REG_DWORD, expected REG_SZ"},
       {}, {}},
      {"an expandable URL is named before it is reported missing",
       std::string(kServiceKey) + "\n" + kSectionKey + Text("Directory", "<dir>/in") +
           "\"URL\"=hex(2):6e,00,75,00,6c,00,6c,00,00,00\n",
       false,
       {kWarnType + "'URL' is REG_EXPAND_SZ, expected REG_SZ",
        "Missing required registry value 'URL' in section 'In'"},
       {}, {}},
      {"status lists that can match nothing are named",
       OneSection(Text("ResponseXYZ", "ignore") + Text("Response", "ignore") + Text("Response999-100", "ignore") +
                  Text("Response400-", "ignore")),
       true,
       {kWarnType + "'ResponseXYZ' names no status that can match",
        kWarnType + "'Response' names no status that can match",
        kWarnType + "'Response999-100' names no status that can match"},
       {}, {"'Response400-' names no status"}},
      {"a registry file others may write is warned about", OneSection(""), true,
       {"Warning: the registry file '<dir>/registry.reg' may be written by its group or by others (mode 0666)"}, {}, {},
       [](const std::string& dir) { ::chmod((dir + "/registry.reg").c_str(), 0666); }},
      {"a registry directory others may write is warned about", OneSection(""), true,
       {"Warning: the directory '<dir>' of the registry file may be written by its group or by others (mode 0777)"}, {},
       {}, [](const std::string& dir) { ::chmod(dir.c_str(), 0777); }},
      {"a private registry file gets no warning", OneSection(""), true, {"Monitoring 1 directory"}, {},
       {"Warning"}},

      // Checked at start-up.
      {"a URL without a host is warned about", OneSection("", "http:///x"), true,
       {"Warning: in section 'In' the URL 'http:///x' cannot be sent to: it names no host"}, {}, {}},
      {"a URL without authority is warned about", OneSection("", "http:x"), true,
       {"the URL 'http:x' cannot be sent to: it names no host"}, {}, {}},
      {"a bare scheme is warned about", OneSection("", "ftp:"), true,
       {"the URL 'ftp:' cannot be sent to: it names no host"}, {}, {}},
      {"a host with a blank is warned about", OneSection("", "https://ho st/x"), true,
       {"the URL 'https://ho st/x' cannot be sent to: its host name holds a character host names cannot hold"}, {},
       {}},
      {"a host of 100,000 characters is warned about", OneSection("", "http://" + std::string(100000, 'h') + "/x"),
       true, {"cannot be sent to: its host name is longer than 255 bytes"}, {}, {}},
      // Warned about at start-up; its first scan then ends the service as a
      // configuration error does.
      {"an FTP source with a bad port is warned about and ends the service at its first scan",
       std::string(kServiceKey) + kLogLevel3 + "\n" + kSectionKey + Text("Directory", "ftp://:99999/x") +
           Text("URL", "null"),
       false,
       {"Warning: in section 'In' the directory 'ftp://:99999/x' cannot be watched: The URL is invalid.",
        "Got exception: Error in URL 'ftp://:99999/x': The URL is invalid."},
       {},
       {}},
      {"a missing directory is warned about",
       std::string(kServiceKey) + kLogLevel3 + "\n" + kSectionKey + Text("Directory", "<dir>/missing") +
           Text("URL", "null"),
       true, {"the directory '<dir>/missing' cannot be watched: it does not exist"}, {}, {}},
      {"a plain file as directory is warned about",
       std::string(kServiceKey) + kLogLevel3 + "\n" + kSectionKey + Text("Directory", "<dir>/registry.reg") +
           Text("URL", "null"),
       true, {"the directory '<dir>/registry.reg' cannot be watched: it is a regular file, not a directory"}, {}, {}},
      {"a symbolic link loop is warned about",
       std::string(kServiceKey) + kLogLevel3 + "\n" + kSectionKey + Text("Directory", "<dir>/loop") +
           Text("URL", "null"),
       true, {"the directory '<dir>/loop' cannot be watched: "}, {}, {},
       [](const std::string& dir) { fs::create_symlink(dir + "/loop", dir + "/loop"); }},
      {"each section is listed with its credentials masked",
       OneSection(Text("Authentication", "a:b"), "ftp://user:secret@127.0.0.1/up/"), true,
       {"Section 'In': <dir>/in -> ftp://***@127.0.0.1/up/"}, {}, {"secret"}},
  };
}

class BadConfigTest : public ::testing::TestWithParam<size_t> {};

TEST_P(BadConfigTest, RefusesClearlyOrWarnsAndRuns) {
  const BadConfigCase c = Cases()[GetParam()];
  TempDir temp("fennor_badconfig_");
  const std::string dir = temp.path();
  fs::create_directories(dir + "/in");
  fs::create_directories(dir + "/run");
  WriteFile(dir + "/registry.reg", kHeader + Placed(c.registry, dir));
  ::chmod((dir + "/registry.reg").c_str(), 0600);
  if (c.prepare) c.prepare(dir);

  // Under root the program gives up the capabilities that pass over
  // permission bits, so the modes bind it as they bind any owner.
  std::vector<std::string> command{FENNOR_BINARY, "interactive"};
  if (c.needs_permissions && ::geteuid() == 0) {
    command.insert(command.begin(), {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner"});
  }
  Program program(dir, command,
                  {{"FENNOR_REGISTRY", Placed(c.registry_path, dir)}, {"PATH", dir + "/run"}}, dir + "/run");
  ASSERT_TRUE(program.started());
  if (c.starts) {
    ASSERT_TRUE(program.WaitForOutput("Monitoring 1 directory", kEndMs)) << c.what << "\n" << program.Out();
    program.Signal(SIGINT);
  }
  ASSERT_TRUE(program.Wait(kEndMs)) << c.what;
  EXPECT_EQ(program.exit_code(), c.starts ? 0 : 1) << c.what << "\n" << program.Out() << program.Err();
  const std::string out = program.Out();
  const std::string err = program.Err();
  for (const std::string& text : c.out) {
    EXPECT_NE(out.find(Placed(text, dir)), std::string::npos) << c.what << "\n" << out;
  }
  for (const std::string& text : c.err) {
    // Standard error says each thing once.
    EXPECT_EQ(CountOf(err, Placed(text, dir)), 1) << c.what << "\n" << err;
  }
  for (const std::string& text : c.absent) {
    EXPECT_EQ((out + err).find(Placed(text, dir)), std::string::npos) << c.what << "\n" << out << err;
  }
  if (c.exit_line) {
    EXPECT_NE(out.find("### Fennor exits ###"), std::string::npos) << c.what << "\n" << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, BadConfigTest, ::testing::Range<size_t>(0, Cases().size()));

// One key of 200,000 values starts in reasonable time, and a stop asked for
// while it is read (before the stop event exists) ends the run instead of
// being lost.
TEST(BigKeyTest, ManyValuesStartAndAStopDuringStartUpIsHonoured) {
  TempDir temp("fennor_bigkey_");
  const std::string dir = temp.path();
  fs::create_directories(dir + "/in");
  std::string values;
  for (int i = 0; i < 200000; ++i) values += "\"_v" + std::to_string(i) + "\"=\"x\"\n";
  WriteFile(dir + "/registry.reg", kHeader + Placed(OneSection(values), dir));
  const std::map<std::string, std::string> environment = {{"FENNOR_REGISTRY", dir + "/registry.reg"}};

  Program whole(dir, {FENNOR_BINARY, "interactive"}, environment, dir);
  ASSERT_TRUE(whole.WaitForOutput("Monitoring 1 directory", 120000)) << whole.Out() << whole.Err();
  whole.Signal(SIGINT);
  ASSERT_TRUE(whole.Wait(kEndMs));
  EXPECT_EQ(whole.exit_code(), 0);

  Program stopped(dir, {FENNOR_BINARY, "interactive"}, environment, dir);
  ASSERT_TRUE(stopped.WaitForOutput("starting!", 120000)) << stopped.Out() << stopped.Err();
  stopped.Signal(SIGINT);
  ASSERT_TRUE(stopped.Wait(120000)) << stopped.Out();
  EXPECT_EQ(stopped.exit_code(), 0);
  const std::string out = stopped.Out();
  EXPECT_NE(out.find("### Fennor exits ###"), std::string::npos) << out;
  EXPECT_EQ(out.find("Got exception"), std::string::npos) << out;
}

// Names and paths are UTF-8 bytes from the registry file to the file system
// and the key tree: a log file, directories and sections named in any script.
TEST(Utf8NamesTest, PathsAndSectionNamesReachTheFileSystemUnchanged) {
  TempDir temp("fennor_utf8_");
  const std::string dir = temp.path();
  const std::string chinese = "\xE4\xB8\xAD\xE6\x96\x87";   // 中文
  const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC";  // 日本
  const std::string log = dir + "/journal_\xC3\xA9_\xE4\xB8\xAD.log";
  fs::create_directories(dir + "/inbox/" + chinese);
  fs::create_directories(dir + "/inbox/" + japanese);
  const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor\\";
  WriteFile(dir + "/registry.reg", std::string(kHeader) + kServiceKey + kLogLevel3 + Text("Logfile", log) + "\n" +
                                       key + chinese + "]\n" + Text("Directory", dir + "/inbox/" + chinese) +
                                       Text("URL", "null") + "\n" + key + japanese + "]\n" +
                                       Text("Directory", dir + "/inbox/" + japanese) + Text("URL", "null"));
  Program program(dir, {FENNOR_BINARY, "interactive"}, {{"FENNOR_REGISTRY", dir + "/registry.reg"}}, dir);
  ASSERT_TRUE(program.WaitForOutput("Monitoring 2 directories", kEndMs)) << program.Out() << program.Err();
  program.Signal(SIGINT);
  ASSERT_TRUE(program.Wait(kEndMs));
  EXPECT_EQ(program.exit_code(), 0);
  const std::string out = program.Out();
  EXPECT_NE(out.find("Section '" + chinese + "': " + dir + "/inbox/" + chinese + " -> null"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Section '" + japanese + "': " + dir + "/inbox/" + japanese + " -> null"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  EXPECT_NE(ReadFile(log).find("Monitoring 2 directories"), std::string::npos);
}

}  // namespace
