// The statistics database with the real rrdtool: the database made from a
// minute before the oldest record on (so minutes that ended before it was
// made are kept), three minutes and a minute without requests read back
// with "rrdtool fetch", and the minutes discarded without the settings or
// with an rrdtool that cannot run.
#include "common/host/rrdstats.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/command_output.h"
#include "tests/host/rrd_fixture.h"
#include "tests/scoped_clock.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

namespace {

class RRDStatsTest : public RRDSettingsTest {
 protected:
  // Four finished minutes ending at base + 60, + 120, + 180 (no requests)
  // and + 240: 3, 1, 0 and 1 requests.
  void RecordMinutes(int64_t base) {
    const int requests[] = {3, 1, 0, 1};
    for (int minute = 0; minute < 4; ++minute) {
      ScopedNow now((base + minute * 60 + 5) * 1000);
      global_->GetCurrentStats();
      for (int i = 0; i < requests[minute]; ++i) global_->AddRequestStats(1, 0, 100.0 * (i + 1), 6.0, 12.0);
    }
    ScopedNow after((base + 4 * 60 + 5) * 1000);
    global_->GetCurrentStats();  // the fourth minute is finished
  }

  // Writes the finished minutes at the end of RecordMinutes(base): the
  // clock stays where the records were made.
  void Flush(int64_t base) {
    ScopedNow now((base + 4 * 60 + 5) * 1000);
    FlushRRD(global_.get(), nullptr);
  }

  // Whether no finished minute waits at the time given (seconds).
  bool NothingFinished(int64_t at) {
    ScopedNow now(at * 1000);
    RRDStatsRecord* left = global_->TakeFinishedStats();
    FreeChain(left);
    return left == nullptr;
  }

  // The averages rrdtool fetch gives per minute end: data source -> value.
  std::map<int64_t, std::map<std::string, std::string>> Fetch(int64_t start, int64_t end) {
    std::istringstream lines(testing_support::ProgramOutput({kRRDTool, "fetch", dir_ / "stats.rrd", "AVERAGE", "-r", "60",
                                                             "-s", std::to_string(start), "-e", std::to_string(end)}));
    std::string header;
    std::getline(lines, header);
    std::vector<std::string> names;
    std::istringstream header_words(header);
    for (std::string name; header_words >> name;) names.push_back(name);
    std::map<int64_t, std::map<std::string, std::string>> values;
    for (std::string line; std::getline(lines, line);) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::istringstream words(line.substr(colon + 1));
      auto& row = values[std::stoll(line.substr(0, colon))];
      for (const std::string& name : names) words >> row[name];
    }
    return values;
  }

};

// A value of rrdtool's "%e" output as a number (NaN stays text).
double Number(const std::string& text) { return text == "-nan" || text == "nan" ? -1 : std::stod(text); }

TEST_F(RRDStatsTest, MinutesBeforeTheCreationAreWrittenAndReadBack) {
  Settings(kRRDTool, dir_.path());
  const int64_t now = platform::NowSeconds();
  const int64_t base = now - now % 60 - 600;  // all four minutes ended before the creation
  RecordMinutes(base);
  Flush(base);
  EXPECT_EQ(std::string::npos, ErrorLog().find("RRD database")) << ErrorLog();
  EXPECT_TRUE(NothingFinished(base + 245)) << "written and freed";
  const auto values = Fetch(base, base + 240);
  ASSERT_EQ(1u, values.count(base + 60)) << "the first minute is there";
  const struct {
    int64_t end;
    double requests;  // per second (ABSOLUTE)
    double walltime;  // the average per request, -1 for unknown
  } minutes[] = {{base + 60, 3.0 / 60, 200.0}, {base + 120, 1.0 / 60, 100.0}, {base + 180, 0, -1},
                 {base + 240, 1.0 / 60, 100.0}};
  for (const auto& minute : minutes) {
    auto row = values.at(minute.end);
    EXPECT_NEAR(minute.requests, Number(row["requests"]), 1e-6) << minute.end;
    EXPECT_NEAR(minute.requests, Number(row["cache_hits"]), 1e-6) << minute.end;
    EXPECT_NEAR(0, Number(row["parsed_reqs"]), 1e-6) << minute.end;
    EXPECT_NEAR(minute.walltime, Number(row["walltime"]), 1e-6) << minute.end;
  }
  // Later minutes go into the existing database.
  RecordMinutes(base + 240);
  Flush(base + 240);
  EXPECT_EQ(std::string::npos, ErrorLog().find("RRD database")) << ErrorLog();
  const auto later = Fetch(base + 240, base + 420);
  EXPECT_NEAR(3.0 / 60, Number(later.at(base + 300).at("requests")), 1e-6);
  EXPECT_NEAR(1.0 / 60, Number(later.at(base + 360).at("requests")), 1e-6);
}

TEST_F(RRDStatsTest, TheCommandLinesAsData) {
  RRDStatsRecord record;
  record.end = 1800000060;
  record.requests = 4;
  record.cache_hits = 1;
  record.parsed_requests = 3;
  record.concurrent_peak = 2;
  record.queued = 0.25;
  record.wall_time = 410;
  record.kernel_time = 7.25;
  record.user_time = 8;
  const auto update = RRDUpdateCommand("rrdtool", "/logs/stats.rrd", record);
  EXPECT_EQ((std::vector<std::string>{"rrdtool", "update", "/logs/stats.rrd", "-t",
                                      "requests:cache_hits:parsed_reqs:concur_reqs:queued_reqs:walltime:kerneltime:"
                                      "usertime",
                                      "1800000060:4:1:3:2:0.250:102.5:7.2:8.0"}),
            update);
  record.requests = 0;
  EXPECT_EQ("1800000060:0:1:3:2:0.250:U:7.2:8.0", RRDUpdateCommand("rrdtool", "f", record).back());
  const auto create = RRDCreateCommand("rrdtool", "f", 1800000000);
  ASSERT_EQ(25u, create.size());
  EXPECT_EQ((std::vector<std::string>{"rrdtool", "create", "f", "-b", "1800000000", "-s", "60"}),
            std::vector<std::string>(create.begin(), create.begin() + 7));
  EXPECT_EQ("DS:requests:ABSOLUTE:300:0:U", create[7]);
  EXPECT_EQ("RRA:MAX:0.9999:1440:1800", create.back());
}

TEST_F(RRDStatsTest, MinutesAreDiscardedWithoutSettingsOrRRDTool) {
  const int64_t now = platform::NowSeconds();
  int64_t base = now - now % 60 - 1800;
  const struct {
    std::string rrdtool;
    std::string log_dir;
    const char* logged;
  } cases[] = {{"", dir_.path(), nullptr},
               {kRRDTool, "", nullptr},
               {"/nonexistent/rrdtool", dir_.path(), "Cannot create RRD database: Exec of /nonexistent/rrdtool"},
               {"/bin/false", dir_.path(), "Cannot create RRD database: Exec of /bin/false returned 1"}};
  for (const auto& test : cases) {
    Settings(test.rrdtool, test.log_dir);
    base += 300;
    RecordMinutes(base);
    Flush(base);
    EXPECT_TRUE(NothingFinished(base + 245)) << test.rrdtool << " " << test.log_dir;
    if (test.logged) {
      EXPECT_NE(std::string::npos, ErrorLog().find(test.logged)) << "log: " << ErrorLog();
    }
  }
  EXPECT_EQ(std::string::npos, ErrorLog().find("Cannot update")) << "no database, no updates";
}

}  // namespace
