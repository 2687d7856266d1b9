// zassert through the page runner: a condition that holds does nothing; a
// warning is offered to the request and the page goes on; an error without
// a body ends the page with Z002; with a body the body is written, the error
// recorded and the request aborted; the severity words and the check.
#include "common/page/zassert.h"

#include <gtest/gtest.h>

#include <string>

#include "common/cache/c_translation.h"
#include "common/page/pagetree.h"
#include "common/page/pmodel.h"
#include "tests/gstr_print.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::PageInput;
using testing_support::PageRun;
using testing_support::PageRunner;

class ZAssertTest : public ::testing::Test {
 protected:
  // With accept the request's error handling accepts what it is offered,
  // else it refuses it (as a request does with an error no handler takes).
  PageRun Run(const std::string& page, bool accept = true) {
    PageInput input;
    input.accept_errors = accept;
    return runner_.RunText(page, input);
  }
  PageRunner runner_;
};

TEST_F(ZAssertTest, AHoldingConditionDoesNothing) {
  const PageRun run = Run("a<zassert cond='1 == 1'>body</zassert><zassert condition='true'/>b");
  EXPECT_EQ(run.Outcome(), "ab");
  EXPECT_TRUE(run.errors.empty());
}

TEST_F(ZAssertTest, AWarningIsRecordedAndThePageGoesOn) {
  for (const char* severity : {"warning", "warn", "2"}) {
    const PageRun run = Run(std::string("a<zassert cond='false' severity='") + severity + "'/>b");
    EXPECT_EQ(run.Outcome(), "ab") << severity;
    ASSERT_EQ(run.errors.size(), 1u) << severity;
    EXPECT_NE(run.errors[0].find("Z005: "), std::string::npos) << run.errors[0];
    EXPECT_NE(run.errors[0].find("Warning: condition 'false' failed in file "), std::string::npos) << run.errors[0];
  }
}

TEST_F(ZAssertTest, AnErrorWithoutBodyEndsThePage) {
  for (const char* severity : {"error", "err", "3", ""}) {
    const std::string attribute = *severity ? std::string(" severity='") + severity + "'" : std::string();
    const PageRun run = Run("a\n<zassert cond='1 == 2'" + attribute + "/>b", false);
    EXPECT_EQ(run.Code(), "Z002") << severity;
    EXPECT_EQ(run.Param("cond"), "1 == 2");
    EXPECT_EQ(run.Param("line"), "2");
    EXPECT_NE(std::string(run.exception->GetText().c_str()).find("Assert of condition '1 == 2' failed in file "), std::string::npos)
        << run.exception->GetText().c_str();
  }
}

TEST_F(ZAssertTest, TheMessageReplacesTheConditionText) {
  const PageRun run = Run("${n = 4}<zassert cond='false' msg='n is ${n}'/>", false);
  EXPECT_EQ(run.Code(), "Z002");
  EXPECT_EQ(run.Param("msg"), "n is 4");
  EXPECT_EQ(run.Param("cond"), "");
  EXPECT_NE(std::string(run.exception->GetText().c_str()).find("n is 4"), std::string::npos);
}

TEST_F(ZAssertTest, AnErrorWithBodyWritesItRecordsTheErrorAndAborts) {
  const PageRun run = Run("a<zassert cond='false' message='stop'>body ${1 + 1}</zassert>tail");
  EXPECT_EQ(run.Outcome(), "abody 2");
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_EQ(run.errors[0], "Z002: Error Z002: Assert failed\nstop");
  // A warning with a body writes it and goes on.
  const PageRun warned = Run("a<zassert cond='false' severity='warning' msg='careful'>body</zassert>tail");
  EXPECT_EQ(warned.Outcome(), "abodytail");
  ASSERT_EQ(warned.errors.size(), 1u);
  EXPECT_EQ(warned.errors[0], "Z005: Warning Z005: Warning\ncareful");
}

