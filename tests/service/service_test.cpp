// The service host: the built program's commands, registration, the
// interactive run and its stop, the service run with its status reports;
// in-process, the memory reserve and the service routine with an engine.
#include "service/service.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/host/global.h"
#include "platform/eventlog.h"
#include "platform/transferstop.h"
#include "service/svclog.h"
#include "tests/scoped_env.h"
#include "tests/service/log_capture.h"
#include "tests/service/program.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Clock;
using testing_support::Program;
using testing_support::ReadFile;
using testing_support::SleepMs;
using testing_support::WriteFile;

using testing_support::kHeader;
using testing_support::kServiceKey;

// A work directory per test: a unit directory, a search path without
// systemctl (or with the stand-in), and room for registry files.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    fs::create_directories(dir_ / "units");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "run");
  }
  void TearDown() override {
    unsetenv("FENNOR_REGISTRY");
    set_log_file_name("");
    set_log_level(0);
    // A run ended by a stop request leaves transfers told to stop; the
    // tests that follow in this process transfer again.
    platform::WithdrawTransferStop();
  }

  std::map<std::string, std::string> Environment() const {
    return {{"FENNOR_UNIT_DIR", (dir_ / "units").string()},
            {"PATH", (dir_ / "bin").string()},
            {"FENNOR_REGISTRY", (dir_ / "none.reg").string()},
            {"FAKE_SYSTEMCTL_LOG", (dir_ / "systemctl.log").string()},
            // The engine's hand-over event: names of this test only.
            {"FENNOR_EVENT_SCOPE", dir_.filename().string() + "_"}};
  }

  // Runs the program to its end (at most 60 s).
  std::unique_ptr<Program> Run(std::vector<std::string> arguments,
                               std::map<std::string, std::string> extra = {}, const std::string& binary = "") {
    std::map<std::string, std::string> environment = Environment();
    for (const auto& [name, value] : extra) environment[name] = value;
    arguments.insert(arguments.begin(), binary.empty() ? FENNOR_BINARY : binary);
    auto program = std::make_unique<Program>(dir_, arguments, environment, dir_ / "run");
    EXPECT_TRUE(program->started());
    EXPECT_TRUE(program->Wait(60000));
    return program;
  }

  std::string WriteRegistry(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << kHeader << body;
    return path.string();
  }

  // Writes "engine.reg": the service logging to fennor.log at level 2, one
  // section "Shop" watching inbox and sending to url with the given rule
  // lines, and the engine "Shop" on the source directory app with its logs
  // in logs.
  std::string WriteInternalSection(const std::string& url, const std::string& rules) {
    return WriteRegistry(
        "engine.reg", std::string(kServiceKey) + "\"Logfile\"=\"" + (dir_ / "fennor.log").string() +
                          "\"\n\"Loglevel\"=dword:00000002\n\n" +
                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor\\Shop]\n"
                          "\"Directory\"=\"" + (dir_ / "inbox").string() + "\"\n\"URL\"=\"" + url + "\"\n"
                          "\"InitialDelay\"=dword:00000000\n" + rules + "\n"
                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Morvance\\Shop]\n"
                          "\"source directory\"=\"" + (dir_ / "app").string() + "\"\n"
                          "\"log directory\"=\"" + (dir_ / "logs").string() + "\"\n\n"
                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Morvance\\Shop\\Database Contexts]\n");
  }

  void InstallSystemctl() {
    fs::copy_file(FENNOR_FIXTURES_DIR "/service/fake_systemctl.py", dir_ / "bin" / "systemctl");
    fs::permissions(dir_ / "bin" / "systemctl", fs::perms::owner_all);
  }

  testing_support::TempDir temp_{"fennor_service_"};
  fs::path dir_;
};

TEST_F(ServiceTest, UsageAndIllegalCommandsExitNonZero) {
  auto usage = Run({});
  EXPECT_EQ(usage->exit_code(), 1);
  EXPECT_EQ(usage->Out(), "");
  EXPECT_EQ(usage->Err().rfind("Fennor ver 2.12.4 ", 0), 0u) << usage->Err();
  EXPECT_NE(usage->Err().find("Usage: fennor [command]\n"), std::string::npos);

  // Asked for, the usage goes to standard output and counts as success.
  auto help = Run({"--help"});
  EXPECT_EQ(help->exit_code(), 0);
  EXPECT_EQ(help->Err(), "");
  EXPECT_NE(help->Out().find("Usage: fennor [command]\n"), std::string::npos) << help->Out();

  auto bogus = Run({"Bogus"});
  EXPECT_NE(bogus->exit_code(), 0);
  EXPECT_EQ(bogus->Err(), "Illegal command 'Bogus' specified.\n");
  EXPECT_EQ(bogus->Out(), "");
}

