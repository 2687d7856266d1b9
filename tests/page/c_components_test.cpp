// The component definitions over real page files: the kinds and their
// attributes, the errors of a definition (which leave the entry absent), ids
// missing from the file, entries per language, the 10-second check against
// the injected clock, data-file mode, the flush, the display and the loader
// of application data files.
#include "common/page/c_components.h"

#include <gtest/gtest.h>

#include <string>

#include "common/cache/cache.h"
#include "common/host/global.h"
#include "common/page/pagetree.h"
#include "common/page/pmodel.h"
#include "common/page/procclass.h"
#include "tests/cache/raised_error.h"
#include "tests/cache/wad_writer.h"
#include "tests/page/component_fixture.h"

namespace {

using testing_support::DisplayOf;

constexpr char kDefinitions[] =
    "<components>\n"
    "  <template id='box' src='/box.zml'/>\n"
    "  <include id='inc' src='/inc.zml'/>\n"
    "  <procedure id='gen' file='/procs.zml' name='g'/>\n"
    "  <procedure id='gensrc' src='/procs.zml' file='/none.zml' name='g'/>\n"
    "  <procedure id='nosrc' name='g'/>\n"
    "  <procedure id='noname' src='/procs.zml'/>\n"
    "  <procedure id='missing' src='/procs.zml' name='nosuch'/>\n"
    "  <procedure id='withargs' src='/procs.zml' name='h'/>\n"
    "  <method id='off' src='/m.zml' auth='FALSE'/>\n"
    "  <method id='bare'/>\n"
    "  <method id='badauth' auth='no'/>\n"
    "  <template id='nofile'/>\n"
    "  <include id='gone' src='/gone.zml'/>\n"
    "  <widget id='w' src='/box.zml'/>\n"
    "  <group id='sub'><template id='inner' src='/box.zml'/></group>\n"
    "</components>\n";

class ComponentsTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    runner_.WriteFile("/box.zml", "box", kFileTime);
    runner_.WriteFile("/inc.zml", "inc", kFileTime);
    runner_.WriteFile("/m.zml", "m", kFileTime);
    runner_.WriteFile("/procs.zml", kProcs, kFileTime);
    registry_ = MakeRegistry(kDefinitions);
  }

  static constexpr char kProcs[] =
      "<zprocdef name='g'><zprocbody>g1</zprocbody></zprocdef>"
      "<zprocdef name='h'><zprocarg name='a'/><zprocbody>h</zprocbody></zprocdef>";

  refptr<GCComponents> registry_;
};

TEST_F(ComponentsTest, KindsTakeTheirSourcesAndAttributes) {
  struct Case {
    const char* id;
    ComponentNode::Kind kind;
    const char* source;  // "" for none
    const char* proc;
    const char* auth;
  } cases[] = {
      {"box", ComponentNode::kTemplate, "/box.zml", "", ""},
      {"inc", ComponentNode::kInclude, "/inc.zml", "", ""},
      {"gen", ComponentNode::kProcedure, "/procs.zml", "g", ""},
      {"gensrc", ComponentNode::kProcedure, "/procs.zml", "g", ""},
      {"off", ComponentNode::kMethod, "/m.zml", "", "FALSE"},
      {"bare", ComponentNode::kMethod, "", "", "true"},
      {"w", ComponentNode::kUnknown, "", "", ""},
      {"sub/inner", ComponentNode::kTemplate, "/box.zml", "", ""},
  };
  for (const Case& c : cases) {
    const refptr<ComponentNode> entry = registry_->FindComponent(c.id, "en");
    ASSERT_TRUE(entry) << c.id;
    EXPECT_EQ(entry->GetKind(), c.kind) << c.id;
    EXPECT_EQ(std::string(entry->GetSource() ? entry->GetSource()->GetName().c_str() : ""), c.source) << c.id;
    EXPECT_EQ(std::string(entry->GetProcName().c_str()), c.proc) << c.id;
    EXPECT_EQ(std::string(entry->GetAuth().c_str()), c.auth) << c.id;
    EXPECT_EQ(entry->GetTree() != nullptr, *c.source != '\0') << c.id;
    EXPECT_EQ(entry->GetProcedure() != nullptr, *c.proc != '\0') << c.id;
  }
  const refptr<ComponentNode> gen = registry_->FindComponent("gen", "en");
  EXPECT_EQ(gen->GetProcedure()->GetName(), "g");
  // The entry holds the procedure of the tree it holds.
  EXPECT_EQ(gen->GetTree()->GetLocalProcs()->FindProcedure("g"), gen->GetProcedure());
}

