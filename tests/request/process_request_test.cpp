// Requests through the engine's real entry: the error page of an engine
// that does not serve requests (and the sysinfo paths it still answers),
// the redirect of an empty path, method refusals and OPTIONS, the path
// check, the sysinfo dispatcher's access and sub-paths (the engine's own
// pages among them), the unhealthy
// report after every request, the trace an early error keeps, and a restart held off by a running request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/cache/cache.h"
#include "common/page/c_components.h"
#include "common/request/action.h"
#include "common/request/httpreq.h"
#include "common/request/session.h"
#include "tests/request/ecb_host.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::EcbHost;

// An action that waits inside the request until the test lets it go.
class WaitingAction : public GAction {
 public:
  // Signals first and waits afterwards, so the test knows the request is inside before it acts. A
  // promise can be set only once and gives its future only once, so one object serves a single
  // request.
  bool RunAction(GHttpRequest& request, const GStr&) override {
    entered.set_value();
    leave.get_future().wait();
    request.HttpOK("200 OK");
    return true;
  }
  std::promise<void> entered;
  std::promise<void> leave;
};

// An engine with two switches that a test can flip between requests: whether component definitions
// are visible, and whether requests run into a WaitingAction.
class EntryGlobal : public GGlobal {
 public:
  EntryGlobal() : GGlobal(nullptr, "entry") {}
  GComponentSource* GetComponentSource() override {
    // With the switch off the engine sees no component source, even after UseSource() has
    // installed one.
    return with_components ? GGlobal::GetComponentSource() : nullptr;
  }
  // The engine owns the action it makes.
  GAction* CreateAction() override { return wait_in_action ? (waiting = new WaitingAction) : GGlobal::CreateAction(); }
  bool with_components = false;
  bool wait_in_action = false;
  // Atomic because CreateAction() may store it on the request's thread while the test's thread
  // polls it.
  std::atomic<WaitingAction*> waiting{nullptr};
};

class ProcessRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    global_ = new EntryGlobal;
    // Start() sets this again after Init(). Tests that never start the engine rely on this call
    // alone.
    global_->SetErrorLogSetting((dir_ / "error.log").c_str());
    global_->SetInitTimeoutForTest(1000);
  }
  void TearDown() override { global_.reset(); }

  // Starts the engine; its error log stays the test's.
  void Start() {
    ASSERT_TRUE(global_->Init()) << global_->GetFailureText().c_str();
    global_->SetErrorLogSetting((dir_ / "error.log").c_str());
  }
  // Sends one request; returns what the server received.
  std::string Send(EcbHost& server, const char* method, const char* path, const char* remote = "127.0.0.1",
                   uint32_t* status = nullptr) {
    // The query is always empty here. A test that needs one calls SetRequest() itself, as
    // TheEnginesOwnPagesByTheirSubPaths does.
    server.SetRequest(method, path, "");
    server.SetVariable("REMOTE_ADDR", remote);
    const uint32_t result = global_->ProcessRequest(server.Block());
    if (status) *status = result;
    return server.Written();
  }
  std::string Send(const char* method, const char* path, const char* remote = "127.0.0.1") {
    EcbHost server;
    return Send(server, method, path, remote);
  }
  // Without a line end in the answer find() gives npos, and the whole text is returned.
  static std::string StatusLine(const std::string& written) { return written.substr(0, written.find("\r\n")); }
  std::string ErrorLog() const { return testing_support::ReadFile(dir_ / "error.log"); }
  // Gives the running engine a source directory with these files (name
  // and text) and its component definitions from there.
  void UseSource(const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string source = dir_ / "src";
    std::filesystem::create_directories(source);
    // The name is appended directly to the directory, so it must begin with a slash, as in
    // "/get.zml".
    for (const auto& [name, text] : files) testing_support::WriteFile(source + name, text);
    global_->SetSourceDir(GStr(source));
    const std::string registry_file = source + GCComponents::kName;
    refptr<GCComponents> registry = new GCComponents(GCComponents::kName, registry_file.c_str());
    registry->Flush();
    // The cache and the engine get the same registry object, so both work with one set of
    // definitions.
    global_->GetCache()->InsertObj(registry.get());
    global_->SetComponents(registry);
  }

  // Declared before global_ and so destroyed after it: the engine's error log lies in this
  // directory.
  testing_support::TempDir dir_;
  refptr<EntryGlobal> global_;
};