TEST_F(ServiceTest, InstallWritesTheUnitInAnyCaseOfTheCommand) {
  auto install = Run({"INSTALL"}, {{"FENNOR_REGISTRY", "conf/registry.reg"},
                                   {"ODBCSYSINI", "odbc"},
                                   {"ODBCINI", (dir_ / "odbc" / "odbc.ini").string()}});
  EXPECT_EQ(install->exit_code(), 0) << install->Err();
  // Without systemctl the unit is only written, and the output says so.
  EXPECT_EQ(install->Out(), "Fennor v 2.12.4 installed as a service!\n"
                            "Unit file: " + (dir_ / "units" / "Fennor.service").string() +
                                " (working directory " + (dir_ / "run").string() + ")\n"
                                "systemctl not found: not enabled.\n"
                                "Start it now with: systemctl start Fennor\n");
  const std::string unit = ReadFile(dir_ / "units" / "Fennor.service");
  // A word of a command or an assignment that holds a blank stands in
  // double quotes (the build may lie in a folder whose name has one).
  const auto word = [](const std::string& text) {
    return text.find(' ') == std::string::npos ? text : "\"" + text + "\"";
  };
  // The service starts in the installing folder, where relative paths of
  // the registry point.
  EXPECT_NE(unit.find("\nWorkingDirectory=" + (dir_ / "run").string() + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nExecStart=" + word(FENNOR_BINARY) + " running_as_service Fennor\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nEnvironment=" + word("FENNOR_REGISTRY=" + (dir_ / "run" / "conf" / "registry.reg").string()) +
                      "\n"),
            std::string::npos)
      << unit;
  // unixODBC finds the drivers and data sources the installing shell named.
  EXPECT_NE(unit.find("\nEnvironment=" + word("ODBCSYSINI=" + (dir_ / "run" / "odbc").string()) + "\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nEnvironment=" + word("ODBCINI=" + (dir_ / "odbc" / "odbc.ini").string()) + "\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos);
  EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos);

  auto again = Run({"install"});
  EXPECT_EQ(again->exit_code(), 1);
  EXPECT_EQ(again->Err(), "Could not register service: The specified service already exists. (1073)\n");

  auto bad_name = Run({"install", "../escape"});
  EXPECT_EQ(bad_name->exit_code(), 1);
  EXPECT_EQ(bad_name->Err().rfind("Could not register service: ", 0), 0u);
  EXPECT_NE(bad_name->Err().find("a service name holds only letters, digits, ':', '-', '_' and '.'"),
            std::string::npos)
      << bad_name->Err();

  // Nothing of the caller's choosing gets into the unit: no line feed in
  // the registry path, no name systemctl would read as an option.
  auto injected = Run({"install", "Evil"}, {{"FENNOR_REGISTRY", "r.reg\nExecStartPre=/bin/false"}});
  EXPECT_EQ(injected->exit_code(), 1);
  EXPECT_EQ(injected->Err(), "Could not register service: Invalid argument (87)\n");
  EXPECT_FALSE(fs::exists(dir_ / "units" / "Evil.service"));
  auto option = Run({"install", "-x"});
  EXPECT_EQ(option->exit_code(), 1);
  EXPECT_FALSE(fs::exists(dir_ / "units" / "-x.service"));

  auto no_manager = Run({"install", "Other"}, {{"FENNOR_UNIT_DIR", (dir_ / "missing").string()}});
  EXPECT_EQ(no_manager->exit_code(), 1);
  EXPECT_EQ(no_manager->Err().rfind("Could not open service manager: the unit directory '" +
                                         (dir_ / "missing").string() + "': ",
                                     0),
            0u)
      << no_manager->Err();
}

TEST_F(ServiceTest, ProgramPathWithABlankIsQuoted) {
  const fs::path program = dir_ / "my apps" / "fennor";
  fs::create_directories(program.parent_path());
  fs::copy_file(FENNOR_BINARY, program);
  auto install = Run({"install", "Blank"}, {}, program.string());
  EXPECT_EQ(install->exit_code(), 0) << install->Err();
  const std::string unit = ReadFile(dir_ / "units" / "Blank.service");
  EXPECT_NE(unit.find("\nExecStart=\"" + program.string() + "\" running_as_service Blank\n"), std::string::npos)
      << unit;
}

TEST_F(ServiceTest, UninstallStopsARunningServiceAndRemovesIt) {
  auto missing = Run({"uninstall", "nosuch"});
  EXPECT_EQ(missing->Out(), "Cannot find service 'nosuch' to uninstall!\n");
  EXPECT_NE(missing->exit_code(), 0);

  InstallSystemctl();
  auto install = Run({"install"});
  ASSERT_EQ(install->exit_code(), 0);
  EXPECT_NE(install->Out().find("\nEnabled: it starts at boot.\n"), std::string::npos) << install->Out();
  std::ofstream(dir_ / "systemctl.log.active") << "";
  auto uninstall = Run({"Uninstall"});
  EXPECT_EQ(uninstall->exit_code(), 0) << uninstall->Err();
  const std::string out = uninstall->Out();
  EXPECT_EQ(out.rfind("Stopping service.", 0), 0u) << out;  // the stand-in takes about a second
  EXPECT_NE(out.find(".\nService stopped.\nFennor is no longer running as a service!\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir_ / "units" / "Fennor.service"));
  const std::string calls = ReadFile(dir_ / "systemctl.log");
  // Enabled by the unit file's full path: the unit directory need not be
  // one systemd searches.
  EXPECT_NE(calls.find("enable " + (dir_ / "units" / "Fennor.service").string() + "\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("stop Fennor.service\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("disable Fennor.service\n"), std::string::npos) << calls;

  // Not running: removed without a stop.
  ASSERT_EQ(Run({"install"})->exit_code(), 0);
  auto quiet = Run({"uninstall"});
  EXPECT_EQ(quiet->Out(), "Fennor is no longer running as a service!\n");
}

TEST_F(ServiceTest, InteractiveRunWithoutSectionsLogsTheErrorAndExits) {
  const std::string registry = WriteRegistry("empty.reg", kServiceKey);
  auto run = Run({"interactive"}, {{"FENNOR_REGISTRY", registry}});
  EXPECT_EQ(run->exit_code(), 1);
  const std::string out = run->Out();
  const size_t error = out.find("] Got exception: No Sections configured!\n");
  const size_t exit = out.find("] ### Fennor exits ###\n");
  EXPECT_NE(error, std::string::npos) << out;
  EXPECT_NE(exit, std::string::npos) << out;
  EXPECT_LT(error, exit);

  const std::string malformed = WriteRegistry("bad.reg", std::string(kServiceKey) + "\"Loglevel\"=dwurd:1\n");
  auto bad = Run({"interactive"}, {{"FENNOR_REGISTRY", malformed}});
  EXPECT_EQ(bad->exit_code(), 1);
  EXPECT_NE(bad->Out().find("Got exception: Cannot open registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo "
                            "Software\\Fennor: registry file '" + malformed + "' line 4"),
            std::string::npos)
      << bad->Out();
  EXPECT_NE(bad->Out().find("### Fennor exits ###"), std::string::npos);
}

TEST_F(ServiceTest, InteractiveRunOfTheExampleDeliversAndStopsOnCtrlC) {
  fs::create_directories(dir_ / "run" / "examples" / "inbox");
  fs::create_directories(dir_ / "run" / "examples" / "sent");
  WriteFile(dir_ / "run" / "examples" / "inbox" / "a b.txt", "delivered");
  std::map<std::string, std::string> environment = Environment();
  environment["FENNOR_REGISTRY"] = FENNOR_SOURCE_DIR "/examples/registry.reg";
  Program program(dir_, {FENNOR_BINARY, "interactive"}, environment, dir_ / "run");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.WaitForOutput("Monitoring 3 directories", 30000)) << program.Out() << program.Err();
  ASSERT_TRUE(program.WaitForOutput("In Inbox: moving file 'a b.txt'", 30000)) << program.Out();
  EXPECT_EQ("delivered", ReadFile(dir_ / "run" / "examples" / "sent" / "a b.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "run" / "examples" / "inbox" / "a b.txt"));
  EXPECT_FALSE(program.Wait(0)) << program.Out();  // it runs until stopped
  const auto stop = Clock::now();
  program.Signal(SIGINT);
  ASSERT_TRUE(program.Wait(10000)) << program.Out();
  EXPECT_LT(Clock::now() - stop, std::chrono::seconds(5));
  EXPECT_EQ(program.exit_code(), 0);
  const std::string out = program.Out();
  EXPECT_EQ(out.find("Got exception"), std::string::npos) << out;
  EXPECT_NE(out.find("] ### Fennor exits ###\n"), std::string::npos) << out;
  const std::string log = ReadFile(dir_ / "run" / "examples" / "fennor.log");
  EXPECT_NE(log.find("*** Fennor v 2.12.4 starting!"), std::string::npos) << log;
  EXPECT_NE(log.find("### Fennor exits ###"), std::string::npos) << log;
}

// One process at a time runs a service on its registry: a second start of
// the same name (in any case) on that registry, also through another path
// to the file, is refused at once with the first one's process id; the
// same name on another registry starts. The lock dies with its process: once
// the first is killed, a new start runs.
TEST_F(ServiceTest, ASecondStartOfTheSameServiceOnTheSameRegistryIsRefused) {
  const auto registry_of = [this](const std::string& file, const std::string& inbox) {
    fs::create_directories(dir_ / inbox);
    return WriteRegistry(file, std::string(kServiceKey) + "\n" + testing_support::SectionKey("In") +
                                   "\"Directory\"=\"" + (dir_ / inbox).string() + "\"\n\"URL\"=\"null\"\n");
  };
  const std::string registry = registry_of("registry.reg", "inbox");
  const std::string other_registry = registry_of("other.reg", "other_inbox");
  fs::create_directories(dir_ / "link");
  fs::create_symlink(registry, dir_ / "link" / "registry.reg");
  const auto start = [this](const std::string& output, const std::string& name, const std::string& registry_path) {
    fs::create_directories(dir_ / output);
    std::map<std::string, std::string> environment = Environment();
    environment["FENNOR_REGISTRY"] = registry_path;
    return std::make_unique<Program>(dir_ / output, std::vector<std::string>{FENNOR_BINARY, "interactive", name},
                                     environment, dir_);
  };
  auto first = start("first", "Fennor", registry);
  ASSERT_TRUE(first->WaitForOutput("*** Fennor v ", 30000)) << first->Out() << first->Err();

  const std::string refusal = "already running (pid " + std::to_string(first->pid()) + ")";
  const struct {
    const char* name;
    std::string registry;
    bool refused;
  } cases[] = {
      {"Fennor", registry, true},
      {"fENNOR", registry, true},
      {"Fennor", (dir_ / "link" / "registry.reg").string(), true},
      {"Fennor", other_registry, false},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " on " + c.registry);
    auto second = start("second" + std::to_string(++number), c.name, c.registry);
    if (c.refused) {
      // It ends without starting (the time allows for a loaded machine).
      ASSERT_TRUE(second->Wait(20000)) << second->Out() << second->Err();
      EXPECT_EQ(second->exit_code(), 1);
      EXPECT_NE((second->Out() + second->Err()).find(refusal), std::string::npos) << second->Out() << second->Err();
      EXPECT_EQ(second->Out().find("starting!"), std::string::npos) << second->Out();
    } else {
      ASSERT_TRUE(second->WaitForOutput("starting!", 30000)) << second->Out() << second->Err();
      second->Signal(SIGINT);
      ASSERT_TRUE(second->Wait(10000));
      EXPECT_EQ(second->exit_code(), 0) << second->Out();
    }
  }
  EXPECT_FALSE(first->Wait(0)) << first->Out();  // the refusals left the first alone

  first->Signal(SIGKILL);
  ASSERT_TRUE(first->Wait(10000));
  auto again = start("again", "Fennor", registry);
  ASSERT_TRUE(again->WaitForOutput("*** Fennor v ", 30000)) << again->Out() << again->Err();
  SleepMs(300);
  EXPECT_FALSE(again->Wait(0)) << again->Out() << again->Err();
  again->Signal(SIGINT);
  ASSERT_TRUE(again->Wait(10000));
  EXPECT_EQ(again->exit_code(), 0) << again->Out();
}

// Once the start-up scan is done, one line names the sections watched and
// how to stop the service: Ctrl-C in the console, systemctl as a unit.
TEST_F(ServiceTest, AfterTheStartUpScanOneLineSaysItIsReadyAndHowToStop) {
  const struct {
    const char* command;
    const char* line;
  } cases[] = {
      {"interactive", "Ready: watching Out, In; stop with Ctrl-C\n"},
      {"running_as_service", "Ready: watching Out, In; stop with systemctl stop Fennor\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const fs::path log = dir_ / (std::string(c.command) + ".log");
    for (const char* folder : {"in", "out"}) {
      fs::create_directories(dir_ / folder);
      WriteFile(dir_ / folder / ".keep", "");
    }
    std::string body = std::string(kServiceKey) + "\"Loglevel\"=dword:00000001\n\"Logfile\"=\"" + log.string() +
                       "\"\n\n";
    for (const auto& [section, folder] : {std::pair{"In", "in"}, std::pair{"Out", "out"}}) {
      body += testing_support::SectionKey(section) + "\"Directory\"=\"" + (dir_ / folder).string() +
              "\"\n\"URL\"=\"null\"\n\n";
    }
    std::map<std::string, std::string> environment = Environment();
    environment["FENNOR_REGISTRY"] = WriteRegistry("ready.reg", body);
    Program program(dir_, {FENNOR_BINARY, c.command, "Fennor"}, environment, dir_);
    ASSERT_TRUE(program.started());
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (ReadFile(log).find("Ready: ") == std::string::npos && Clock::now() < deadline) SleepMs(20);
    program.Signal(SIGTERM);
    ASSERT_TRUE(program.Wait(10000));
    const std::string text = ReadFile(log);
    const size_t ready = text.find("] Ready: ");
    ASSERT_NE(ready, std::string::npos) << text;
    EXPECT_EQ(text.substr(ready + 2, std::strlen(c.line)), c.line) << text;
    // After the scan of both folders.
    EXPECT_LT(text.find("In Out: not sending file '.keep'"), ready) << text;
    EXPECT_LT(text.find("In In: not sending file '.keep'"), ready) << text;
    EXPECT_EQ(testing_support::CountOf(text, "Ready: "), 1) << text;
  }
}

// An engine whose start fails (its data file is missing) is logged with its
// reason in one line; the service keeps running until it is stopped.
TEST_F(ServiceTest, AFailedEngineStartIsLoggedAndTheServiceRunsOn) {
  const fs::path log = dir_ / "engine.log";
  const fs::path inbox = dir_ / "inbox";
  fs::create_directories(inbox);
  const std::string registry = WriteRegistry(
      "engine.reg", std::string(kServiceKey) + "\"Logfile\"=\"" + log.string() + "\"\n\n" +
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor\\Shop]\n"
                        "\"Directory\"=\"" + inbox.string() + "\"\n\"URL\"=\"internal://Shop/upload.zml\"\n\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Morvance\\Shop]\n"
                        "\"datafile\"=\"" + (dir_ / "missing.wad").string() + "\"\n");
  std::map<std::string, std::string> environment = Environment();
  environment["FENNOR_REGISTRY"] = registry;
  Program program(dir_, {FENNOR_BINARY, "interactive"}, environment, dir_);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.WaitForOutput("C006", 30000)) << program.Out() << program.Err();
  SleepMs(500);
  EXPECT_FALSE(program.Wait(0)) << program.Out();  // it runs on
  program.Signal(SIGINT);
  ASSERT_TRUE(program.Wait(10000)) << program.Out();
  EXPECT_EQ(program.exit_code(), 0);
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("] The engine is not ready: C006 Missing application data: "), std::string::npos) << text;
  EXPECT_NE(text.find((dir_ / "missing.wad").string()), std::string::npos) << text;
  EXPECT_EQ(text.find("Got exception"), std::string::npos) << text;
  EXPECT_NE(text.find("### Fennor exits ###"), std::string::npos) << text;
}

// A file sent to an internal URL reaches the engine: no page serves its
// public path, so it answers "404 Not Found", the section's rule for 404
// moves the file, and the engine's request log holds the request's whole line.
TEST_F(ServiceTest, AnInternalFileGetsTheEnginesAnswerAndItsRuleActsOnIt) {
  const fs::path inbox = dir_ / "inbox";
  const fs::path rejected = dir_ / "rejected";
  const fs::path source = dir_ / "app";
  const fs::path logs = dir_ / "logs";
  for (const fs::path& folder : {inbox, rejected, source, logs}) fs::create_directories(folder);
  WriteFile(inbox / "a.txt", "payload");
  const std::string registry =
      WriteInternalSection("internal://Shop/public/x.zml", "\"Response404\"=\"move " + rejected.string() + "\"\n");
  std::map<std::string, std::string> environment = Environment();
  environment["FENNOR_REGISTRY"] = registry;
  Program program(dir_, {FENNOR_BINARY, "interactive"}, environment, dir_);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.WaitForOutput("In Shop: moving file 'a.txt'", 30000)) << program.Out() << program.Err();
  program.Signal(SIGINT);
  ASSERT_TRUE(program.Wait(10000)) << program.Out();
  EXPECT_EQ(program.exit_code(), 0);
  EXPECT_EQ(ReadFile(rejected / "a.txt"), "payload");
  EXPECT_NE(program.Out().find("returned 404 Not Found"), std::string::npos) << program.Out();
  std::string line;
  for (const auto& entry : fs::directory_iterator(logs)) {
    if (entry.path().filename().string().rfind("request_", 0) != 0) continue;
    const std::string text = ReadFile(entry.path());
    const size_t at = text.find(" POST /public/x.zml?filename=a%2Etxt&mtime=");
    if (at == std::string::npos) continue;
    const size_t begin = text.rfind('\n', at);
    line = text.substr(begin == std::string::npos ? 0 : begin + 1);
  }
  ASSERT_FALSE(line.empty()) << "no request-log line";
  EXPECT_EQ(line.substr(24, 9), "127.0.0.1");
  EXPECT_EQ(line.substr(45, 2), "- ") << "no login";
  EXPECT_EQ(line.substr(62, 3), "404") << line;
  EXPECT_NE(line.substr(68, 6).find_first_not_of(' '), std::string::npos) << "bytes sent: " << line;
  EXPECT_EQ(line.substr(81, 2), "s ") << line;
  EXPECT_EQ(line.find("???"), std::string::npos) << "the result is patched in: " << line;
}

// A section URL that names a page with letters beyond ASCII reaches that
// page, its path handed to the engine as the engine reads paths (UTF-8, the
// default code page), and the log carries the URL as UTF-8. Under a code
// page that cannot write a letter of the URL the section is refused at
// start, saying why.
TEST_F(ServiceTest, AnInternalUrlWithLettersBeyondAsciiReachesItsPageOrIsRefusedAtStart) {
  const fs::path inbox = dir_ / "inbox";
  const fs::path accepted = dir_ / "accepted";
  for (const fs::path& folder : {inbox, accepted, dir_ / "app" / "public", dir_ / "logs"}) {
    fs::create_directories(folder);
  }
  WriteFile(dir_ / "app" / "public" / "äpfel.zml", "apples");
  WriteFile(inbox / "a.txt", "payload");
  std::map<std::string, std::string> environment = Environment();
  environment["FENNOR_REGISTRY"] = WriteInternalSection(
      "internal://Shop/public/äpfel.zml", "\"Response200\"=\"move " + accepted.string() + "\"\n");
  Program program(dir_, {FENNOR_BINARY, "interactive"}, environment, dir_);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.WaitForOutput("In Shop: moving file 'a.txt'", 30000)) << program.Out() << program.Err();
  program.Signal(SIGINT);
  ASSERT_TRUE(program.Wait(10000)) << program.Out();
  EXPECT_NE(program.Out().find("returned 200 OK"), std::string::npos) << program.Out();
  EXPECT_NE(program.Out().find("internal://Shop/public/äpfel.zml"), std::string::npos) << program.Out();
  EXPECT_EQ(ReadFile(accepted / "a.txt"), "payload");

  environment["FENNOR_ACP"] = "1252";
  environment["FENNOR_REGISTRY"] =
      WriteInternalSection("internal://Shop/public/ωμέγα.zml", "\"Response200\"=\"delete\"\n");
  Program refused(dir_, {FENNOR_BINARY, "interactive"}, environment, dir_);
  ASSERT_TRUE(refused.started());
  ASSERT_TRUE(refused.Wait(60000)) << refused.Out();
  EXPECT_NE(refused.Out().find("Error in URL 'internal://Shop/public/ωμέγα.zml': it holds a character that the "
                               "ANSI code page (1252) cannot write"),
            std::string::npos)
      << refused.Out() << refused.Err();
}

