// The statistics graphs: names planned into spans, start texts and command
// lines (each argument one entry, without quoting); the graphs drawn by the
// real rrdtool from a database in a log directory whose name holds ":";
// the names refused with their H015 texts; what a stand-in program
// receives; and the index page.
#include "common/host/rrdgraph.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/sysutil.h"
#include "common/host/rrdstats.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "platform/clock.h"
#include "tests/host/rrd_fixture.h"
#include "tests/request/drawn_page.h"

namespace {

// These are the eight bytes every PNG file starts with. None of them is zero, so a search for this
// C string compares all eight.
constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";
// 2026-12-13 12:00:00 UTC.
constexpr int64_t kNow = 1796990400;

// Returns the refusal text of the planner; an empty string means the name was accepted and the
// plan is filled. The time is fixed at kNow, so titles and spans can be worked out exactly.
std::string Planned(const char* name, RRDGraphPlan* plan, const std::string& program = kRRDTool,
                    const std::string& log_dir = "/var/log/app") {
  return PlanRRDGraph(name, program, log_dir, kNow, plan).c_str();
}

// The argument after the option, or "(none)".
std::string After(const std::vector<std::string>& command, const std::string& option) {
  // Looks at the first occurrence only, so an option given twice, as "--font" is, would yield its
  // first value. An option standing last has no argument and counts as missing, which keeps the
  // read inside the vector.
  const auto found = std::find(command.begin(), command.end(), option);
  return found == command.end() || found + 1 == command.end() ? "(none)" : *(found + 1);
}

// Compares whole entries, not parts of them: an argument that was split, quoted or joined with its
// neighbour is not found.
bool Holds(const std::vector<std::string>& command, const std::string& argument) {
  return std::find(command.begin(), command.end(), argument) != command.end();
}

// Every case is wrong in one point only, so the text can be traced to it. The bad names come with
// a usable program, and the empty program comes with a name that is otherwise accepted.
// "disk-2h.png" has the right form but names no known graph, hence its different text.
TEST(RRDGraphPlanTest, NamesThatDrawNothing) {
  const struct {
    const char* name;
    const char* program;
    const char* refusal;
  } cases[] = {
      {"reqs.png", kRRDTool, "Illegal image!"},
      {"reqs-2h.gif", kRRDTool, "Illegal image!"},
      {"reqs.2h-x.png", kRRDTool, "Illegal image!"},
      {"reqs-h.png", kRRDTool, "Illegal image!"},
      {"reqs-2h/x.png", kRRDTool, "Illegal image!"},
      {"reqs-2h\\x.png", kRRDTool, "Illegal image!"},
      {"../reqs-2h.png", kRRDTool, "Illegal image!"},
      {"disk-2h.png", kRRDTool, "Unknown graph!"},
      {"reqs-2h.png", "", "RRDtool or Log Dir missing!"},
  };
  for (const auto& test : cases) {
    RRDGraphPlan plan;
    EXPECT_EQ(test.refusal, Planned(test.name, &plan, test.program)) << test.name;
  }
}

// The span is counted in seconds from the number and the unit, while the start text keeps the
// name's own spelling. "CPU-3MON.PNG" shows that case does not matter to the match yet survives in
// "-3MON". An unknown unit counts as hours, so "2x" gives 7200, and text after the unit stays in
// the start without changing the span: "2h x" is also 7200.
TEST(RRDGraphPlanTest, SpansAndStartTexts) {
  const struct {
    const char* name;
    const char* start;
    int64_t span;
  } cases[] = {
      {"reqs-26h.png", "-26h", 26 * 3600},
      {"reqs-2x.png", "-2x", 2 * 3600},
      {"queue-3d.png", "-3d", 3 * 86400},
      {"CPU-3MON.PNG", "-3MON", static_cast<int64_t>(3 * 30.44 * 86400)},
      {"proc-1y.png", "-1y", static_cast<int64_t>(365.24 * 86400)},
      {"reqs-2h x.png", "-2h x", 2 * 3600},
  };
  for (const auto& test : cases) {
    RRDGraphPlan plan;
    ASSERT_EQ("", Planned(test.name, &plan)) << test.name;
    EXPECT_EQ(test.start, std::string(plan.start.c_str())) << test.name;
    EXPECT_EQ(test.span, plan.span) << test.name;
    EXPECT_EQ(test.start, After(plan.command, "-s")) << test.name << ": the start is one argument";
  }
}

// The log directory here is /log:dir\x once the C++ escapes are read. It must appear unchanged in
// the output file's path, which is an argument of its own, but escaped inside DEF, where a colon
// separates the fields.
TEST(RRDGraphPlanTest, TheRequestsGraphOfADayCountsPerMinute) {
  RRDGraphPlan plan;
  ASSERT_EQ("", Planned("reqs-26h.png", &plan, kRRDTool, "/log:dir\\x"));
  const std::vector<std::string>& command = plan.command;
  const std::string title = GStr::Printf("--title=Requests %s - %s",
                                         GTime(kNow - 26 * 3600).Format("%Y-%m-%d %H:%M").c_str(),
                                         GTime(kNow).Format("%Y-%m-%d %H:%M").c_str())
                                .c_str();
  const std::vector<std::string> head = {kRRDTool, "graph", "/log:dir\\x/reqs-26h.png", "--lazy", title,
                                         "--vertical-label=requests", "--imgformat=PNG", "--width=600",
                                         "--height=120", "--font", "TITLE:11:", "--font", "LEGEND:8:",
                                         "--color=BACK#e8e8f0", "--alt-y-grid", "-s", "-26h"};
  // Has to stop the test when the command is too short, since the next line forms an iterator
  // head.size() entries past the beginning.
  ASSERT_GE(command.size(), head.size());
  EXPECT_EQ(head, std::vector<std::string>(command.begin(), command.begin() + head.size()));
  EXPECT_TRUE(Holds(command, "DEF:reqs=/log\\:dir\\\\x/stats.rrd:requests:AVERAGE")) << "the directory escaped";
  // In rrdtool's postfix notation this is (reqs - c) * 60, which turns a rate per second into one
  // per minute. With reqs at 0.5 and c at 0.1 the graph shows 24.
  EXPECT_TRUE(Holds(command, "CDEF:reqs_t=reqs,c,-,60,*"));
  EXPECT_TRUE(Holds(command, "AREA:reqs_t#2060D0:Requests\\t"));
  EXPECT_TRUE(Holds(command, "GPRINT:reqs_t:AVERAGE:Avg\\:%7.1lf/min\\t"));
  // The entries go to the program as they are, with no shell to strip quotes, so a quote in one of
  // them would become part of the title or path.
  for (const std::string& argument : command) EXPECT_EQ(std::string::npos, argument.find('"')) << argument;
}

// The span selects both the unit and the smoothing window. Three months are scaled by 86400 and
// labelled per day, three days are labelled per hour. The TREND window grows from 300 seconds (5
// minutes) for two hours to 21600 (6 hours) for three days and 604800 (7 days) for two years. The
// doubled percent sign prints a single one, as in printf.
TEST(RRDGraphPlanTest, UnitsFactorsAndTrendWindows) {
  const struct {
    const char* name;
    const char* argument;
  } cases[] = {
      {"reqs-3mon.png", "CDEF:p_t=p,86400,*"},
      {"reqs-3mon.png", "GPRINT:c_t:MAX:Max\\:%7.1lf/day"},
      {"reqs-3d.png", "GPRINT:p_t:AVERAGE:Avg\\:%7.1lf/hour\\t"},
      {"queue-2h.png", "CDEF:ravg=cur,300,TREND"},
      {"queue-3d.png", "CDEF:ravg=cur,21600,TREND"},
      {"proc-2y.png", "CDEF:wavg=wlog,604800,TREND"},
      {"proc-2y.png", "-E"},
      {"cpu-3mon.png", "GPRINT:k:AVERAGE:Avg\\:%7.1lf%%\\t"},
      {"cpu-3mon.png", "--units-exponent=0"},
  };
  for (const auto& test : cases) {
    RRDGraphPlan plan;
    ASSERT_EQ("", Planned(test.name, &plan)) << test.name;
    EXPECT_TRUE(Holds(plan.command, test.argument)) << test.name << " " << test.argument;
  }
  RRDGraphPlan plan;
  ASSERT_EQ("", Planned("cpu-3mon.png", &plan));
  // Entry 4 is the title, after the program, "graph", the output file and "--lazy". A new entry
  // before it would shift this index.
  EXPECT_EQ(std::string("--title=CPU Usage ") + GTime(kNow - plan.span).Format("%Y-%m-%d").c_str() + " - " +
                GTime(kNow).Format("%Y-%m-%d").c_str(),
            plan.command[4])
      << "months show dates without time";
}

// Takes requests through DisplayRRD instead of calling the planner, so the settings, the run of
// the program and the reply are covered together. Settings has to be called before Draw, because
// the program and the log directory are read from there.
class RRDGraphTest : public RRDSettingsTest {
 protected:
  // A sysinfo request below "/rrd/" with the query as its input scope.
  struct Page {
    std::string status;
    std::string output;
    std::string content_type;
    std::string description;  // of the H015 raised, empty when none
  };
  // Runs one request and returns what a client would see. A GFatalExc is caught inside the
  // callback, so a refusal comes back as a description and not as a failed test; its code must be
  // H015. The text is copied into the page while the exception is still held.
  Page Draw(const std::string& sub_path, const std::string& query = "") {
    Page page;
    const refptr<GHttpRequest> request = testing_support::DrawPage("/sysinfo" + sub_path, query, [&](GHttpRequest& r) {
      try {
        global_->DisplayRRD(r, sub_path.c_str());
      } catch (GFatalExc* failure) {
        GExcHolder hold(failure);
        failure->Handled();
        EXPECT_EQ("H015", std::string(failure->GetMessage()->GetCode().c_str()));
        page.description = failure->GetMessage()->GetParam("description")->GetCStr().c_str();
      }
    });
    page.status = std::to_string(request->GetStatusCode());
    page.output = std::string(request->GetOutput().view());
    // A missing header gives a null pointer, reported as an empty type.
    const GStr* type = request->ResponseHeaders().GetValue("Content-Type");
    page.content_type = type ? type->c_str() : "";
    return page;
  }

