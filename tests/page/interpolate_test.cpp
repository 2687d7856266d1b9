// The message templates' expansion of "$name" and "${expression}" through
// a request's scopes.
#include "common/base/msgformat.h"

#include <gtest/gtest.h>

#include "common/base/exceptions.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "tests/gstr_print.h"

namespace {

// Expands message templates against a request whose scope stack was given one scope with five
// variables, and compares the resulting text or the code of the error thrown. The fixture's
// constructor does the setup, and gtest builds a new fixture for each test, so no variable carries
// over. Both tests walk a table of cases, one of templates that must expand and one of templates
// that must throw.
class FormatTemplateTest : public ::testing::Test {
 protected:
  FormatTemplateTest() : request_(new GHttpRequest(GThread::Current(true), true)), scope_(new GScope("errmsg", "", false, false)) {
    scope_->SetVar("name", ZenItem::String("Ann").get());
    scope_->SetVar("count", ZenItem::Number(3, 0).get());
    // Given no number of decimals, the value prints with nine, so $ratio becomes 0.500000000,
    // while count, given 0 decimals, becomes 3.
    scope_->SetVar("ratio", ZenItem::Number(0.5).get());
    // Three times 1048576, so the division in the format case gives exactly 3, printed with two
    // decimals as 3.00.
    scope_->SetVar("big", ZenItem::Number(3145728, 0).get());
    scope_->SetVar("tag", ZenItem::String("<b>").get());
    request_->PushScope(scope_.get());
  }

  refptr<GHttpRequest> request_;
  refptr<GScope> scope_;
};

TEST_F(FormatTemplateTest, ExpandsNamesAndExpressions) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"plain text", "plain text"},
      {"Hello $name!", "Hello Ann!"},
      {"Hello ${name}s", "Hello Anns"},
      {"$NAME is case-blind", "Ann is case-blind"},
      {"missing '$nothing'", "missing ''"},
      {"price \\$5 and $", "price $5 and $"},
      {"other \\n backslashes stay", "other \\n backslashes stay"},
      {"$count items, ratio $ratio", "3 items, ratio 0.500000000"},
      {"${is_set(name)?(' by '+(string)name):''}.", " by Ann."},
      {"${is_set(nothing)?(' by '+(string)nothing):''}.", "."},
      {"${ (int)count==1 ? 'one' : 'many' }", "many"},
      {"${(int)count!=3 ? 'no' : 'yes'}", "yes"},
      {"$format((int)big/1048576,2,1) MB", "3.00 MB"},
      {"0x${hex(255,8)}", "0x000000FF"},
      {"${hex(10,-3)} ${format(2,-1)}", "A 2"},
      {"${format(1,64)}", "1.0000000000000000000000000000000000000000000000000000000000000000"},
      {"${(html)tag}", "&lt;b&gt;"},
      {"${expand('nested ${name} and $count')}", "nested Ann and 3"},
      {"${'it\\'s' + \" \\\"quoted\\\"\"}", "it's \"quoted\""},
      {"${count + 2}", "5"},
      {"${'a' + count}", "a3"},
      {"${-count * 2}", "-6"},
      {"${errmsg::name}", "Ann"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatTemplate(*request_, c.text), c.expected) << c.text;
}

TEST_F(FormatTemplateTest, BrokenExpressionsRaiseCodedErrors) {
  // The brackets balance, so it is the nesting 5000 deep that must make this expression end in a
  // coded error.
  const std::string deep = "${" + std::string(5000, '(') + "1" + std::string(5000, ')') + "}";
  const std::string negations = "${" + std::string(5000, '-') + "1}";
  // The table stores pointers from c_str(), so deep and negations must stay alive and unchanged
  // until the loop is done.
  struct Case {
    const char* text;
    const char* code;
  } cases[] = {
      {"${name", "S004"},          {"${'open}", "S004"},   {"${1 +}", "S004"},   {"${is_set(1)}", "S004"},
      {"${count / 0}", "S004"},    {"${a ? b}", "S004"},   {"${nosuch(1)}", "S005"}, {"${)}", "S004"},
      {deep.c_str(), "S004"},      {negations.c_str(), "S004"},
      // Widths and precisions above 64 would allocate without bound.
      {"${hex(1,2000000000)}", "S004"}, {"${format(1,900000000)}", "S004"}, {"${hex(1,65)}", "S004"},
  };
  for (const Case& c : cases) {
    try {
      FormatTemplate(*request_, c.text);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      EXPECT_EQ(e->GetMessage()->GetCode(), c.code) << c.text;
    }
  }
}

}  // namespace