// A file sent to the engine's exit page cannot stop the service: the exit
// is carried out only for a POST with the token of the page's form, which
// no file carries. The page's form is the file's answer (its rule runs),
// and the service serves on until a stop control ends it in order.
TEST_F(ServiceTest, AFileSentToTheExitPageDoesNotStopTheService) {
  const fs::path log = dir_ / "fennor.log";
  const fs::path inbox = dir_ / "inbox";
  const fs::path source = dir_ / "app";
  const fs::path logs = dir_ / "logs";
  for (const fs::path& folder : {inbox, source, logs}) fs::create_directories(folder);
  WriteFile(inbox / "stop.txt", "confirm=exit");
  const std::string registry =
      WriteInternalSection("internal://Shop/sysinfo/restart?confirm=exit", "\"Response200\"=\"delete\"\n");
  std::map<std::string, std::string> environment = Environment();
  environment["FENNOR_REGISTRY"] = registry;
  Program program(dir_, {FENNOR_BINARY, "interactive"}, environment, dir_);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.WaitForOutput("sending of 'stop.txt' returned 200 OK", 30000)) << program.Out() << program.Err();
  EXPECT_FALSE(program.Wait(1000)) << "the service serves on\n" << program.Out();
  program.Signal(SIGINT);
  ASSERT_TRUE(program.Wait(10000)) << program.Out();
  EXPECT_EQ(program.exit_code(), 0);
  EXPECT_FALSE(fs::exists(inbox / "stop.txt")) << "the answer's rule ran";
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("### Fennor exits ###"), std::string::npos) << text;
  EXPECT_EQ(text.find("Got exception"), std::string::npos) << text;
}

