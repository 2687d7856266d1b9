// Per-identity and per-language copies of XML models over real files, with
// identities, rights and translations in SQLite: translation before
// expansion, the uses a copy declares, plain keys, keys shared by
// identities of one rights set and copies that differ by their rights
// rows, the cascade of file and rights changes with the engine clock,
// errors taken over from the base, and a base that leaves the cache while
// its copies live.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cache/cache.h"
#include "common/cache/xmlmodel.h"
#include "tests/db/xmlmodel_db_fixture.h"

namespace {

// A window interface with translatable texts and an instance of it that
// sets its own title.
constexpr const char kZul[] =
    "<zul id=\"main\">\n"
    "<window id=\"iface\" uid=\"w1\" title=\"Default\"><label id=\"l\" uid=\"l1\" value=\"Hello\"/></window>\n"
    "<instance id=\"copy\" interface=\"iface\" title=\"Own\"/>\n"
    "</zul>\n";

// Users 5 and 6 may read everything; user 7 may write, but not the label
// of the instance copy. German texts of the file's two translatable nodes.
class XmlUserModelTest : public XmlModelDbTest {
 protected:
  void SetUp() override {
    XmlModelDbTest::SetUp();
    UseDatabase({"INSERT INTO ident VALUES (5, 'ann', NULL, 'user'), (6, 'bob', NULL, 'user'), "
                 "(7, 'carl', NULL, 'user')",
                 "INSERT INTO rights VALUES (5, 'R', '/'), (6, 'R', '/'), (7, 'W', '/'), (7, 'D', '/m.xml/copy/l')",
                 "INSERT INTO translation VALUES ('/m.xml', 'w1', 'title', 'de', 0, 'Titel'), "
                 "('/m.xml', 'l1', 'value', 'de', 0, 'Hallo')"});
  }

