// The error pages through the engine's entry, on an SQLite application
// database: whatever raises the error (an assertion's message, the
// database driver quoting a statement, a handler that passes the error
// on, the page language's own operations), the text a client
// sent shows escaped once on the page, never as markup, while a message's
// own markup stays markup; and each error names where it was raised.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "common/base/codecs.h"
#include "common/host/global.h"
#include "tests/db/db_fixture.h"
#include "tests/request/ecb_host.h"
#include "tests/temp_dir.h"

namespace testing_support {
namespace {

// What a client sends: markup, and a bracket that no pattern closes.
constexpr char kHostileInput[] = "<script>alert(1)</script>(";
constexpr char kEscapedInput[] = "&lt;script&gt;alert(1)&lt;/script&gt;(";
constexpr char kExceptionPage[] = "<h1>Application Error!</h1>";

class ErrorPagesTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    const std::string key = std::string("[HKEY_LOCAL_MACHINE\\") + kInitEngineKey;
    UseRegistry(key + "]\n\"error log\"=\"" + log_path_ + "\"\n\"source directory\"=\"" + source_.path() +
                "\"\n\n" + key + "\\Database Contexts\\app]\n\"Database Source\"=\"" + kSqliteDsn + "\"\n");
    global_->SetInitTimeoutForTest(1000);
    ASSERT_TRUE(global_->Init()) << global_->GetFailureText().c_str();
  }

  // The status line and body of a GET of a new public page holding text,
  // with the hostile input as "x".
  std::pair<std::string, std::string> Show(const std::string& text) {
    return ShowAt("/public/page" + std::to_string(++pages_) + ".zml", text);
  }
  // The same for the page name.
  std::pair<std::string, std::string> ShowAt(const std::string& name, const std::string& text) {
    WritePage(name, text);
    GStr query = kHostileInput;
    UrlEncode(query);
    EcbHost server;
    server.SetRequest("GET", name.c_str(), (std::string("x=") + query.c_str()).c_str());
    server.SetVariable("REMOTE_ADDR", "127.0.0.1");
    global_->ProcessRequest(server.Block());
    const std::string written = server.Written();
    const size_t head_end = written.find("\r\n\r\n");
    return {written.substr(0, written.find("\r\n")),
            head_end == std::string::npos ? std::string() : written.substr(head_end + 4)};
  }

  // Writes text as the page file name ("/public/x.zml").
  void WritePage(const std::string& name, const std::string& text) {
    const std::filesystem::path file = source_.path() + name;
    std::filesystem::create_directories(file.parent_path());
    WriteFile(file, text);
  }

  TempDir source_{"fennor_errpages_"};
  int pages_ = 0;
};

TEST_F(ErrorPagesTest, AClientsTextIsNeverRawOnAnErrorPage) {
  const struct {
    const char* source;
    const char* page;
    const char* status;
    const char* shown_on;
  } cases[] = {
      // Nothing is written before the assertion fails: output written
      // earlier may already have gone out with a 200 on a slow machine.
      {"an assertion's message", "<zassert cond=\"1 == 2\" msg=\"${input::x}\"/>b", "HTTP/1.1 500", kExceptionPage},
      {"an assertion's warning in the error list",
       "a<zassert cond=\"1 == 2\" severity=\"warning\" msg=\"${input::x}\"/>b", "HTTP/1.1 200 OK",
       "<h2><font color=red>Error(s) found</font></h2>"},
      {"the driver quoting the statement", "<zsql query='SELECT 1 FROM \"${input::x}\"'>row</zsql>",
       "HTTP/1.1 500", kExceptionPage},
      {"a handler that passes its error on",
       "<zprocdef name='h'><zprocbody>never</zprocbody></zprocdef><zhandler errcode='Z002' proc='h'/>"
       "<zassert cond='1 == 2' msg='${input::x}'/>",
       "HTTP/1.1 500", kExceptionPage},
      {"the language's regexp operation", "${~/a/ + input::x}", "HTTP/1.1 500", kExceptionPage},
  };
  for (const auto& c : cases) {
    const auto [status, body] = Show(c.page);
    EXPECT_EQ(status.substr(0, std::string(c.status).size()), c.status) << c.source << "\n" << body;
    EXPECT_NE(body.find(c.shown_on), std::string::npos) << c.source << "\n" << body;
    EXPECT_EQ(body.find("<script>"), std::string::npos) << c.source << "\n" << body;
    EXPECT_NE(body.find(kEscapedInput), std::string::npos) << c.source << "\n" << body;
    EXPECT_EQ(body.find("&amp;lt;"), std::string::npos) << c.source << " escaped twice\n" << body;
  }
}

