// The rules the README gives page authors, each through the engine's real
// entry on a served application: quotes around attributes, "$name." read as
// a member, the page's variables inside a loop, and what a handler reads of
// the error it handles.
#include <gtest/gtest.h>

#include <string>

#include "tests/request/served_app.h"

namespace {

using testing_support::ServedApp;
using testing_support::ServerAnswer;

// A handler that writes the handled error's message.
constexpr char kShowError[] =
    "<zprocdef name=\"h\"><zprocarg name=\"code\"/><zprocarg name=\"errmsg\"/><zprocarg name=\"arg\"/>"
    "<zprocbody>Failed: ${errmsg::errmsg}</zprocbody></zprocdef><zhandler errcode=\"S004\" proc=\"h\"/>";

TEST(PageRulesTest, TheRulesForPageAuthorsHold) {
  ServedApp app;
  std::string failure;
  ASSERT_TRUE(app.Start(&failure)) << failure;
  const struct {
    std::string page;
    // The answer's body, or (for a failed page) a part of its error page.
    std::string shown;
    bool fails;
  } cases[] = {
      // Double quotes protect a ">" in an attribute; single quotes do not.
      {"${n = 7}<zif cond=\"n > 5\">big</zif>", "big", false},
      {"${n = 7}<zif cond='n > 5'>big</zif>", "missing closing quote in arg 'cond'", true},
      // "$name." reads as a member of name.
      {"${name = 'Ann'}Hello ${name}.", "Hello Ann.", false},
      {"${name = 'Ann'}Hello $name.", "Error S004", true},
      // Inside a loop a plain name is the loop's; the page's is var::.
      {"${n = 0}<zrepeat count=\"3\">${var::n = var::n + 1}</zrepeat>$n", "3", false},
      {"${n = 0}<zrepeat count=\"3\">${n = n + 1}</zrepeat>$n", "Cannot add undef and number", true},
      // A handler reads the error as errmsg::.
      {std::string(kShowError) + "<ztag>${1 + 'x'}</ztag>", "Failed: Cannot add number and string", false},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string path = "/public/rule" + std::to_string(++number) + ".zml";
    app.Write(path, c.page);
    const ServerAnswer answer = app.Get(path);
    if (c.fails) {
      EXPECT_EQ(answer.status.substr(0, 4), "500 ");
      EXPECT_NE(answer.body.find(c.shown), std::string::npos) << answer.body;
    } else {
      EXPECT_EQ(answer.status, "200 OK");
      EXPECT_EQ(answer.body, c.shown);
    }
  }
}

}  // namespace