TEST_F(ProcessRequestTest, AnEngineThatIsNotReadyAnswersWithItsErrorPage) {
  EcbHost server;
  uint32_t status = 0;
  // Start() is not called, so the request meets an engine that was never initialized.
  const std::string written = Send(server, "POST", "/x.zml", "127.0.0.1", &status);
  EXPECT_EQ(StatusLine(written), "HTTP/1.1 500 Application Error");
  EXPECT_NE(written.find("System Information"), std::string::npos) << written;
  // Either value tells the server that the request was completed. Whether the connection stays
  // open is left to the engine.
  EXPECT_TRUE(status == platform::HSE_STATUS_SUCCESS || status == platform::HSE_STATUS_SUCCESS_AND_KEEP_CONN);
}

TEST_F(ProcessRequestTest, OnlyPathsBeginningWithSysinfoInItsOwnCaseReachTheDispatcher) {
  // The dispatcher of a not-ready engine shows the full overview, whose
  // settings block the short error page leaves out.
  const std::string full = Send("GET", "/sysinfoX");
  const std::string short_page = Send("GET", "/SYSINFO");
  EXPECT_EQ(StatusLine(full), "HTTP/1.1 500 Application Error");
  EXPECT_EQ(StatusLine(short_page), "HTTP/1.1 500 Application Error");
  // Both answers have the same status line, so only their size shows which page was sent.
  // "/sysinfoX" gets the longer one because the beginning of the path decides, while "/SYSINFO"
  // fails on its case.
  EXPECT_GT(full.size(), short_page.size()) << full << "\n----\n" << short_page;
}

TEST_F(ProcessRequestTest, AnEmptyPathIsRedirectedToTheIndexPage) {
  Start();
  const std::string written = Send("GET", "");
  EXPECT_EQ(StatusLine(written), "HTTP/1.1 302 Moved");
  EXPECT_NE(written.find("Location: /index.zml"), std::string::npos) << written;
}

TEST_F(ProcessRequestTest, UnusualMethodsNeedAHandlerAndOptionsIsAnswered) {
  Start();
  // The handler is found by the id "http_" plus the method, and it answers for a path that has no
  // file: the requests below ask for /x.zml, but /get.zml is what they get.
  UseSource({{"/_components.xml", "<components><method id='http_get' src='/get.zml' auth='false'/></components>"},
             {"/get.zml", "served by the handler"}});
  struct Case {
    bool components;
    const char* method;
    const char* status;
    // Searched for in the whole answer, so it can also be text from the body, as in the last case.
    const char* header;
  } cases[] = {
      {false, "OPTIONS", "HTTP/1.1 405 Method Not Allowed", "Allow: GET, PUT, POST, OPTIONS"},
      {true, "PUT", "HTTP/1.1 405 Method Not Allowed", "Allow: GET, PUT, POST, OPTIONS"},
      {true, "OPTIONS", "HTTP/1.1 200 OK", "Public: OPTIONS, GET, HEAD, POST\r\n"},
      {true, "get", "HTTP/1.1 200 OK", "served by the handler"},
  };
  for (const Case& c : cases) {
    // Changed for each case on the running engine. OPTIONS shows the effect: refused with 405
    // without components, answered with 200 with them.
    global_->with_components = c.components;
    const std::string written = Send(c.method, "/x.zml");
    EXPECT_EQ(StatusLine(written), c.status) << c.method;
    EXPECT_NE(written.find(c.header), std::string::npos) << c.method << "\n" << written;
  }
  global_->with_components = true;
  const std::string options = Send("OPTIONS", "/x.zml");
  EXPECT_NE(options.find("Allow: OPTIONS, GET, HEAD, POST\r\n"), std::string::npos);
  EXPECT_NE(options.find("Content-Length: 0\r\n"), std::string::npos) << "no body";
  const std::string refused = Send("PUT", "/x.zml");
  EXPECT_NE(refused.find("The specified method <b>PUT</b> is not allowed for the path <b>/x.zml</b>"),
            std::string::npos);
}

