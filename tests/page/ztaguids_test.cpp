// The translation uid passes over parsed pages: empty uids numbered by
// rewriting the source, texts registered in a translation store (C011 for
// a uid used twice), and translations put in place, the call tag's
// arguments included.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/base/zendata.h"
#include "common/cache/c_translation.h"
#include "common/page/pagetree.h"
#include "common/page/pmodel.h"
#include "common/page/ztags.h"
#include "tests/cache/raised_error.h"
#include "tests/gstr_print.h"
#include "tests/page/page_runner.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::PageRunner;
using testing_support::RaisedError;

class TagUidsTest : public ::testing::Test {
 protected:
  // The default tree of text parsed as the page name.
  refptr<GPageTree> Parsed(const std::string& text, const std::string& name = "/page.zml") {
    runner_.WriteFile(name, text);
    const refptr<GPageModel> model = runner_.Model(name);
    model_ = model;
    return model ? model->GetDefaultTree() : nullptr;
  }

  // The tag at position index among the page's top-level parts.
  static ZTag& TagAt(const GPageTree& tree, size_t index) {
    return dynamic_cast<ZTag&>(*tree.GetRoot()->GetChildren()[0]->GetChildren()[index]);
  }

  // The text of the entry name of the node (page, uid, no language).
  static std::string Entry(GCTranslation& store, const char* uid, const char* name) {
    const refptr<TranslationNode> node = store.FindNode("/page.zml", uid, "", false);
    const refptr<TranslationAttribute> entry = node ? node->FindAttribute(name, true) : nullptr;
    return entry ? entry->GetText().c_str() : "(none)";
  }

  PageRunner runner_;
  refptr<GPageModel> model_;
  testing_support::TempDir dir_{"fennor_uids_"};
};

TEST_F(TagUidsTest, EmptyUidsGetNumbersAboveTheHighestInDocumentOrder) {
  const std::string source =
      "<ztag uid=\"3\"/>a<ztag uid=\"\">b</ztag>\n<zif uid=7 cond=\"1\"><ztag uid=''/></zif>c";
  const refptr<GPageTree> tree = Parsed(source);
  ASSERT_TRUE(tree);
  testing_support::WriteFile(dir_ / "in.zml", source);
  std::FILE* input = std::fopen((dir_ / "in.zml").c_str(), "rb");
  std::FILE* output = std::fopen((dir_ / "out.zml").c_str(), "wb");
  ASSERT_TRUE(input && output);
  EXPECT_EQ(tree->GetRoot()->AssignUids(input, output), 2);
  // The caller copies the rest.
  int c;
  while ((c = std::fgetc(input)) != EOF) std::fputc(c, output);
  std::fclose(output);
  EXPECT_EQ(testing_support::ReadFile(dir_ / "out.zml"),
            "<ztag uid=\"3\"/>a<ztag uid=\"8\">b</ztag>\n<zif uid=7 cond=\"1\"><ztag uid='9'/></zif>c");
  EXPECT_EQ(TagAt(*tree, 2).GetAttributeText(ZTag::kUid), "8");
  EXPECT_EQ(tree->GetHighestUid(), 9);

  // A second pass over the input, read past the first offset, is an
  // internal error.
  std::FILE* sink = std::fopen((dir_ / "again.zml").c_str(), "wb");
  EXPECT_EQ(RaisedError([&] { tree->GetRoot()->AssignUids(input, sink); }).substr(0, 4), "W001");
  std::fclose(sink);
  std::fclose(input);
}