TEST_F(ZAssertTest, SeverityWordsAreExactAndTheConditionIsRequired) {
  for (const char* severity : {"Error", "WARNING", "1", "fatal"}) {
    EXPECT_EQ(Run(std::string("<zassert cond='false' severity='") + severity + "'/>", false).Outcome(),
              std::string("H008 severity='") + severity + "' is not valid! Must be either 'error' or 'warning'")
        << severity;
  }
  EXPECT_EQ(Run("<zassert severity='warning'/>").Outcome(), "H008 required attribute 'cond' is missing");
}

// The messages name the page as the application names it, never by the
// server's file: an assertion, a warning and a tag error (H008).
TEST_F(ZAssertTest, MessagesNameThePageAsTheApplicationDoes) {
  runner_.WriteFile("/shop/index.zml", "a\n<zassert cond='1 == 2'/>");
  runner_.WriteFile("/shop/warn.zml", "<zassert cond='false' severity='warning'/>");
  runner_.WriteFile("/shop/loud.zml", "<zassert cond='false' severity='loud'/>");
  PageInput refuse;
  refuse.accept_errors = false;
  const PageRun failed = runner_.Run("/shop/index.zml", refuse);
  ASSERT_TRUE(failed.exception);
  EXPECT_EQ(std::string(failed.exception->GetText().c_str()),
            "Error Z002: Assert failed\nAssert of condition '1 == 2' failed in file /shop/index.zml, line 2.");
  PageInput accept;
  accept.accept_errors = true;
  const PageRun warned = runner_.Run("/shop/warn.zml", accept);
  ASSERT_EQ(warned.errors.size(), 1u);
  EXPECT_EQ(warned.errors[0],
            "Z005: Warning Z005: Warning\nWarning: condition 'false' failed in file /shop/warn.zml, line 1.");
  const PageRun refused = runner_.Run("/shop/loud.zml", refuse);
  ASSERT_TRUE(refused.exception);
  EXPECT_EQ(std::string(refused.exception->GetText().c_str()),
            "Error H008: 500 Fatal error\nFatal error in tag <b>&lt;zassert&gt;</b>in file '/shop/loud.zml', line 1:<br>\n"
            "severity='loud' is not valid! Must be either 'error' or 'warning'");
}

TEST_F(ZAssertTest, TheMessageIsRegisteredAndTranslatedWithTheText) {
  runner_.WriteFile("/page.zml", "<zassert uid=4 cond='false' msg='Too big'>Body</zassert>");
  const refptr<GPageTree> tree = runner_.Model("/page.zml")->GetDefaultTree();
  ASSERT_TRUE(tree);
  // The message joins the node as "msg"; only the text counts as changed.
  refptr<GCTranslation> store = new GCTranslation("translation");
  EXPECT_EQ(tree->GetRoot()->RegisterUids("/page.zml", *store), 1);
  const refptr<TranslationNode> node = store->FindNode("/page.zml", "4", "", false);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->FindAttribute("", true)->GetText(), "Body");
  EXPECT_EQ(node->FindAttribute("msg", true)->GetText(), "Too big");
  EXPECT_EQ(node->GetNodeName(), "zassert");
  // A second pass over the same store registers the message again without
  // a duplicate error; the text's second registration is C011.
  const refptr<TranslationAttribute> message = node->FindAttribute("msg", true);
  message->SetUseMark(0);
  node->FindAttribute("", true)->SetUseMark(0);
  EXPECT_EQ(tree->GetRoot()->RegisterUids("/page.zml", *store), 0);
  EXPECT_EQ(message->GetUseMark(), 1);

  refptr<GCTranslation> german = new GCTranslation("translation");
  german->FindNode("/page.zml", "4", "de", true)->FindAttribute("msg", true)->SetText("Zu gross");
  german->FindNode("/page.zml", "4", "de", true)->FindAttribute("", true)->SetText("Inhalt");
  tree->GetRoot()->ApplyTranslations("/page.zml", "de", *german);
  const auto& tag = dynamic_cast<const ZAssert&>(*tree->GetRoot()->GetChildren()[0]->GetChildren()[0]);
  EXPECT_EQ(tag.GetAttributeText(ZAssert::kMessage), "Zu gross");
  EXPECT_EQ(tag.GetText(), "Inhalt");
}

}  // namespace
