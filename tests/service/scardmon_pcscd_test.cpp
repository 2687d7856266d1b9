// The smart-card monitor against a real pcscd with vpcd and virtual
// tachograph cards: downloads equal to what the card holds, the card-type
// registration, removal, the smart-card service going and coming back, and
// the service program starting and stopping its monitor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "service/scardmon.h"
#include "tests/service/ddd_records.h"
#include "tests/service/log_capture.h"
#include "tests/service/monitor_stop.h"
#include "tests/service/pcscd_fixture.h"
#include "tests/service/program.h"

namespace {

using testing_support::DddFiles;
using testing_support::ParseDdd;
using testing_support::Pcscd;
using testing_support::ReadFile;
using testing_support::SleepMs;

// Runs the card monitor against a pcscd that each test starts for itself, with virtual cards put
// in and taken out. A card stays in for as long as the object returned by Insert lives, so the
// blocks in the tests mark insertion and removal. The monitor works on its own, so the tests wait
// for its log lines before they look at the files it wrote and compare them with the expected
// records. The last test leaves the monitor to the real service program. The constant limits the
// wait for one card.
constexpr int kCardWaitMs = 20000;


class PcscdCardTest : public ::testing::Test {
 protected:
  // The skip returns before pcscd is made, and TearDown still runs then, with both pointers empty.
  // The registry path is in the environment before a monitor or program that needs it is started.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the test pcscd runs in namespaces of its own, which needs root";
    registry_ = dir_ / "registry.reg";
    ::setenv("FENNOR_REGISTRY", registry_.c_str(), 1);
    pcscd_ = std::make_unique<Pcscd>();
  }
  // The monitor stops first, while its smart-card service is still running; the other way round it
  // would see the service vanish during every teardown.
  void TearDown() override {
    monitor_.reset();
    pcscd_.reset();
    ::unsetenv("FENNOR_REGISTRY");
  }

  // The default puts the first hello an hour away, beyond the length of a test; passing 0 asks for
  // it at once. The short context retry lets the monitor notice a returned pcscd quickly.
  void StartMonitor(int64_t first_hello_ms = 3600000) {
    SCardMonitorSetup setup;
    setup.directory = GStr(cards_.c_str());
    setup.times.first_hello_ms = first_hello_ms;
    setup.times.context_retry_ms = 100;
    monitor_ = std::make_unique<SCardMonitor>(std::move(setup));
  }

  // Waits until the log holds text at least count times.
  bool WaitForLog(const std::string& text, int count, int ms = kCardWaitMs) { return log_.WaitFor(text, count, ms); }

  testing_support::TempDir dir_{"fennor_pcscd_"};
  testing_support::LogCapture log_;
  // Built from dir_, which must therefore stay declared before it. The monitor is declared last
  // and so destroyed first, ahead of the log and the directories it writes to.
  std::string cards_ = dir_ / "cards";
  std::string registry_;
  std::unique_ptr<Pcscd> pcscd_;
  std::unique_ptr<SCardMonitor> monitor_;
};

TEST_F(PcscdCardTest, DriverCardIsDownloadedAsItIsAndItsTypeRegisteredOnce) {
  StartMonitor(0);
  ASSERT_TRUE(monitor_->HasContext());
  const std::string updates = dir_ / "updates.txt";
  // Together with the time read after processing, this brackets the moment at which the monitor
  // writes to the card.
  const int64_t before = platform::NowSeconds();
  {
    const auto card = pcscd_->Insert("driver1", {"--update-log", updates});
    ASSERT_TRUE(WaitForLog("SCard #1 processing completed!", 1)) << log_.Text();
    const int64_t after = platform::NowSeconds();
    const std::vector<std::string> files = DddFiles(cards_);
    ASSERT_EQ(files.size(), 1u) << log_.Text();
    // rfind with position 0 tests only the start of the name.
    EXPECT_EQ(files[0].rfind("C_", 0), 0u) << files[0];
    EXPECT_NE(files[0].find("_A_Hakkinen_D000012345678001.DDD"), std::string::npos) << files[0];
    EXPECT_EQ(ParseDdd(ReadFile(cards_ + "/" + files[0])), ParseDdd(Pcscd::Expected(dir_, "driver1")));

    // The download time written into EF Card_Download.
    std::istringstream lines(ReadFile(updates));
    std::string ef;
    int generation = 0;
    std::string hex;
    ASSERT_TRUE(lines >> ef >> generation >> hex) << ReadFile(updates);
    EXPECT_EQ(ef, "050E");
    // The card holds the time as hexadecimal seconds, for example 0000003C for 60, which compares
    // directly with the clock readings.
    const int64_t written = std::stoll(hex, nullptr, 16);
    EXPECT_GE(written, before);
    EXPECT_LE(written, after);
  }
  // The removal must be seen before the same card goes in again, so that the second insertion
  // counts as a new one.
  ASSERT_TRUE(WaitForLog("SCard #1 removed!", 1)) << log_.Text();

  // The same card again: its type is known now.
  {
    const auto card = pcscd_->Insert("driver1");
    // The log is never emptied, so the second completion is awaited as a count of 2; a count of 1
    // would be met by the first card already.
    ASSERT_TRUE(WaitForLog("SCard #1 processing completed!", 2)) << log_.Text();
  }
  const std::string log = log_.Text();
  // Two insertions but one registration: the second time the type is found in the registry file
  // and left alone.
  EXPECT_EQ(log_.Count("card has not been seen before - disabling PnP"), 1) << log;
  EXPECT_EQ(log_.Count("SCard: PnP successfully disabled!"), 1) << log;
  const std::string registry = ReadFile(registry_);
  EXPECT_EQ(testing_support::CountOf(registry, "\\SmartCards\\FTimeCard-"), 1) << registry;
  EXPECT_EQ(testing_support::CountOf(registry, "$DisableSCPnP$"), 1) << registry;
  EXPECT_TRUE(std::filesystem::exists(cards_ + "/hello_2.txt"));

  const auto stopping = std::chrono::steady_clock::now();
  // Destroying the monitor has to end its work, and within the bound, even though it may be
  // waiting for a card at that moment.
  monitor_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, testing_support::kStopBound);
}