TEST_F(TagUidsTest, RegisteringCountsChangedTextsAndRefusesAUidUsedTwice) {
  const refptr<GPageTree> tree = Parsed("<ztag uid=1>one</ztag>\n<ztag uid=2>two</ztag><ztag>no uid</ztag>");
  ASSERT_TRUE(tree);
  // The store knows uid 1 already with its text, and uid 2 with an older one.
  refptr<GCTranslation> store = new GCTranslation("translation");
  store->FindNode("/page.zml", "1", "", true)->FindAttribute("", true)->SetText("one");
  store->FindNode("/page.zml", "2", "", true)->FindAttribute("", true)->SetText("old");
  EXPECT_EQ(tree->GetRoot()->RegisterUids("/page.zml", *store), 1);
  EXPECT_EQ(Entry(*store, "2", ""), "two");
  const refptr<TranslationNode> node = store->FindNode("/page.zml", "2", "", false);
  EXPECT_EQ(node->GetRow(), 2);
  EXPECT_EQ(node->GetNodeName(), "ztag");
  EXPECT_NE(node->FindAttribute("", true)->GetModifiedMark(), 0) << "marked changed";
  EXPECT_EQ(store->FindNode("/page.zml", "1", "", false)->FindAttribute("", true)->GetModifiedMark(), 0);

  const refptr<GPageTree> twice = Parsed("<ztag uid=5>a</ztag>\n\n<zif uid=5 cond='1'>b</zif>", "/twice.zml");
  ASSERT_TRUE(twice);
  refptr<GCTranslation> fresh = new GCTranslation("translation");
  try {
    twice->GetRoot()->RegisterUids("/twice.zml", *fresh);
    FAIL() << "no C011";
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    GErrMsg* message = e->GetMessage();
    EXPECT_EQ(message->GetCode(), "C011");
    EXPECT_EQ(message->GetParam("node")->GetCStr(), "zif");
    EXPECT_EQ(message->GetParam("uid")->GetCStr(), "5");
    EXPECT_EQ(message->GetParam("guid")->GetCStr(), "/twice.zml");
    EXPECT_EQ(message->GetParam("row")->GetCStr(), "3");
    EXPECT_EQ(message->GetParam("prevrow")->GetCStr(), "1");
  }
}

TEST_F(TagUidsTest, TranslationsReplaceTextsAndCallArgumentsOfTheirLanguageOnly) {
  const refptr<GPageTree> tree =
      Parsed("<ztag uid=1>Hello</ztag><@p who=\"World\" n=\"2\" uid=\"3\"/>"
             "<zprocdef name=\"p\"><zprocarg name=\"who\"/><zprocarg name=\"n\"/><zprocbody>$who</zprocbody></zprocdef>");
  ASSERT_TRUE(tree);
  // The call offers its arguments (not counted) besides its own text.
  refptr<GCTranslation> registered = new GCTranslation("translation");
  EXPECT_EQ(tree->GetRoot()->RegisterUids("/page.zml", *registered), 1);
  EXPECT_EQ(Entry(*registered, "3", "who"), "World");
  EXPECT_EQ(Entry(*registered, "3", "n"), "2");
  EXPECT_EQ(registered->FindNode("/page.zml", "3", "", false)->FindAttribute("who", true)->GetUseMark(), 1);

  refptr<GCTranslation> store = new GCTranslation("translation");
  store->FindNode("/page.zml", "1", "de", true)->FindAttribute("", true)->SetText("Hallo");
  store->FindNode("/page.zml", "3", "de", true)->FindAttribute("who", true)->SetText("Welt");
  tree->GetRoot()->ApplyTranslations("/page.zml", "fr", *store);
  EXPECT_EQ(TagAt(*tree, 0).GetText(), "Hello") << "no French translation";
  tree->GetRoot()->ApplyTranslations("/page.zml", "de", *store);
  EXPECT_EQ(TagAt(*tree, 0).GetText(), "Hallo");
  refptr<GCTranslation> after = new GCTranslation("translation");
  tree->GetRoot()->RegisterUids("/page.zml", *after);
  EXPECT_EQ(Entry(*after, "3", "who"), "Welt");
  EXPECT_EQ(Entry(*after, "3", "n"), "2") << "an argument without translation keeps its text";
}

}  // namespace