TEST_F(ProcessRequestTest, RelativeAndForeignPathsAreForbidden) {
  Start();
  // One path for each kind of refusal: a parent directory, a name beginning with a dot, a percent
  // sign, and angle brackets. None of these files exists, so 403 instead of 404 shows that the
  // check comes before the lookup.
  for (const char* path : {"/a/../b.zml", "/.hidden", "/a%2e.zml", "/<b>.zml"}) {
    const std::string written = Send("GET", path);
    EXPECT_EQ(StatusLine(written), "HTTP/1.1 403 Forbidden") << path;
    EXPECT_NE(written.find("contains unacceptable characters"), std::string::npos) << path;
  }
  // The error page quotes the path, so its angle brackets must arrive as entities and not as
  // markup.
  EXPECT_NE(Send("GET", "/<b>.zml").find("The requested path '/&lt;b&gt;.zml'"), std::string::npos);
  // 404 means that the path passed the character check and was looked up: a space and a byte above
  // 127 are accepted.
  EXPECT_EQ(StatusLine(Send("GET", "/public/a b/\xE5.zml")), "HTTP/1.1 404 Not Found") << "admitted";
}

TEST_F(ProcessRequestTest, TheDispatcherAdmitsTheListedHostsOnly) {
  Start();
  const std::string local = Send("GET", "/sysinfo");
  EXPECT_EQ(StatusLine(local), "HTTP/1.1 200 OK");
  EXPECT_NE(local.find("Expires: Thu, 01 Jan 1970 00:00:00 GMT"), std::string::npos);
  const std::string foreign = Send("GET", "/sysinfo", "192.0.2.9");
  // The reason phrase tells the refusals apart: the dispatcher says "Access Denied", the path
  // check says "Forbidden".
  EXPECT_EQ(StatusLine(foreign), "HTTP/1.1 403 Access Denied");
  EXPECT_NE(foreign.find("You do not have enough rights to access the path <b>/sysinfo</b>"), std::string::npos);
  for (const char* path : {"/sysinfo/nothing", "/sysinfo/app"}) {
    const std::string unknown = Send("GET", path);
    EXPECT_EQ(StatusLine(unknown), "HTTP/1.1 404 Not Found") << path;
    EXPECT_NE(unknown.find("was not found: Path not supported!"), std::string::npos) << path;
  }
  // The nine characters are the slash and "appscope", so the X behind them does not matter, while
  // "/app" above is too short. Only the absence of the refusal text is checked, not the status.
  EXPECT_EQ(Send("GET", "/sysinfo/APPSCOPEX").find("Path not supported!"), std::string::npos)
      << "the application scope's page, by the first nine characters in any case";
}

TEST_F(ProcessRequestTest, TheEnginesOwnPagesByTheirSubPaths) {
  Start();
  // The error texts show how far a path got. "/sysinfo/rrd" without its last slash is unknown to
  // the dispatcher, while "/sysinfo/rrd/other" reaches the RRD page, which refuses it. "threads"
  // must match in full, but "db" also admits "dbx".
  const struct {
    const char* path;
    const char* status;
    const char* text;
  } cases[] = {
      {"/sysinfo/threads", "200 OK", "<title>Sysinfo: Threads</title>"},
      {"/sysinfo/THREADS", "200 OK", "<title>Sysinfo: Threads</title>"},
      {"/sysinfo/threads2", "404 Not Found", "Path not supported!"},
      {"/sysinfo/threads?cancel=none", "200 OK", "<title>Sysinfo: Threads</title>"},
      {"/sysinfo/db", "200 OK", "<title>Sysinfo: Database Contexts</title>"},
      {"/sysinfo/dbx", "200 OK", "<title>Sysinfo: Database Contexts</title>"},
      {"/sysinfo/Database", "200 OK", "<title>Sysinfo: Database Contexts</title>"},
      {"/sysinfo/dns", "200 OK", "<title>Sysinfo: DNS Cache</title>"},
      {"/sysinfo/com", "200 OK", "<title>Sysinfo: COM Entities</title>"},
      {"/sysinfo/rrd/", "200 OK", "<title>Sysinfo: RRD Graphs</title>"},
      {"/sysinfo/rrd/other", "404 Not Found", "Invalid path!"},
      {"/sysinfo/rrd/reqs-2h.png", "404 Not Found", "RRDtool or Log Dir missing!"},
      {"/sysinfo/rrd", "404 Not Found", "Path not supported!"},
  };
  for (const auto& test : cases) {
    const std::string path = test.path;
    const size_t query = path.find('?');
    EcbHost server;
    // Without a "?" query is npos, and substr(0, npos) gives the whole path. The temporary strings
    // behind both c_str() calls live until SetRequest() returns.
    server.SetRequest("GET", path.substr(0, query).c_str(), query == std::string::npos ? "" : path.substr(query + 1).c_str());
    server.SetVariable("REMOTE_ADDR", "127.0.0.1");
    global_->ProcessRequest(server.Block());
    const std::string written = server.Written();
    EXPECT_EQ(std::string("HTTP/1.1 ") + test.status, StatusLine(written)) << test.path;
    EXPECT_NE(std::string::npos, written.find(test.text)) << test.path << "\n" << written;
  }
}

