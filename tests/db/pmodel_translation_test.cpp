// Pages with translatable texts run through the page runner on an engine
// whose translations come from the table "translation" of an SQLite file:
// a variant per request language, made once and reused; one "<default>"
// variant for a page without translatable texts; newer translations drop
// the variants without reparsing the page; the sysinfo display lists the
// variants' languages.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/cache/c_translation.h"
#include "common/cache/cache.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/page/pmodel.h"
#include "common/page/ztags.h"
#include "common/request/httpreq.h"
#include "tests/db/db_fixture.h"
#include "tests/db/sqlite_file.h"
#include "tests/gstr_print.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::PageInput;
using testing_support::PageRunner;

// A tag whose body is its text; a language variant puts the translated
// text of its uid (the node's entry for the empty attribute name) in place,
// as the translatable tags of a page do.
class TranslatedText : public ZTag {
 public:
  explicit TranslatedText(GPagePart* parent) : ZTag(parent) {}
  TranslatedText(const TranslatedText& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override {
    return new TranslatedText(*this, parent, tree);
  }
  void Parse() override { ReadRawBody("</ztesttext>"); }
  void ApplyTranslations(const GStr& page, const char* language, GCTranslation& translation) override {
    const GStr& uid = GetAttributeText(kUid);
    const refptr<TranslationNode> node = uid.IsEmpty() ? nullptr : translation.FindNode(page, uid, language, false);
    const refptr<TranslationAttribute> text = node ? node->FindAttribute("", false) : nullptr;
    if (text) text_ = text->GetText();
    ZTag::ApplyTranslations(page, language, translation);
  }
};

void AddTestTag() {
  static const bool added = [] {
    ZTag::AddClass("ztesttext", ZTag::Make<TranslatedText>);
    return true;
  }();
  (void)added;
}

// Two translatable texts: uid 1 in German and English, uid 2 in German,
// with an English row marked modified (out of date: treated as missing).
constexpr const char kPage[] = "<ztesttext uid=\"1\">Hi</ztesttext> <ztesttext uid=\"2\">$name</ztesttext>!";

// The page a cached object writes at depth 0.
std::string DisplayOf(GCacheObj& obj) {
  const refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
  obj.Display(request.get(), 0);
  return std::string(request->GetOutput().c_str());
}

// The line of the display that lists the variants' languages.
std::string VariantLine(GCacheObj& model) {
  const std::string page = DisplayOf(model);
  const std::string head = "Instantiated language-variants in memory: ";
  const size_t begin = page.find(head);
  if (begin == std::string::npos) return "";
  return page.substr(begin + head.size(), page.find('\n', begin) - begin - head.size());
}

class PageTranslationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddTestTag();
    GThread::Current(true);
    testing_support::SqliteFileContext(
        runner_.Engine(), database_,
        {"CREATE TABLE translation (guid VARCHAR(255), uid VARCHAR(255), attr VARCHAR(255), lang VARCHAR(15), "
         "modified INTEGER, text TEXT)",
         "INSERT INTO translation VALUES ('/page.zml', '1', '', 'de', 0, 'Hallo'), "
         "('/page.zml', '1', '', 'en', 0, 'Hello'), ('/page.zml', '2', '', 'de', 0, 'Welt, $name'), "
         "('/page.zml', '2', '', 'en', 1, 'everyone')"});
    translations_ = new GCTranslation("translation");
    translations_->SetDatabase(true);
    runner_.Engine().GetCache()->InsertObj(translations_.get());
    translations_->Refresh();
    runner_.Engine().SetTranslationObject(translations_);
  }
  void TearDown() override { runner_.Engine().SetTranslationObject(nullptr); }

  // Runs the statements on the database and commits.
  void Sql(const std::vector<std::string>& statements) const {
    testing_support::RunCommitted(std::string("DRIVER=") + FENNOR_SQLITE3_ODBC_DRIVER + ";Database=" + database_,
                                  statements);
  }

  // Runs /page.zml for a request in language with the variable name.
  std::string Run(const std::string& language) {
    PageInput input{{{"name", "Ann"}}, {}, false, language};
    return runner_.Run("/page.zml", input).CodeOrOutput();
  }

  PageRunner runner_;
  testing_support::TempDir dir_{"fennor_pagetr_"};
  const std::string database_ = dir_ / "pages.db";
  refptr<GCTranslation> translations_;
};