// A datagram socket standing for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // Waits up to ms for the next datagram; "" when none came.
  std::string Receive(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    char buffer[512];
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) return std::string(buffer, static_cast<size_t>(got));
      if (Clock::now() >= deadline) return "";
      SleepMs(10);
    }
  }

 private:
  int fd_;
  bool bound_ = false;
};

TEST_F(ServiceTest, ServiceRunReportsItsStatesAndStopsOnSigterm) {
  const std::string registry =
      WriteRegistry("service.reg", std::string(kServiceKey) + "\"Loglevel\"=dword:00000005\n"
                                   "\"Logfile\"=\"" + (dir_ / "service.log").string() + "\"\n\n"
                                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor\\In]\n"
                                   "\"Directory\"=\"/nonexistent\"\n\"URL\"=\"null\"\n");
  NotifySocket notify((dir_ / "notify").string());
  ASSERT_TRUE(notify.bound());
  std::map<std::string, std::string> environment = Environment();
  environment["FENNOR_REGISTRY"] = registry;
  environment["NOTIFY_SOCKET"] = (dir_ / "notify").string();
  Program program(dir_, {FENNOR_BINARY, "running_as_service", "Fennor"}, environment, dir_ / "run");
  ASSERT_TRUE(program.started());
  EXPECT_EQ(notify.Receive(30000), "STATUS=start pending\nEXTEND_TIMEOUT_USEC=10000000\n");
  EXPECT_EQ(notify.Receive(30000), "READY=1\nSTATUS=running\n");
  program.Signal(SIGTERM);
  EXPECT_EQ(notify.Receive(10000), "STOPPING=1\nSTATUS=stop pending\nEXTEND_TIMEOUT_USEC=5000000\n");
  EXPECT_EQ(notify.Receive(10000), "STATUS=stopped\n");
  ASSERT_TRUE(program.Wait(10000));
  EXPECT_EQ(program.exit_code(), 0);
  EXPECT_EQ(program.Out(), "");  // no console in service mode
  const std::string log = ReadFile(dir_ / "service.log");
  // The start-pending report came before the log file was configured.
  const char* states[] = {"Service status: running (checkpoint 0, wait hint 0 ms)",
                          "Service status: stop pending (checkpoint 2, wait hint 5000 ms)",
                          "### Fennor exits ###",
                          "Service status: stopped (checkpoint 0, wait hint 0 ms)"};
  size_t at = 0;
  for (const char* state : states) {
    at = log.find(state, at);
    EXPECT_NE(at, std::string::npos) << state << "\n" << log;
  }
}