// A message's own markup stays markup on the page and what it quotes is
// escaped once: the whole body up to the padding of an error answer.
TEST_F(ErrorPagesTest, TheMessagesMarkupStaysMarkup) {
  const struct {
    const char* source;
    const char* name;
    const char* page;
    std::string body;
  } cases[] = {
      {"a failing procedure assert", "/public/c/p.zml",
       "<zprocdef name='p'><zprocarg name='x' assert=\"length(x) > 3\"/><zprocbody>ok</zprocbody></zprocdef><@p x='ab'/>",
       "<!DOCTYPE html>\n<h1>Application Error!</h1>\n<p><strong>Exception 'class GFatalExc':</strong></p>\n"
       "<p style=\"white-space: pre;\">\nError S006: Syntax Error\n"
       "Syntax error within tag <b>&lt;@p&gt;</b> in <b>file '/public/c/p.zml', line 1</b>:<br>\n"
       "call to procedure 'p' fails assert 'length(x) &gt; 3' for argument 'x'\n</p>\n"},
      {"a tag error", "/public/c/t.zml", "a\n<zfoo>",
       "<!DOCTYPE html>\n<html><head><title>500 Parse Error</title></head>\n<body>\n<h1>500 Parse Error</h1>\n"
       "Unknown Ztag found: <b>&lt;zfoo&gt;</b> in file '/public/c/t.zml', line 2</body></html>"},
  };
  for (const auto& c : cases) {
    const auto [status, body] = ShowAt(c.name, c.page);
    const std::string& expected = c.body;
    EXPECT_EQ(body.substr(0, expected.size()), expected) << c.source;
    EXPECT_EQ(body.find_first_not_of(" \n", expected.size()), std::string::npos) << c.source << "\n" << body;
  }
}

// Where an error is raised is its location: the page and line, below it
// the calls that led there, or the line of an evaluated text. A handler of
// every code writes it (a line feed as "&#10;"; the blank lines that begin
// a response are dropped).
TEST_F(ErrorPagesTest, EachErrorNamesWhereItWasRaised) {
  RunCommitted(std::string("DSN=") + kSqliteDsn,
               {"DROP TABLE IF EXISTS errloc_rows", "CREATE TABLE errloc_rows (id integer primary key, t varchar(9))"});
  WritePage("/public/lib.zml", "<zprocdef name='p'><zprocbody>\n\n${1 + 'a'}</zprocbody></zprocdef>\n");
  const std::string handler =
      "<zprocdef name='h'><zprocarg name='code'/><zprocarg name='errmsg'/><zprocarg name='arg'/>"
      "<zprocbody>[$code ${errmsg::location}]</zprocbody></zprocdef><zhandler errcode='*' proc='h'/>";
  const struct {
    const char* source;
    const char* name;
    const char* page;
    const char* shown;
  } cases[] = {
      {"an expression on line 3", "/public/a.zml", "a\nb\n${1 + 'a'}", "a\nb\n[S004 /public/a.zml:3]"},
      {"a procedure of an imported page", "/public/b.zml", "<zimport file='lib.zml' prefix='l'/>\n\n<@l.p/>",
       "[S004 /public/lib.zml:3&#10;from p call at /public/b.zml:3]"},
      {"an eval", "/public/c.zml", "\n${eval('1 +')}", "[S004 line 1 of eval-call&#10;at /public/c.zml:2]"},
      {"an expand", "/public/d.zml", "${expand('a\n${1 + \\'a\\'}')}",
       "[S004 line 2 of expand-call&#10;at /public/d.zml:1]"},
      {"a safe_expand", "/public/e.zml", "\n\n${safe_expand('a $[name')}", "[S003 /public/e.zml:3]"},
      {"a database built-in", "/public/f.zml", "\n${db_create_record('errloc_rows', [id => 1, t => 'x'])}",
       "[D029 /public/f.zml:2]true"},
  };
  for (const auto& c : cases) {
    const auto [status, body] = ShowAt(c.name, handler + c.page);
    EXPECT_EQ(body, c.shown) << c.source;
  }
}

}  // namespace
}  // namespace testing_support
