// URL resources through the engine's real entry: how a path is classified,
// pages, directories, static and XML files, refusals, the "_dhandler.zml"
// climb, conditional GET of pages and static files, the scopes and input of
// a top-level page (computed values written whole, unknown computed names),
// calls into a page that is deleted, methods without a components file,
// included pages with arguments, and hostile paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "common/base/datetime_parse.h"
#include "common/base/engineversion.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/page/tsscope.h"
#include "common/request/action.h"
#include "common/request/httpreq.h"
#include "common/request/urlres.h"
#include "platform/clock.h"
#include "platform/winerror.h"
#include "tests/request/served_app.h"

namespace {

using testing_support::ClientRequest;
using testing_support::ServedApp;
using testing_support::ServerAnswer;

// Gives each test a running engine with no application parameters. A test that needs parameters,
// or files present at start, calls Start again, which throws away the engine SetUp made. Tests
// then write source files through app_, send requests, and compare the answers.
class UrlResourceTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  // A new engine with these application parameters, started with these
  // application files (name and text).
  void Start(const std::vector<std::pair<std::string, std::string>>& params,
             const std::vector<std::pair<std::string, std::string>>& files = {}) {
    // The old application is destroyed before the next one is built. Assigning the result of
    // make_unique alone would construct the new engine while the old one was still alive.
    app_.reset();
    app_ = std::make_unique<ServedApp>(params);
    // Files are written before the engine starts, so what it may read at start, such as
    // "/_components.xml" or a session initializer, is already in place.
    for (const auto& [name, text] : files) app_->Write(name, text);
    std::string failure;
    // A fatal failure during SetUp keeps gtest from running the test body. In a later call from a
    // test it leaves only Start, and the test goes on with app_ set.
    ASSERT_TRUE(app_->Start(&failure)) << failure;
  }

  // Owns the engine and its source folder for one test. References got through it, such as the
  // engine or its scopes, must not be used after the next Start.
  std::unique_ptr<ServedApp> app_;
};

// Nothing is written to the source folder here, so the kind, the served path and the path info
// come from the request path alone. That is why "/dir" counts as static: without a file system
// entry nothing marks it as a directory.
TEST_F(UrlResourceTest, PathsAreClassifiedByTheirNames) {
  // "/a/page.zml/x/y" is cut after the ".zml" segment: "/a/page.zml" is served and "/x/y" becomes
  // the path info. Extensions match in either case ("PAGE.ZML", "x.BAK"), while the "/autoimage/"
  // prefix must be lower case. A bare "/comp.zul" gains a closing slash. "/_private/x.zml" is
  // still classified as a page; its refusal comes later, when it is requested.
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
    // The last argument tells a path asked for by a client (false) from one included by a page
    // (true).
    GUrlResource resource(*request, c.path, false);
    const GUrlResource::KindRow* row = resource.GetKindRow();
    // Fatal, because the row is dereferenced in the lines that follow.
    ASSERT_NE(row, nullptr) << c.path;
    EXPECT_EQ(row->kind, c.kind) << c.path;
    EXPECT_STREQ(row->content_type, c.content_type) << c.path;
    EXPECT_EQ(resource.GetPath(), c.served_path) << c.path;
    EXPECT_EQ(resource.GetPathInfo(), c.path_info) << c.path;
  }
}

// Unlike the classification test, this one sends full requests with files on disk, so it covers
// what names alone cannot decide: missing files, directories, and pages whose names begin with
// "_".
TEST_F(UrlResourceTest, PagesDirectoriesAndStaticFilesAreServed) {
  // Paths outside "/public/" redirect to the login page without a session, which would hide the
  // statuses checked here.
  app_->LogIn();
  app_->Write("/dir/index.zml", "index of dir");
  app_->Write("/a/page.zml", "page with info $request::path_info");
  app_->Write("/static.txt", "plain bytes");
  app_->Write("/a/data.xml", "<data/>");
  app_->Write("/_private/x.zml", "private");
  app_->Write("/x.bak", "backup");
  // body_part is searched for in everything written, headers included, so for "/dir" the Location
  // header can satisfy it as well. "/x.BAK" has no file of that spelling and still gives 403: the
  // refusal goes by the extension and does not need the file.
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
      {"/autoimage/button", "200 OK", "\x89PNG", "image/png"},
  };
  for (const auto& c : cases) {
    const ServerAnswer answer = app_->Get(c.path);
    EXPECT_EQ(answer.status, c.status) << c.path << "\n" << answer.written;
    EXPECT_NE(answer.written.find(c.body_part), std::string::npos) << c.path << "\n" << answer.written;
    // rfind with position 0 tests for a prefix, so a charset parameter may follow the type without
    // failing the comparison.
    EXPECT_EQ(answer.Header("Content-Type").rfind(c.content_type, 0), 0u) << c.path << "\n" << answer.written;
  }
  // The loop accepts "/dir/" wherever it was written; this pins it to the redirect's target.
  EXPECT_EQ(app_->Get("/dir").Header("Location"), "/dir/");
}