TEST_F(ServiceTest, MemoryReserveIsFreedOnceByTheNewHandler) {
  const fs::path log = dir_ / "memory.log";
  set_log_file_name(GStr(log.c_str()));
  reserve_memory();
  EXPECT_TRUE(out_of_memory_handler(100));
  EXPECT_FALSE(out_of_memory_handler(200));
  close_log_file();
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("Out of memory error when trying to allocate 100 bytes"), std::string::npos) << text;
  EXPECT_NE(text.find("Out of memory error when trying to allocate 200 bytes"), std::string::npos) << text;
  EXPECT_NE(text.find("Memory Load:"), std::string::npos) << text;
  free_memory_reserve();
}

TEST_F(ServiceTest, ServiceRoutineCreatesTheEngineForInternalUrlsAndStopsOnTheConsoleEvent) {
  const fs::path log = dir_ / "routine.log";
  const testing_support::ScopedEnv event_scope("FENNOR_EVENT_SCOPE", dir_.filename().string() + "_");
  setenv("FENNOR_REGISTRY",
         WriteRegistry("internal.reg",
                       std::string(kServiceKey) + "\"Logfile\"=\"" + log.string() + "\"\n\n" +
                           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor\\Shop]\n"
                           "\"Directory\"=\"/nonexistent\"\n\"URL\"=\"internal://Shop/upload.zml\"\n\n"
                           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Morvance\\Shop]\n")
             .c_str(),
         1);
  std::atomic<bool> done{false};
  GStr engine_name;
  std::thread stopper([&] {
    // The stop is asked for once the engine has been seen (or after 20 s).
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (!done.load()) {
      if (engine_name.IsEmpty() && Clock::now() < give_up) {
        if (GGlobal* engine = GGlobal::Instance()) engine_name = engine->GetAppName();
      } else {
        console_ctrl_handler(platform::CTRL_C_EVENT);
      }
      SleepMs(20);
    }
  });
  const bool stopped_cleanly = run_service("Fennor");
  done = true;
  stopper.join();
  EXPECT_TRUE(stopped_cleanly);
  EXPECT_EQ(std::string(engine_name.view()), "Shop");
  EXPECT_EQ(GGlobal::Instance(), nullptr);  // released at shutdown
  close_log_file();
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("### Fennor exits ###"), std::string::npos) << text;
  EXPECT_EQ(text.find("Got exception"), std::string::npos) << text;
}

