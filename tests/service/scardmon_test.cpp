// The smart-card monitor over the scripted smart-card layer: DDD files and
// their names, the outcomes that leave no file, the free-space check,
// readers plugged and unplugged, the smart-card service starting late and
// stopping, hello files, and a prompt stop.
#include "service/scardmon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "service/tachograph.h"
#include "tests/service/ddd_records.h"
#include "tests/service/log_capture.h"
#include "tests/service/monitor_stop.h"
#include "tests/service/program.h"
#include "tests/service/tachograph_cards.h"

namespace {

using testing_support::DddFiles;
using testing_support::ParseDdd;
using testing_support::ReadFile;
using testing_support::ScriptedLayer;
using testing_support::SleepMs;
using testing_support::TachographCardOf;

// The monitor's log uses the same unit: a free space of 80 * 1048576 bytes is expected there as
// "80.0 MB".
constexpr uint64_t kMegabyte = 1048576;
constexpr int kMonitorWaitMs = 10000;

// Readers and cards are scripted through layer_ from the test's thread while the monitor works on
// its own, so the tests synchronise by waiting for log lines or files before they check results.
class SCardMonitorTest : public ::testing::Test {
 protected:
  // The monitor goes first, so that it is gone before the fixed clock is taken away.
  void TearDown() override {
    monitor_.reset();
    platform::ClearNowForTest();
  }

  // By default the first hello file is an hour away, which keeps it out of the directory while a
  // test counts the files there. The retry and wait times are cut to 20 ms so that a test does not
  // sit through real delays.
  void Start(const char* exclude = "", uint64_t free_bytes = 1000 * kMegabyte, int64_t first_hello_ms = 3600000) {
    SCardMonitorSetup setup;
    setup.directory = GStr(cards_.c_str());
    setup.exclude = exclude;
    setup.layer = &layer_;
    // Captured by value, because the monitor keeps the function after Start has returned.
    setup.free_space = [free_bytes](const std::string&, uint64_t* bytes) {
      *bytes = free_bytes;
      return 0u;
    };
    setup.times.first_hello_ms = first_hello_ms;
    setup.times.context_retry_ms = 20;
    setup.times.sharing_retry_ms = 20;
    setup.times.removal_wait_ms = 20;
    setup.times.stop_poll_ms = 20;
    monitor_ = std::make_unique<SCardMonitor>(std::move(setup));
  }

  // The count covers the whole log since the test began, not just new lines: to wait for a second
  // occurrence, pass 2.
  bool WaitForLog(const std::string& text, int count = 1) { return log_.WaitFor(text, count, kMonitorWaitMs); }

