// The error pages through the engine's entry, on an SQLite application
// database: whatever raises the error (an assertion's message, the
// database driver quoting a statement, a handler that passes the error
// on, the page language's own operations), the text a client
// sent shows escaped on the page, never as markup.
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
    const std::string name = "/public/page" + std::to_string(++pages_) + ".zml";
    std::filesystem::create_directories(source_ / "public");
    WriteFile(source_.path() + name, text);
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
  }
}

}  // namespace
}  // namespace testing_support