TEST_F(ServiceTest, AStopAskedForBeforeTheStopEventExistsEndsTheRunOnceItsLoopCanStart) {
  const fs::path log = dir_ / "early.log";
  setenv("FENNOR_REGISTRY",
         WriteRegistry("early.reg", std::string(kServiceKey) + "\"Logfile\"=\"" + log.string() + "\"\n\n" +
                                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor\\In]\n"
                                        "\"Directory\"=\"" + dir_.string() + "\"\n\"URL\"=\"null\"\n")
             .c_str(),
         1);
  EXPECT_TRUE(console_ctrl_handler(platform::CTRL_C_EVENT));  // recorded: no stop event yet
  EXPECT_TRUE(run_service("Fennor"));  // returns instead of waiting for another stop
  close_log_file();
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("Section 'In': " + dir_.string() + " -> null"), std::string::npos) << text;
  EXPECT_NE(text.find("### Fennor exits ###"), std::string::npos) << text;
  EXPECT_EQ(text.find("Got exception"), std::string::npos) << text;

  // The request was honoured by that run: the next one waits for its own.
  // The flag is raised before the stop is asked for: raised after, the run
  // could end and be checked before the stopper thread got to it.
  std::atomic<bool> asked{false};
  std::thread stopper([&] {
    SleepMs(1500);
    asked = true;
    console_ctrl_handler(platform::CTRL_C_EVENT);
  });
  EXPECT_TRUE(run_service("Fennor"));
  EXPECT_TRUE(asked.load());
  stopper.join();
  close_log_file();
}

