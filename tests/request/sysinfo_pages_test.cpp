// The sysinfo pages of the request layer through the engine's real entry:
// the sub-path table, the restart switch (its form, a restart, and an exit
// that asks the host to stop), the cache view, the session list and page
// (sorted, escaped), the application's and a session's variables, the
// rates page, and the log browser (listing, redirects, the window by size,
// by dates and by pattern, the current logs, and every refusal: names
// leaving the log directory, missing and unopenable files, bad and runaway
// patterns).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/datetime.h"
#include "common/base/errorlog.h"
#include "common/cache/cache.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "common/request/session.h"
#include "platform/files.h"
#include "tests/cache/cache_fixture.h"
#include "tests/request/ecb_host.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::EcbHost;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Starts one engine per test over a temporary directory, hands it requests built by hand, and
// compares the text it writes back, headers included. Get and Post return that text as one string,
// which small parsers split into status line, header values and body. State that has to last
// between requests, such as a session, lives in the engine and is reached through a cookie line or
// an id. The session tests skip the entry and draw the page directly, so that they can fix the
// engine clock. The log tests add files of known size and age once the base set-up has made the
// directory.
class SysinfoPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(logs_);
    global_ = new GGlobal(nullptr, "pages");
    // The error log gets a fixed name before Init, so that start-up messages have a file in the
    // temporary directory; after Init a setting with a month pattern replaces it.
    global_->SetErrorLogSetting((dir_ / "error.log").c_str());
    global_->SetInitTimeoutForTest(1000);
    // A fatal failure here makes GoogleTest skip the test body, so no page is requested from an
    // engine that did not start.
    ASSERT_TRUE(global_->Init()) << global_->GetFailureText().c_str();
    global_->SetLogDirectory(logs_.c_str());
    // The engine's own logs lie outside the browsed directory, whose
    // listing the tests know.
    global_->SetErrorLogSetting((dir_ / "error_%Y-%m.log").c_str());
    global_->SetRequestLogSetting((dir_ / "request_%Y-%m.log").c_str());
  }
  // Runs after the test body, when its local sessions and objects have already dropped their
  // references, and before the temporary directory is removed with the fixture's members.
  void TearDown() override { global_.reset(); }

  // What the server received for a GET of path with the query and the raw
  // header lines.
  std::string Get(const std::string& path, const std::string& query = "", const std::string& raw = "") {
    // Each request has a host object of its own, so two calls share only what the engine itself
    // keeps.
    EcbHost server;
    server.SetRequest("GET", path.c_str(), query.c_str());
    server.SetVariable("REMOTE_ADDR", "127.0.0.1");
    server.SetVariable("ALL_RAW", raw);
    // The answer is read as soon as this returns, so the tests count on the whole page being
    // written by then.
    global_->ProcessRequest(server.Block());
    return server.Written();
  }
  // What the server received for a POST of the form fields to path with
  // the raw header lines.
  std::string Post(const std::string& path, const std::string& fields, const std::string& raw) {
    EcbHost server;
    // The query stays empty, so the fields can reach the page only through the body.
    server.SetRequest("POST", path.c_str(), "");
    server.SetVariable("REMOTE_ADDR", "127.0.0.1");
    server.SetVariable("ALL_RAW", raw);
    server.SetBody(fields, static_cast<uint32_t>(fields.size()));
    server.SetContentType("application/x-www-form-urlencoded");
    global_->ProcessRequest(server.Block());
    return server.Written();
  }
  // The cookie line of a new session of the engine.
  std::string SessionCookie() {
    const refptr<GSession> session = global_->GetSessionManager()->Create(nullptr, 0);
    // The cookie value is the id directly followed by the token, with no separator. The line ends
    // in CRLF because it is passed on as raw header text. The local reference ends on return;
    // later requests rely on the session manager still knowing the session.
    return std::string("Cookie: SESSION=") + session->GetId().c_str() + session->GetToken().c_str() + "\r\n";
  }
  // The form fields that carry out an action of the restart page: its
  // confirm value and the token of its form, as the session's browser
  // would send them.
  std::string ConfirmedFields(const std::string& confirm, const std::string& cookie) {
    // The form is fetched with the same cookie as the later POST, because the token in it belongs
    // to that session.
    const std::string form = Body(Get("/sysinfo/restart", "", cookie));
    const std::string marker = "name=\"form_token\" value=\"";
    const size_t at = form.find(marker);
    // Without a hidden field the confirm value goes out alone, and the caller's expectations then
    // show that the action was not carried out.
    if (at == std::string::npos) return "confirm=" + confirm;
    const size_t begin = at + marker.size();
    // The token runs from just behind the marker up to the next quote, whatever its length.
    return "confirm=" + confirm + "&form_token=" + form.substr(begin, form.find('"', begin) - begin);
  }
  static std::string StatusLine(const std::string& written) { return written.substr(0, written.find("\r\n")); }
  static std::string Body(const std::string& written) {
    // The first blank line ends the headers. Later ones stay in the body, which matters for the
    // log views whose heading is itself followed by CRLF CRLF. Text without a blank line gives an
    // empty body.
    const size_t end = written.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : written.substr(end + 4);
  }
  static std::string Header(const std::string& written, const std::string& name) {
    // The leading CRLF ties the name to the start of a line, so the status line cannot match. The
    // comparison is case-sensitive.
    const size_t at = written.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // Skips the CRLF, the name, and the colon with its space: for "Location" that is 8 + 4 = 12
    // characters past the match.
    const size_t begin = at + name.size() + 4;
    return written.substr(begin, written.find("\r\n", begin) - begin);
  }

  testing_support::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it; members are initialised in the order
  // of their declaration.
  const fs::path logs_ = dir_ / "logs";
  refptr<GGlobal> global_;
};

