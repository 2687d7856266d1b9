// Translations loaded from the table on SQLite and PostgreSQL: languages
// with their fallback, modified rows, NULL columns and long texts; the
// nodes of an application data file kept with the rows added; a reload
// that fails part way keeping the texts before it. Then one translated
// tree expanded for identities whose rights rows differ (SQLite).
#include <gtest/gtest.h>
#include <sqlext.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/cache/c_ident.h"
#include "common/cache/c_rights.h"
#include "common/cache/c_translation.h"
#include "common/cache/cache.h"
#include "common/cache/xmlnode.h"
#include "common/cache/xmltree.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "tests/cache/xml_fixture.h"
#include "tests/db/db_fixture.h"
#include "tests/db/direct_sql.h"
#include "tests/db/odbc2.h"
#include "tests/db/sqlite_file.h"

namespace testing_support {
namespace {

using namespace std::string_literals;

// The default context "main" on the test's data source. Each test has
// tables of its own names, as tests run side by side on one database.
class TranslationDbTest : public DbTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (std::string(GetParam()) == kPostgresDsn) {
      ASSERT_TRUE(OdbcEnv::PostgresRunning());
    }
    // The translations are given a table name and no data source, so they can reach the test's
    // database only through the context made the default here.
    UseRegistry(ContextSection("main", "\"Database Source\"=\""s + GetParam() + "\"\n"));
    global_->SetDefaultContextName("main");
    GThread::Current(true);
  }

  void TearDown() override {
    // Drops run one at a time from the front of the list, so the newest object goes first.
    // GoogleTest calls TearDown even when the PostgreSQL check stopped SetUp; the list is then
    // empty and no SQL is run.
    for (const std::string& drop : drops_) RunDirectAll(GetParam(), {drop});
    DbTest::TearDown();
  }

  // Runs sql now, and drop when the test ends.
  void Make(const std::vector<std::string>& sql, const std::string& drop) {
    // The drop is noted before the SQL runs, so a table is still removed when a later statement of
    // the list fails. It goes to the front because what is made later may depend on what was made
    // earlier: PostgreSQL refuses to drop a table that a view still reads.
    drops_.insert(drops_.begin(), drop);
    RunDirectAll(GetParam(), sql);
  }
  // The translation table of that name with the rows given as SQL value lists.
  void MakeTable(const std::string& table, const std::vector<std::string>& rows) {
    // The databases and table names outlast a run, so a table left by an interrupted one is
    // dropped first. The attr and lang columns are unbounded, which lets a test store names longer
    // than the translation keeps.
    std::vector<std::string> sql = {"DROP TABLE IF EXISTS " + table,
                                    "CREATE TABLE " + table + " (guid VARCHAR(255), uid VARCHAR(255), attr TEXT, "
                                    "lang TEXT, modified INTEGER, text TEXT)"};
    // Each row is pasted into the statement as it stands: the caller writes the quotes and NULLs.
    for (const std::string& row : rows) sql.push_back("INSERT INTO " + table + " VALUES (" + row + ")");
    Make(sql, "DROP TABLE IF EXISTS " + table);
  }

  static refptr<GCTranslation> Loaded(const char* table) {
    refptr<GCTranslation> translation = new GCTranslation(table);
    // The database flag has to be set before the Flush that loads the rows. A failed load throws
    // out of here into the test.
    translation->SetDatabase(true);
    translation->Flush();
    return translation;
  }

  // The text the node of uid in language gives attr: "none" without one,
  // "no node" without node.
  static std::string Text(GCTranslation& translation, const char* uid, const char* language, const char* attr = "") {
    // The false arguments here and below ask for a lookup only. With true a missing node or
    // attribute would be created, and the tests that count nodes afterwards would count the
    // questions too.
    const refptr<TranslationNode> node = translation.FindNode("/m.xml", uid, language, false);
    if (!node) return "no node";
    const refptr<TranslationAttribute> text = node->FindAttribute(attr, false);
    return text ? std::string(text->GetText().view()) : "none";
  }

  std::vector<std::string> drops_;
};