  // A statistics database in the log directory with a few minutes.
  void MakeDatabase(const std::string& log_dir) {
    // The file must be called stats.rrd, the name that the planned DEF arguments read.
    const std::string file = log_dir + "/stats.rrd";
    const int64_t now = platform::NowSeconds();
    // Rounds down to a full minute and goes back 40 minutes: at 10:47:25 the first record ends at
    // 10:07:00 and the thirtieth at 10:36:00, so none lies in the future. The database starts a
    // minute before the first record because rrdtool takes no update at or before its start time.
    const int64_t first = now - now % 60 - 40 * 60;
    Run(RRDCreateCommand(kRRDTool, file, first - 60));
    for (int minute = 0; minute < 30; ++minute) {
      RRDStatsRecord record;
      record.end = first + minute * 60;
      record.requests = minute % 5;
      record.wall_time = 80.0 * record.requests;
      record.kernel_time = 10;
      record.user_time = 30;
      Run(RRDUpdateCommand(kRRDTool, file, record));
    }
  }

  // The pointers borrow the strings of the command, which must stay unchanged until ExecProgram
  // returns, and the list ends with a null pointer. A failed ASSERT leaves only this function; the
  // caller goes on with its next command.
  static void Run(const std::vector<std::string>& command) {
    std::vector<const char*> arguments;
    for (const std::string& argument : command) arguments.push_back(argument.c_str());
    arguments.push_back(nullptr);
    ASSERT_EQ("", std::string(ExecProgram(arguments.data(), 30).c_str()));
  }
};

// The colon in the directory's name makes this the practical check of the escaping: unescaped,
// rrdtool would split the DEF at it and not find the database.
TEST_F(RRDGraphTest, TheRealRRDToolDrawsTheGraphs) {
  const std::string log_dir = dir_ / "log:dir";
  ASSERT_EQ(0, ::mkdir(log_dir.c_str(), 0700));
  Settings(kRRDTool, log_dir);
  MakeDatabase(log_dir);
  // The records were stamped from the real clock, so the engine's time is set to it as well.
  global_->SetNow(platform::NowSeconds());
  for (const char* name : {"reqs-26h.png", "cpu-3mon.png", "queue-2h.png", "proc-7d.png"}) {
    const Page page = Draw(std::string("/rrd/") + name);
    EXPECT_EQ("", page.description) << name;
    EXPECT_EQ("200", page.status) << name;
    EXPECT_EQ("image/png", page.content_type) << name;
    EXPECT_EQ(0u, page.output.find(kPngSignature)) << name;
    EXPECT_EQ(testing_support::ReadFile(log_dir + "/" + name), page.output) << name << ": the file as drawn";
  }
}

// The texts differ from the planner's for some names. Asked directly, it answers "Illegal image!"
// for reqs.png and "Unknown graph!" for disk-2h.png, but through the page both end as "Invalid
// path!".
TEST_F(RRDGraphTest, RefusedNamesAndFailures) {
  Settings(kRRDTool, dir_.path());
  const struct {
    const char* sub_path;
    const char* description;
  } cases[] = {
      {"/rrd/reqs.png", "Invalid path!"},
      {"/rrd/reqs-2h.gif", "Illegal image!"},
      {"/rrd/reqs-2h/x.png", "Illegal image!"},
      {"/rrd/other", "Invalid path!"},
      {"/rrd/disk-2h.png", "Invalid path!"},
  };
  for (const auto& test : cases) EXPECT_EQ(test.description, Draw(test.sub_path).description) << test.sub_path;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "reqs-2h")) << "nothing was drawn";

  const Page failed = Draw("/rrd/reqs-2h.png");
  EXPECT_NE(std::string::npos, failed.description.find("Exec of /usr/bin/rrdtool returned")) << failed.description
      << ": without a database rrdtool fails";
  // A path that does not exist still passes the planning, which refuses an empty program, and
  // fails only when it is run.
  Settings("/nonexistent/rrdtool", dir_.path());
  EXPECT_NE(std::string::npos, Draw("/rrd/reqs-2h.png").description.find("Exec of /nonexistent/rrdtool"));
  Settings("", dir_.path());
  EXPECT_EQ("RRDtool or Log Dir missing!", Draw("/rrd/reqs-2h.png").description);
}