// A loop over text and compiled expressions keeps what it writes for a while;
// what reads the request's state sees the text written before it: the first
// write of a page sets its status, which request::status then reads, by its
// name or by a name computed when the page runs.
TEST_F(UrlResourceTest, ALoopsKeptTextIsWrittenBeforeTheRequestIsRead) {
  // The loop pages lie outside "/public/", so they need a session.
  app_->LogIn();
  // The first page names the status directly; the second builds "request::status" by joining two
  // strings at run time, so the name is not visible when the page is compiled. In both, "$iter:"
  // comes before the second read, so the status is already 200 when the first pass reads it there.
  const char* const pages[] = {
      "<zrepeat count='3'><zif cond='0 < request::status'>+</zif>$iter:${request::status};</zrepeat>",
      "<zrepeat count='3'><zif cond=\"0 < $('request::' + 'status')\">+</zif>$iter:${$('request::status')};</zrepeat>",
  };
  int number = 0;
  for (const char* page : pages) {
    // Each page gets a path of its own, so no earlier file or kept model can stand in for it.
    const std::string path = "/loop" + std::to_string(++number) + ".zml";
    app_->Write(path, page);
    const ServerAnswer answer = app_->Get(path);
    EXPECT_EQ(answer.status, "200 OK") << page;
    // The search starts at "1:200;" and leaves open whether the first pass wrote a "+", since its
    // condition is evaluated before the loop has written anything. Passes two and three must show
    // the "+", which proves that their conditions read a status above 0.
    EXPECT_NE(answer.written.find("1:200;+2:200;+3:200;"), std::string::npos) << page << "\n" << answer.written;
  }
}

// A computed variable (request::, global::) owns the text of its value: the
// compiled output writes that text whole, alone, after text and in a loop's
// pass (where the first write sets the status that freed text was overwritten
// with).
TEST_F(UrlResourceTest, ComputedValuesAreWrittenWhole) {
  // headers holds complete header lines, each with its line end, or nothing. body is a std::string
  // so that the engine's version constant can be put in directly.
  const struct {
    const char* page;
    const char* headers;
    std::string body;
  } cases[] = {
      {"${request::method}", "", "GET"},
      {"x${request::method}", "", "xGET"},
      {"${global::version}", "", kEngineVersion},
      {"${request::language}", "Accept-Language: de\r\n", "de"},
      {"<zrepeat count='2'>${request::method};</zrepeat>", "", "GET;GET;"},
      {"<zrepeat count='2'>$iter${request::method}</zrepeat>", "", "1GET2GET"},
  };
  int number = 0;
  for (const auto& c : cases) {
    // Under "/public/", so the pages run without a login.
    const std::string path = "/public/computed" + std::to_string(++number) + ".zml";
    app_->Write(path, c.page);
    const ServerAnswer answer = app_->Get(path, "", c.headers);
    EXPECT_EQ(answer.status, "200 OK") << c.page;
    // The whole body is compared. A value cut short, overwritten or followed by stray text fails,
    // where a substring search could let it pass.
    EXPECT_EQ(answer.body, c.body) << c.page;
  }
}

// A call resolved into another page keeps that page's model: when the page's
// file is deleted and then asked for (which drops the model from the cache),
// the resolved procedure's own calls still find their page, or fail cleanly.
TEST_F(UrlResourceTest, AResolvedCallKeepsTheCalledPageAlive) {
  // f calls q without naming a page, so that call has to be resolved in the library page, although
  // the request runs main.zml.
  app_->Write("/public/lib.zml",
              "<zprocdef name='q'><zprocbody>q</zprocbody></zprocdef>"
              "<zprocdef name='f'><zprocbody>f<@q/></zprocbody></zprocdef>");
  app_->Write("/public/main.zml", "<@lib.zml/f/>");
  // The first request resolves main's call to f. f writes "f" and then calls q, which gives "fq".
  EXPECT_EQ(app_->Get("/public/main.zml").body, "fq");
  // The file is removed behind the engine's back, and the next request for it has to discover
  // that.
  std::filesystem::remove(app_->Source() + "/public/lib.zml");
  app_->PassSeconds(2);
  // This request is a step of the test as well as a check: asking for the deleted page is what
  // drops its model from the cache. Without it the next request for main.zml would not exercise
  // the case.
  EXPECT_EQ(app_->Get("/public/lib.zml").status, "404 Not Found");
  // The page of q is gone: its call fails as a tag error of the page.
  const ServerAnswer again = app_->Get("/public/main.zml");
  EXPECT_EQ(again.status, "500 Fatal error");
  // The failing tag is q's, not f's: main's resolved call still reached f in the deleted page, and
  // only f's own call to q found no page.
  EXPECT_NE(again.body.find("Fatal error in tag <b>&lt;@q&gt;</b>"), std::string::npos) << again.body;
  EXPECT_NE(again.body.find("Translated GPageTree not found"), std::string::npos) << again.body;
}

// An unknown name of request:: or global:: is S027 naming it, however
// strict the page; only a lenient lookup finds it simply absent.
TEST_F(UrlResourceTest, UnknownComputedNamesFailUnlessTheLookupIsLenient) {
  // shown has two meanings, told apart by its first character. A text starting with "[" is the
  // complete expected body; anything else is an error text to be found in a 500 answer. A new case
  // whose output does not start with "[" would be taken for an error.
  const struct {
    const char* page;
    // The error's text, or the page's output.
    std::string shown;
  } cases[] = {
      {"[${request::methd}]", "Error S027: No variable found\nThe variable 'request::methd' does not exist"},
      {"[${(strict) request::methd}]", "Error S027: No variable found\nThe variable 'request::methd' does not exist"},
      {"[${(nostrict) request::methd}]", "[]"},
      {"[${global::nosuch}]", "Error S027: No variable found\nThe variable 'global::nosuch' does not exist"},
      {"<zpage strict='true'>[${global::nosuch}]",
       "Error S027: No variable found\nThe variable 'global::nosuch' does not exist"},
      {"[${(notstrict) global::nosuch}]", "[]"},
      {"[${global::VERSION}]", std::string("[") + kEngineVersion + "]"},
  };
  int number = 0;
  for (const auto& c : cases) {
    const std::string path = "/public/unknown" + std::to_string(++number) + ".zml";
    app_->Write(path, c.page);
    const ServerAnswer answer = app_->Get(path);
    // "[${(nostrict) request::methd}]" gives "[]": the absent variable writes nothing between the
    // brackets. "global::VERSION" gives the version too, so the names of global:: are found in
    // either case.
    if (c.shown.starts_with("[")) {
      EXPECT_EQ(answer.body, c.shown) << c.page;
    } else {
      // Four characters, so the reason phrase after the code is left open.
      EXPECT_EQ(answer.status.substr(0, 4), "500 ") << c.page;
      EXPECT_NE(answer.body.find(c.shown), std::string::npos) << c.page << "\n" << answer.body;
    }
  }
}

