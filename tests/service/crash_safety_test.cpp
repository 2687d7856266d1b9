// Crash safety of delivery: the real service posts 2,000 files to a real
// HTTP server while it is killed (SIGKILL) five times at random moments and
// started again. No file may be lost: every file reaches the server at
// least once, and none is missing from both the server and its folder.
// Beside the random kills, one kill falls exactly into the window between
// sending a file and its answer. Replacements by the answer ("replacefile")
// are killed at random moments too: no name goes missing, and neither the
// service's own temporary files nor a replaced file is ever sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/count_of.h"
#include "tests/http_server.h"
#include "tests/reg_lines.h"
#include "tests/service/program.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::CountOf;
using testing_support::Dword;
using testing_support::HttpServer;
using testing_support::Program;
using testing_support::ReadFile;
using testing_support::SleepMs;
using testing_support::TempDir;
using testing_support::Text;
using testing_support::WriteFile;

constexpr int kFiles = 2000;
constexpr int kKills = 5;

std::string Content(int i) { return "file number " + std::to_string(i) + "\n"; }

// The contents the server received.
std::set<std::string> Received(const HttpServer& server) {
  std::set<std::string> bodies;
  for (const auto& request : server.Requests()) bodies.insert(request.body);
  return bodies;
}

// The section "Out" over dir/in sending to server/in with one rule.
void WriteCrashRegistry(const TempDir& dir, const std::string& registry, const HttpServer& server, const std::string& rule,
                   int log_level = 0) {
  WriteFile(registry, std::string(testing_support::kHeader) + testing_support::kServiceKey +
                          Dword("Loglevel", log_level) +
                          "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor\\Out]\n" +
                          Text("Directory", dir / "in") + Text("URL", server.Url() + "/in") +
                          Dword("InitialDelay", 0) + Text("Response200", rule));
}

// The server has the file but holds its answer; the service is killed
// then. The file must still be in its folder: only an answer lets it go.
TEST(CrashSafety, KilledWhileTheServerHoldsItsAnswerKeepsTheFile) {
  testing_support::ClearProxyEnvironment();
  TempDir dir("fennor_crash_");
  HttpServer server(HttpServer::Options().Script(R"({"/in": [{"delay": 60}]})"));
  fs::create_directories(dir / "run");
  fs::create_directories(dir / "in");
  WriteFile(dir / "in/held.txt", Content(1));
  const std::string registry = dir / "held.reg";
  WriteCrashRegistry(dir, registry, server, "delete");
  Program program(dir.path() + "/run", {FENNOR_BINARY, "interactive"}, {{"FENNOR_REGISTRY", registry}}, dir / "run");
  ASSERT_TRUE(program.started());
  for (int waited = 0; waited < 600 && !Received(server).count(Content(1)); ++waited) SleepMs(50);
  ASSERT_TRUE(Received(server).count(Content(1))) << program.Out();
  program.Signal(SIGKILL);
  ASSERT_TRUE(program.Wait(10000));
  EXPECT_TRUE(fs::exists(dir / "in/held.txt"));
  EXPECT_EQ(testing_support::ReadFile(dir / "in/held.txt"), Content(1));
}

TEST(CrashSafety, KilledFiveTimesWhileSendingLosesNoFile) {
  testing_support::ClearProxyEnvironment();
  TempDir dir("fennor_crash_");
  HttpServer server;
  fs::create_directories(dir / "run");
  fs::create_directories(dir / "in");
  for (int i = 0; i < kFiles; ++i) WriteFile(dir / ("in/f" + std::to_string(i) + ".txt"), Content(i));
  const std::string registry = dir / "crash.reg";
  WriteCrashRegistry(dir, registry, server, "delete");
  const std::map<std::string, std::string> environment = {{"FENNOR_REGISTRY", registry}};

  std::mt19937 random(16);
  std::uniform_int_distribution<int> pause_ms(300, 1500);
  for (int kill = 0; kill < kKills; ++kill) {
    Program program(dir.path() + "/run", {FENNOR_BINARY, "interactive"}, environment, dir / "run");
    ASSERT_TRUE(program.started());
    SleepMs(pause_ms(random));
    program.Signal(SIGKILL);
    ASSERT_TRUE(program.Wait(10000));
    const std::set<std::string> received = Received(server);
    for (int i = 0; i < kFiles; ++i) {
      if (fs::exists(dir / ("in/f" + std::to_string(i) + ".txt"))) continue;
      ASSERT_TRUE(received.count(Content(i))) << "lost after kill " << kill << ": f" << i;
    }
  }

  Program last(dir.path() + "/run", {FENNOR_BINARY, "interactive"}, environment, dir / "run");
  ASSERT_TRUE(last.started());
  for (int waited = 0; waited < 240 && !fs::is_empty(dir / "in"); ++waited) SleepMs(500);
  last.Signal(SIGTERM);
  EXPECT_TRUE(last.Wait(10000));
  EXPECT_TRUE(fs::is_empty(dir / "in")) << last.Out().substr(0, 2000);
  const std::set<std::string> received = Received(server);
  for (int i = 0; i < kFiles; ++i) EXPECT_TRUE(received.count(Content(i))) << "f" << i;
}

