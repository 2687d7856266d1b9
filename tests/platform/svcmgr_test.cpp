// The service manager layer: unit files, systemctl calls (a stand-in
// systemctl on the search path), the notification socket and the control
// signal thread.
#include "platform/svcmgr.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using testing_support::ReadFile;
using testing_support::ScopedEnv;

// A unit directory and a search path of its own, with or without the
// stand-in systemctl, which logs its calls to log_.
class SvcMgrTest : public ::testing::Test {
 protected:
  // Builds the directories first, then points the environment at them; the log file is not
  // created, so its absence shows that systemctl was never called.
  void SetUp() override {
    char path[] = "/tmp/fennor_svcmgr_XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    root_ = path;
    units_ = root_ / "units";
    bin_ = root_ / "bin";
    fs::create_directories(units_);
    fs::create_directories(bin_);
    log_ = (root_ / "systemctl.log").string();
    unit_dir_.emplace("FENNOR_UNIT_DIR", units_.c_str());
    // The search path holds nothing but bin_, which keeps the machine's real systemctl from being
    // found.
    path_.emplace("PATH", bin_.c_str());
    log_env_.emplace("FAKE_SYSTEMCTL_LOG", log_.c_str());
  }
  void TearDown() override {
    // The variables go before the directories they name are removed.
    log_env_.reset();
    path_.reset();
    unit_dir_.reset();
    fs::remove_all(root_);
  }

  // Must be called before the first service call that is to reach systemctl. The copy drops the
  // ".py", as it is found by the name systemctl, and gets the right to be executed.
  void InstallSystemctl() {
    fs::copy_file(FENNOR_FIXTURES_DIR "/service/fake_systemctl.py", bin_ / "systemctl");
    fs::permissions(bin_ / "systemctl", fs::perms::owner_all);
  }

  // A unit that CreateService accepts if the name is valid; tests change single fields of it.
  static platform::ServiceUnit Unit(const std::string& name) {
    platform::ServiceUnit unit;
    unit.name = name;
    unit.display_name = name + " v 2.12.4";
    unit.command_line = "/opt/fennor/fennor running_as_service " + name;
    return unit;
  }

  fs::path root_;
  fs::path units_;
  fs::path bin_;
  std::string log_;
  // Optional, because the values are known only once SetUp has made the directories, and TearDown
  // has to end them before the fixture is destroyed.
  std::optional<ScopedEnv> unit_dir_;
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> log_env_;
};

TEST_F(SvcMgrTest, UnitFileStartsAtBootRestartsOnFailureAndEscapesSystemdCharacters) {
  platform::ServiceUnit unit = Unit("Fennor");
  // In the file the percent sign and the backslash are each doubled: systemd would take a single %
  // as the start of a specifier and the backslash as an escape.
  unit.command_line = "\"/opt/my apps/50%\\fennor\" running_as_service Fennor";
  // Only the second setting holds a blank, so only that one is put in quotes, around the whole
  // assignment.
  unit.environment = {"FENNOR_REGISTRY=/etc/fennor/registry.reg", "FENNOR_REGISTRY=/srv/a b/r.reg"};
  // A path setting is taken as it stands but for systemd's specifiers.
  unit.working_directory = "/srv/my \"50%\" \\dir";
  // These calls return an error text, and the empty string means success.
  ASSERT_EQ(platform::OpenServiceManager(), "");
  ASSERT_EQ(platform::CreateService(unit), "");
  // Type=notify makes systemd wait for READY=1, which SetServiceStatus sends for SERVICE_RUNNING;
  // see the notification test below.
  EXPECT_EQ(ReadFile(units_ / "Fennor.service"),
            "[Unit]\nDescription=Fennor v 2.12.4\n\n"
            "[Service]\nType=notify\n"
            "ExecStart=\"/opt/my apps/50%%\\\\fennor\" running_as_service Fennor\n"
            "Environment=FENNOR_REGISTRY=/etc/fennor/registry.reg\n"
            "Environment=\"FENNOR_REGISTRY=/srv/a b/r.reg\"\n"
            "WorkingDirectory=/srv/my \"50%%\" \\dir\n"
            "Restart=on-failure\n\n"
            "[Install]\nWantedBy=multi-user.target\n");
  EXPECT_TRUE(platform::ServiceExists("Fennor"));
  EXPECT_FALSE(fs::exists(log_));  // no systemctl, no calls
}

