// URL resources through the engine's real entry: how a path is classified,
// pages, directories, static and XML files, refusals, the "_dhandler.zml"
// climb, conditional GET of pages and static files, the scopes and input of
// a top-level page, included pages with arguments, and hostile paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/base/datetime_parse.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "common/request/urlres.h"
#include "platform/clock.h"
#include "tests/request/served_app.h"

namespace {

using testing_support::ClientRequest;
using testing_support::ServedApp;
using testing_support::ServerAnswer;

class UrlResourceTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  // A new engine with these application parameters.
  void Start(const std::vector<std::pair<std::string, std::string>>& params) {
    app_.reset();
    app_ = std::make_unique<ServedApp>(params);
    std::string failure;
    ASSERT_TRUE(app_->Start(&failure)) << failure;
  }

  std::unique_ptr<ServedApp> app_;
};

TEST_F(UrlResourceTest, PathsAreClassifiedByTheirNames) {
  const struct {
    const char* path;
    GUrlResource::Kind kind;
    const char* content_type;
    const char* served_path;
    const char* path_info;
  } cases[] = {
      {"/dir/", GUrlResource::kPage, "text/html", "/dir/index.zml", ""},
      {"", GUrlResource::kPage, "text/html", "index.zml", ""},
      {"/dir", GUrlResource::kStatic, "text/plain", "/dir", ""},
      {"/a/page.zml/x/y", GUrlResource::kPage, "text/html", "/a/page.zml", "/x/y"},
      {"/a/PAGE.ZML", GUrlResource::kPage, "text/html", "/a/PAGE.ZML", ""},
      {"/a/page.zmlx", GUrlResource::kStatic, "text/plain", "/a/page.zmlx", ""},
      {"/comp.zul", GUrlResource::kComponent, "", "/comp.zul/", ""},
      {"/comp.zul/main/x", GUrlResource::kComponent, "", "/comp.zul/main/x", ""},
      {"/x.bak", GUrlResource::kRefused, "", "/x.bak", ""},
      {"/x.BAK", GUrlResource::kRefused, "", "/x.BAK", ""},
      {"/data.xml", GUrlResource::kXml, "text/xml", "/data.xml", ""},
      {"/style.XSL", GUrlResource::kXml, "text/xml", "/style.XSL", ""},
      {"/a.b/readme", GUrlResource::kStatic, "text/plain", "/a.b/readme", ""},
      {"/img.png", GUrlResource::kStatic, "text/plain", "/img.png", ""},
      {"/autoimage/button", GUrlResource::kAutoImage, "image/png", "/autoimage/button", ""},
      {"/AUTOIMAGE/button", GUrlResource::kStatic, "text/plain", "/AUTOIMAGE/button", ""},
      {"/_private/x.zml", GUrlResource::kPage, "text/html", "/_private/x.zml", ""},
  };
  const refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
  for (const auto& c : cases) {
    GUrlResource resource(*request, c.path, false);
    const GUrlResource::KindRow* row = resource.GetKindRow();
    ASSERT_NE(row, nullptr) << c.path;
    EXPECT_EQ(row->kind, c.kind) << c.path;
    EXPECT_STREQ(row->content_type, c.content_type) << c.path;
    EXPECT_EQ(resource.GetPath(), c.served_path) << c.path;
    EXPECT_EQ(resource.GetPathInfo(), c.path_info) << c.path;
  }
}

TEST_F(UrlResourceTest, PagesDirectoriesAndStaticFilesAreServed) {
  app_->LogIn();
  app_->Write("/dir/index.zml", "index of dir");
  app_->Write("/a/page.zml", "page with info $request::path_info");
  app_->Write("/static.txt", "plain bytes");
  app_->Write("/a/data.xml", "<data/>");
  app_->Write("/_private/x.zml", "private");
  app_->Write("/x.bak", "backup");
  const struct {
    const char* path;
    const char* status;
    const char* body_part;
    const char* content_type;
  } cases[] = {
      {"/dir/", "200 OK", "index of dir", "text/html"},
      {"/dir", "302 Moved", "/dir/", "text/html"},
      {"/nothing", "404 Not Found", "The requested URL <b>/nothing</b> was not found", "text/html"},
      {"/a/page.zml/x/y", "200 OK", "page with info /x/y", "text/html"},
      {"/a/page.zmlx", "404 Not Found", "/a/page.zmlx", "text/html"},
      {"/static.txt", "200 OK", "plain bytes", "text/plain"},
      {"/a/data.xml", "200 OK", "<data/>", "application/xml"},
      {"/_private/x.zml", "403 Forbidden", "You are not allowed to access the URL <b>/_private/x.zml</b>", "text/html"},
      {"/a/_b.zml", "403 Forbidden", "/a/_b.zml", "text/html"},
      {"/x.bak", "403 Forbidden", "/x.bak", "text/html"},
      {"/x.BAK", "403 Forbidden", "/x.BAK", "text/html"},
      {"/comp.zul", "404 Not Found", "The requested URL <b>/comp.zul</b> was not found", "text/html"},
      {"/autoimage/button", "404 Not Found", "/autoimage/button", "text/html"},
  };
  for (const auto& c : cases) {
    const ServerAnswer answer = app_->Get(c.path);
    EXPECT_EQ(answer.status, c.status) << c.path << "\n" << answer.written;
    EXPECT_NE(answer.written.find(c.body_part), std::string::npos) << c.path << "\n" << answer.written;
    EXPECT_EQ(answer.Header("Content-Type").rfind(c.content_type, 0), 0u) << c.path << "\n" << answer.written;
  }
  EXPECT_EQ(app_->Get("/dir").Header("Location"), "/dir/");
}

