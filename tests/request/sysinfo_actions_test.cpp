// The sysinfo pages' actions through the engine's real entry: a restart, an
// exit, flushing the database contexts and cancelling a thread's request
// are carried out only for a POST whose form body carries the session's
// form token, as the page's own form sends it; a GET, a POST without the
// token and a POST with a wrong one show the page and change nothing.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "common/db/dbcontext.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "tests/request/served_app.h"

namespace {

using testing_support::ClientRequest;
using testing_support::ServedApp;
using testing_support::ServerAnswer;

// A thread of the engine whose context serves a request (open, its client
// connected) until the object ends.
class BusyThread {
 public:
  BusyThread() {
    thread_ = std::thread([this] {
      GThread* context = GThread::Current(true);
      request_ = new GHttpRequest(context, false);
      request_->SetClientConnected(true);
      context->SetRequest(request_.get());
      started_.set_value(context->GetThreadId());
      end_.get_future().wait();
      context->SetRequest(nullptr);
    });
    id_ = started_.get_future().get();
  }
  ~BusyThread() {
    end_.set_value();
    thread_.join();
  }
  BusyThread(const BusyThread&) = delete;
  BusyThread& operator=(const BusyThread&) = delete;
  long id() const { return id_; }
  bool aborted() const { return request_->IsAborted(); }

 private:
  std::promise<long> started_;
  std::promise<void> end_;
  refptr<GHttpRequest> request_;
  long id_ = 0;
  std::thread thread_;
};

// One action: the page whose form offers it, its path and fields, and what
// tells that it was carried out.
struct ActionCase {
  const char* name;
  const char* form_page;
  const char* path;
  // Prepares the engine; returns the action's fields and whether it acted.
  std::function<std::pair<std::string, std::function<bool()>>(ServedApp& app)> prepare;
};

// The form token a page's form carries in its hidden field, "" when none.
std::string FormToken(const std::string& page) {
  std::smatch found;
  static const std::regex kTokenField("<input type=\"hidden\" name=\"form_token\" value=\"([0-9a-f]{32})\">");
  return std::regex_search(page, found, kTokenField) ? found[1].str() : "";
}

ServerAnswer Post(ServedApp& app, const std::string& path, const std::string& body) {
  ClientRequest request;
  request.method = "POST";
  request.path = path;
  request.body = body;
  request.content_type = "application/x-www-form-urlencoded";
  return app.Send(request);
}

TEST(SysinfoActionsTest, OnlyAPostWithTheFormsTokenActs) {
  std::unique_ptr<BusyThread> busy;
  int stops = 0;
  refptr<GDBContext> probe;
  const ActionCase cases[] = {
      {"restart", "/sysinfo/restart", "/sysinfo/restart",
       [](ServedApp& app) {
         return std::make_pair(std::string("confirm=TRUE"), std::function<bool()>([&app] {
                                 return app.Engine().IsRestartPending() || app.Engine().GetRestartCount() > 0;
                               }));
       }},
      {"exit", "/sysinfo/restart", "/sysinfo/restart",
       [&stops](ServedApp& app) {
         stops = 0;
         app.Engine().SetStopCallback([&stops] { ++stops; });
         return std::make_pair(std::string("confirm=exit"), std::function<bool()>([&stops] { return stops > 0; }));
       }},
      {"database flush", "/sysinfo/db", "/sysinfo/db",
       [&probe](ServedApp& app) {
         probe = app.Engine().GetDBContext("probe", "", true);
         return std::make_pair(std::string("flush=true"), std::function<bool()>([&app, &probe] {
                                 return app.Engine().GetDBContext("probe", "", true).get() != probe.get();
                               }));
       }},
      {"thread cancel", "/sysinfo/threads", "/sysinfo/threads",
       [&busy](ServedApp&) {
         busy = std::make_unique<BusyThread>();
         return std::make_pair("cancel=" + std::to_string(busy->id()),
                               std::function<bool()>([&busy] { return busy->aborted(); }));
       }},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServedApp app;
    std::string failure;
    ASSERT_TRUE(app.Start(&failure)) << failure;
    app.LogIn();
    const auto [fields, acted] = c.prepare(app);

    const ServerAnswer by_get = app.Get(c.path, fields);
    EXPECT_EQ(by_get.status, "200 OK") << "the page is shown";
    EXPECT_FALSE(acted()) << "a GET never acts";
    EXPECT_EQ(Post(app, c.path, fields).status, "200 OK");
    EXPECT_FALSE(acted()) << "a POST without the token";
    const std::string token = FormToken(app.Get(c.form_page).body);
    ASSERT_EQ(token.size(), 32u) << app.Get(c.form_page).body;
    std::string wrong = token;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    for (const std::string& bad : {wrong, token.substr(0, 31), std::string()}) {
      Post(app, c.path, fields + "&form_token=" + bad);
      EXPECT_FALSE(acted()) << "a POST with the token " << bad;
    }
    // The token in the query of a POST is not the form's.
    ClientRequest in_query;
    in_query.method = "POST";
    in_query.path = c.path;
    in_query.query = fields + "&form_token=" + token;
    app.Send(in_query);
    EXPECT_FALSE(acted()) << "the token in the query";

    EXPECT_EQ(token, FormToken(app.Get(c.form_page).body)) << "one token for the session";
    Post(app, c.path, fields + "&form_token=" + token);
    EXPECT_TRUE(acted()) << "the form's token";
    busy.reset();
  }
}

// A client without a session with an id has no token: its forms cannot act.
TEST(SysinfoActionsTest, AClientWithoutASessionCannotAct) {
  ServedApp app;
  std::string failure;
  ASSERT_TRUE(app.Start(&failure)) << failure;
  const ServerAnswer form = app.Get("/sysinfo/restart");
  EXPECT_NE(form.body.find("<form method=\"post\" action=\"/sysinfo/restart\">"), std::string::npos) << form.body;
  EXPECT_EQ(FormToken(form.body), "");
  Post(app, "/sysinfo/restart", "confirm=true&form_token=");
  EXPECT_FALSE(app.Engine().IsRestartPending());
  EXPECT_EQ(app.Engine().GetRestartCount(), 0);
}

}  // namespace