// Seven rows cover the fallback, the modified mark, NULLs and the length limits. A lookup of
// "en-us" finds the "en" rows, but "fr" does not fall back to the rows without language, and a
// node found for "de" does not borrow texts from another language.
TEST_P(TranslationDbTest, RowsByLanguageWithFallbackModifiedMarksAndNulls) {
  const std::string long_text(3000, 'x');
  MakeTable("tr_rows", {"'/m.xml', 'title', '', '', 0, 'Title'",
             "'/m.xml', 'title', NULL, 'en', 0, 'Heading'",
             "'/m.xml', 'title', 'alt', 'en', NULL, 'Picture'",
             "'/m.xml', 'title', 'tip', 'de', 1, 'Tipp'",
             "'/m.xml', 'note', '', NULL, 7, 'Note'",
             "'/m.xml', 'long', '', 'en', 0, '" + long_text + "'",
             "'/m.xml', 'title', '" + std::string(300, 'n') + "', 'language-far-too-long', 0, 'Cut'"});
  // The table's 300-character attribute name is kept as its first 255 characters, and its language
  // as the first 15, "language-far-to".
  const std::string cut_name(255, 'n');
  refptr<GCTranslation> translation = Loaded("tr_rows");
  // A NULL attr, lang or modified reads as an empty name, no language or an unmodified row. The
  // mark 1 withholds the text of "tip", while the mark 7 leaves "Note" readable. The uncut
  // language finds nothing, since only stored values are shortened, not the one asked for.
  const struct {
    const char* uid;
    const char* language;
    std::string attr;
    std::string text;
  } cases[] = {
      {"title", "en-us", "", "Heading"},     {"title", "en", "alt", "Picture"},
      {"title", "", "", "Title"},            {"title", "", "alt", "none"},
      {"title", "de", "tip", "none"},        {"title", "de", "", "none"},
      {"title", "fr", "", "no node"},        {"note", "", "", "Note"},
      {"long", "en-gb", "", long_text},      {"title", "language-far-too-long", cut_name, "no node"},
      {"title", "language-far-to", cut_name, "Cut"},              {"title", "language-far-to", "nnn", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(*translation, c.uid, c.language, c.attr.c_str()), c.text) << c.uid << " " << c.language << " " << c.attr;
  }
  EXPECT_TRUE(translation->FindNode("/m.xml", "title", "de", false)) << "a modified row makes its node";
  // The seven rows make six nodes, because "Heading" and "Picture" share title in "en"; the others
  // are title without language, in "de" and in the cut language, note, and long.
  EXPECT_EQ(translation->NodeCount(), 6u);
}

TEST_P(TranslationDbTest, TheNodesOfTheDataFileStayAndTheRowsAreAdded) {
  MakeTable("tr_file", {"'/m.xml', 'title', '', 'en', 0, 'From the table'", "'/m.xml', 'new', 'label', 'en', 0, 'Added'"});
  global_->SetDataFile("/apps/shop.wad");
  // The s suffix keeps the embedded NULs, at which a plain C string would end. The literals are
  // split after a NUL that a digit follows, as "\07" in one literal would be a single octal
  // character. The number before each brace counts the entries inside: two nodes, the first with
  // two name and text pairs, the second with one.
  std::string record = "tr_file\0" "7:T\0\0" "2{"s;
  record += "/m.xml/title.en\0/m.xml\0title\0en\0" "2{\0From the file\0alt\0Picture\0}"s;
  record += "/m.xml/old.en\0/m.xml\0old\0en\0" "1{label\0Kept\0}"s;
  record += "}";
  // Skipping of white space is switched off on this stream, so that formatted reads keep the
  // blanks in texts such as "From the file".
  std::istringstream in(record);
  in >> std::noskipws;
  refptr<GCacheObj> obj = GCTranslation::CreateFromStream(in);
  GCTranslation& translation = static_cast<GCTranslation&>(*obj);
  translation.SetDatabase(true);
  // The second round shows that a reload starts from the file's nodes again: the table's text
  // still wins over the file's for the same attribute, the file's other texts remain, and the
  // count stays at title, old and new.
  for (int flush = 0; flush < 2; ++flush) {
    translation.Flush();
    EXPECT_EQ(Text(translation, "title", "en"), "From the table") << flush;
    EXPECT_EQ(Text(translation, "title", "en", "alt"), "Picture") << flush;
    EXPECT_EQ(Text(translation, "old", "en", "label"), "Kept") << flush;
    EXPECT_EQ(Text(translation, "new", "en", "label"), "Added") << flush;
    EXPECT_EQ(translation.NodeCount(), 3u) << flush;
  }
}

