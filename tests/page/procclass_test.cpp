// Procedures and their tables: the checksum's seeds and marks, a call tag
// made in code whose values are never expanded (and whose attributes are),
// and the sysinfo table of a page's procedures in every sort order with a
// hostile sort key.
#include "common/page/procclass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/zendata.h"
#include "common/host/thread.h"
#include "common/page/pagetree.h"
#include "common/page/pmodel.h"
#include "common/page/scope.h"
#include "common/page/zproc.h"
#include "common/request/httpreq.h"
#include "tests/page/page_runner.h"
#include "tools/zeval_session.h"

namespace {

using testing_support::PageRunner;

TEST(ProcedureTest, ChecksumsStartFromTheStrictnessAndMarkArgumentsWithValues) {
  const refptr<GProcedure> strict = new GProcedure("p", nullptr, 3, true);
  const refptr<GProcedure> lenient = new GProcedure("p", nullptr, 3, false);
  EXPECT_EQ(strict->Checksum() ^ lenient->Checksum(), 4951 ^ 36014);
  const refptr<GProcedure> with_value = new GProcedure("p", nullptr, 3, true);
  const refptr<GProcedure> without_value = new GProcedure("p", nullptr, 3, true);
  with_value->AddArg("a", "", "", "", true);
  without_value->AddArg("a", "", "", "", false);
  EXPECT_EQ(with_value->Checksum() ^ without_value->Checksum(), 16962);
  EXPECT_TRUE(with_value->HasArg("a"));
  EXPECT_FALSE(with_value->HasArg("A"));
}

class ProcTableTest : public ::testing::Test {
 protected:
  // The prepared variant of the page, whose parts new call tags hang from.
  refptr<GPageTree> Variant(const std::string& name) {
    return GPageTree::Clone(*runner_.Model(name), GPageModel::kDefaultLanguage);
  }

  PageRunner runner_;
};

// Values handed to a call tag are stored as they are; only argument texts
// of the page source are expanded.
TEST_F(ProcTableTest, ValuesGivenToACallAreNeverExpanded) {
  runner_.WriteFile("/page.zml", "<zprocdef name='p'><zprocarg name='a'/><zprocbody>[${a}]</zprocbody></zprocdef>");
  const refptr<GPageTree> tree = Variant("/page.zml");
  ZEvalSession session;
  session.Top().SetVar("y", ZenItem::String("Y").get());
  struct Case {
    bool attribute;
    const char* text;
    const char* output;
  } cases[] = {
      {false, "${1+1}", "[${1+1}]"},
      {false, "$y", "[$y]"},
      {true, "${1+1}", "[2]"},
      {true, "$y", "[Y]"},
  };
  for (const Case& c : cases) {
    ZProcCall call(tree->GetRoot());
    call.SetCallName("p");
    if (c.attribute) {
      call.SetAttribute("a", c.text);
    } else {
      call.SetArgument("a", ZenItem::String(c.text).get());
    }
    call.Validate();
    const GStr before = session.Request().GetOutput();
    call.GenerateOutput(session.Request());
    EXPECT_EQ(std::string(session.Request().GetOutput().c_str() + before.GetLength()), c.output) << c.text;
  }
}

// The names of the procedures in the order the table shows them.
std::vector<std::string> RowNames(const std::string& page) {
  std::vector<std::string> names;
  for (size_t at = page.find("<tr><td>"); at != std::string::npos; at = page.find("<tr><td>", at + 1)) {
    const size_t start = at + 8;
    names.push_back(page.substr(start, page.find("</td>", start) - start));
  }
  return names;
}

TEST_F(ProcTableTest, TheTableShowsProceduresInTheAskedOrder) {
  runner_.WriteFile("/page.zml",
                    "<zprocdef name='beta'></zprocdef><zprocdef name='alpha'></zprocdef>"
                    "<zprocdef name='gamma'></zprocdef>"
                    "<@beta/><@beta/><@beta/><@alpha/><@gamma/><@gamma/>");
  ASSERT_FALSE(runner_.Run("/page.zml").exception);
  const refptr<GProcClass> table = Variant("/page.zml")->GetLocalProcs();
  ASSERT_EQ(table->Count(), 3u);
  EXPECT_TRUE(table->FindProcedure("alpha"));
  EXPECT_FALSE(table->FindProcedure("Alpha")) << "names compare exactly";
  struct Case {
    const char* sort;
    std::vector<std::string> names;
  } cases[] = {
      {"", {"alpha", "beta", "gamma"}},
      {"n", {"alpha", "beta", "gamma"}},
      {"N", {"gamma", "beta", "alpha"}},
      // Figures from the largest, upper case the other way.
      {"o", {"beta", "gamma", "alpha"}},
      {"O", {"alpha", "gamma", "beta"}},
      {"r", {"beta", "gamma", "alpha"}},
      // Letters that select nothing are passed over.
      {"xyN", {"gamma", "beta", "alpha"}},
  };
  for (const Case& c : cases) {
    ZEvalSession session;
    const refptr<GScope> input = new GScope("input", "", false, false);
    input->SetVar("sort", ZenItem::String(c.sort).get());
    session.Request().PushScope(input.get());
    table->Display(&session.Request());
    const std::string page = session.Request().GetOutput().c_str();
    EXPECT_EQ(RowNames(page), c.names) << c.sort;
    EXPECT_TRUE(page.starts_with("</pre>\n<table cellspacing=\"0\" cellpadding=\"2\">\n<tr><th>")) << page;
    EXPECT_NE(page.find("</table>\n<p>Kernel and User times are estimates"), std::string::npos) << page;
    EXPECT_TRUE(page.ends_with("</p>\n<br><pre>\n")) << page;
    EXPECT_NE(page.find("&object=/page.zml"), std::string::npos) << page;
  }
  // The model's sysinfo page shows the table of its variant.
  const refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
  runner_.Model("/page.zml")->Display(request.get(), 0);
  const std::string display = request->GetOutput().c_str();
  EXPECT_NE(display.find("  3 local procedures:\n</pre>\n<table"), std::string::npos) << display;
  EXPECT_EQ(RowNames(display), (std::vector<std::string>{"alpha", "beta", "gamma"}));
}

// The sort key goes back into the column links: four characters at most,
// URL-encoded, so that it cannot close the link's attribute.
TEST_F(ProcTableTest, ASortKeyCannotBreakOutOfTheLinks) {
  runner_.WriteFile("/page.zml", "<zprocdef name='p'></zprocdef>");
  const refptr<GProcClass> table = Variant("/page.zml")->GetLocalProcs();
  ZEvalSession session;
  const refptr<GScope> input = new GScope("input", "", false, false);
  input->SetVar("sort", ZenItem::String("o\"><script>").get());
  session.Request().PushScope(input.get());
  table->Display(&session.Request());
  const std::string page = session.Request().GetOutput().c_str();
  EXPECT_EQ(page.find("<script"), std::string::npos) << page;
  EXPECT_EQ(page.find("o\">"), std::string::npos) << page;
  EXPECT_NE(page.find("?sort=no%2"), std::string::npos) << page;
  EXPECT_EQ(page.find("</tr></tr>"), std::string::npos) << page;
}

}  // namespace