// The name becomes a file name in the unit directory and part of systemctl's arguments, so slashes
// would lead elsewhere and a leading '-' could be read as an option.
TEST_F(SvcMgrTest, RefusesNamesThatCannotNameAUnitAndUnitsThatExist) {
  for (const char* name : {"", "../escape", "a/b", ".hidden", "with blank", "semi;colon", "-x", "--now", "new\nline"}) {
    // The limit of 247 characters leaves room for the 8 of ".service" within the 255 a Linux file
    // name may have.
    EXPECT_EQ(platform::CreateService(Unit(name)),
              "The file name, directory name or volume label syntax is incorrect. (123): a service name holds only "
              "letters, digits, ':', '-', '_' and '.', starts with neither '.' nor '-' and is at most 247 characters "
              "long")
        << name;
    EXPECT_FALSE(platform::ServiceExists(name)) << name;
  }
  // A default directory_iterator is the end iterator, so equality means that the directory is
  // empty: no refused name left a file anywhere in it.
  EXPECT_EQ(fs::directory_iterator(units_), fs::directory_iterator());
  ASSERT_EQ(platform::CreateService(Unit("Fennor")), "");
  EXPECT_EQ(platform::CreateService(Unit("Fennor")), "The specified service already exists. (1073)");
}

TEST_F(SvcMgrTest, ControlCharactersAreRefusedAndQuotesAreQuoted) {
  // A line feed in any text would add a line of the writer's choosing.
  const struct {
    const char* what;
    // Puts one bad character into one field. The unit is made anew for each case, so nothing else
    // can cause the refusal.
    void (*spoil)(platform::ServiceUnit*);
  } spoiled[] = {
      {"environment",
       [](platform::ServiceUnit* u) { u->environment = {"FENNOR_REGISTRY=/x\nExecStartPre=/bin/evil"}; }},
      {"command line", [](platform::ServiceUnit* u) { u->command_line = "/opt/fennor\rrunning_as_service x"; }},
      {"description", [](platform::ServiceUnit* u) { u->display_name = "Fennor\x7f"; }},
      {"tab", [](platform::ServiceUnit* u) { u->environment = {"FENNOR_REGISTRY=/a\tb"}; }},
  };
  for (const auto& c : spoiled) {
    platform::ServiceUnit unit = Unit("Fennor");
    c.spoil(&unit);
    EXPECT_EQ(platform::CreateService(unit), "Invalid argument (87)") << c.what;
    EXPECT_FALSE(platform::ServiceExists("Fennor")) << c.what;
  }

  platform::ServiceUnit unit = Unit("Fennor");
  unit.command_line = "\"/opt/it's \\fennor\" running_as_service Fennor";
  // The double quote in the first value forces quotes around the assignment and is itself escaped,
  // while the apostrophe stays as it is. The second value needs no quotes; only its % is doubled.
  unit.environment = {"FENNOR_REGISTRY=/srv/it's/a\"b.reg", "FENNOR_REGISTRY=/srv/100%"};
  ASSERT_EQ(platform::CreateService(unit), "");
  const std::string text = ReadFile(units_ / "Fennor.service");
  // The line feeds at both ends of the search text make it match a whole line, not a part of one.
  EXPECT_NE(text.find("\nExecStart=\"/opt/it's \\\\fennor\" running_as_service Fennor\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nEnvironment=\"FENNOR_REGISTRY=/srv/it's/a\\\"b.reg\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nEnvironment=FENNOR_REGISTRY=/srv/100%%\n"), std::string::npos) << text;
}