TEST_P(TranslationDbTest, AReloadThatFailsPartWayKeepsThePreviousTexts) {
  // A view whose mark cannot be computed for the row numbered as the view
  // says: SQLite fails on that row's step, PostgreSQL when it runs the query.
  const auto make_view = [this](int failing_row) {
    // The PostgreSQL expression uses the column, so it cannot be computed ahead of the rows as a
    // constant 1 / 0 could. SQLite gives NULL for a division by zero, so there abs() of the
    // smallest 64-bit integer is used, which overflows. It is written as a subtraction because its
    // digits alone exceed the integer range and would be read as a floating-point number.
    const std::string failing =
        std::string(GetParam()) == kPostgresDsn ? "1 / (n - n)" : "abs(-9223372036854775807 - 1)";
    RunDirectAll(GetParam(), {"DROP VIEW IF EXISTS tr_view",
                              "CREATE VIEW tr_view AS SELECT '/m.xml' AS guid, uid, '' AS attr, 'en' AS lang, "
                              "CASE WHEN n = " +
                                  std::to_string(failing_row) + " THEN " + failing +
                                  " ELSE 0 END AS modified, text FROM tr_view_rows"});
  };
  Make({"DROP TABLE IF EXISTS tr_view_rows", "CREATE TABLE tr_view_rows (n INTEGER, uid VARCHAR(255), text TEXT)",
        "INSERT INTO tr_view_rows VALUES (1, 'a', 'Old A'), (2, 'b', 'Old B')"},
       "DROP TABLE IF EXISTS tr_view_rows");
  // No row is numbered 0, so this view fails on none.
  make_view(0);
  // The view is made without Make, as it is replaced several times; its one drop goes in front of
  // the drop of the table it reads.
  drops_.insert(drops_.begin(), "DROP VIEW IF EXISTS tr_view");
  refptr<GCTranslation> translation = Loaded("tr_view");
  ASSERT_EQ(Text(*translation, "a", "en"), "Old A");

  // The failing row comes last, after a changed text and a new one, so a reload that stored rows
  // as it read them would show "New A" or "New C" below.
  RunDirectAll(GetParam(), {"DELETE FROM tr_view_rows",
                            "INSERT INTO tr_view_rows VALUES (1, 'a', 'New A'), (2, 'c', 'New C'), (3, 'b', 'New B')"});
  make_view(3);
  const GExcHolder failure = Catch([&] { translation->Flush(); });
  ASSERT_TRUE(failure);
  EXPECT_STREQ(failure->ClassName(), "GSQLExc");
  EXPECT_EQ(Text(*translation, "a", "en"), "Old A");
  EXPECT_EQ(Text(*translation, "b", "en"), "Old B");
  EXPECT_EQ(Text(*translation, "c", "en"), "no node");

  // The same object must load again once the query works; the failure leaves nothing behind that
  // blocks it.
  make_view(0);
  translation->Flush();
  EXPECT_EQ(Text(*translation, "a", "en"), "New A");
  EXPECT_EQ(Text(*translation, "b", "en"), "New B");
  EXPECT_EQ(Text(*translation, "c", "en"), "New C");
}

TEST_P(TranslationDbTest, AMissingTableFailsTheRefreshAndKeepsTheTexts) {
  MakeTable("tr_missing", {"'/m.xml', 'a', '', 'en', 0, 'Old A'"});
  refptr<GCTranslation> translation = Loaded("tr_missing");
  // The drop noted by MakeTable says IF EXISTS, so it still succeeds at the end of the test.
  RunDirectAll(GetParam(), {"DROP TABLE tr_missing"});
  EXPECT_TRUE(Catch([&] { translation->Flush(); }));
  EXPECT_EQ(Text(*translation, "a", "en"), "Old A");
  EXPECT_EQ(GThread::Current(true)->GetRequest()->GetInternalWork(), 0) << "the internal mark is restored";
}

INSTANTIATE_TEST_SUITE_P(Drivers, TranslationDbTest, ::testing::Values(kSqliteDsn, kPostgresDsn),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Test names must be unique within the suite, and every source but
                           // SQLite is called postgres here: a third source needs a name of its
                           // own.
                           return std::string(info.param) == kSqliteDsn ? "sqlite" : "postgres";
                         });