// The path info a handler receives is the part of the requested path below the handler's own
// directory. For "/a/b/c.zml", a handler in "/a/" sees "/b/c.zml" and one in the root sees the
// whole path.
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
  // Asked before a handler exists, so the climb reaches the root, finds nothing, and the 404 names
  // the path originally requested.
  const ServerAnswer none = app_->Get("/a/b/c.zml");
  EXPECT_EQ(none.status, "404 Not Found");
  EXPECT_NE(none.body.find("The requested URL <b>/a/b/c.zml</b> was not found"), std::string::npos) << none.body;
  // The deepest handler first: each case adds a handler further up and
  // removes the ones below.
  for (const auto& c : cases) {
    // Removes every handler, the current case's included, so exactly one exists once the next line
    // has run. filesystem::remove just returns false for a file that is not there, which makes
    // this work in the first pass too.
    for (const auto& other : cases) std::filesystem::remove(app_->Source() + other.handler);
    app_->Write(c.handler, "handled $request::path_info");
    // Lets time go by after the change to the files, before the same path is asked for again.
    app_->PassPollInterval();
    const ServerAnswer answer = app_->Get("/a/b/c.zml");
    EXPECT_EQ(answer.status, "200 OK") << c.handler << "\n" << answer.written;
    EXPECT_EQ(answer.body, std::string("handled ") + c.path_info) << c.handler;
  }
  // Only the root handler is left after the loop, so this missing XML path climbs to it.
  const ServerAnswer xml = app_->Get("/a/x.xml");
  EXPECT_EQ(xml.status, "200 OK");
  EXPECT_EQ(xml.Header("Content-Type"), "text/xml") << "the handler answers as the requested path";
  EXPECT_EQ(xml.body, "handled /a/x.xml");
  EXPECT_EQ(app_->Get("/_dhandler.zml").status, "403 Forbidden") << "a handler is never served directly";
}

TEST_F(UrlResourceTest, HostilePathsAreRefusedOrNotFound) {
  // With a session, a 403 or 404 comes from the path itself and not from a redirect to the login
  // page.
  app_->LogIn();
  app_->Write("/secret.zml", "inside");
  // One level above the source folder, exactly where "/../outside.zml" would lead. The file really
  // exists, so its text in an answer would show that the path had left the folder.
  const std::filesystem::path outside = std::filesystem::path(app_->Source()).parent_path() / "outside.zml";
  testing_support::WriteFile(outside, "OUTSIDE");
  // The slash and 1022 letters make 1023 characters. A path of that length is looked up like
  // another and ends as an ordinary 404.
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
      // Beyond ASCII a path holds å, ä and ö (in either case) alone.
      {"/\xC3\xBC.zml", "403 Forbidden"},
      {"/\xC3\xA4.zml", "404 Not Found"},
      {long_path, "404 Not Found"},
  };
  // The "%2e%2e" case spells ".." in percent encoding and must be refused as the plain form is.
  // The failure messages show only 40 characters, so the long path does not fill the log.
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
  // The resource reports an empty physical file although the target exists on disk. This second
  // barrier matters for includes, which do not pass through the action's check.
  EXPECT_TRUE(resource.GetPhysicalFile().IsEmpty());
  EXPECT_FALSE(resource.Exists());
}