TEST_F(SvcMgrTest, UnitDirectoryMustBeAWritableDirectory) {
  // The refusal names the directory.
  ScopedEnv missing("FENNOR_UNIT_DIR", (root_ / "none").c_str());
  EXPECT_EQ(platform::OpenServiceManager(),
            "the unit directory '" + (root_ / "none").string() + "': No such file or directory (2)");
  // Replaces the setting above with the path of a plain file, which the next line creates.
  ScopedEnv file("FENNOR_UNIT_DIR", log_.c_str());
  std::ofstream(log_) << "x";
  // rfind with position 0 tests for a prefix; the system's reason that follows is left open.
  EXPECT_EQ(platform::OpenServiceManager().rfind("the unit directory '" + log_ + "': ", 0), 0u);
}

TEST_F(SvcMgrTest, SystemctlEnablesDisablesAndStops) {
  InstallSystemctl();
  ASSERT_EQ(platform::CreateService(Unit("Fennor")), "");
  // Enabled by the unit file's full path: the unit directory need not be
  // one systemd searches.
  const std::string enable = "enable " + (units_ / "Fennor.service").string() + "\n";
  // The reload comes first, so that systemd knows the new file when it is enabled.
  EXPECT_EQ(ReadFile(log_), "daemon-reload\n" + enable);

  std::ofstream(log_ + ".active") << "";
  EXPECT_TRUE(platform::IsServiceActive("Fennor"));
  platform::ServiceStop stop;
  // Start returns while the stop is still under way, and Wait takes a limit in milliseconds. A
  // Wait that ran out can be repeated and picks up the same stop.
  ASSERT_TRUE(stop.Start("Fennor"));
  EXPECT_FALSE(stop.Wait(100));  // the stand-in takes about a second
  EXPECT_TRUE(stop.Wait(20000));
  EXPECT_FALSE(platform::IsServiceActive("Fennor"));
  EXPECT_FALSE(platform::ServiceStop().Start("Fennor"));  // not running: not accepted

  EXPECT_EQ(platform::DeleteService("Fennor"), "");
  EXPECT_FALSE(fs::exists(units_ / "Fennor.service"));
  // The four is-active calls are, in order: IsServiceActive, the check within the accepted Start,
  // IsServiceActive after the stop, and the check within the refused Start, which therefore has no
  // stop after it.
  EXPECT_EQ(ReadFile(log_),
            "daemon-reload\n" + enable +
            "is-active --quiet Fennor.service\nis-active --quiet Fennor.service\nstop Fennor.service\n"
            "is-active --quiet Fennor.service\nis-active --quiet Fennor.service\n"
            "disable Fennor.service\ndaemon-reload\n");
}

TEST_F(SvcMgrTest, FailedEnableOrDisableLeavesNothingHalfDone) {
  InstallSystemctl();
  std::ofstream(log_ + ".fail") << "enable";
  EXPECT_EQ(platform::CreateService(Unit("Fennor")),
            "systemctl enable " + (units_ / "Fennor.service").string() + " exited with status 1");
  // A failed enable takes back the unit file written before it, so the same name can be created
  // again below.
  EXPECT_FALSE(fs::exists(units_ / "Fennor.service"));

  // Overwrites "enable", so the creation now succeeds and only the disable fails.
  std::ofstream(log_ + ".fail") << "disable";
  ASSERT_EQ(platform::CreateService(Unit("Fennor")), "");
  EXPECT_EQ(platform::DeleteService("Fennor"), "systemctl disable Fennor.service exited with status 1");
  // The file is removed only after a successful disable, so the service is still there in full.
  EXPECT_TRUE(fs::exists(units_ / "Fennor.service"));
}

// A datagram socket standing for systemd's notification socket.
class NotifySocket {
 public:
  // The name must not be empty and has to fit sun_path with its ending zero; neither is checked. A
  // leading '@' stands for an abstract address, whose first byte is zero and which has no file.
  explicit NotifySocket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    // In an abstract address every byte counted belongs to the name, so no ending zero is
    // included; for a path it is, hence the 1.
    const socklen_t length =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
    // The result is kept for the test to check, as gtest's ASSERT macros can't be used in a
    // constructor.
    bound_ = ::bind(fd_, reinterpret_cast<struct sockaddr*>(&address), length) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next datagram, "" when none is there.
  std::string Receive() {
    char buffer[512];
    // MSG_DONTWAIT keeps a missing report from hanging the test. A local datagram is queued once
    // its send returns, so no waiting is needed.
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
  }