// Each failure names what the definition lacks; the entry stays absent, so
// that the next lookup raises it again.
TEST_F(ComponentsTest, BadDefinitionsRaiseTheirErrorsAtEveryLookup) {
  struct Case {
    const char* id;
    const char* error;
  } cases[] = {
      {"nosrc", "C013 file=/_components.xml line=6 node=nosrc attr=src proc=- source=- value=-"},
      {"noname", "C013 file=/_components.xml line=7 node=noname attr=name proc=- source=- value=-"},
      {"nofile", "C013 file=/_components.xml line=13 node=nofile attr=src proc=- source=- value=-"},
      {"missing", "C014 file=- line=- node=- attr=- proc=nosuch source=/procs.zml value=-"},
      {"withargs", "C015 file=- line=1 node=- attr=- proc=h source=/procs.zml value=-"},
      {"badauth", "C020 file=/_components.xml line=12 node=badauth attr=auth proc=- source=- value=no"},
  };
  for (const Case& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(Raised([&] { registry_->FindComponent(c.id, "en"); },
                       {"file", "line", "node", "attr", "proc", "source", "value"}),
                c.error)
          << c.id << " attempt " << attempt;
    }
    EXPECT_EQ(DisplayOf(*registry_).find(std::string("en@") + c.id), std::string::npos) << c.id;
  }
  // A missing page is the page model's own error.
  EXPECT_EQ(Raised([&] { registry_->FindComponent("gone", "en"); }, {}), "H015");
}

TEST_F(ComponentsTest, AMissingIdStaysMissingUntilTheNextFlush) {
  EXPECT_FALSE(registry_->FindComponent("later", "en"));
  runner_.WriteFile(GCComponents::kName, "<components><template id='later' src='/box.zml'/></components>",
                    kFileTime + 1);
  EXPECT_FALSE(registry_->FindComponent("later", "en"));
  registry_->SetDirty(false, false);
  registry_->Flush();
  const refptr<ComponentNode> entry = registry_->FindComponent("later", "en");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->GetSource()->GetName(), "/box.zml");
  // The flush dropped every entry, including the null one.
  EXPECT_EQ(DisplayOf(*registry_).find("(null)"), std::string::npos);
}

TEST_F(ComponentsTest, TwoLanguagesGiveTwoEntriesWithTheirOwnTrees) {
  // A translatable text makes the page keep a tree per language.
  runner_.WriteFile("/box.zml", "<zif cond='true' uid='1'>box</zif>", kFileTime);
  const refptr<ComponentNode> en = registry_->FindComponent("box", "en");
  const refptr<ComponentNode> de = registry_->FindComponent("box", "de");
  ASSERT_TRUE(en && de);
  EXPECT_NE(en, de);
  EXPECT_EQ(en->GetLanguage(), "en");
  EXPECT_EQ(en->GetTree()->GetLanguage(), "en");
  EXPECT_EQ(de->GetTree()->GetLanguage(), "de");
  EXPECT_NE(en->GetTree(), de->GetTree());
  EXPECT_EQ(registry_->FindComponent("box", "de"), de);
  const std::string page = DisplayOf(*registry_);
  EXPECT_NE(page.find("  Hash has 2 entries in 8 buckets.\n"), std::string::npos) << page;
}

// An entry is checked at most every 10 seconds of engine time; a changed
// page then gives it the new tree and its procedure is searched again.
TEST_F(ComponentsTest, EntriesAreCheckedEveryTenSeconds) {
  const refptr<ComponentNode> entry = registry_->FindComponent("gen", "en");
  const refptr<GPageTree> first = entry->GetTree();
  EXPECT_EQ(entry->GetNextCheck(), kStart + ComponentNode::kCheckSeconds);
  // g now takes an argument: the next search of the procedure refuses it.
  runner_.WriteFile("/procs.zml", "<zprocdef name='g'><zprocarg name='x'/><zprocbody>g2</zprocbody></zprocdef>",
                    kFileTime + 1);
  SetClock(kStart + 9);
  EXPECT_EQ(registry_->FindComponent("gen", "en"), entry);
  EXPECT_EQ(entry->GetTree(), first);
  SetClock(kStart + GCacheObj::kPollSeconds + 1);
  EXPECT_EQ(Raised([&] { registry_->FindComponent("gen", "en"); }, {"proc", "line"}), "C015 proc=g line=1");
  EXPECT_NE(entry->GetTree(), first);
  // Once g takes no argument again the entry holds the new procedure.
  runner_.WriteFile("/procs.zml", "<zprocdef name='g'><zprocbody>g3</zprocbody></zprocdef>", kFileTime + 2);
  SetClock(kStart + 2 * (GCacheObj::kPollSeconds + 1));
  EXPECT_EQ(registry_->FindComponent("gen", "en"), entry);
  ASSERT_TRUE(entry->GetProcedure());
  EXPECT_EQ(entry->GetTree()->GetLocalProcs()->FindProcedure("g"), entry->GetProcedure());
  EXPECT_EQ(entry->GetNextCheck(), runner_.Engine().GetNow() + ComponentNode::kCheckSeconds);
}