TEST_F(UrlResourceTest, AMissingPathClimbsToTheNearestHandler) {
  app_->LogIn();
  const struct {
    const char* handler;
    const char* path_info;
  } cases[] = {
      {"/a/b/_dhandler.zml", "/c.zml"},
      {"/a/_dhandler.zml", "/b/c.zml"},
      {"/_dhandler.zml", "/a/b/c.zml"},
  };
  const ServerAnswer none = app_->Get("/a/b/c.zml");
  EXPECT_EQ(none.status, "404 Not Found");
  EXPECT_NE(none.body.find("The requested URL <b>/a/b/c.zml</b> was not found"), std::string::npos) << none.body;
  // The deepest handler first: each case adds a handler further up and
  // removes the ones below.
  for (const auto& c : cases) {
    for (const auto& other : cases) std::filesystem::remove(app_->Source() + other.handler);
    app_->Write(c.handler, "handled $request::path_info");
    app_->PassPollInterval();
    const ServerAnswer answer = app_->Get("/a/b/c.zml");
    EXPECT_EQ(answer.status, "200 OK") << c.handler << "\n" << answer.written;
    EXPECT_EQ(answer.body, std::string("handled ") + c.path_info) << c.handler;
  }
  const ServerAnswer xml = app_->Get("/a/x.xml");
  EXPECT_EQ(xml.status, "200 OK");
  EXPECT_EQ(xml.Header("Content-Type"), "text/xml") << "the handler answers as the requested path";
  EXPECT_EQ(xml.body, "handled /a/x.xml");
  EXPECT_EQ(app_->Get("/_dhandler.zml").status, "403 Forbidden") << "a handler is never served directly";
}

TEST_F(UrlResourceTest, HostilePathsAreRefusedOrNotFound) {
  app_->LogIn();
  app_->Write("/secret.zml", "inside");
  const std::filesystem::path outside = std::filesystem::path(app_->Source()).parent_path() / "outside.zml";
  testing_support::WriteFile(outside, "OUTSIDE");
  const std::string long_path = "/" + std::string(1022, 'a');
  const struct {
    std::string path;
    const char* status;
  } cases[] = {
      {"/a/../b.zml", "403 Forbidden"},
      {"/../outside.zml", "403 Forbidden"},
      {"/%2e%2e/outside.zml", "403 Forbidden"},
      {"/.git/x", "403 Forbidden"},
      {"/_dhandler.zml", "403 Forbidden"},
      {"/\xC3\xA4.zml", "403 Forbidden"},
      {long_path, "404 Not Found"},
  };
  for (const auto& c : cases) {
    const ServerAnswer answer = app_->Get(c.path);
    EXPECT_EQ(answer.status, c.status) << c.path.substr(0, 40);
    EXPECT_EQ(answer.body.find("OUTSIDE"), std::string::npos) << c.path.substr(0, 40);
  }
  // An included path is not checked by the action: the resource itself
  // never names a file outside the folder.
  app_->Write("/inc.zml", "<zinclude src=\"/../outside.zml\">");
  const refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
  GUrlResource resource(*request, "/../outside.zml", true);
  EXPECT_TRUE(resource.GetPhysicalFile().IsEmpty());
  EXPECT_FALSE(resource.Exists());
}

