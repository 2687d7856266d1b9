// The smart-card monitor's thread against the main thread: cards inserted
// and pulled, readers plugged and unplugged and the service switched while
// the monitor reads, and the monitor destroyed at any moment of it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "service/scardmon.h"
#include "tests/service/program.h"
#include "tests/service/tachograph_cards.h"
#include "tests/temp_dir.h"

namespace {

TEST(SCardMonitorStressTest, StopsCleanlyWhateverItIsDoing) {
  testing_support::TempDir dir("fennor_scard_stress_");
  for (int round = 0; round < 20; ++round) {
    testing_support::ScriptedLayer layer;
    layer.PlugReader("A");
    SCardMonitorSetup setup;
    setup.directory = GStr((dir / "cards").c_str());
    setup.layer = &layer;
    setup.free_space = [](const std::string&, uint64_t* bytes) {
      *bytes = uint64_t{1} << 40;
      return 0u;
    };
    setup.times.first_hello_ms = round % 3 == 0 ? 0 : 3600000;
    setup.times.context_retry_ms = 1;
    setup.times.removal_wait_ms = 1;
    setup.times.stop_poll_ms = 5;
    auto monitor = std::make_unique<SCardMonitor>(std::move(setup));
    for (int step = 0; step < round % 5 + 1; ++step) {
      layer.Insert("A", testing_support::TachographCardOf(1 + step % 4));
      testing_support::SleepMs(round % 4);
      if (step % 2) layer.PlugReader("B" + std::to_string(step));
      if (round % 7 == 3) layer.SetService(step % 2 == 0);
      layer.Pull("A");
    }
    monitor.reset();
  }
}

}  // namespace