// A stand-in for rrdtool that writes each argument it receives on a line
// of its own: no quote reaches it, and a start text with a blank stays one
// argument.
TEST_F(RRDGraphTest, TheProgramReceivesEachArgumentWhole) {
  const std::string record = dir_ / "arguments.txt";
  const std::string program = dir_ / "rrdtool-standin";
  // The quoted "$@" keeps an argument with a blank in one piece, and the redirection after the
  // loop opens the record once per run. The program's own name is not among the lines, so "graph"
  // comes first and the searches below can rely on a line break before their text.
  testing_support::WriteFile(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record +
                                          "'\n");
  ASSERT_EQ(0, ::chmod(program.c_str(), 0700));
  Settings(program, dir_.path());
  const Page page = Draw("/rrd/reqs-2h x.png");
  EXPECT_NE("", page.description) << "the stand-in draws no file";
  const std::string received = testing_support::ReadFile(record);
  EXPECT_EQ(std::string::npos, received.find('"')) << received;
  EXPECT_NE(std::string::npos, received.find("\n-s\n-2h x\n")) << received;
  EXPECT_NE(std::string::npos, received.find("\n--title=Requests ")) << received;
  EXPECT_NE(std::string::npos, received.find("\nAREA:reqs_t#2060D0:Requests\\t\n")) << received;
}