// The ETag of a page that asks for them, and of a static file.
TEST_F(UrlResourceTest, ConditionalGetAnswersNotModifiedOnlyForWholeETags) {
  app_->Write("/public/e.zml", "<zpage etags='true'>tagged page");
  app_->Write("/public/s.txt", "static text");
  for (const char* path : {"/public/e.zml", "/public/s.txt"}) {
    const ServerAnswer first = app_->Get(path);
    ASSERT_EQ(first.status, "200 OK") << path << "\n" << first.written;
    const std::string etag = first.Header("ETag");
    ASSERT_FALSE(etag.empty()) << path << "\n" << first.written;
    const struct {
      std::string if_none_match;
      const char* status;
    } cases[] = {
        {etag, "304 Not Modified"},
        {"\"other\", " + etag, "304 Not Modified"},
        {"\"other\"," + etag + ",", "304 Not Modified"},
        {",", "200 OK"},
        {"\"other\",", "200 OK"},
        {"\"", "200 OK"},
        {etag.substr(0, 10), "200 OK"},
    };
    for (const auto& c : cases) {
      const ServerAnswer answer = app_->Get(path, "", "If-None-Match: " + c.if_none_match + "\r\n");
      EXPECT_EQ(answer.status, c.status) << path << " " << c.if_none_match;
      if (std::string(c.status) == "304 Not Modified") EXPECT_TRUE(answer.body.empty()) << path;
    }
    ClientRequest post;
    post.method = "POST";
    post.path = path;
    post.headers = "If-None-Match: " + etag + "\r\n";
    const ServerAnswer posted = app_->Send(post);
    EXPECT_EQ(posted.status, "200 OK") << path << ": no conditional answer to a POST";
    if (std::string(path).ends_with(".zml")) EXPECT_FALSE(posted.HasHeader("ETag")) << posted.written;
    EXPECT_EQ(app_->Get(path, "", "If-None-Match: " + etag + "\r\nCache-Control: no-cache\r\n").status, "200 OK")
        << "a browser refresh";
  }
}

TEST_F(UrlResourceTest, IfModifiedSinceComparesWithTheSourceAndTheSession) {
  app_->Write("/public/p.zml", "page");
  app_->Write("/public/s.txt", "static text");
  app_->Write("/p.zml", "private page");
  const int64_t now = platform::NowSeconds();
  const std::string later = FormatHttpDate(now + 100).c_str();
  const std::string earlier = FormatHttpDate(now - 100000).c_str();
  EXPECT_EQ(app_->Get("/public/p.zml", "", "If-Modified-Since: " + later + "\r\n").status, "304 Not Modified");
  EXPECT_EQ(app_->Get("/public/p.zml", "", "If-Modified-Since: " + earlier + "\r\n").status, "200 OK");
  EXPECT_EQ(app_->Get("/public/p.zml", "", "If-Modified-Since: garbage\r\n").status, "200 OK");
  ClientRequest post;
  post.method = "POST";
  post.path = "/public/p.zml";
  post.headers = "If-Modified-Since: " + later + "\r\n";
  EXPECT_EQ(app_->Send(post).status, "200 OK") << "no conditional answer to a POST";
  // A static file is not modified only at its exact modification time.
  const ServerAnswer file = app_->Get("/public/s.txt");
  const std::string modified = file.Header("Last-Modified");
  ASSERT_FALSE(modified.empty()) << file.written;
  EXPECT_EQ(app_->Get("/public/s.txt", "", "If-Modified-Since: " + modified + "\r\n").status, "304 Not Modified");
  EXPECT_EQ(app_->Get("/public/s.txt", "", "If-Modified-Since: " + later + "\r\n").status, "200 OK");
  // A session made after the client's copy sees the page anew.
  app_->LogIn();
  const std::string before_session = FormatHttpDate(now - 10).c_str();
  EXPECT_EQ(app_->Get("/p.zml", "", "If-Modified-Since: " + before_session + "\r\n").status, "200 OK");
  EXPECT_EQ(app_->Get("/p.zml", "", "If-Modified-Since: " + later + "\r\n").status, "304 Not Modified");
}

TEST_F(UrlResourceTest, ExpiryParametersForceFreshAnswers) {
  Start({{"expire_static_files", "1"}, {"expire_parsed_files", "1"}});
  app_->Write("/public/p.zml", "page");
  app_->Write("/public/s.txt", "static text");
  const ServerAnswer file = app_->Get("/public/s.txt");
  EXPECT_EQ(file.Header("Expires"), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(file.Header("Cache-Control"), "public, max-age=0");
  const std::string later = FormatHttpDate(platform::NowSeconds() + 100).c_str();
  EXPECT_EQ(app_->Get("/public/p.zml", "", "If-Modified-Since: " + later + "\r\n").status, "200 OK")
      << "an expired page is generated anew";
  Start({});
  app_->Write("/public/s.txt", "static text");
  const ServerAnswer cached = app_->Get("/public/s.txt");
  EXPECT_EQ(cached.Header("Cache-Control"), "public, max-age=43200");
}

}  // namespace