// The lookup of a path in the source directory, kept while the tree is
// unchanged, sees every change made before the next lookup, at once: the
// housekeeping thread's watch need not have read the change yet.
TEST_F(UrlResourceTest, TheNextLookupSeesEveryChangeOfTheTree) {
  namespace fs = std::filesystem;
  const std::string source = app_->Source();
  // A folder beside the source folder, so outside the watched tree. It starts empty; the last case
  // links to it.
  const fs::path outside = fs::path(source).parent_path() / "elsewhere";
  fs::create_directories(outside);
  const auto write = [&](const std::string& name) { app_->Write(name, "text"); };
  // Renames directly on disk without telling the engine, so the next lookup has to find out for
  // itself.
  const auto move = [&](const std::string& from, const std::string& to) { fs::rename(source + from, source + to); };
  // A path and its lookup before and after the change: the spelling on
  // disk below the source directory ("" for none) and whether it is a
  // directory.
  const struct {
    const char* change;
    const char* path;
    std::function<void()> before;
    std::function<void()> make;
    const char* found_before;
    const char* found_after;
    bool directory_after;
  } cases[] = {
      {"a file created", "/c1/new.txt", [&] { fs::create_directories(source + "/c1"); },
       [&] { write("/c1/new.txt"); }, "", "/c1/new.txt", false},
      {"a file removed", "/c2/gone.txt", [&] { write("/c2/gone.txt"); }, [&] { fs::remove(source + "/c2/gone.txt"); },
       "/c2/gone.txt", "", false},
      {"a file renamed away", "/c3/old.txt", [&] { write("/c3/old.txt"); }, [&] { move("/c3/old.txt", "/c3/o.txt"); },
       "/c3/old.txt", "", false},
      {"a file renamed onto the path", "/c4/dest.txt", [&] { write("/c4/tmp.txt"); },
       [&] { move("/c4/tmp.txt", "/c4/dest.txt"); }, "", "/c4/dest.txt", false},
      {"a file replaced by a directory", "/c5/x", [&] { write("/c5/x"); },
       [&] {
         // The file has to go first, because create_directory does not replace a file of the same
         // name.
         fs::remove(source + "/c5/x");
         fs::create_directory(source + "/c5/x");
       },
       "/c5/x", "/c5/x", true},
      {"a directory of the path renamed", "/c6/a/page.zml", [&] { write("/c6/a/page.zml"); },
       [&] { move("/c6/a", "/c6/b"); }, "/c6/a/page.zml", "", false},
      {"a directory renamed into the path", "/c7/a/page.zml", [&] { write("/c7/b/page.zml"); },
       [&] { move("/c7/b", "/c7/a"); }, "", "/c7/a/page.zml", false},
      {"a new directory with the file", "/c8/new/p.zml", [&] { fs::create_directories(source + "/c8"); },
       [&] { write("/c8/new/p.zml"); }, "", "/c8/new/p.zml", false},
      {"the spelling asked for made", "/c9/dir/page.zml", [&] { write("/c9/Dir/Page.zml"); },
       [&] { write("/c9/dir/page.zml"); }, "/c9/Dir/Page.zml", "/c9/dir/page.zml", false},
      {"the only spelling renamed", "/c10/page.zml", [&] { write("/c10/Page.zml"); },
       [&] { move("/c10/Page.zml", "/c10/PAGE.zml"); }, "/c10/Page.zml", "/c10/PAGE.zml", false},
      {"a directory's spelling renamed", "/c11/dir/p.zml", [&] { write("/c11/Dir/p.zml"); },
       [&] { move("/c11/Dir", "/c11/DIR"); }, "/c11/Dir/p.zml", "/c11/DIR/p.zml", false},
      {"a file made where a link leads out of the tree", "/c12/link/x.txt",
       [&] {
         // The link is in place while its target folder is still empty, so the first lookups find
         // nothing. The change then happens outside the tree and must be seen all the same.
         fs::create_directories(source + "/c12");
         fs::create_directory_symlink(outside, source + "/c12/link");
       },
       [&] { testing_support::WriteFile(outside / "x.txt", "outside"); }, "", "/c12/link/x.txt", false},
  };
  // The first request starts the housekeeping thread with its watch.
  app_->Get("/");
  const refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
  // The lookup of path: the spelling below the source directory and
  // whether it names a directory.
  const auto lookup = [&](const char* path) {
    // A new resource for each lookup, so whatever is kept between two lookups is kept outside the
    // resource object.
    GUrlResource resource(*request, path, false);
    const std::string physical = resource.GetPhysicalFile().c_str();
    // The physical path begins with the source folder, which is cut off here. An empty result is
    // passed through as it is, because substr with a start beyond the end of the string throws.
    return std::make_pair(physical.empty() ? physical : physical.substr(source.size()), resource.IsDirectory());
  };
  for (const auto& c : cases) {
    c.before();
    // The second lookup finds the first one kept.
    for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(lookup(c.path).first, c.found_before) << c.change;
    c.make();
    // No time is let pass between the change and this lookup. Passing the clock on here would hide
    // a stale lookup, which is what the test is for.
    EXPECT_EQ(lookup(c.path), std::make_pair(std::string(c.found_after), c.directory_after)) << c.change;
  }
}

// The ETag of a page that asks for them, and of a static file.
TEST_F(UrlResourceTest, ConditionalGetAnswersNotModifiedOnlyForWholeETags) {
  // A page sends an ETag when its zpage tag asks for it; the static file needs no such request.
  // Both are then held to the same matching rules.
  app_->Write("/public/e.zml", "<zpage etags='true'>tagged page");
  app_->Write("/public/s.txt", "static text");
  for (const char* path : {"/public/e.zml", "/public/s.txt"}) {
    const ServerAnswer first = app_->Get(path);
    ASSERT_EQ(first.status, "200 OK") << path << "\n" << first.written;
    // Kept exactly as sent, since the cases below put it back into If-None-Match unchanged.
    const std::string etag = first.Header("ETag");
    ASSERT_FALSE(etag.empty()) << path << "\n" << first.written;
    // The header is a comma-separated list, and one whole entry has to match. A space after the
    // comma is optional and a trailing comma adds nothing. A lone quote, or the first ten
    // characters of the tag, is no match and gets the full answer.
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
      if (std::string(c.status) == "304 Not Modified") {
        EXPECT_TRUE(answer.body.empty()) << path;
      }
    }
    // The same tag that gives 304 to a GET is sent with a POST, so the method alone makes the
    // difference.
    ClientRequest post;
    post.method = "POST";
    post.path = path;
    post.headers = "If-None-Match: " + etag + "\r\n";
    const ServerAnswer posted = app_->Send(post);
    EXPECT_EQ(posted.status, "200 OK") << path << ": no conditional answer to a POST";
    if (std::string(path).ends_with(".zml")) {
      // For the page the tag is also left out of the answer to a POST. The static file is not held
      // to this.
      EXPECT_FALSE(posted.HasHeader("ETag")) << posted.written;
    }
    // The tag matches here, but no-cache takes precedence and the content is sent in full.
    EXPECT_EQ(app_->Get(path, "", "If-None-Match: " + etag + "\r\nCache-Control: no-cache\r\n").status, "200 OK")
        << "a browser refresh";
  }
}

