// The zul tag through the page runner: the node list and its hashes, line
// numbers counted from the tag's line, the missing target, an XML error
// that stops the page's parse, and the list shared by copies of the tag.
#include "common/page/zuitags.h"

#include <gtest/gtest.h>

#include <string>

#include "common/page/pagepart.h"
#include "common/page/pagetree.h"
#include "common/page/pmodel.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::PageRun;
using testing_support::PageRunner;

class ZulTest : public ::testing::Test {
 protected:
  // The first zul tag of the parts below part, or null.
  static const Zul* FindZul(const GPagePart* part) {
    if (!part) return nullptr;
    for (const auto& child : part->GetChildren()) {
      if (const Zul* zul = dynamic_cast<const Zul*>(child.get())) return zul;
      if (const Zul* zul = FindZul(child.get())) return zul;
    }
    return nullptr;
  }

  PageRunner runner_;
};

TEST_F(ZulTest, TheBodyBecomesAListOfNodeHashes) {
  struct Case {
    const char* page;
    const char* outcome;
  } cases[] = {
      {"<zul target='nodes'>\n<a id='x' label='L'/>\n<b>text<c/></b>\n</zul>"
       "${nodes[0]{'_type'}},${nodes[0]{'label'}},${nodes[0]{'_location'}},"
       "${nodes[1]{'_type'}},${nodes[1]{'_body'}},${nodes[1]{'_subs'}[0]{'_type'}},${nodes[1]{'_location'}}",
       "a,L,:2,b,text,c,:3"},
      // Lines count from the tag's own line.
      {"\n\n<zul target='n'><a/></zul>${n[0]{'_location'}}", ":3"},
      // The target is interpolated.
      {"${t = 'list'}<zul target='$t'><a/></zul>${list[0]{'_type'}}", "a"},
      {"<zul target='n'></zul>[${n[0]}]", "[]"},
      {"<zul>\n<a/></zul>", "H008 required attribute 'target' is missing"},
  };
  for (const Case& c : cases) EXPECT_EQ(runner_.RunText(c.page).Outcome(), c.outcome) << c.page;
}

TEST_F(ZulTest, AnXmlErrorStopsThePagesParse) {
  const PageRun run = runner_.RunText("<zul target='n'>\n<a>\n</b></zul>");
  EXPECT_EQ(run.Code(), "H004");
  EXPECT_EQ(run.Param("line"), "3");
  EXPECT_FALSE(runner_.Model("/page.zml")->GetDefaultTree());
}

// Every copy of the tag (a prepared variant per language) holds the list
// made once at parse time; a request that changes its variable changes a
// copy of its own.
TEST_F(ZulTest, CopiesOfTheTagShareOneList) {
  runner_.WriteFile("/page.zml",
                    "<zul target='n'><a label='L'/></zul>${n[0]{'label'}}${n[0]{'label'} = 'changed'}"
                    "${n[0]{'label'}}");
  EXPECT_EQ(runner_.Run("/page.zml").Outcome(), "Lchanged");
  EXPECT_EQ(runner_.Run("/page.zml").Outcome(), "Lchanged");
  const refptr<GPageModel> model = runner_.Model("/page.zml");
  const refptr<GPageTree> variant = GPageTree::Clone(*model, "en");
  const Zul* parsed = FindZul(model->GetDefaultTree()->GetRoot());
  const Zul* copy = FindZul(variant->GetRoot());
  ASSERT_TRUE(parsed && copy);
  EXPECT_NE(parsed, copy);
  EXPECT_EQ(parsed->GetNodes(), copy->GetNodes());
}

}  // namespace