// Interactive, with standard output and error on one file (as on a
// terminal), a failed start shows its line once.
TEST_F(ServiceTest, AFailedInteractiveStartShowsItsLineOnceWhereBothOutputsMeet) {
  const std::string registry = WriteRegistry("empty.reg", kServiceKey);
  auto run = Run({"-c", "exec \"$0\" interactive 2>&1", FENNOR_BINARY}, {{"FENNOR_REGISTRY", registry}}, "/bin/sh");
  EXPECT_EQ(run->exit_code(), 1);
  const std::string out = run->Out();
  const std::string line = "Got exception: No Sections configured!\n";
  const size_t first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
}

// A service started in "/" (a unit without a working directory) says that
// a relative section directory is taken from there.
TEST_F(ServiceTest, ARelativeDirectoryInTheRootFolderIsWarnedAbout) {
  const std::string registry =
      WriteRegistry("relative.reg", std::string(kServiceKey) + "\"Loglevel\"=dword:00000003\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo "
                                                               "Software\\Fennor\\Inbox]\n\"Directory\"=\"fennor-"
                                                               "test-absent/inbox\"\n\"URL\"=\"null\"\n");
  std::map<std::string, std::string> environment = Environment();
  environment["FENNOR_REGISTRY"] = registry;
  Program program(dir_, {FENNOR_BINARY, "interactive"}, environment, "/");
  ASSERT_TRUE(program.WaitForOutput("Monitoring 1 directory", 60000)) << program.Out() << program.Err();
  program.Signal(SIGINT);
  ASSERT_TRUE(program.Wait(60000));
  EXPECT_NE(program.Out().find("Warning: in section 'Inbox' the directory 'fennor-test-absent/inbox' is relative "
                               "and the working directory is /: it names '/fennor-test-absent/inbox'"),
            std::string::npos)
      << program.Out();
}