// The tree is translated once, and each identity expands its own clone of it. The lists must
// differ by the rights rows alone, with the German label in each list that shows the node or its
// instance.
TEST_F(DbTest, OneTranslatedTreeListsDifferentlyForIdentitiesWithDifferentRights) {
  TempDir dir("fennor_trtree_");
  SqliteFileContext(
      *global_, dir / "tree.db",
      {"CREATE TABLE ident (identity_id INTEGER, login VARCHAR(40), password VARCHAR(80), type VARCHAR(10))",
       "CREATE TABLE rights (identity_id INTEGER, mode VARCHAR(1), path VARCHAR(255))",
       "CREATE TABLE translation (guid VARCHAR(255), uid VARCHAR(255), attr VARCHAR(255), lang VARCHAR(15), "
       "modified INTEGER, text TEXT)",
       "INSERT INTO ident VALUES (1, 'reader', '', 'U'), (2, 'writer', '', 'U'), (3, 'guest', '', 'U')",
       "INSERT INTO rights VALUES (1, 'R', '/menu.xml'), (1, 'D', '/menu.xml/r/b'), (2, 'W', '/menu.xml'), "
       "(2, 'D', '/menu.xml/r/a')",
       "INSERT INTO translation VALUES ('/menu.xml', 'a', 'label', 'de', 0, 'Bestellungen')"});
  global_->SetHaveIdentities(true);
  global_->SetHaveRights(true);
  GCache* cache = global_->GetCache();
  // Identities and rights are loaded into the cache before any tree is expanded, since the
  // expansion below is told only the identity's number.
  cache->GetObj("ident", nullptr, [](const char* name, const char*) -> GCacheObj* { return new GCIdentity(name, ""); },
                false);
  cache->GetObj("rights", nullptr, [](const char* name, const char*) -> GCacheObj* {
    return new GCRights(name, nullptr);
  }, false);
  refptr<GCTranslation> translation = new GCTranslation("translation");
  translation->SetDatabase(true);
  translation->Flush();

  refptr<XMLTree> base = new TestTree("/menu.xml", "/menu.xml");
  base->SetRoot(std::make_unique<XMLNode>(base.get()));
  base->GetRoot()->LoadText(
      "<r id='r'><a id='a' uid='a' label='Orders'/><b id='b'><c id='c'/></b><instance interface='a' id='a2'/></r>");
  base->GetRoot()->Rehash();
  // Translating comes before cloning and expanding, so the instance a2 takes over the label
  // "Bestellungen" along with the uid of a.
  base->GetRoot()->Translate("/menu.xml", "de", *translation);

  std::string lists[4];
  for (int identity = 0; identity <= 3; ++identity) {
    refptr<XMLTree> copy = new TestTree("/menu.xml", "/menu.xml");
    // Expanding and inheriting access change the nodes, so each identity needs a fresh clone; the
    // base stays as translated.
    copy->SetRoot(XMLNode::Clone(*base->GetRoot(), nullptr, copy.get()));
    XMLNode& root = *copy->GetRoot();
    root.Rehash();
    ASSERT_TRUE(root.ExpandInstances(identity, nullptr));
    root.InheritAccess();
    const refptr<ZenItem> list = ZenItem::List();
    root.ToList(*list);
    lists[identity] = ListText(*list);
  }
  EXPECT_EQ(lists[0], "{}") << "identity 0 gets no letters: the inherited 'D' of the root hides all";
  // Identity 1 reads the whole file except b, and c disappears with its denied parent.
  EXPECT_EQ(lists[1],
            "{{_type=,_access_type=R,_location=/menu.xml:1,_subs={r={_type=r,_access_type=R,id=r,_location=/menu.xml:1,"
            "_subs={a={_type=a,_access_type=R,id=a,uid=a,label=Bestellungen,_location=/menu.xml:1},"
            "a2={_type=a,_access_type=R,id=a2,uid=a,label=Bestellungen,interface=a,_location=/menu.xml:1}}}}}}");
  // Identity 2 is denied a, yet a2 is listed with the content of a: the denial holds for the path
  // /menu.xml/r/a, and the instance has its own path and inherits 'W' from the root.
  EXPECT_EQ(lists[2],
            "{{_type=,_access_type=W,_location=/menu.xml:1,_subs={r={_type=r,_access_type=W,id=r,_location=/menu.xml:1,"
            "_subs={b={_type=b,_access_type=W,id=b,_location=/menu.xml:1,_subs={c={_type=c,_access_type=W,id=c,"
            "_location=/menu.xml:1}}},a2={_type=a,_access_type=W,id=a2,uid=a,label=Bestellungen,interface=a,"
            "_location=/menu.xml:1}}}}}}");
  EXPECT_EQ(lists[3], "{}") << "no rows: the root is denied";
}

}  // namespace
}  // namespace testing_support