// 600 files are replaced by the server's answer while the service is
// killed at random moments and started again. After each kill every file
// still has its name and holds its original or the answer, and then its
// backup holds the original. At the end each file holds the answer beside
// its one backup, nothing else is left in the folder, the server saw only
// the files' own names, and no answer came back to it.
TEST(CrashSafety, ReplacementsKilledAtRandomMomentsKeepEveryNameAndSendNoResultAgain) {
  constexpr int kReplacedFiles = 600;
  constexpr int kReplaceKills = 8;
  const std::string answer = "the answer\n";
  testing_support::ClearProxyEnvironment();
  TempDir dir("fennor_crash_");
  HttpServer server(HttpServer::Options().Script(R"({"/in": [{"status": 200, "body": "the answer\n"}]})"));
  fs::create_directories(dir / "run");
  fs::create_directories(dir / "in");
  std::set<std::string> expected_names;
  std::set<std::string> sent_names;  // as the request carries them
  for (int i = 0; i < kReplacedFiles; ++i) {
    const std::string stem = "f" + std::to_string(i);
    WriteFile(dir / ("in/" + stem + ".txt"), Content(i));
    expected_names.insert({stem + ".txt", stem + ".bak"});
    sent_names.insert("filename=" + stem + "%2Etxt&");
  }
  const std::string registry = dir / "replace.reg";
  WriteCrashRegistry(dir, registry, server, "replacefile");
  const std::map<std::string, std::string> environment = {{"FENNOR_REGISTRY", registry}};
  // What is wrong with the files: each must have its name and hold its
  // original or the answer, and then its backup the original.
  const auto fault = [&]() -> std::string {
    for (int i = 0; i < kReplacedFiles; ++i) {
      const std::string stem = "f" + std::to_string(i);
      const fs::path path = dir / ("in/" + stem + ".txt");
      if (!fs::is_regular_file(fs::symlink_status(path))) return stem + ".txt is missing";
      const std::string now = ReadFile(path);
      if (now == Content(i)) continue;
      if (now != answer) return stem + ".txt holds neither its original nor the answer";
      const fs::path backup = dir / ("in/" + stem + ".bak");
      if (!fs::exists(backup) || ReadFile(backup) != Content(i)) return stem + ".txt lost its original";
    }
    return "";
  };

  std::mt19937 random(140);
  std::uniform_int_distribution<int> pause_ms(200, 1200);
  for (int kill = 0; kill < kReplaceKills; ++kill) {
    Program program(dir.path() + "/run", {FENNOR_BINARY, "interactive"}, environment, dir / "run");
    ASSERT_TRUE(program.started());
    SleepMs(pause_ms(random));
    program.Signal(SIGKILL);
    ASSERT_TRUE(program.Wait(10000));
    ASSERT_EQ("", fault()) << "after kill " << kill;
  }

  // The last run says which files it found to send and which it replaced.
  WriteCrashRegistry(dir, registry, server, "replacefile", 3);
  Program last(dir.path() + "/run", {FENNOR_BINARY, "interactive"}, environment, dir / "run");
  ASSERT_TRUE(last.started());
  const auto all_replaced = [&] {
    for (int i = 0; i < kReplacedFiles; ++i) {
      const fs::path path = dir / ("in/f" + std::to_string(i) + ".txt");
      if (!fs::exists(path) || ReadFile(path) != answer) return false;
    }
    return true;
  };
  // Every file the start found to send (a result sent again among them)
  // was sent and replaced.
  const auto done = [&] {
    const std::string out = last.Out();
    return all_replaced() &&
           CountOf(out, "replaced contents of file") >= CountOf(out, "In Out: detected new file");
  };
  for (int waited = 0; waited < 240 && !done(); ++waited) SleepMs(500);
  last.Signal(SIGTERM);
  EXPECT_TRUE(last.Wait(10000));
  EXPECT_EQ("", fault());
  EXPECT_TRUE(all_replaced());
  // Each file and its one backup, nothing else (no temporary file).
  std::set<std::string> unexpected;
  for (const auto& entry : fs::directory_iterator(dir / "in")) {
    if (!expected_names.erase(entry.path().filename().string())) unexpected.insert(entry.path().filename().string());
  }
  EXPECT_EQ(std::set<std::string>(), unexpected);
  EXPECT_EQ(std::set<std::string>(), expected_names) << "missing";
  const std::set<std::string> received = Received(server);
  for (int i = 0; i < kReplacedFiles; ++i) EXPECT_TRUE(received.count(Content(i))) << "f" << i;
  EXPECT_FALSE(received.count(answer)) << "a replaced file was sent again";
  for (const auto& request : server.Requests()) {
    const size_t name = request.target.find("filename=");
    const size_t end = request.target.find('&', name);
    EXPECT_TRUE(name != std::string::npos && end != std::string::npos &&
                sent_names.count(request.target.substr(name, end + 1 - name)))
        << "sent under a name of no file of the folder: " << request.target;
  }
}

}  // namespace