TEST_F(ServiceTest, AServiceThatCannotStartSaysWhyOnStandardErrorWithoutALogFile) {
  const std::string registry = WriteRegistry("empty.reg", kServiceKey);
  auto run = Run({"running_as_service", "Fennor"}, {{"FENNOR_REGISTRY", registry}});
  EXPECT_EQ(run->exit_code(), 1);
  EXPECT_EQ(run->Out(), "");
  EXPECT_EQ(run->Err(), "Got exception: No Sections configured!\n");
}

TEST_F(ServiceTest, FatalStartErrorsAndLogFileFailuresReachTheSystemLog) {
  struct Report {
    std::string source;
    unsigned type;
    std::string text;
  };
  std::vector<Report> reports;
  std::mutex lock;
  platform::SetEventLogSinkForTest([&](const std::string& source, unsigned type, unsigned, const std::string& text) {
    std::lock_guard<std::mutex> hold(lock);
    reports.push_back({source, type, text});
  });
  // No sections, and a log file that cannot be opened: both reported,
  // the log file once.
  const std::string log = (dir_ / "gone" / "x.log").string();
  setenv("FENNOR_REGISTRY",
         WriteRegistry("fatal.reg", std::string(kServiceKey) + "\"Logfile\"=\"" + log + "\"\n").c_str(), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run_service("Fennor"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  platform::SetEventLogSinkForTest(nullptr);
  set_log_file_name("");

  ASSERT_EQ(reports.size(), 2u) << err;
  EXPECT_EQ(reports[0].source, "Fennor");
  EXPECT_EQ(reports[0].type, platform::EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(reports[0].text.rfind("The log file '" + log + "' cannot be written: ", 0), 0u) << reports[0].text;
  EXPECT_EQ(reports[1].type, platform::EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(reports[1].text, "Got exception: No Sections configured!");
  EXPECT_NE(err.find(reports[0].text + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Got exception: No Sections configured!\n"), std::string::npos) << err;
}

}  // namespace