// With a data file an entry is never checked again, also once the clock has
// passed what 32-bit seconds hold.
TEST_F(ComponentsTest, WithADataFileEntriesAreNeverChecked) {
  runner_.Engine().SetDataFile("app.wad");
  const int64_t start = 2'200'000'000;  // 2039
  SetClock(start);
  registry_->Flush();
  const refptr<ComponentNode> entry = registry_->FindComponent("gen", "en");
  EXPECT_EQ(entry->GetNextCheck(), ComponentNode::kNeverCheck);
  const refptr<GPageTree> first = entry->GetTree();
  runner_.WriteFile("/procs.zml", "<zprocdef name='x'><zprocbody>x</zprocbody></zprocdef>", start - 10);
  for (const int64_t seconds : {11, 3600, 400'000'000}) {
    SetClock(start + seconds);
    EXPECT_EQ(registry_->FindComponent("gen", "en"), entry) << seconds;
    EXPECT_EQ(entry->GetTree(), first) << seconds;
  }
}

TEST_F(ComponentsTest, TheDisplayListsTheEntries) {
  registry_->FindComponent("box", "en");
  registry_->FindComponent("bare", "en");
  registry_->FindComponent("nosuch", "en");
  const std::string page = DisplayOf(*registry_);
  EXPECT_NE(page.find("\nGCComponents data:\n  Hash has 3 entries in 8 buckets.\n"
                      "    Type      ID                   File\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("    template  en@box               /box.zml\n"), std::string::npos) << page;
  EXPECT_NE(page.find("    method    en@bare              -\n"), std::string::npos) << page;
  EXPECT_NE(page.find("    (null)    en@nosuch\n"), std::string::npos) << page;
  EXPECT_NE(page.find("--END--\n"), std::string::npos) << page;
}

// The language of the thread's request stands in for a missing one: without
// request and without translations that is "<default>".
TEST_F(ComponentsTest, WithoutLanguageTheRequestsLanguageIsUsed) {
  const refptr<ComponentNode> entry = registry_->FindComponent("box", nullptr);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->GetLanguage(), GPageModel::kDefaultLanguage);
  EXPECT_EQ(registry_->FindComponent("box", ""), entry);
}

// A registry record of an application data file goes through the page
// layer's loader into the cache and answers lookups; a tag nobody
// registered is still refused.
TEST_F(ComponentsTest, ARecordOfADataFileIsReadByTheRegisteredLoader) {
  testing_support::WadFile wad;
  wad.records = {testing_support::RecordOf("GCComponents", *registry_)};
  testing_support::PageRunner other;
  other.Engine().SetSourceDir(runner_.SourceDir().c_str());
  other.Engine().SetDataFile("/apps/shop.wad");
  const platform::UniqueFd fd = testing_support::MemoryFile(testing_support::WadBytes(wad));
  other.Engine().GetCache()->Read(fd.get(), other.Engine());
  const refptr<GCComponents> read =
      dynamic_cast<GCComponents*>(other.Engine().GetCache()->GetObj(GCComponents::kName, nullptr, nullptr, true).get());
  ASSERT_TRUE(read);
  const refptr<ComponentNode> entry = read->FindComponent("sub/inner", "en");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->GetSource()->GetName(), "/box.zml");
  EXPECT_EQ(entry->GetNextCheck(), ComponentNode::kNeverCheck);

  wad.records[0].tag = "GCComponentz";
  const platform::UniqueFd unknown = testing_support::MemoryFile(testing_support::WadBytes(wad));
  EXPECT_EQ(testing_support::RaisedError([&] { other.Engine().GetCache()->Read(unknown.get(), other.Engine()); }),
            "C005 file=/apps/shop.wad: GCache::Read: Not a CacheObject: 'GCComponentz'");
}

}  // namespace