TEST_F(UrlResourceTest, IfModifiedSinceComparesWithTheSourceAndTheSession) {
  app_->Write("/public/p.zml", "page");
  app_->Write("/public/s.txt", "static text");
  app_->Write("/p.zml", "private page");
  // The files were written just before, so their modification times lie close to now. The dates
  // are set well to either side: 100 seconds ahead, and 100000 seconds, more than a day, back.
  const int64_t now = platform::NowSeconds();
  const std::string later = FormatHttpDate(now + 100).c_str();
  const std::string earlier = FormatHttpDate(now - 100000).c_str();
  EXPECT_EQ(app_->Get("/public/p.zml", "", "If-Modified-Since: " + later + "\r\n").status, "304 Not Modified");
  EXPECT_EQ(app_->Get("/public/p.zml", "", "If-Modified-Since: " + earlier + "\r\n").status, "200 OK");
  // A date that cannot be read is ignored, and the page is sent as if the header were absent.
  EXPECT_EQ(app_->Get("/public/p.zml", "", "If-Modified-Since: garbage\r\n").status, "200 OK");
  ClientRequest post;
  post.method = "POST";
  post.path = "/public/p.zml";
  post.headers = "If-Modified-Since: " + later + "\r\n";
  EXPECT_EQ(app_->Send(post).status, "200 OK") << "no conditional answer to a POST";
  // A static file is not modified only at its exact modification time.
  const ServerAnswer file = app_->Get("/public/s.txt");
  // The server's own date is sent back, so the comparison does not depend on when the file was
  // written or on how times are rounded.
  const std::string modified = file.Header("Last-Modified");
  ASSERT_FALSE(modified.empty()) << file.written;
  EXPECT_EQ(app_->Get("/public/s.txt", "", "If-Modified-Since: " + modified + "\r\n").status, "304 Not Modified");
  // The same later date gives 304 for the page above: a page accepts a date at or after its
  // source, a static file only the exact one.
  EXPECT_EQ(app_->Get("/public/s.txt", "", "If-Modified-Since: " + later + "\r\n").status, "200 OK");
  // A session made after the client's copy sees the page anew.
  app_->LogIn();
  const std::string before_session = FormatHttpDate(now - 10).c_str();
  EXPECT_EQ(app_->Get("/p.zml", "", "If-Modified-Since: " + before_session + "\r\n").status, "200 OK");
  // This date lies after both the file and the session, so the client's copy still counts as
  // current.
  EXPECT_EQ(app_->Get("/p.zml", "", "If-Modified-Since: " + later + "\r\n").status, "304 Not Modified");
}