 private:
  int fd_;
  bool bound_ = false;
};

TEST_F(SvcMgrTest, StatusReportsReachTheNotificationSocket) {
  const std::string path = (root_ / "notify").string();
  // Abstract names have no directory to keep them apart, so the process id does that for test
  // programs running at once.
  const std::string abstract = "@fennor_notify_" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    NotifySocket socket(name);
    ASSERT_TRUE(socket.bound()) << name;
    ScopedEnv notify("NOTIFY_SOCKET", name.c_str());
    platform::ServiceStatus status;
    status.current_state = platform::SERVICE_START_PENDING;
    // The hint is in milliseconds and the message in microseconds: 10000 becomes 10000000.
    status.wait_hint = 10000;
    ASSERT_TRUE(platform::SetServiceStatus(status));
    EXPECT_EQ(socket.Receive(), "STATUS=start pending\nEXTEND_TIMEOUT_USEC=10000000\n");
    status.current_state = platform::SERVICE_RUNNING;
    // A hint of 0 leaves out the EXTEND_TIMEOUT_USEC line.
    status.wait_hint = 0;
    ASSERT_TRUE(platform::SetServiceStatus(status));
    EXPECT_EQ(socket.Receive(), "READY=1\nSTATUS=running\n");
    status.current_state = platform::SERVICE_STOP_PENDING;
    status.wait_hint = 5000;
    ASSERT_TRUE(platform::SetServiceStatus(status));
    EXPECT_EQ(socket.Receive(), "STOPPING=1\nSTATUS=stop pending\nEXTEND_TIMEOUT_USEC=5000000\n");
  }
  {
    ScopedEnv notify("NOTIFY_SOCKET", nullptr);
    EXPECT_TRUE(platform::NotifyServiceManager("READY=1\n"));  // nobody to tell
  }
  // A socket that is named but not there is a failure, unlike no socket being named at all.
  ScopedEnv gone("NOTIFY_SOCKET", (root_ / "gone").c_str());
  EXPECT_FALSE(platform::NotifyServiceManager("READY=1\n"));
}

TEST(ControlSignalThread, HandsEachSignalToTheHandlerOnItsOwnThread) {
  // Should the signal reach another thread of the test program, it is
  // ignored there instead of ending the program.
  struct sigaction ignore {};
  ignore.sa_handler = [](int) {};
  sigaction(SIGUSR1, &ignore, nullptr);

  // Atomic, as the handler writes both from another thread while the test reads them.
  std::atomic<int> received{0};
  std::atomic<bool> other_thread{false};
  const std::thread::id test_thread = std::this_thread::get_id();
  {
    platform::ControlSignalThread signals({SIGUSR1}, [&](int signal) {
      // Stored before received is raised, so once the loop below sees the count, this value is set
      // too.
      other_thread = std::this_thread::get_id() != test_thread;
      if (signal == SIGUSR1) ++received;
    });
    ::kill(::getpid(), SIGUSR1);
    // Waits at most 2000 times 5 ms, about ten seconds, and ends early when the signal has been
    // handled.
    for (int i = 0; i < 2000 && received.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(received.load(), 1);
  EXPECT_TRUE(other_thread.load());
}

// The meaning of a signal depends on how the program runs: SIGINT is a shutdown for a service but
// Ctrl+C for a console program.
TEST(ControlSignalThread, SignalsStandForTheControlsAndConsoleEvents) {
  EXPECT_EQ(platform::ServiceControlOfSignal(SIGTERM), platform::SERVICE_CONTROL_STOP);
  EXPECT_EQ(platform::ServiceControlOfSignal(SIGINT), platform::SERVICE_CONTROL_SHUTDOWN);
  EXPECT_EQ(platform::ConsoleEventOfSignal(SIGINT), platform::CTRL_C_EVENT);
  EXPECT_EQ(platform::ConsoleEventOfSignal(SIGHUP), platform::CTRL_CLOSE_EVENT);
  EXPECT_EQ(platform::ConsoleEventOfSignal(SIGTERM), platform::CTRL_SHUTDOWN_EVENT);
}

}  // namespace