  testing_support::TempDir dir_{"fennor_scard_"};
  testing_support::LogCapture log_;
  // Built from dir_, which therefore has to be declared before it. The directory itself is not
  // created here.
  std::string cards_ = dir_ / "cards";
  ScriptedLayer layer_;
  // Declared last and so destroyed first: the monitor holds a plain pointer to layer_.
  std::unique_ptr<SCardMonitor> monitor_;
};

TEST_F(SCardMonitorTest, CardBecomesDddFileNamedAfterHolderAndTime) {
  platform::SetNowForTest(1767323045000);  // 2026-01-02 03:04:05 UTC
  layer_.PlugReader("R1");
  Start();
  ASSERT_TRUE(WaitForLog("Detected SCard reader #1: R1"));
  layer_.Insert("R1", TachographCardOf(1));
  // The checks below rely on this line being logged after the file is written and the card
  // disconnected.
  ASSERT_TRUE(WaitForLog("SCard #1 processing completed!")) << log_.Text();
  EXPECT_EQ(DddFiles(cards_), std::vector<std::string>{"C_20260102_0304_A_Hakkinen_D000012345678001.DDD"});
  const auto records = ParseDdd(ReadFile(cards_ + "/C_20260102_0304_A_Hakkinen_D000012345678001.DDD"));
  ASSERT_EQ(records.size(), 28u);
  EXPECT_EQ(records.front().identifier, 0x0002);
  EXPECT_EQ(records.back().identifier, 0x0522);
  EXPECT_EQ(layer_.dispositions(), std::vector<uint32_t>{platform::SCARD_EJECT_CARD});
  // Nothing else is left in the directory (the write test's file is gone).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cards_), std::filesystem::directory_iterator()), 1);

  // The layer only records the eject disposition and leaves the card in its reader, so the removal
  // has to be scripted.
  layer_.Pull("R1");
  EXPECT_TRUE(WaitForLog("SCard #1 removed!"));
}

// What each card leaves in the directory.
TEST_F(SCardMonitorTest, OutcomesOfCardsAndLowSpace) {
  const struct {
    const char* name;
    std::shared_ptr<testing_support::ScriptedCard> card;
    const char* exclude;
    uint64_t free_bytes;
    const char* file;  // the DDD file written, or null
    // A "%s" in the line stands for the cards directory, which is known only at run time and is
    // filled in below.
    const char* line;  // a log line expected
    int connects;
  } cases[] = {
      {"unsupported type", TachographCardOf(5), "", 1000 * kMegabyte, "ERR_C_20260102_0304_0102030405060708.DDD",
       "SCard: Card type 5 is not supported!", 1},
      {"excluded type", TachographCardOf(4), "4", 1000 * kMegabyte, nullptr, "SCard: ignoring equipment_type 4", 1},
      {"no tachograph", [] {
         auto card = TachographCardOf(1);
         // With gen1 empty the scripted card answers the selection of that application with 6A82,
         // the status in the expected line.
         card->gen1.clear();
         return card;
       }(),
       "", 1000 * kMegabyte, nullptr, "SCard: cannot select DF Tachograph on card (status=0x6A82) - ignoring card", 1},
      {"pulled", [] {
         auto card = TachographCardOf(1);
         // APDUs are counted from 0, so the 41st fails as not transacted. The number has to lie
         // within the download, or the card would be read to its end.
         card->pull_at = 40;
         return card;
       }(),
       "", 1000 * kMegabyte, nullptr, "SCard removed - reading aborted!", 1},
      {"little space", TachographCardOf(1), "", 80 * kMegabyte, "C_20260102_0304_A_Hakkinen_D000012345678001.DDD",
       "WARNING: Writable space on %s is only 80.0 MB!", 1},
      {"too little space", TachographCardOf(1), "", 49 * kMegabyte, nullptr,
       "ERROR: Writable space on %s is only 49.0 MB! Must be 50 MB or more for card reading to work.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SetNowForTest(1767323045000);
    // Files of the case before would otherwise be taken for this one's.
    std::filesystem::remove_all(cards_);
    // A new layer for each case starts its connects and dispositions from nothing.
    ScriptedLayer layer;
    layer.PlugReader("R1");
    SCardMonitorSetup setup;
    setup.directory = GStr(cards_.c_str());
    setup.exclude = c.exclude;
    setup.layer = &layer;
    // The reference stays valid because the table outlives the monitor, which is destroyed within
    // the pass.
    setup.free_space = [&c](const std::string&, uint64_t* bytes) {
      *bytes = c.free_bytes;
      return 0u;
    };
    setup.times.removal_wait_ms = 20;
    setup.times.stop_poll_ms = 20;
    // The log is shared by the cases, so each waits for one completion more than it already holds:
    // the third case finds 2 and waits for 3.
    const int done = log_.Count("processing completed!");
    auto monitor = std::make_unique<SCardMonitor>(std::move(setup));
    layer.Insert("R1", c.card);
    ASSERT_TRUE(WaitForLog("SCard #1 processing completed!", done + 1)) << log_.Text();
    monitor.reset();
    const std::vector<std::string> files = DddFiles(cards_);
    if (c.file) {
      EXPECT_EQ(files, std::vector<std::string>{c.file});
    } else {
      // The message is evaluated only when the check fails, so front() is not called on an empty
      // list.
      EXPECT_TRUE(files.empty()) << files.front();
    }
    std::string line = c.line;
    if (const size_t at = line.find("%s"); at != std::string::npos) line.replace(at, 2, cards_);
    // This searches the log of the earlier cases too, so a new case needs a line that no other
    // case produces.
    EXPECT_NE(log_.Text().find(line), std::string::npos) << line;
    EXPECT_EQ(layer.connects(), c.connects);
    // A card that was connected is disconnected exactly once: ejected if a file was written, even
    // an ERR_ one, and otherwise left in the reader.
    if (c.connects) {
      EXPECT_EQ(layer.dispositions(),
                std::vector<uint32_t>{c.file ? platform::SCARD_EJECT_CARD : platform::SCARD_LEAVE_CARD});
    }
  }
}

// A directory that cannot be written refuses the card before it is touched.
TEST_F(SCardMonitorTest, UnwritableDirectoryRefusesTheCard) {
  // An ordinary file at the directory's path makes writing below it fail even for root, whom
  // permission bits would not stop.
  testing_support::WriteFile(cards_, "a file where the directory should be");
  layer_.PlugReader("A");
  Start();
  layer_.Insert("A", TachographCardOf(1));
  ASSERT_TRUE(WaitForLog("SCard #1 processing completed!")) << log_.Text();
  const std::string log = log_.Text();
  // The middle of the temporary name and the error text vary, so the line is matched in two parts,
  // the second searched from where the first was found.
  const size_t line = log.find("Writing to file '" + cards_ + "/scard_");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.find(".tmp' failed: ", line), std::string::npos) << log;
  EXPECT_EQ(log.find("completed successfully"), std::string::npos) << log;
  EXPECT_EQ(layer_.connects(), 0);
}

// Known reader states follow the readers by name: unplugging the first
// reader neither reads the second one's card again nor misses a new one.
TEST_F(SCardMonitorTest, ReadersPluggedAndUnplugged) {
  layer_.PlugReader("A");
  layer_.PlugReader("B");
  Start();
  ASSERT_TRUE(WaitForLog("Detected SCard reader #2: B"));
  layer_.Insert("B", TachographCardOf(1));
  ASSERT_TRUE(WaitForLog("SCard #2 processing completed!")) << log_.Text();

  layer_.UnplugReader("A");
  // B moves from #2 to #1. Waiting for this makes sure the monitor has listed the readers without
  // A before C arrives, rather than seeing both changes as one.
  ASSERT_TRUE(WaitForLog("Detected SCard reader #1: B")) << log_.Text();
  layer_.PlugReader("C");
  ASSERT_TRUE(WaitForLog("Detected SCard reader #2: C", 1)) << log_.Text();
  layer_.Insert("C", TachographCardOf(2));
  // The number is the reader's place in the list, not the card's: B's card completed as #2
  // earlier, so C's is the second such line.
  ASSERT_TRUE(WaitForLog("SCard #2 processing completed!", 2)) << log_.Text();
  monitor_.reset();

  const std::string log = log_.Text();
  // A third insertion would mean that B's card was taken for a new one after the renumbering.
  EXPECT_EQ(log_.Count("inserted!"), 2) << log;
  EXPECT_EQ(log_.Count("removed!"), 0) << log;
  EXPECT_EQ(layer_.connects(), 2);
}

TEST_F(SCardMonitorTest, ServiceStartsLateAndStops) {
  layer_.SetService(false);
  layer_.PlugReader("A");
  layer_.PlugReader("B");
  // A first hello delay of 0 makes the monitor write its hello file while there is still no
  // service, hence the NULL in the name.
  Start("", 1000 * kMegabyte, 0);
  EXPECT_FALSE(monitor_->HasContext());
  for (int waited = 0; !std::filesystem::exists(cards_ + "/hello_NULL.txt") && waited < kMonitorWaitMs; waited += 5)
    SleepMs(5);
  EXPECT_TRUE(std::filesystem::exists(cards_ + "/hello_NULL.txt"));

  layer_.SetService(true);
  ASSERT_TRUE(WaitForLog("SmartCard support detected!")) << log_.Text();
  EXPECT_TRUE(WaitForLog("Detected SCard reader #2: B"));
  // The stop is seen either by the waiting status call (which also logs its
  // error) or by the context check before the next wait; both release the
  // context and say so.
  layer_.SetService(false);
  ASSERT_TRUE(WaitForLog("SmartCard service has stopped!")) << log_.Text();
  layer_.SetService(true);
  EXPECT_TRUE(WaitForLog("SmartCard support detected!", 2)) << log_.Text();
  // The readers are listed anew with the new context, although none was plugged in between.
  EXPECT_TRUE(WaitForLog("Detected SCard reader #2: B", 2));
}

TEST_F(SCardMonitorTest, HelloFileCountsTheReaders) {
  layer_.PlugReader("A");
  layer_.PlugReader("B");
  Start("", 1000 * kMegabyte, 0);
  for (int waited = 0; !std::filesystem::exists(cards_ + "/hello_2.txt") && waited < kMonitorWaitMs; waited += 5)
    SleepMs(5);
  EXPECT_TRUE(std::filesystem::exists(cards_ + "/hello_2.txt"));
  // With the service up from the start, even a hello file due at once has to carry the count.
  EXPECT_FALSE(std::filesystem::exists(cards_ + "/hello_NULL.txt"));
}

// A card another program holds is tried again until the monitor stops,
// which it does at once.
TEST_F(SCardMonitorTest, StopsWhileAnotherProgramHoldsTheCard) {
  layer_.PlugReader("A");
  // Set before the monitor starts, so that no connect can succeed first.
  layer_.HoldCards(true);
  Start();
  layer_.Insert("A", TachographCardOf(1));
  ASSERT_TRUE(WaitForLog("SCard #1 inserted!"));
  // At a retry interval of 20 ms this leaves time for several attempts, so the stop falls among
  // the retries.
  SleepMs(100);
  const auto stopping = std::chrono::steady_clock::now();
  monitor_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, testing_support::kStopBound);
  // The layer refuses a held card before it counts the connect, so the failed attempts do not show
  // here.
  EXPECT_EQ(layer_.connects(), 0);
  EXPECT_TRUE(DddFiles(cards_).empty());
}

}  // namespace