TEST_F(UrlResourceTest, ExpiryParametersForceFreshAnswers) {
  // Replaces the engine SetUp made, because the parameters are given when an application is built.
  Start({{"expire_static_files", "1"}, {"expire_parsed_files", "1"}});
  app_->Write("/public/p.zml", "page");
  app_->Write("/public/s.txt", "static text");
  const ServerAnswer file = app_->Get("/public/s.txt");
  EXPECT_EQ(file.Header("Expires"), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(file.Header("Cache-Control"), "public, max-age=0");
  // Without the parameter this future date would give a 304, as the previous test shows, so the
  // 200 here is the parameter's doing.
  const std::string later = FormatHttpDate(platform::NowSeconds() + 100).c_str();
  EXPECT_EQ(app_->Get("/public/p.zml", "", "If-Modified-Since: " + later + "\r\n").status, "200 OK")
      << "an expired page is generated anew";
  // Back to an engine without parameters, for which the file is written again. The default
  // lifetime of 43200 seconds is twelve hours.
  Start({});
  app_->Write("/public/s.txt", "static text");
  const ServerAnswer cached = app_->Get("/public/s.txt");
  EXPECT_EQ(cached.Header("Cache-Control"), "public, max-age=43200");
}

// max-age=0 and an Expires date at the start of 1970 make the copy stale at once, so the browser
// has to ask again each time. "private" keeps shared caches from storing it. No parameter is set,
// so this is the default for pages, in contrast to the twelve hours of static files.
TEST_F(UrlResourceTest, APageIsKeptByTheClientAloneAndAskedForEachTime) {
  app_->Write("/public/p.zml", "page");
  const ServerAnswer page = app_->Get("/public/p.zml");
  EXPECT_EQ(page.Header("Cache-Control"), "private, max-age=0") << page.written;
  EXPECT_EQ(page.Header("Expires"), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// No session exists at first, so the public and the private page differ only in their path.
TEST_F(UrlResourceTest, TheActionSendsUsersWhoAreNotLoggedInToTheLoginPage) {
  app_->Write("/public/a.zml", "public page");
  app_->Write("/a.zml", "private page");
  EXPECT_EQ(app_->Get("/public/a.zml").body, "public page") << "no login for a public path";
  // The target is percent-encoded, dots included. The query is joined to it before the encoding,
  // so "?x=1" becomes "%3Fx%3D1" and stays part of the target instead of becoming a parameter of
  // the login page.
  const struct {
    const char* query;
    const char* location;
  } cases[] = {
      {"", "/public/login.zml?method=GET&target=%2Fa%2Ezml"},
      {"x=1", "/public/login.zml?method=GET&target=%2Fa%2Ezml%3Fx%3D1"},
  };
  for (const auto& c : cases) {
    const ServerAnswer answer = app_->Get("/a.zml", c.query);
    EXPECT_EQ(answer.status, "302 Moved") << c.query;
    EXPECT_EQ(answer.Header("Location"), c.location) << c.query;
    // An expired redirect is not reused by the browser, which could otherwise go on sending the
    // user to the login page after a login.
    EXPECT_EQ(answer.Header("Expires"), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_NE(answer.body.find(std::string("<a href=\"") + c.location + "\">here</a>"), std::string::npos);
  }
  // A session past its own timeout is sent there too, naming itself.
  const refptr<GSession> session = app_->LogIn(1);
  EXPECT_EQ(app_->Get("/a.zml").body, "private page");
  app_->PassSeconds(61);
  const ServerAnswer timed_out = app_->Get("/a.zml");
  EXPECT_EQ(timed_out.status, "302 Moved");
  EXPECT_EQ(timed_out.Header("Location"), std::string("/public/login.zml?method=GET&target=%2Fa%2Ezml") +
                                              "&timed_out_session=" + session->GetId().c_str());
}

// The auth attribute of the method handler takes the place of the usual rule by path: with "false"
// even "/private/x" is served without a session, and with "true" even "/public/x" needs one.
TEST_F(UrlResourceTest, AMethodHandlerDecidesOnTheLogin) {
  for (const char* auth : {"false", "true"}) {
    // The components file is passed to Start so that it is there before the engine starts.
    Start({}, {{"/_components.xml", std::string("<components><method id='http_put' src='/put.zml' auth='") + auth +
                                        "'/></components>"},
               {"/put.zml", "put handled for $request::path_info"}});
    // Neither path exists as a file. The handler page runs in its place and gets the requested
    // path as its path info.
    for (const char* path : {"/private/x", "/public/x"}) {
      ClientRequest put;
      put.method = "PUT";
      put.path = path;
      const ServerAnswer answer = app_->Send(put);
      if (std::string(auth) == "false") {
        EXPECT_EQ(answer.status, "200 OK") << path << "\n" << answer.written;
        EXPECT_EQ(answer.body, std::string("put handled for ") + path);
      } else {
        EXPECT_EQ(answer.status, "302 Moved") << path << ": a handler with auth needs a login even on /public/";
        EXPECT_NE(answer.Header("Location").find("method=PUT&target="), std::string::npos);
      }
    }
  }
  // The engine of the loop's last pass is still running, the one with auth='true', so this shows
  // that a session satisfies the handler's demand.
  app_->LogIn();
  ClientRequest put;
  put.method = "PUT";
  put.path = "/public/x";
  EXPECT_EQ(app_->Send(put).body, "put handled for /public/x") << "logged in";
}

// An application without "/_components.xml" (the example application) has
// no method handlers: OPTIONS is answered, PUT refused, as with an empty
// registry, and neither names the missing file.
TEST_F(UrlResourceTest, WithoutAComponentsFileOptionsIsAnsweredAndPutRefused) {
  // Copies the example application into the source folder of the engine that is already running.
  std::filesystem::copy(FENNOR_SOURCE_DIR "/examples/app", app_->Source(), std::filesystem::copy_options::recursive);
  // The premise of the test. Should the example ever gain a components file, this fails here
  // instead of letting the checks below test something else.
  ASSERT_FALSE(std::filesystem::exists(app_->Source() + "/_components.xml"));
  const struct {
    const char* method;
    const char* status;
    const char* header;
    const char* value;
  } cases[] = {
      {"OPTIONS", "200 OK", "Allow", "OPTIONS, GET, HEAD, POST"},
      {"PUT", "405 Method Not Allowed", "Allow", "GET, PUT, POST, OPTIONS"},
  };
  for (const auto& c : cases) {
    ClientRequest request;
    request.method = c.method;
    request.path = "/index.zml";
    const ServerAnswer answer = app_->Send(request);
    EXPECT_EQ(answer.status, c.status) << c.method << "\n" << answer.written;
    EXPECT_EQ(answer.Header(c.header), c.value) << c.method;
    // Searches the whole answer, so neither a header nor the error page may mention the file.
    EXPECT_EQ(answer.written.find("_components.xml"), std::string::npos) << c.method;
  }
  ClientRequest options;
  options.method = "OPTIONS";
  options.path = "/index.zml";
  EXPECT_EQ(app_->Send(options).Header("Public"), "OPTIONS, GET, HEAD, POST");
}

// The three names show where each value comes from: a from the query, b from either, f from the
// body.
TEST_F(UrlResourceTest, ATopLevelPageGetsItsInputFromTheQueryAndTheBody) {
  app_->Write("/public/in.zml", "[$input::a|$input::b|$input::f]");
  // f is given nowhere and writes nothing, without an error.
  EXPECT_EQ(app_->Get("/public/in.zml", "a=1&b=two").body, "[1|two|]");
  ClientRequest form;
  form.method = "POST";
  form.path = "/public/in.zml";
  form.query = "a=1";
  form.content_type = "application/x-www-form-urlencoded; charset=utf-8";
  // "%20" is decoded to a space, and the charset parameter in the content type does not stop the
  // body from being recognised as a form.
  form.body = "b=posted&f=x%20y";
  EXPECT_EQ(app_->Send(form).body, "[1|posted|x y]");
  // The copy keeps the method, path and query, so "a" stays 1 in the variants below and only the
  // body's contribution changes.
  ClientRequest multipart = form;
  multipart.content_type = "multipart/form-data; boundary=XyZ";
  // Each boundary line is "--" and the boundary, and the last one ends in another "--". The only
  // part is f, so b is empty.
  multipart.body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nfield\r\n--XyZ--\r\n";
  EXPECT_EQ(app_->Send(multipart).body, "[1||field]");
  ClientRequest plain = form;
  plain.content_type = "text/plain";
  // The body looks like a form, but its type is not one, so it is not parsed into b.
  plain.body = "b=left";
  EXPECT_EQ(app_->Send(plain).body, "[1||]") << "left for the page";
  // Without a boundary the parts cannot be separated. The body adds nothing, the reason goes to
  // the error log, and the query's value still arrives.
  ClientRequest no_boundary = multipart;
  no_boundary.content_type = "multipart/form-data";
  const ServerAnswer logged = app_->Send(no_boundary);
  EXPECT_EQ(logged.status, "200 OK");
  EXPECT_EQ(logged.body, "[1||]") << "the page still runs";
  EXPECT_NE(app_->ErrorLog().find("Error: [content-type: multipart/form-data] No 'boundary' argument !"),
            std::string::npos);
}

TEST_F(UrlResourceTest, AFormBodyOverItsLimitGivesAnErrorPage) {
  Start({{"max_post_urlencoded_data", "10"}}, {{"/public/in.zml", "[$input::b]"}});
  ClientRequest form;
  form.method = "POST";
  form.path = "/public/in.zml";
  form.content_type = "application/x-www-form-urlencoded";
  // 102 bytes against a limit of 10.
  form.body = "b=" + std::string(100, 'x');
  const ServerAnswer answer = app_->Send(form);
  EXPECT_EQ(answer.status.substr(0, 3), "500") << answer.written;
  EXPECT_NE(answer.body.find("W036"), std::string::npos) << answer.body;
}

// The initializer sets n to 0 and each request adds one, giving [1] and then [2]. Were it run
// again for the second request, that answer would show [1] once more.
TEST_F(UrlResourceTest, TheInitializerPreparesTheSessionItsCookieNames) {
  Start({{"session_initializer", "/_init.zml"}},
        {{"/_init.zml", "thrown away${session::n = 0}"}, {"/count.zml", "${session::n = session::n + 1}[$session::n]"}});
  app_->LogIn();
  const ServerAnswer first = app_->Get("/count.zml");
  EXPECT_NE(first.body.find("[1]"), std::string::npos) << first.written;
  // The initializer runs for its effects alone: what it writes must not reach the client.
  EXPECT_EQ(first.body.find("thrown away"), std::string::npos);
  EXPECT_NE(app_->Get("/count.zml").body.find("[2]"), std::string::npos) << "the same session";
  // An initializer that fails leaves the session made and initialised.
  Start({{"session_initializer", "/_init.zml"}}, {{"/_init.zml", "${session::n = nosuch + 1}"}, {"/p.zml", "served"}});
  // The engine is new, so a new login is needed. This initializer reads an unknown variable and
  // fails.
  const refptr<GSession> session = app_->LogIn();
  EXPECT_TRUE(session->IsInitialised());
  EXPECT_EQ(app_->Get("/p.zml").body, "served");
}

TEST_F(UrlResourceTest, IncludedPagesGetTheirArgumentsForTheRunOnly) {
  app_->Write("/inc.zml", "<$input::a|$input::b>");
  // The test runs the resource itself, without the server, and therefore sets up by hand what a
  // served page would have: a request on the thread and the input, handler and var scopes.
  GThread* thread = GThread::Current(true);
  const refptr<GHttpRequest> request = new GHttpRequest(thread, true);
  // The request the thread serves, as a served page's is.
  thread->SetRequest(request.get());
  const refptr<GScope> input = new GScope("input", GStr(), false, false);
  // The scopes of the including page.
  GScopePushers scopes(request.get());
  scopes.Push(input.get());
  scopes.Push(refptr<GScope>(new GScope("handler", GStr(), false, false)).get());
  scopes.Push(refptr<GScope>(new GScope("var", GStr(), false, false)).get());
  // a gets a former value and b gets none, which covers both ways of undoing arguments: putting
  // the old value back, and removing the variable.
  input->SetVar("a", refptr<ZenItem>(new ZenItem(ZenItemData::NewString("former"))).get());
  try {
    EXPECT_TRUE(GUrlResource(*request, "/inc.zml", true, "a=1&b=2").Run());
  } catch (GFatalExc* error) {
    GExcHolder hold(error);
    error->Handled();
    FAIL() << error->GetText().c_str() << error->GetMessage()->GetDetails().c_str();
  }
  EXPECT_EQ(std::string(request->GetOutput().c_str()), "<1|2>");
  // Fatal, since the value is dereferenced in the next line.
  ASSERT_TRUE(input->GetVar("a", -1));
  EXPECT_EQ(input->GetVar("a", -1)->GetCStr(), "former");
  EXPECT_FALSE(input->GetVar("b", -1)) << "an argument without a former value is removed";
  // Asked before the file is written, so this shows that the resource is simply missing, and the
  // run below succeeds because of the file.
  EXPECT_TRUE(GUrlResource(*request, "/_private/x.zml", true).Exists() == false);
  app_->Write("/_private/x.zml", "included private");
  EXPECT_TRUE(GUrlResource(*request, "/_private/x.zml", true).Run()) << "an include may run a name with \"_\"";
  // Searched for rather than compared whole, because the same request has already collected the
  // output of the earlier include.
  EXPECT_NE(std::string(request->GetOutput().c_str()).find("included private"), std::string::npos);
  // The thread outlives this request, so its pointer is cleared before the request goes out of
  // scope.
  thread->SetRequest(nullptr);
}

// The failing page writes nothing before its error: output still unsent
// 100 ms after the request began goes out with the status it has then, and
// on a busy machine a page can take that long to reach its error.
TEST_F(UrlResourceTest, TheErrorLauncherRunsAfterAFailedPage) {
  // Reads a variable that does not exist, which makes the page fail.
  const char* kFailing = "${nosuch + 1}";
  // Three engines, because the launcher's path is a parameter of the application: one launcher
  // that works, one that is missing, and one that itself fails. In the last two the client still
  // gets an error page that says what became of the launcher.
  Start({{"error_launcher", "/_launcher.zml"}},
        {{"/public/bad.zml", kFailing}, {"/_launcher.zml", "launcher ran with $var::nothing"}});
  const ServerAnswer served = app_->Get("/public/bad.zml");
  EXPECT_EQ(served.status.substr(0, 3), "500") << served.written;
  EXPECT_NE(served.body.find("launcher ran with"), std::string::npos) << served.body;

  Start({{"error_launcher", "/_missing.zml"}}, {{"/public/bad.zml", kFailing}});
  const ServerAnswer missing = app_->Get("/public/bad.zml");
  EXPECT_NE(missing.body.find("Error - Cannot include the error-launcher '/_missing.zml'"), std::string::npos)
      << missing.body;
  EXPECT_NE(missing.body.find("<h3>Error message(s) follow</h3>"), std::string::npos);
  EXPECT_NE(app_->ErrorLog().find("Failed to include error-launcher '/_missing.zml'!"), std::string::npos);

  Start({{"error_launcher", "/_launcher.zml"}},
        {{"/public/bad.zml", kFailing}, {"/_launcher.zml", "${other + 1}"}});
  const ServerAnswer failing = app_->Get("/public/bad.zml");
  EXPECT_NE(failing.body.find("Exception while including the error-launcher!"), std::string::npos) << failing.body;
  EXPECT_NE(failing.body.find("Caught exception 'class"), std::string::npos);
}

TEST_F(UrlResourceTest, AComponentIsServedByItsTemplatePage) {
  app_->LogIn();
  // The path after ".zul" picks the panel by its id, so "/app/menu.zul/main" runs the template of
  // the panel "main". An id that is not in the file gives 404.
  app_->Write("/app/menu.zul", "<ui>\n  <panel id='main' label='Main' template='/tpl.zml'/>\n</ui>\n");
  app_->Write("/tpl.zml", "template of the component");
  const ServerAnswer answer = app_->Get("/app/menu.zul/main");
  EXPECT_EQ(answer.status, "200 OK") << answer.written;
  EXPECT_EQ(answer.body, "template of the component");
  EXPECT_EQ(app_->Get("/app/menu.zul/nosuch").status.substr(0, 3), "404");
}

// An action that serves the path and then ends the response showing the
// request's errors, after recording one of its own first.
class ClosingAction : public GAction {
 public:
  bool RunAction(GHttpRequest& request, const GStr& path) override {
    refptr<GErrMsg> message = new GErrMsg('S', 27);
    request.AddError(message->AsItem().get());
    const bool served = GAction::RunAction(request, path);
    // Called after the page has run, so that what the close adds comes after the page's own
    // output. The result of the page is kept beforehand and returned unchanged.
    request.Close(true, false);
    return served;
  }
};

// Puts ClosingAction in the place of the standard action; all else is the normal engine.
class ClosingEngine : public GGlobal {
 public:
  ClosingEngine() : GGlobal(nullptr, ServedApp::kModule) {}
  GAction* CreateAction() override { return new ClosingAction; }
};

TEST_F(UrlResourceTest, ClosingWithErrorsShownRunsTheErrorLauncher) {
  // Does the work of Start by hand, because Start cannot be given another engine. The order is the
  // same: drop the old application, build the new one, write the files, then start.
  app_.reset();
  app_ = std::make_unique<ServedApp>(std::vector<std::pair<std::string, std::string>>{{"error_launcher", "/_l.zml"}},
                                     [] { return new ClosingEngine; });
  app_->Write("/public/p.zml", "page body|");
  app_->Write("/_l.zml", "launcher after the page");
  std::string failure;
  ASSERT_TRUE(app_->Start(&failure)) << failure;
  const ServerAnswer answer = app_->Get("/public/p.zml");
  // The recorded error leaves the status alone: the page was served, and the launcher's text is
  // only added after it.
  EXPECT_EQ(answer.status, "200 OK");
  EXPECT_EQ(answer.body, "page body|launcher after the page");
}

// Joins times copies of text; zero or a negative count gives an empty string.
std::string Repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

TEST_F(UrlResourceTest, APageHandlerHearsThatTheClientWentAway) {
  // The page declares a procedure that stores the error code in the application scope and names it
  // as the handler for H024. The body after it repeats 2000 letters and an expression 50 times,
  // about 100000 characters, so there is plenty of output still to write when the connection
  // fails.
  app_->Write("/public/long.zml",
              "<zprocdef name='gone'><zprocarg name='code'/><zprocarg name='errmsg'/><zprocarg name='arg'/>"
              "<zprocbody>${application::gone = code}</zprocbody></zprocdef><zhandler errcode='H024' proc='gone'/>" +
                  Repeated(std::string(2000, 'x') + "${1}", 50));
  testing_support::EcbHost server;
  // From the first write on, the host reports a reset connection, as when the browser has gone.
  server.FailWritesAfter(0, platform::WSAECONNRESET);
  ClientRequest request;
  request.path = "/public/long.zml";
  request.variables = {{"SERVER_PROTOCOL", "HTTP/1.1"}};
  // Sent through the test's own host object, because the failing writes have to be set up on it
  // beforehand.
  app_->Send(server, request);
  // The client receives nothing, so the handler's run is proved through the application scope,
  // which outlives the request.
  const refptr<ZenItem> gone = app_->Engine().GetAppScope()->GetVar("gone", -1);
  ASSERT_TRUE(gone) << "the handler ran";
  EXPECT_EQ(gone->GetCStr(), "H024");
}

}  // namespace