// Each kind of card in turn: the DDD it gives (none for a card without the
// tachograph application).
TEST_F(PcscdCardTest, EachCardKindGetsItsList) {
  struct Case {
    const char* kind;
    bool written;
  };
  const Case cases[] = {{"driver2", true}, {"workshop", true}, {"company", true}, {"other", false}};
  StartMonitor();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The log keeps the lines of earlier cards, so round n waits for the nth completion and the
    // nth removal.
    ++round;
    {
      const auto card = pcscd_->Insert(c.kind);
      ASSERT_TRUE(WaitForLog("SCard #1 processing completed!", round)) << log_.Text();
    }
    ASSERT_TRUE(WaitForLog("SCard #1 removed!", round)) << log_.Text();
    const std::vector<std::string> files = DddFiles(cards_);
    if (!c.written) {
      // This holds only because each earlier round deletes its file. The card without the
      // application is still reported as completed, with the reason logged.
      EXPECT_TRUE(files.empty());
      EXPECT_NE(log_.Text().find("cannot select DF Tachograph on card (status=0x6A82) - ignoring card"),
                std::string::npos);
      continue;
    }
    ASSERT_EQ(files.size(), 1u);
    const auto records = ParseDdd(ReadFile(cards_ + "/" + files[0]));
    EXPECT_EQ(records, ParseDdd(Pcscd::Expected(dir_, c.kind)));
    EXPECT_EQ(testing_support::DddStructureFault(records), "");
    std::filesystem::remove(cards_ + "/" + files[0]);
  }
}

TEST_F(PcscdCardTest, SmartCardServiceGoesAndComesBack) {
  StartMonitor();
  ASSERT_TRUE(WaitForLog("SmartCard support detected!", 1));
  // SIGKILL gives pcscd no chance to say goodbye, so the monitor has to find out by itself that
  // the service is gone.
  pcscd_->Stop(SIGKILL);
  ASSERT_TRUE(WaitForLog("SmartCard service has stopped!", 1)) << log_.Text();
  pcscd_->Start();
  ASSERT_TRUE(WaitForLog("SmartCard support detected!", 2)) << log_.Text();
  // Being detected again is not enough: reading a card shows that the monitor works with the new
  // pcscd.
  const auto card = pcscd_->Insert("driver1");
  EXPECT_TRUE(WaitForLog("SCard #1 processing completed!", 1)) << log_.Text();
}

// The service program in the console: the monitor it starts from the
// configuration reads a card, and stops with the program.
TEST_F(PcscdCardTest, ServiceStartsAndStopsItsMonitor) {
  const std::string in = dir_ / "in";
  std::filesystem::create_directories(in);
  // The temporary stream is closed at the end of this statement, so the configuration is complete
  // on disk before the program starts.
  std::ofstream(registry_) << testing_support::kHeader << testing_support::kServiceKey << "\"Loglevel\"=dword:00000002\n"
                           << "\"SCardDirectory\"=\"" << cards_ << "\"\n\n"
                           << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor\\Cards]\n"
                           << "\"Directory\"=\"" << in << "\"\n\"URL\"=\"null\"\n";
  // The fixture's own monitor is not started here, so the file found below can only come from the
  // program.
  testing_support::Program program(dir_.path(), {FENNOR_BINARY, "interactive"}, {}, dir_.path());
  ASSERT_TRUE(program.WaitForOutput("SmartCard support detected!", 10000)) << program.Out() << program.Err();
  {
    const auto card = pcscd_->Insert("driver1");
    ASSERT_TRUE(program.WaitForOutput("SCard #1 processing completed!", kCardWaitMs)) << program.Out();
  }
  EXPECT_EQ(DddFiles(cards_).size(), 1u);
  program.Signal(SIGINT);
  // The program must end by itself after the interrupt; a monitor that did not stop would hold it
  // up beyond this limit.
  ASSERT_TRUE(program.Wait(10000)) << program.Out();
  EXPECT_NE(program.Out().find("### Fennor exits ###"), std::string::npos) << program.Out();
}

}  // namespace
