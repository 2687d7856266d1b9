// Crash safety of delivery: the real service posts 2,000 files to a real
// HTTP server while it is killed (SIGKILL) five times at random moments and
// started again. No file may be lost: every file reaches the server at
// least once, and none is missing from both the server and its folder.
// Beside the random kills, one kill falls exactly into the window between
// sending a file and its answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>

#include "tests/http_server.h"
#include "tests/reg_lines.h"
#include "tests/service/program.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Dword;
using testing_support::HttpServer;
using testing_support::Program;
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
  WriteFile(registry, std::string(testing_support::kHeader) + testing_support::kServiceKey + Dword("Loglevel", 0) +
                          "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor\\Out]\n" +
                          Text("Directory", dir / "in") + Text("URL", server.Url() + "/in") +
                          Dword("InitialDelay", 0) + Text("Response200", "delete"));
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
  WriteFile(registry, std::string(testing_support::kHeader) + testing_support::kServiceKey + Dword("Loglevel", 0) +
                          "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor\\Out]\n" +
                          Text("Directory", dir / "in") + Text("URL", server.Url() + "/in") +
                          Dword("InitialDelay", 0) + Text("Response200", "delete"));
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

}  // namespace