// The rows show how much of a name counts. "resxyz" shares only "res" with restart and still
// reaches it, and "logbook" is taken by "log", but "sessio" is refused because the whole of
// "session" is needed. "SESSION" and "Cache" show that case does not matter.
TEST_F(SysinfoPagesTest, SubPathsReachTheirPagesByTheirFirstCharacters) {
  const struct {
    const char* path;
    const char* status;
    const char* text;
  } cases[] = {
      {"/sysinfo/sessions", "HTTP/1.1 200 OK", "<title>Sysinfo: Sessions</title>"},
      {"/sysinfo/SESSION", "HTTP/1.1 200 OK", "<title>Sysinfo: Sessions</title>"},
      {"/sysinfo/sessio", "HTTP/1.1 404 Not Found", "Path not supported!"},
      {"/sysinfo/rest", "HTTP/1.1 200 OK", "Restart Confirmation"},
      {"/sysinfo/resxyz", "HTTP/1.1 200 OK", "Restart Confirmation"},
      {"/sysinfo/rates", "HTTP/1.1 200 OK", "Sysinfo</a>: Rate Entries</h1>"},
      {"/sysinfo/funcs", "HTTP/1.1 200 OK", "Registered Functions"},
      {"/sysinfo/Cache", "HTTP/1.1 200 OK", "Server Cache"},
      {"/sysinfo/cache.txt", "HTTP/1.1 200 OK", "Server Cache"},
      {"/sysinfo/logbook", "HTTP/1.1 302 Moved", "Location: /sysinfo/log/"},
  };
  for (const auto& c : cases) {
    const std::string written = Get(c.path);
    EXPECT_EQ(StatusLine(written), c.status) << c.path;
    EXPECT_NE(written.find(c.text), std::string::npos) << c.path << "\n" << written;
  }
}

// The functions page lists every row of both general tables, each as the
// registry writes its signature.
TEST_F(SysinfoPagesTest, TheFunctionsPageListsEveryRowOfTheGeneralTables) {
  const std::string page = Body(Get("/sysinfo/funcs"));
  std::istringstream rows(ReadFile(std::string(FENNOR_FIXTURES_DIR) + "/funcs/general_tables.txt"));
  int listed = 0;
  for (std::string row; std::getline(rows, row);) {
    // Blank lines, lines starting with # and lines starting with [ are not function rows.
    if (row.empty() || row[0] == '#' || row[0] == '[') continue;
    // Only the part before the parenthesis is put in capitals; the parameters keep their spelling.
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (size_t i = 0; i < row.size() && row[i] != '('; ++i) row[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(row[i])));
    EXPECT_NE(page.find("<tr><td>" + row + "</td>"), std::string::npos) << row;
    ++listed;
  }
  // The count of both tables together, 402. Without it a fixture that was cut short or empty would
  // pass, since the loop would simply check fewer rows.
  EXPECT_EQ(listed, 209 + 193);
}