// Where no access rights are kept, only the host list admits: a session,
// even a valid one, does not let a host outside it in.
TEST_F(ProcessRequestTest, AHostOutsideTheListIsRefusedWhereNoRightsAreKept) {
  Start();
  const refptr<GSession> session = global_->GetSessionManager()->Create(nullptr, 0);
  ASSERT_TRUE(session);
  // The cookie holds the session's id with its token directly behind it, with no separator.
  const std::string cookie = std::string("SESSION=") + session->GetId().c_str() + session->GetToken().c_str();
  // No cookie, a valid one, and the right id with a wrong token: all three must get the same
  // refusal, so the answer does not reveal whether the session exists.
  for (const std::string& raw :
       {std::string(), "Cookie: " + cookie + "\r\n",
        "Cookie: SESSION=" + std::string(session->GetId().c_str()) + "wrongtokenxxxxx\r\n"}) {
    for (const char* path : {"/sysinfo", "/sysinfo/restart"}) {
      EcbHost server;
      server.SetVariable("ALL_RAW", raw);
      EXPECT_EQ(StatusLine(Send(server, "GET", path, "192.0.2.9")), "HTTP/1.1 403 Access Denied") << raw << path;
    }
  }
}

TEST_F(ProcessRequestTest, AnUnhealthyEngineSaysSoAfterEveryRequest) {
  Start();
  global_->MarkUnhealthy("worn out");
  // Two rounds, because the report must be repeated for each request and not sent just once.
  for (int i = 0; i < 2; ++i) {
    EcbHost server;
    Send(server, "GET", "/x.zml");
    const std::vector<uint32_t> calls = server.SupportCalls();
    // Must stop the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(calls.empty());
    // The report has to be the last call, after those that belong to the answer itself.
    EXPECT_EQ(calls.back(), platform::HSE_REQ_REPORT_UNHEALTHY) << i;
  }
  EcbHost refusing;
  // When the server rejects the report, the engine has to leave a line in its error log.
  refusing.FailSupport(platform::HSE_REQ_REPORT_UNHEALTHY, 1);
  Send(refusing, "GET", "/x.zml");
  EXPECT_NE(ErrorLog().find("*** IIS ServerSupportFunction HSE_REQ_REPORT_UNHEALTHY failed:"), std::string::npos);
}

TEST_F(ProcessRequestTest, AnEarlyErrorKeepsItsTrace) {
  Start();
  testing_support::TempDir traces("fennor_early_");
  global_->SetLogDirectory(traces.path().c_str());
  global_->SetTraceOptions(1);
  // Fresh threads get tracers with these options.
  std::thread([&] { Send("GET", "/.hidden"); }).join();
  int early = 0;
  for (const auto& entry : std::filesystem::directory_iterator(traces.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("early_error_", 0) == 0 && name.ends_with(".err")) ++early;
  }
  EXPECT_EQ(early, 1);
  // The directory in traces goes when this test's body ends, but the engine lives on until
  // TearDown(), so tracing is turned off first.
  global_->SetTraceOptions(0);
}

TEST_F(ProcessRequestTest, ARestartWaitsForTheRunningRequest) {
  // Set before the request is sent, so that CreateAction() hands out the waiting action.
  global_->wait_in_action = true;
  Start();
  std::string written;
  std::thread request_thread([&] {
    EcbHost server;
    written = Send(server, "GET", "/x.zml");
  });
  while (!global_->waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  WaitingAction& waiting = *global_->waiting;
  // The pointer only shows that the action was made. This wait makes sure the request is inside
  // RunAction() before Restart() is tried.
  waiting.entered.get_future().wait();
  EXPECT_FALSE(global_->Restart()) << "a request runs";
  // The refused restart must leave the engine as it was, still able to finish the request.
  EXPECT_TRUE(global_->IsInitialized());
  // Has to come before join(), or both threads would wait for each other. The engine owns the
  // action, so it is not touched after this.
  waiting.leave.set_value();
  request_thread.join();
  // Read only after join(): written is a plain string filled by the other thread.
  EXPECT_EQ(StatusLine(written), "HTTP/1.1 200 OK");
  EXPECT_TRUE(global_->Restart());
  // A restart that succeeds leaves the engine not ready, so this is checked last.
  EXPECT_FALSE(global_->IsReady());
}

}  // namespace