// The value of s is appended to each graph's name, so "-7d" yields reqs-7d.png, and the period
// equal to it is set in bold.
TEST_F(RRDGraphTest, TheIndexPage) {
  Settings(kRRDTool, dir_.path());
  const std::string head =
      "<html><head><title>Sysinfo: RRD Graphs</title></head>\n<body bgcolor=\"#ffffff\">\n"
      "<h1><a href=\"/app/sysinfo\">Sysinfo</a>: RRD Graphs</h1>\n";
  const std::string links =
      "<a href=\"?s=-2h\">2 hours</a> <a href=\"?s=-6h\">6 hours</a> <a href=\"?s=-12h\">12 hours</a> "
      "<a href=\"?s=-26h\">1 day</a> <a href=\"?s=-3d\">3 days</a> <b><a href=\"?s=-7d\">1 week</a></b> "
      "<a href=\"?s=-14d\">2 weeks</a> <a href=\"?s=-1mon\">1 month</a> <a href=\"?s=-3mon\">3 months</a> "
      "<a href=\"?s=-6mon\">6 months</a> <a href=\"?s=-1y\">1 year</a> <a href=\"?s=-2y\">2 years</a> "
      "<a href=\"?s=-3y\">3 years</a> ";
  const std::string images =
      "\n<br><br>\n<img src=\"reqs-7d.png\">\n<br clear=\"all\"><br>\n<img src=\"queue-7d.png\">\n<br "
      "clear=\"all\"><br>\n<img src=\"proc-7d.png\">\n<br clear=\"all\"><br>\n<img src=\"cpu-7d.png\">\n<br "
      "clear=\"all\"><br>\n</body></html>\n";
  const Page page = Draw("/rrd/", "s=-7d");
  EXPECT_EQ("200", page.status);
  EXPECT_EQ(head + links + images, page.output);

  // A period that is not in the list falls back to the two-hour images, yet the link for two hours
  // is not marked.
  const Page other = Draw("/rrd/index.html", "s=-5d");
  EXPECT_EQ(std::string::npos, other.output.find("<b>")) << "no period is bold";
  EXPECT_NE(std::string::npos, other.output.find("<img src=\"reqs-2h.png\">"));
  EXPECT_NE(std::string::npos, Draw("/rrd").output.find("<img src=\"cpu-2h.png\">")) << "no name: the index";
}

}  // namespace