TEST_F(PageTranslationTest, EachLanguageRunsAVariantOfItsOwnMadeOnce) {
  runner_.WriteFile("/page.zml", kPage);
  const std::map<std::string, std::string> expected = {
      {"de", "Hallo Welt, Ann!"},
      {"en", "Hello Ann!"},     // the modified English row counts as missing
      {"en-us", "Hello Ann!"},  // a request's language is two letters: "en"
      {"fr", "Hi Ann!"},        // no rows: the page's own texts
      {"", "Hello Ann!"},       // no language: the request's is then "en"
  };
  for (const auto& [language, output] : expected) EXPECT_EQ(Run(language), output) << language;
  const refptr<GPageModel> model = runner_.Model("/page.zml");
  const refptr<GPageTree> parsed = model->GetDefaultTree();
  ASSERT_EQ(model->CountVariants(), 3u) << "de, en and fr: the languages requests can have";
  std::map<std::string, refptr<GPageTree>> variants;
  for (const auto& entry : expected) {
    const std::string& language = entry.first;
    variants[language] = GPageTree::Clone(*model, language.c_str());
    EXPECT_TRUE(variants[language]->IsPrepared()) << language;
    EXPECT_STREQ(variants[language]->GetLanguage().c_str(), language.empty() ? "<default>" : language.c_str());
  }

  for (const auto& [language, output] : expected) EXPECT_EQ(Run(language), output) << language << ", again";
  EXPECT_EQ(model->GetDefaultTree(), parsed) << "not parsed again";
  EXPECT_EQ(model->CountVariants(), expected.size());
  for (const auto& [language, variant] : variants) {
    EXPECT_EQ(GPageTree::Clone(*model, language.c_str()), variant) << language << ": the variant is reused";
  }
  EXPECT_EQ(model->GetDefaultTree()->GetRoot()->GetChildren()[0]->GetChildren()[0]->GetText(), GStr("Hi"))
      << "translating a variant leaves the default tree as parsed";
}

TEST_F(PageTranslationTest, APageWithoutTranslatableTextsSharesOneDefaultVariant) {
  runner_.WriteFile("/page.zml", "<ztesttext>Hi</ztesttext> $name");
  for (const char* language : {"de", "en", "fr", ""}) EXPECT_EQ(Run(language), "Hi Ann") << language;
  const refptr<GPageModel> model = runner_.Model("/page.zml");
  EXPECT_EQ(model->CountVariants(), 1u);
  EXPECT_EQ(GPageTree::Clone(*model, "de"), GPageTree::Clone(*model, "en"));
  EXPECT_EQ(VariantLine(*model), "&lt;default&gt;");
}

TEST_F(PageTranslationTest, NewerTranslationsDropTheVariantsWithoutReparsing) {
  runner_.WriteFile("/page.zml", kPage);
  EXPECT_EQ(Run("de"), "Hallo Welt, Ann!");
  EXPECT_EQ(Run("en"), "Hello Ann!");
  const refptr<GPageModel> model = runner_.Model("/page.zml");
  const refptr<GPageTree> parsed = model->GetDefaultTree();
  const refptr<GPageTree> old_german = GPageTree::Clone(*model, "de");

  // A model that only expired, with the translations unchanged, keeps its
  // variants.
  model->SetExpired(false);
  EXPECT_EQ(Run("de"), "Hallo Welt, Ann!");
  EXPECT_EQ(GPageTree::Clone(*model, "de"), old_german);
  EXPECT_EQ(model->CountVariants(), 2u);

  // A changed row reaches the engine as a change of the table.
  Sql({"UPDATE translation SET text = 'Servus' WHERE uid = '1' AND lang = 'de'",
       "UPDATE translation SET modified = 0 WHERE uid = '2' AND lang = 'en'"});
  runner_.Engine().SetTablesDirty({"translation"});
  EXPECT_EQ(Run("de"), "Servus Welt, Ann!");
  EXPECT_EQ(model->GetDefaultTree(), parsed) << "not parsed again";
  EXPECT_NE(GPageTree::Clone(*model, "de"), old_german);
  EXPECT_EQ(model->CountVariants(), 1u) << "the English variant was dropped too";
  EXPECT_EQ(Run("en"), "Hello everyone!");

  // The object flushed directly (as after a flush of the whole cache).
  Sql({"UPDATE translation SET text = 'Gruess Gott' WHERE uid = '1' AND lang = 'de'"});
  translations_->SetDirty(true, false);
  EXPECT_EQ(Run("de"), "Gruess Gott Welt, Ann!");
  EXPECT_EQ(model->GetDefaultTree(), parsed) << "not parsed again";
}

TEST_F(PageTranslationTest, TheDisplayListsTheVariantsLanguages) {
  runner_.WriteFile("/page.zml", kPage);
  const refptr<GPageModel> model = runner_.Model("/page.zml");
  EXPECT_NE(DisplayOf(*model).find("No language-customized variants currently instantiated!\n"
                                   "  File has 1 lines\n  There are 2 translatable nodes\n--END--\n"),
            std::string::npos);
  for (const char* language : {"de", "en"}) Run(language);
  // A language no request has (a request's is two letters) shows escaped.
  GPageTree::Clone(*model, "x<y>");
  std::string line = VariantLine(*model);
  for (const char* language : {"de", "en", "x&lt;y&gt;"}) {
    const size_t at = line.find(language);
    ASSERT_NE(at, std::string::npos) << language << " in " << line;
    line.erase(at, std::string(language).size());
  }
  EXPECT_EQ(line, ", , ") << "three languages joined by \", \"";
  EXPECT_NE(DisplayOf(*model).find("\n  File has 1 lines\n  There are 2 translatable nodes\n"), std::string::npos);
}

}  // namespace