TEST_F(SysinfoPagesTest, TheRestartFormAndTheRestartItEngages) {
  // No cookie is sent, so the form has no hidden token field, and a confirm value other than the
  // known ones just shows the form again. The exact comparison covers both.
  EXPECT_EQ(Body(Get("/sysinfo/restart", "confirm=maybe")),
            "<html><head><title>Sysinfo: Restart</title></head>\n<body bgcolor=\"#ffffff\"><h1><a "
            "href=\"/sysinfo\">Sysinfo</a>: Restart Confirmation</h1>\n<form method=\"post\" "
            "action=\"/sysinfo/restart\">\n<p><input "
            "type=\"checkbox\" name=\"confirm\" value=\"true\">&nbsp;Yes, I wish to restart the application!</p>\n"
            "<input type=\"submit\" value=\"Submit\">\n</form>\n<hr>\n</body></html>\n");
  const std::string cookie = SessionCookie();
  const std::string form = Body(Get("/sysinfo/restart", "", cookie));
  EXPECT_NE(form.find("<form method=\"post\" action=\"/sysinfo/restart\">\n<input type=\"hidden\" "
                      "name=\"form_token\" value=\""),
            std::string::npos)
      << form;
  // Drawing the form, even with a session, must not start anything.
  EXPECT_FALSE(global_->IsRestartPending());
  // The form's checkbox sends "true"; the capitals here show that the value is compared without
  // regard to case.
  const std::string written = Post("/sysinfo/restart", ConfirmedFields("TRUE", cookie), cookie);
  EXPECT_EQ(StatusLine(written), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(written),
            "<html><head><title>Sysinfo: Restart</title>\n<meta http-equiv=\"refresh\" content=\"5;url=/sysinfo\">\n"
            "</head>\n<body bgcolor=\"#ffffff\"><h1><a href=\"/sysinfo\">Sysinfo</a>: Restart</h1>\n<p>Application "
            "restart engaged!<br>\nNormal operations will resume in a while..</p>\n<hr>\n</body></html>\n");
  // The housekeeping thread restarts the engine once no request runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 20 ms for at most 20 s. When the time runs out the loop just ends, and the count
  // of 0 fails the check below instead of hanging the test. The steady clock keeps the limit
  // independent of changes to the system time.
  while (global_->GetRestartCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(global_->GetRestartCount(), 1);
}

TEST_F(SysinfoPagesTest, AnExitSendsThePageAndAsksTheHostToStop) {
  // Without a host that can stop, the exit is refused with a log line and
  // the engine serves on.
  const std::string cookie = SessionCookie();
  std::string written = Post("/sysinfo/restart", ConfirmedFields("Exit", cookie), cookie);
  // The page reads the same whether the exit is refused or carried out, so the log line and the
  // callback's counter are what tell the two apart.
  EXPECT_NE(Body(written).find("Application restart engaged!"), std::string::npos);
  // The setting holds a pattern with year and month; ExpandLogName turns it into the name of the
  // file now being written.
  EXPECT_NE(ReadFile(ExpandLogName(global_->GetErrorLogSetting())).find("cannot be stopped from here"),
            std::string::npos);
  int stops = 0;
  global_->SetStopCallback([&stops] { ++stops; });
  written = Post("/sysinfo/restart", ConfirmedFields("exit", cookie), cookie);
  EXPECT_EQ(StatusLine(written), "HTTP/1.1 200 OK");
  EXPECT_NE(Body(written).find("Application restart engaged!"), std::string::npos);
  // The callback has run by the time the request returns, and exactly once.
  EXPECT_EQ(stops, 1);
  // An exit is not a restart in disguise: none is left pending, and the engine goes on serving
  // until the host acts on the callback.
  EXPECT_FALSE(global_->IsRestartPending());
  EXPECT_TRUE(global_->IsReady());
}

TEST_F(SysinfoPagesTest, TheCacheViewShowsFlushesAndMissesObjects) {
  const std::string missing = Get("/sysinfo/cache/nothing.zml");
  EXPECT_EQ(Header(missing, "Content-Type"), "text/plain");
  EXPECT_EQ(Body(missing), "No such object in cache!\n");

  const refptr<CountingObj> kept = new CountingObj("/kept.zml", "");
  // The object is inserted under the name "/kept.zml", with the leading slash; both lookups below
  // must arrive at exactly that name.
  global_->GetCache()->InsertObj(kept.get());
  // The name, then the name without its first character.
  for (const auto& [path, query] :
       {std::pair{"/sysinfo/cache/kept.zml", ""}, {"/sysinfo/cache.txt", "object=x/kept.zml"}}) {
    // The second case asks for "x/kept.zml", which was not inserted; dropping the "x" leaves
    // "/kept.zml", which was.
    const std::string page = Get(path, query);
    EXPECT_EQ(Header(page, "Content-Type"), "text/html") << path;
    EXPECT_NE(page.find("kept.zml"), std::string::npos) << path;
    EXPECT_TRUE(Body(page).ends_with("</pre>\n<hr>\n</body></html>\n")) << page;
  }
  // Inserting and viewing may already have built the object, so the flush is measured against the
  // count at this point and not against zero.
  const int builds = kept->builds.load();
  Get("/sysinfo/cache/kept.zml", "flush=TRUE");
  EXPECT_EQ(kept->builds.load(), builds + 1) << "expired and rebuilt at once";

  const GDateTime before = global_->GetCacheFlushed();
  // The check below wants a strictly later flush time, so some milliseconds must pass between the
  // two readings.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(Get("/sysinfo/cache", "flush=true").find("Server Cache"), std::string::npos);
  EXPECT_GT(GDateTime::Compare(global_->GetCacheFlushed(), before), 0) << "everything marked changed";
}

TEST_F(SysinfoPagesTest, RatesListTheirContextsAndSortTheChosenOne) {
  // The arguments after the names are the period in seconds and the number of events. A first
  // update shows its event count as the rate: 1 for both "low" entries, 5 for "high".
  Rates& rates = global_->GetRates();
  rates.Update("test", "low", 60, 1, true);
  rates.Update("test", "low-long", 300, 1, true);
  rates.Update("test", "high", 10, 5, true);
  rates.Update("a<b>&c", "x<y>", 60, 1, true);
  const std::string list = Body(Get("/sysinfo/rates"));
  EXPECT_NE(list.find("- <a href=\"?context=test\">test</a><br>\n"), std::string::npos) << list;
  // The same name is written in two ways: percent-encoded inside the link, where a bare & would
  // start another parameter, and HTML-escaped in the visible text.
  EXPECT_NE(list.find("- <a href=\"?context=a%3Cb%3E%26c\">a&lt;b&gt;&amp;c</a><br>\n"), std::string::npos) << list;
  EXPECT_EQ(list.find("<table"), std::string::npos) << "no context chosen";

  // Two sort keys in order: R puts the smallest rate first, p breaks ties by the longest period.
  // The two entries at 1.0 therefore come as 300 and then 60, and the one at 5.0 is last.
  const std::string sorted = Body(Get("/sysinfo/rates", "context=test&sort=Rp"));
  EXPECT_NE(sorted.find("Showing entries for context <b>test</b>"), std::string::npos);
  const size_t low_long = sorted.find("<td>low-long</td><td align=\"right\">300</td><td align=\"right\">1.000000</td>");
  const size_t low = sorted.find("<td>low</td><td align=\"right\">60</td>");
  const size_t high = sorted.find("<td>high</td><td align=\"right\">10</td><td align=\"right\">5.000000</td>");
  ASSERT_NE(low_long, std::string::npos) << sorted;
  EXPECT_LT(low_long, low) << "equal rates: the longest period first";
  EXPECT_LT(low, high) << "the smallest rate first";
  EXPECT_NE(sorted.find("?sort=rp&context=test"), std::string::npos) << "the rate link reverses, keeping the context";
  // Without a sort parameter the largest rate comes first, the reverse of R.
  const std::string largest_first = Body(Get("/sysinfo/rates", "context=test"));
  EXPECT_LT(largest_first.find("<td>high</td>"), largest_first.find("<td>low</td>"));

  const std::string escaped = Body(Get("/sysinfo/rates", "context=a%3Cb%3E%26c"));
  EXPECT_NE(escaped.find("<b>a&lt;b&gt;&amp;c</b>"), std::string::npos) << escaped;
  EXPECT_NE(escaped.find("<td>x&lt;y&gt;</td>"), std::string::npos) << escaped;
  EXPECT_EQ(escaped.find("<y>"), std::string::npos);
}

// The application's and a session's variables as nested lists, their texts
// escaped: drawn by the built-ins the scope's display calls.
TEST_F(SysinfoPagesTest, TheScopePagesShowTheirVariablesAsNestedLists) {
  const refptr<ZenItem> order = ZenItem::List();
  order->ListAdd(*ZenItem::String("<script>"), "item", true);
  order->ListAdd(*ZenItem::Number(2, 0), "count", true);
  // The expected list with %s in place of the variable's name, so that one text serves both the
  // application page and the session page.
  const std::string order_html =
      "<ul>\n"
      "  <li>%s = <i>(list)</i>\n"
      "  <ul>\n"
      "    <li>item = <i>(string)</i>&lt;script&gt;\n"
      "    <li>count = <i>(number)</i>2\n"
      "  </ul>\n"
      "</ul>\n"
      "<hr></body></html>\n";
  const auto listed = [&](const char* name) {
    std::string html = order_html;
    return html.replace(html.find("%s"), 2, name);
  };

  ASSERT_NE(global_->GetAppScope(), nullptr);
  global_->GetAppScope()->SetVar("order", order.get());
  const std::string app = Get("/sysinfo/appscope");
  EXPECT_EQ(StatusLine(app), "HTTP/1.1 200 OK");
  // Comparing the end of the page from the heading on also shows that the scope holds no variable
  // besides the one set here.
  EXPECT_TRUE(Body(app).ends_with("<h1><a href=\"/sysinfo\">Sysinfo</a>: application scope</h1>\n" + listed("order")))
      << app;

  const refptr<GSession> session = global_->GetSessionManager()->Create(nullptr, 0);
  session->GetScope(false, false)->SetVar("cart", order.get());
  // The session is chosen by the id in the query; the request itself carries no cookie.
  const std::string one = Get("/sysinfo/session", std::string("id=") + session->GetId().c_str());
  EXPECT_EQ(StatusLine(one), "HTTP/1.1 200 OK");
  EXPECT_TRUE(Body(one).ends_with("<h3>Session scope</h3>\n" + listed("cart"))) << one;
  for (const std::string& page : {app, one}) EXPECT_EQ(page.find("<script>"), std::string::npos);
}

TEST_F(SysinfoPagesTest, RatesFeedOnTheEngineClock) {
  // A table of its own, apart from the engine's, so only the updates below count; the time still
  // comes from the engine's clock.
  Rates rates;
  global_->SetNow(1700000000);
  rates.Update("clock", "n", 60, 1, true);
  global_->SetNow(1700000001);
  // One second on a 60 second period keeps e^(-1/60) = 0.98347 of the old rate of 1. The new event
  // weighs in as a rate of 60 per period: 0.98347 * 1 + 0.01653 * 60 = 1.9752. With no time passed
  // nothing decays, so the next event adds exactly 1.
  EXPECT_NEAR(rates.Update("clock", "n", 60, 1, false)->GetRate(), 1.9752, 0.00005);
  // Within one engine second the events add up.
  EXPECT_NEAR(rates.Update("clock", "n", 60, 1, false)->GetRate(), 2.9752, 0.00005);
}

// The session pages, drawn for a request made here so that the engine
// clock stays where the test puts it.
class SessionPagesTest : public SysinfoPagesTest {
 protected:
  // The page for the query, the engine clock at now.
  std::string Page(const std::string& query, int64_t now) {
    const refptr<GHttpRequest> request = new GHttpRequest(nullptr, false);
    refptr<GScope> input = new GScope("input", GStr(), false, false);
    // Keeps the input scope on the request until the function returns, because Display gets only
    // the request and has to find the query's variables through it.
    GScopePusher pushed(request.get(), input.get());
    request->ParseQuery(input.get(), query.c_str());
    global_->SetNow(now);
    global_->GetSessionManager()->Display(*request);
    // The result is a copy made before the request's reference ends, so the text outlives the
    // request.
    return request->GetOutput().c_str();
  }
  // A session made at the engine time when, from a request of host.
  refptr<GSession> Make(const char* host, IdentityNode* identity, int32_t timeout, int64_t when) {
    const refptr<GHttpRequest> request = new GHttpRequest(nullptr, false);
    request->SetRemoteHost(host);
    // Create is given no host, so the request has to be the thread's current one by then for the
    // session to pick up its address.
    GThread::Current(true)->SetRequest(request.get());
    global_->SetNow(when);
    refptr<GSession> session = global_->GetSessionManager()->Create(identity, timeout);
    // Cleared again so that later work on this thread does not run under this request or its host.
    GThread::Current(true)->SetRequest(nullptr);
    return session;
  }
  static constexpr int64_t kBase = 1700000000;
};

TEST_F(SessionPagesTest, TheListIsSortedByItsKeysAndEscaped) {
  const refptr<IdentityNode> ann = new IdentityNode(5, "<ann>&co", "", "user", false);
  // old: made first, used last; busy: most requests, most time left;
  // hostile: a host that is markup, an own timeout that has run out.
  const refptr<GSession> old_one = Make("10.0.0.1", nullptr, 0, kBase);
  // Made at +60 with a timeout of 100000 s, so at +700 it has far more time left than the others.
  const refptr<GSession> busy = Make("10.0.0.2", ann.get(), 100000, kBase + 60);
  const refptr<GSession> hostile = Make("<script>x</script>", nullptr, 1, kBase + 120);
  // Raises the count of busy to 3, which puts it at the far end when sorting by requests.
  for (int i = 0; i < 3; ++i) busy->NextRequestNumber();
  global_->SetNow(kBase + 600);
  // Finding with kTouch at +600 renews the last use of the session that was made first, so order
  // by use and order by age differ.
  global_->GetSessionManager()->Find(old_one->GetId(), GSessionManager::kTouch);

  // Reduces a page to the order of its rows: each "?id=" link gives one letter, o, b or h. An id
  // that is neither old_one nor busy counts as h.
  const auto order = [&](const std::string& page) {
    std::string ids;
    for (size_t at = page.find("?id="); at != std::string::npos; at = page.find("?id=", at + 1)) {
      const std::string id = page.substr(at + 4, GSession::kKeyLength);
      ids += id == old_one->GetId().c_str() ? 'o' : id == busy->GetId().c_str() ? 'b' : 'h';
    }
    return ids;
  };
  const int64_t now = kBase + 700;
  const std::string page = Page("", now);
  // At +700 the sessions have been idle for 100 s (old), 580 s (hostile) and 640 s (busy).
  EXPECT_EQ(order(page), "ohb") << "most recently used first by default";
  EXPECT_EQ(order(Page("sort=r", now)), "hob") << "fewest requests first";
  EXPECT_EQ(order(Page("sort=R", now)), "boh") << "most requests first";
  EXPECT_EQ(order(Page("sort=T", now)), "boh") << "most time left first";
  EXPECT_EQ(order(Page("sort=c", now)), "obh") << "oldest first";
  // z and q name no column, leaving C, the newest first: made at +120, +60 and 0.
  EXPECT_EQ(order(Page("sort=zqC", now)), "hbo") << "unknown letters are skipped";

  EXPECT_NE(page.find("<td>&lt;script&gt;x&lt;/script&gt;</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>&lt;ann&gt;&amp;co</td>"), std::string::npos) << page;
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<ann>"), std::string::npos);
  const std::string hostile_row = page.substr(page.find(hostile->GetId().c_str()));
  // Made at +120 with a timeout of 1 s, it ran out long before +700. Cutting at the end of the row
  // makes sure the mark belongs to this session.
  EXPECT_NE(hostile_row.substr(0, hostile_row.find("</tr>")).find("*expired*"), std::string::npos) << hostile_row;
  // The expired session still counts: drawing the list does not remove it.
  EXPECT_NE(page.find("  Hash has 3 entries in "), std::string::npos);
  // Idle is the column sorted by default, so it is bold and its link offers the opposite
  // direction, L.
  EXPECT_NE(page.find("<th><a href=\"?sort=L\"><b>Idle</b></a></th>"), std::string::npos) << page;

  // One session's page, its host escaped.
  const std::string one = Page(std::string("id=") + hostile->GetId().c_str(), now);
  EXPECT_NE(one.find("<title>Sysinfo: Session " + std::string(hostile->GetId().c_str()) + "</title>"),
            std::string::npos);
  EXPECT_NE(one.find("Host:                &lt;script&gt;x&lt;/script&gt;\n"), std::string::npos) << one;
  EXPECT_NE(one.find("User:                -\n"), std::string::npos) << one;
  EXPECT_NE(one.find("Requests:            0\n"), std::string::npos) << one;
  // +700 less +120 is 580 s, that is 9 minutes 40.
  EXPECT_NE(one.find("(09m40s ago)\n"), std::string::npos) << one;
  EXPECT_NE(one.find("<h3>Session scope</h3>\n"), std::string::npos);
  EXPECT_TRUE(one.ends_with("<h3>Session scope</h3>\n<ul>\n</ul>\n<hr></body></html>\n")) << one;
  EXPECT_EQ(one.find("<script>"), std::string::npos);
}

// The log directory with a few files of known sizes and times.
class LogBrowserTest : public SysinfoPagesTest {
 protected:
  void SetUp() override {
    SysinfoPagesTest::SetUp();
    // Two days of time-stamped lines, one a minute, each 40 bytes.
    for (int day = 1; day <= 2; ++day) {
      for (int minute = 0; minute < 100; ++minute) {
        // 23 characters of time, " line ", the six of day and minute, " xxx" and the newline make
        // 40 bytes. 200 lines give 8000 bytes, and a line's number times 40 is its offset, which
        // Lines relies on. Changing the format breaks that sum.
        stamped_ += GStr::Printf("2026-01-%02d %02d:%02d:00.000 line %02d-%03d xxx\n", day, minute / 60,
                                 minute % 60, day, minute)
                        .c_str();
      }
    }
    WriteFile(logs_ / "stamped.log", stamped_);
    WriteFile(logs_ / "small.log", "one\ntwo\n");
    // The exact comparison of the listing shows that a name starting with a dot is left out.
    WriteFile(logs_ / ".hidden", "x");
    fs::create_directories(logs_ / "old");
    WriteFile(logs_ / "old" / "inner.log", "inner\n");
    platform::SetFileTime((logs_ / "stamped.log").string(), kBase);
    platform::SetFileTime((logs_ / "small.log").string(), kBase + 3600);
    // Set after inner.log is written, since creating a file in a directory renews the directory's
    // own time.
    platform::SetFileTime((logs_ / "old").string(), kBase - 3600);
  }
  // Expected times are formatted by the engine's own GTime, so no time zone is written into the
  // test.
  static std::string Local(int64_t t) { return GTime(t).Format("%Y-%m-%d %H:%M:%S").c_str(); }
  // The lines of the stamped file from the line of day and minute on, for
  // count lines.
  std::string Lines(int day, int minute, int count) const {
    return stamped_.substr(static_cast<size_t>(((day - 1) * 100 + minute) * 40), static_cast<size_t>(count * 40));
  }
  static constexpr int64_t kBase = 1700000000;
  std::string stamped_;
};

TEST_F(LogBrowserTest, TheListingIsSortedAndSubDirectoriesAreRedirected) {
  // The links in a listing are relative, so without the closing slash a browser would resolve
  // "old/" against the parent path.
  EXPECT_EQ(Header(Get("/sysinfo/log"), "Location"), "/sysinfo/log/");
  EXPECT_EQ(Header(Get("/sysinfo/log/old"), "Location"), "/sysinfo/log/old/");
  // S puts the smallest file first, with the directory ahead of the files. The other columns'
  // links put their own key in front and keep S as the second one.
  const std::string written = Get("/sysinfo/log/", "sort=S");
  EXPECT_EQ(StatusLine(written), "HTTP/1.1 200 OK");
  const std::string style =
      "<style>\ntable { border-collapse: collapse; }\nth { background-color: #d0d0e0; border: 1px solid #909090; "
      "font: bold 9pt Arial; }\ntd { border: 1px solid #909090; font: normal 9pt Arial; padding-left: 6px; "
      "padding-right: 6px; }\n</style>\n</head>\n<body bgcolor=\"#ffffff\">";
  EXPECT_EQ(Body(written),
            "<html><head><title>Sysinfo: Log/ Directory</title>\n" + style +
                "<h1><a href=\"/sysinfo\">Sysinfo</a>: Log/ Directory</h1>\n"
                "<br><table cellspacing=\"0\" cellpadding=\"2\">\n"
                "<tr><th><a href=\"?sort=mS\">Modified</a></th><th><a href=\"?sort=s\"><b>Size</b></a></th>"
                "<th><a href=\"?sort=nS\">Filename</a></th></tr>\n"
                "<tr><td><a href=\"old/\">old/</a></td><td align=\"right\">DIR  </td><td>" +
                Local(kBase - 3600) +
                "</td></tr>\n"
                "<tr><td><a href=\"small.log\">small.log</a> </td><td align=\"right\">8</td><td>" +
                Local(kBase + 3600) +
                "</td></tr>\n"
                "<tr><td><a href=\"stamped.log\">stamped.log</a> </td><td align=\"right\">7.81k</td><td>" +
                Local(kBase) + "</td></tr>\n</table>\n<br>\n<hr></body></html>\n");
  // Times are +3600 for small.log, 0 for stamped.log and -3600 for old/.
  const std::string by_time = Body(Get("/sysinfo/log/", "sort=mn"));
  EXPECT_LT(by_time.find(">small.log<"), by_time.find(">stamped.log<")) << "newest first";
  EXPECT_LT(by_time.find(">stamped.log<"), by_time.find(">old/<"));
  const std::string inner = Body(Get("/sysinfo/log/old/"));
  EXPECT_NE(inner.find("Log/old/ Directory</h1>"), std::string::npos) << inner;
  EXPECT_NE(inner.find("<a href=\"inner.log\">inner.log</a> "), std::string::npos) << inner;
}

TEST_F(LogBrowserTest, NamesThatLeaveTheLogDirectoryAreForbidden) {
  // Each path has ".." as a whole component: at the start, after a real directory, at the very
  // end, and between backslashes, which count as separators too.
  for (const char* path : {"/sysinfo/log/../x", "/sysinfo/log/old/../../etc/passwd", "/sysinfo/log/..",
                           "/sysinfo/log/old\\..\\..\\x"}) {
    const std::string written = Get(path);
    EXPECT_EQ(StatusLine(written), "HTTP/1.1 403 Forbidden") << path;
    EXPECT_NE(written.find("You are not allowed to access the URL"), std::string::npos) << path;
  }
  // The name gets past the check for ".." and is then simply not found, hence 404 and not 403.
  EXPECT_EQ(StatusLine(Get("/sysinfo/log/a..b")), "HTTP/1.1 404 Not Found") << "dots inside a name are fine";
}

TEST_F(LogBrowserTest, MissingAndUnopenableFilesAreReported) {
  const std::string missing = Get("/sysinfo/log/missing<b>.log");
  EXPECT_EQ(StatusLine(missing), "HTTP/1.1 404 Not Found");
  EXPECT_NE(missing.find("The requested URL <b>missing&lt;b&gt;.log</b> was not found: "), std::string::npos)
      << missing;
  // The system's text and number for ENOENT.
  EXPECT_NE(missing.find("No such file or directory (2)"), std::string::npos) << missing;
  const fs::path fifo = logs_ / "pipe.log";
  // A FIFO exists, so it is not reported as missing, yet it has no content to show. Nobody opens
  // it for writing, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Body(Get("/sysinfo/log/pipe.log")), "Could not open '" + fifo.string() + "'\n");
}

TEST_F(LogBrowserTest, AFileIsShownByItsLastKilobytesWithinItsSize) {
  const std::string written = Get("/sysinfo/log/stamped.log", "kbytes=1");
  EXPECT_EQ(StatusLine(written), "HTTP/1.1 200 OK");
  EXPECT_EQ(Header(written, "Content-Type"), "text/plain");
  EXPECT_EQ(Header(written, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Header(written, "Content-Disposition"), "inline; filename=\"stamped.log\"");
  // The last 1024 bytes begin inside a line; the view starts at the next.
  const size_t first = stamped_.find('\n', stamped_.size() - 1024) + 1;
  EXPECT_EQ(Body(written), "[showing 1k of 8k]\n\n" + stamped_.substr(first));
  EXPECT_EQ(Body(Get("/sysinfo/log/stamped.log", "kbytes=-5")), Body(written)) << "at least a kilobyte";
  // When the window covers the whole file there is no heading either.
  EXPECT_EQ(Body(Get("/sysinfo/log/stamped.log", "kbytes=99999999")), stamped_) << "at most the whole file";
  EXPECT_EQ(Body(Get("/sysinfo/log/small.log")), "one\ntwo\n");
}

TEST_F(LogBrowserTest, DatesChooseTheWindowByBinarySearch) {
  // From a time: kbytes from the first line at or after it.
  std::string body = Body(Get("/sysinfo/log/stamped.log", "date_from=2026-01-01+00:50:00&kbytes=1"));
  EXPECT_EQ(body, "[showing 1k of 8k]\n\n" + Lines(1, 50, 26)) << body;
  // The parameter is accepted under both word orders, as is the end date below.
  EXPECT_EQ(Body(Get("/sysinfo/log/stamped.log", "from_date=2026-01-01+00:50:00&kbytes=1")), body);
  // To a date without a time: every line of that date.
  body = Body(Get("/sysinfo/log/stamped.log", "date_from=2026-01-01+01:30:00&date_to=2026-01-01"));
  EXPECT_EQ(body.substr(body.find("\n\n") + 2), Lines(1, 90, 10)) << body;
  body = Body(Get("/sysinfo/log/stamped.log", "date_from=2026-01-02+00:10:00&to_date=2026-01-02+00:12:00"));
  // An end with a time is exclusive: 00:10 and 00:11 are shown, the line stamped exactly 00:12:00
  // is not.
  EXPECT_EQ(body.substr(body.find("\n\n") + 2), Lines(2, 10, 2)) << body;
}

TEST_F(LogBrowserTest, APatternShowsMatchingLinesWhole) {
  // Over ten thousand characters, to show that a matching line is not cut or split, however long
  // it is.
  const std::string long_line = "needle " + std::string(10000, 'y') + "\n";
  WriteFile(logs_ / "long.log", "hay\n" + long_line + "hay again\n");
  EXPECT_EQ(Body(Get("/sysinfo/log/long.log", "match=needle")),
            "[showing lines matching 'needle']\r\n\r\n" + long_line);
  // The + arrives as a space. The window covers the whole file, so the heading names only the
  // pattern.
  EXPECT_EQ(Body(Get("/sysinfo/log/stamped.log", "match=line+02-00[0-1]&kbytes=99999999")),
            "[showing lines matching 'line 02-00[0-1]']\r\n\r\n" + Lines(2, 0, 2));
  EXPECT_EQ(Body(Get("/sysinfo/log/stamped.log", "match=line+02-09[89]&kbytes=1")),
            "[showing 1k of 8k, lines matching 'line 02-09[89]']\r\n\r\n" + Lines(2, 98, 2));
  const std::string bad = Body(Get("/sysinfo/log/stamped.log", "match=(line"));
  EXPECT_TRUE(bad.starts_with("[Error in match argument: ")) << bad;
  // Each stamped line contains "xxx", so its absence means that none was shown.
  EXPECT_EQ(bad.find("xxx"), std::string::npos) << "no lines";
}

TEST_F(LogBrowserTest, ARunawayPatternEndsAtTheSearchLimits) {
  std::string big;
  while (big.size() < 1024 * 1024) big += std::string(3000, 'a') + "!\n";
  // Each line is 3000 times "a" and then "!". The pattern cannot match before the "!", but a
  // backtracking search would try an enormous number of ways to split the run of letters first.
  WriteFile(logs_ / "big.log", big);
  // The pattern is (a+)+$, percent-encoded because a bare + would arrive as a space. 2048
  // kilobytes take in the whole file.
  const std::string body = Body(Get("/sysinfo/log/big.log", "match=%28a%2B%29%2B%24&kbytes=2048"));
  const std::string heading = "[showing lines matching '(a+)+$']\r\n\r\n";
  ASSERT_TRUE(body.starts_with(heading)) << body.substr(0, 300);
  const std::string rest = body.substr(heading.size());
  // Either outcome is accepted, no lines or the error text, as long as the request ends and no
  // line is shown as a match.
  EXPECT_TRUE(rest.empty() || rest.starts_with("[Error in match argument: ")) << rest.substr(0, 300);
}

TEST_F(LogBrowserTest, TheCurrentLogsStandForTheirMonthsFiles) {
  // Moves the error log into the browsed directory, unlike the set-up, which keeps it outside.
  global_->SetErrorLogSetting((logs_ / "error_%Y-%m.log").c_str());
  const std::string error_log = ExpandLogName(global_->GetErrorLogSetting());
  WriteFile(error_log, "[2026-01-01 00:00:00.000 {1}] marker line\n");
  // No file has this name: it stands for the current error log, whatever its case, and leads to
  // the file named by year and month.
  const std::string written = Get("/sysinfo/log/Error.Log");
  // The header carries the name as requested, not that of the file behind it.
  EXPECT_EQ(Header(written, "Content-Disposition"), "inline; filename=\"Error.Log\"");
  EXPECT_NE(Body(written).find("marker line"), std::string::npos) << written;
  WriteFile(logs_ / "a\"b.log", "quoted\n");
  // The quote is escaped with a backslash, or it would end the quoted file name early.
  EXPECT_EQ(Header(Get("/sysinfo/log/a\"b.log"), "Content-Disposition"), "inline; filename=\"a\\\"b.log\"");
}

}  // namespace