  // The value of attr at the node of path in model's tree, or a reason.
  static std::string At(const XMLModel& model, const char* path, const char* attr) {
    const refptr<XMLTree> tree = model.GetTree();
    if (!tree) return "no tree";
    const XMLNode* node = tree->FindNode(path);
    if (!node) return "no node";
    const refptr<ZenItem> value = node->GetAttr(attr);
    return value ? std::string(value->GetCStr().view()) : "unset";
  }
  // The access letter of the node of path in model's tree, or a reason.
  static std::string Access(const XMLModel& model, const char* path) {
    const refptr<XMLTree> tree = model.GetTree();
    if (!tree) return "no tree";
    const XMLNode* node = path ? tree->FindNode(path) : tree->GetRoot();
    return node ? std::string(1, node->GetAccess()) : "no node";
  }
};

TEST_F(XmlUserModelTest, TranslationComesBeforeExpansion) {
  WriteSource("/m.xml", kZul);
  const refptr<XMLModel> german = XMLUserModel::Find("/m.xml", Identity(5).get(), "de");
  EXPECT_STREQ(german->GetName().c_str(), "B.de@/m.xml");
  EXPECT_EQ(StoredError(*german, {}), "none");
  // The interface is translated, and the instance copy carries the
  // translated label inside and its own title over the translated one.
  EXPECT_EQ(At(*german, "iface", "title"), "Titel");
  EXPECT_EQ(At(*german, "copy", "title"), "Own");
  EXPECT_EQ(At(*german, "copy/l", "value"), "Hallo");
  EXPECT_EQ(german->GetTree()->GetOwner(), XMLModel::Find("/m.xml", nullptr).get());

  // The base stays as parsed: neither translated nor expanded.
  const refptr<XMLModel> base = XMLModel::Find("/m.xml", nullptr);
  EXPECT_EQ(At(*base, "iface", "title"), "Default");
  EXPECT_EQ(At(*base, "copy", "interface"), "iface");
  EXPECT_EQ(At(*base, "copy/l", "value"), "no node");
  EXPECT_EQ(base->CountUsers(), 1u);
}

TEST_F(XmlUserModelTest, TheTranslationUseNeedsALanguageAndUids) {
  WriteSource("/m.xml", kZul);
  WriteSource("/plain.xml", "<zul id=\"p\"><label value=\"x\"/></zul>");
  // The entry that stands for the group memberships' rows.
  const refptr<GCacheObj> members = Get("group_members");
  struct Case {
    const char* file;
    const char* language;
    bool group_members;
    const char* uses;
  } cases[] = {
      {"/m.xml", "de", true, "rights\ngroup_members\ntranslation\n"},
      {"/m.xml", "de", false, "rights\ntranslation\n"},
      {"/m.xml", nullptr, true, "rights\ngroup_members\n"},
      {"/m.xml", "", true, "rights\ngroup_members\n"},
      {"/plain.xml", "de", true, "rights\ngroup_members\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + (c.language ? c.language : "(null)") +
                 (c.group_members ? " with groups" : ""));
    global_->SetHaveGroupMembers(c.group_members);
    const refptr<XMLModel> model = XMLUserModel::Find(c.file, Identity(7).get(), c.language);
    // The base records the model as its user first.
    EXPECT_EQ(model->GetUses(), std::string(c.file) + "\n" + c.uses);
    model->Detach();
  }
  // Without a language the texts stay as in the file.
  EXPECT_EQ(At(*XMLUserModel::Find("/m.xml", Identity(7).get(), nullptr), "iface", "title"), "Default");
}

TEST_F(XmlUserModelTest, KeysWithoutIdentityOrLanguageAreExpandedPlainModels) {
  WriteSource("/m.xml", kZul);
  WriteSource("/a@b.xml", kZul);
  for (const char* name : {"/m.xml", "/a@b.xml"}) {
    SCOPED_TRACE(name);
    const refptr<XMLModel> model = XMLUserModel::Find(name, nullptr, nullptr);
    EXPECT_STREQ(model->ClassName(), "XMLUserModel");
    EXPECT_STREQ(model->GetName().c_str(), name);
    EXPECT_FALSE(model->IsPerIdentity());
    EXPECT_EQ(StoredError(*model, {}), "none");
    EXPECT_EQ(At(*model, "copy/l", "value"), "Hello");
    EXPECT_EQ(At(*model, "iface", "title"), "Default");
    EXPECT_EQ(model->GetTree()->GetOwner(), model.get());
  }
  // A plain model cached under the path is what a plain key finds.
  WriteSource("/n.xml", kZul);
  const refptr<XMLModel> plain = XMLModel::Find("/n.xml", nullptr);
  EXPECT_EQ(XMLUserModel::Find("/n.xml", nullptr, nullptr), plain);
}

TEST_F(XmlUserModelTest, IdentitiesOfOneRightsSetShareOneModel) {
  WriteSource("/m.xml", kZul);
  const refptr<XMLModel> five = XMLUserModel::Find("/m.xml", Identity(5).get(), "de");
  const refptr<XMLModel> six = XMLUserModel::Find("/m.xml", Identity(6).get(), "de");
  const refptr<XMLModel> seven = XMLUserModel::Find("/m.xml", Identity(7).get(), "de");
  const refptr<XMLModel> english = XMLUserModel::Find("/m.xml", Identity(5).get(), "en");
  EXPECT_EQ(five, six);
  EXPECT_NE(five, seven);
  EXPECT_NE(five, english);
  EXPECT_STREQ(five->GetName().c_str(), "B.de@/m.xml");
  EXPECT_STREQ(seven->GetName().c_str(), "C.de@/m.xml");
  EXPECT_EQ(At(*english, "iface", "title"), "Default");
  EXPECT_EQ(XMLModel::Find("/m.xml", nullptr)->CountUsers(), 3u);

  // The copies of users whose rights rows differ differ in their access
  // letters: the root's row, inherited below, and the denied label.
  const struct {
    const char* path;
    const char* five;
    const char* seven;
  } cases[] = {
      {nullptr, "R", "W"}, {"iface", "R", "W"}, {"iface/l", "R", "W"}, {"copy", "R", "W"}, {"copy/l", "R", "D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "root");
    EXPECT_EQ(Access(*five, c.path), c.five);
    EXPECT_EQ(Access(*seven, c.path), c.seven);
  }
  EXPECT_EQ(At(*seven, "copy/l", "value"), "Hallo");
}

TEST_F(XmlUserModelTest, FileAndRightsChangesReachTheCopiesAndTheirUsers) {
  WriteSource("/m.xml", kZul);
  const refptr<XMLModel> base = XMLModel::Find("/m.xml", nullptr);
  const refptr<XMLModel> german = XMLUserModel::Find("/m.xml", Identity(5).get(), "de");
  const refptr<XMLModel> english = XMLUserModel::Find("/m.xml", Identity(7).get(), "en");
  const refptr<GCacheObj> page = Get("/page.zml");
  base->AddUsedBy(page.get());
  const refptr<GCacheObj> zul = Get("/m.xml#main", ZulNodeObj::Make);
  const refptr<GCacheObj> reader = Get("/reader.zml");
  german->AddUsedBy(zul.get());
  german->AddUsedBy(reader.get());
  const uint32_t built = german->GetFlushes();

  // The file changes: every copy is dirty, the page only expired.
  WriteSource("/m.xml", "<zul id=\"main\"><window id=\"iface\" uid=\"w1\" title=\"New\"/></zul>", kFileTime + 60);
  PassPollInterval();
  base->Refresh();
  for (const refptr<XMLModel>& copy : {german, english}) EXPECT_TRUE(copy->IsDirty()) << copy->GetName().c_str();
  EXPECT_FALSE(page->IsDirty());
  EXPECT_TRUE(page->IsExpired());
  // The copy's own change marks the node definitions dirty and expires the
  // rest of its users.
  EXPECT_TRUE(zul->IsDirty());
  EXPECT_FALSE(reader->IsDirty());
  EXPECT_TRUE(reader->IsExpired());

  german->Refresh();
  EXPECT_EQ(At(*german, "iface", "title"), "Titel");
  EXPECT_EQ(At(*german, "copy", "title"), "no node");
  EXPECT_EQ(german->GetFlushes(), built + 1);
  // Its own poll of the same file builds nothing more.
  PassPollInterval();
  german->Refresh();
  EXPECT_EQ(german->GetFlushes(), built + 1);

  // A change of the rights rows marks the copies dirty, and the rebuilt
  // copy carries the new letters.
  english->Refresh();
  EXPECT_EQ(Access(*german, "iface"), "R");
  Sql({"UPDATE rights SET mode = 'W' WHERE identity_id = 5"});
  rights_->SetDirty(true, false);
  EXPECT_TRUE(german->IsDirty());
  EXPECT_TRUE(english->IsDirty());
  EXPECT_FALSE(base->IsDirty());
  german->Refresh();
  EXPECT_EQ(Access(*german, "iface"), "W");
  EXPECT_EQ(At(*german, "iface", "title"), "Titel");
}

TEST_F(XmlUserModelTest, CopiesTakeOverTheBasesErrorAndDropFailedExpansions) {
  struct Case {
    const char* content;
    const char* error;
    const char* tree;
  } cases[] = {
      {"<zul><a></zul>", "H004", "no root"},
      {"<a/><b/>", "H017", "a"},
      {"<zul id=\"z\"><instance id=\"i\" interface=\"nothing\"/></zul>", "H013", "no tree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteSource("/e.xml", c.content);
    const refptr<XMLModel> copy = XMLUserModel::Find("/e.xml", Identity(7).get(), "de");
    EXPECT_EQ(StoredError(*copy, {}), c.error);
    EXPECT_EQ(TreeText(*copy), c.tree);
    copy->Detach();
    XMLModel::Find("/e.xml", nullptr)->Detach();
  }
}

TEST_F(XmlUserModelTest, ABaseThatLeftTheCacheIsFoundAgainAtTheNextFlush) {
  WriteSource("/m.xml", kZul);
  const refptr<XMLModel> german = XMLUserModel::Find("/m.xml", Identity(5).get(), "de");
  // The only counted holder of the base is now the copy.
  XMLModel::Find("/m.xml", nullptr)->Detach();
  WriteSource("/m.xml", "<zul id=\"main\"><window id=\"iface\" uid=\"w1\" title=\"New\"/></zul>", kFileTime + 60);
  german->SetDirty(true, false);
  german->Refresh();
  EXPECT_EQ(At(*german, "iface", "title"), "Titel");
  EXPECT_EQ(At(*german, "copy", "title"), "no node");

  // The cached base records the copy again and passes its changes on.
  const refptr<XMLModel> base = XMLModel::Find("/m.xml", nullptr);
  EXPECT_EQ(german->GetTree()->GetOwner(), base.get());
  EXPECT_EQ(base->CountUsers(), 1u);
  base->SetDirty(true, false);
  EXPECT_TRUE(german->IsDirty());

  // A copy that leaves the cache leaves the base's users too.
  german->Detach();
  EXPECT_EQ(base->CountUsers(), 0u);
  base->SetDirty(true, false);
}

}  // namespace
