// XML models over real files in a temporary source directory: loading
// (one top-level element, missing files, parse errors), lookups and their
// kind check, rebuilds with the engine clock, copies of trees, trees parsed
// from texts, the cascade of a changed file to the users, the display and
// the record through application data files.
#include "common/cache/xmlmodel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "common/base/sysutil.h"
#include "common/cache/rawfile.h"
#include "common/request/httpreq.h"
#include "platform/winerror.h"
#include "tests/cache/raised_error.h"
#include "tests/cache/wad_writer.h"
#include "tests/cache/xmlmodel_fixture.h"

namespace {

// The page a cached object writes at depth.
std::string DisplayOf(GCacheObj& obj, int depth) {
  const refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
  obj.Display(request.get(), depth);
  // The text is copied into a std::string because the request, and the output it holds, is
  // released when this function returns.
  return std::string(request->GetOutput().c_str());
}

// The record of a model as its kind writes it.
std::string RecordBytes(GCacheObj& obj) {
  std::ostringstream out;
  obj.Write(out);
  // A record can hold NUL bytes, so the bytes are handed on as a std::string and not as a C
  // string, which would end at the first NUL.
  return out.str();
}

TEST_F(XmlModelTest, LoadsExactlyOneTopLevelElementOrStoresTheError) {
  struct Case {
    const char* label;
    const char* content;
    const char* error;  // StoredError with "file": the path in the application
    const char* tree;
  } cases[] = {
      {"one element", "<menu id=\"m\"><item id=\"a\"/></menu>", "none", "menu{id=m}[item{id=a}]"},
      {"text outside is dropped", "before <menu/> after", "none", "menu"},
      {"prolog and comments", "<?xml version=\"1.0\"?>\n<!-- c --><menu/><!-- d -->\n", "none", "menu"},
      {"two top-level elements keep the first", "<a/><b/>", "H017 file=/m.xml", "a"},
      {"a comment only", "<!-- nothing -->", "H017 file=/m.xml", "no root"},
      {"an empty file", "", "H017 file=/m.xml", "no root"},
      {"a parse error", "<a><b></a>", "H004 file=/m.xml", "no root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteSource("/m.xml", c.content);
    const refptr<XMLModel> model = XMLModel::Find("/m.xml", nullptr);
    // Error and tree are compared separately because a model can have both: "<a/><b/>" stores H017
    // and still keeps the tree "a". The failing inputs with no usable element leave a tree without
    // a root.
    EXPECT_EQ(StoredError(*model, {"file"}), c.error);
    EXPECT_EQ(TreeText(*model), c.tree);
    // All cases share one path and no poll interval passes between them. If the model stayed
    // attached, the next Find could return it with the previous case's tree.
    model->Detach();
  }
}

TEST_F(XmlModelTest, AMissingFileStoresNotFoundWithTheNameFromItsFirstSlash) {
  const refptr<XMLModel> model = XMLModel::Find("app/missing.xml", nullptr);
  // The part of the name before the first slash is dropped: "app/missing.xml" leads to
  // "/missing.xml" under the source directory.
  EXPECT_STREQ(model->GetFile().c_str(), (source_ + "/missing.xml").c_str());
  EXPECT_EQ(StoredError(*model, {"url", "description"}),
            "H015 url=/missing.xml description=" +
                std::string(Win32ErrorText(platform::ERROR_FILE_NOT_FOUND).c_str()));
  EXPECT_TRUE(model->IsNotFound());
  // A missing file leaves the model with no tree at all, unlike an empty or malformed file, which
  // leaves a tree without a root.
  EXPECT_EQ(TreeText(*model), "no tree");

  // A name without "/" names no file at all.
  const refptr<XMLModel> bare = XMLModel::Find("bare.xml", nullptr);
  EXPECT_TRUE(bare->GetFile().IsEmpty());
  EXPECT_EQ(StoredError(*bare, {"url"}), "H015 url=bare.xml");

  // Once the file exists, the next poll rebuilds the model.
  WriteSource("/missing.xml", "<found/>");
  // The interval has to pass before Refresh, or the model may not look at the file again and would
  // keep its stored H015.
  PassPollInterval();
  model->Refresh();
  EXPECT_EQ(StoredError(*model, {}), "none");
  EXPECT_EQ(TreeText(*model), "found");

  // A file that goes and comes back with its old time is read again.
  std::filesystem::remove(source_ + "/missing.xml");
  PassPollInterval();
  model->Refresh();
  // This Refresh must see the file gone before it is written again. The file returns with its
  // default time, so the time alone would not show a change.
  EXPECT_EQ(StoredError(*model, {}), "H015");
  WriteSource("/missing.xml", "<back/>");
  PassPollInterval();
  model->Refresh();
  EXPECT_EQ(TreeText(*model), "back");
}

TEST_F(XmlModelTest, FindRefusesAnotherKindUnderTheName) {
  WriteSource("/style.xml", "<a/>");
  // A raw file object has to hold the name first, so that Find meets an object of another kind
  // instead of building a model.
  ASSERT_TRUE(cache_->GetObj("/style.xml", nullptr, GRawFile::Create, false));
  EXPECT_EQ(testing_support::RaisedError([] { XMLModel::Find("/style.xml", nullptr); }), "Z004 file=/style.xml: ");
  try {
    // The other spelling must meet the same cached object. If case mattered here, Find would build
    // a new model for a missing file and no Z004 would be raised.
    XMLModel::Find("/STYLE.xml", nullptr);
    ADD_FAILURE() << "no Z004";
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    EXPECT_STREQ(e->GetMessage()->GetParam("type")->GetCStr().c_str(), "ZUL");
  }
}

TEST_F(XmlModelTest, AChangedFileBuildsANewTreeAndHoldersKeepTheOld) {
  WriteSource("/m.xml", "<old/>");
  const refptr<XMLModel> model = XMLModel::Find("/m.xml", nullptr);
  // This reference keeps the first tree alive after the model has replaced it, which the check of
  // its text further down relies on.
  const refptr<XMLTree> held = model->GetTree();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->GetOwner(), model.get());

  // Unchanged: polls rebuild nothing.
  PassPollInterval();
  // Pointers are compared, not texts, since a needless rebuild would give an equal text in a new
  // tree.
  EXPECT_EQ(XMLModel::Find("/m.xml", nullptr)->GetTree(), held);

  // The later file time is what marks the file as changed. The following writes each add another
  // 60 for the same reason.
  WriteSource("/m.xml", "<new/>", kFileTime + 60);
  PassPollInterval();
  EXPECT_EQ(TreeText(*XMLModel::Find("/m.xml", nullptr)), "new");
  EXPECT_EQ(NodeText(*held->GetRoot()), "old");

  // A parse error replaces the tree with a rootless one and is stored; the
  // next good version clears it.
  WriteSource("/m.xml", "<a>", kFileTime + 120);
  PassPollInterval();
  model->Refresh();
  // An element still open at the end of the file gives H006, whereas a closing tag that doesn't
  // match the open element gives H004.
  EXPECT_EQ(StoredError(*model, {}), "H006");
  EXPECT_EQ(TreeText(*model), "no root");
  WriteSource("/m.xml", "<b/>", kFileTime + 180);
  PassPollInterval();
  model->Refresh();
  EXPECT_EQ(StoredError(*model, {}), "none");
  EXPECT_EQ(TreeText(*model), "b");
}

TEST_F(XmlModelTest, APlainPathWithAnAtSignIsItsOwnFile) {
  // With identities and translations both switched on, a name containing "@" must still lead to
  // the file of exactly that name.
  global_->SetHaveIdentities(true);
  global_->SetHaveTranslations(true);
  WriteSource("/a@b.xml", "<at/>");
  const refptr<XMLModel> model = XMLModel::Find("/a@b.xml", nullptr);
  EXPECT_EQ(StoredError(*model, {}), "none");
  EXPECT_EQ(TreeText(*model), "at");
}

TEST_F(XmlModelTest, ClonesKeepTheOwnerCountsAndSharedValues) {
  WriteSource("/m.xml", "<menu id=\"m\">\n<item id=\"a\" uid=\"t1\" label=\"A\">body</item>\n</menu>\n");
  const refptr<XMLModel> model = XMLModel::Find("/m.xml", nullptr);
  const refptr<XMLTree> tree = model->GetTree();
  const refptr<XMLTree> copy = tree->Clone();

  EXPECT_EQ(copy->GetOwner(), model.get());
  EXPECT_EQ(copy->GetName(), "/m.xml");
  EXPECT_EQ(copy->GetSourceName(), "/m.xml") << "messages name the path in the application";
  // The count is one more than the number of line breaks: the three in this source give 4.
  EXPECT_EQ(copy->GetLineCounter(), 4);
  // Only the item carries a uid, so the menu element is not counted.
  EXPECT_EQ(copy->GetTranslatableNodes(), 1);
  EXPECT_EQ(NodeText(*copy->GetRoot()), NodeText(*tree->GetRoot()));
  // The nodes are copied: equal text, but a different root object.
  EXPECT_NE(copy->GetRoot(), tree->GetRoot());

  XMLNode* item = copy->FindNode("a");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetTree(), copy.get());
  EXPECT_EQ(item->GetLine(), 2);
  // The path joins the tree's name and the node's id. The root's own id "m" does not appear in it.
  EXPECT_EQ(item->GetPath(), "/m.xml/a");
  // Copy and original point to the same value object, so changing a value in place through one
  // tree would show in the other.
  EXPECT_EQ(item->GetAttr("label").get(), tree->FindNode("a")->GetAttr("label").get());
  EXPECT_EQ(copy->FindNode("missing"), nullptr);

  // Loading a tree again counts its lines and translatable nodes afresh.
  const refptr<XMLTree> twice = new XMLTree(model.get());
  for (int i = 0; i < 2; ++i) {
    unsigned error = 0;
    // The file is opened anew in each pass so that the second Load also reads from the start.
    // Counts that were not reset would add up, giving 2 translatable nodes instead of 1.
    const platform::UniqueFile file = platform::OpenFile(source_ + "/m.xml", "rb", &error);
    twice->Load(file.get());
  }
  EXPECT_EQ(twice->GetLineCounter(), 4);
  EXPECT_EQ(twice->GetTranslatableNodes(), 1);

  // A tree without root copies to one without root.
  const refptr<XMLTree> empty = new XMLTree(model.get());
  EXPECT_EQ(empty->Clone()->GetRoot(), nullptr);
  EXPECT_EQ(empty->FindNode("a"), nullptr);
}

TEST_F(XmlModelTest, InMemoryTreesTakeAnyNumberOfTopLevelElements) {
  struct Case {
    const char* text;
    std::string outcome;  // NodeText of the document node, or the error
  } cases[] = {
      {"<a/><b x=\"1\"/>", "[a,b{x=1}]"},
      {"", ""},
      {nullptr, "\"(null)\""},
      {"plain text", "\"plain text\""},
      {"<a>\n<b></a>", "H004 begin=2 file=[a string] line=2 parent_begin=1 parent_type=a tag=</a> tagname=a type=b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    const refptr<XMLInternalTree> tree = new XMLInternalTree;
    EXPECT_EQ(tree->GetName(), "");
    EXPECT_EQ(tree->GetSourceName(), "[a string]");
    try {
      tree->Load(c.text);
      // The outcome column serves both paths, so a load that succeeds where an error is due, or
      // the reverse, fails on the comparison.
      EXPECT_EQ(NodeText(*tree->GetRoot()), c.outcome);
      // The root here is an unnamed document node with the top-level elements as its children,
      // which is why two of them are no error: "[a,b{x=1}]" has nothing before the bracket.
      EXPECT_EQ(tree->GetRoot()->GetName(), "");
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      EXPECT_EQ(ErrorText(*e->GetMessage()), c.outcome);
      EXPECT_EQ(tree->GetRoot(), nullptr);
    }
  }
}

TEST_F(XmlModelTest, DisplaysTheLineAndTranslatableCounts) {
  std::string twelve = "<menu>\n";
  // The uids repeat as 0, 1, 2, so the expected 10 shows that nodes are counted and not distinct
  // uids.
  for (int i = 0; i < 10; ++i) twelve += "<item uid=\"" + std::to_string(i % 3) + "\"/>\n";
  twelve += "</menu>";
  WriteSource("/m.xml", twelve);
  const refptr<XMLModel> model = XMLModel::Find("/m.xml", nullptr);
  const std::string page = DisplayOf(*model, 0);
  // One line break after "<menu>" and ten after the items make 11, hence 12 lines.
  EXPECT_TRUE(page.ends_with("\nXMLModel data:\n  File has 12 lines\n  There are 10 translatable nodes\n--END--\n"))
      << page;
  // The section is written at depth 0 only; at depth 1 it is left out, heading included.
  EXPECT_EQ(DisplayOf(*model, 1).find("XMLModel data"), std::string::npos);

  const refptr<XMLModel> missing = XMLModel::Find("/none.xml", nullptr);
  // Without a tree there are no counts to show, so the heading is followed directly by the end
  // mark.
  EXPECT_TRUE(DisplayOf(*missing, 0).ends_with("\nXMLModel data:\n--END--\n"));
}

TEST_F(XmlModelTest, AChangedFileDirtiesPerIdentityUsersAndExpiresOthers) {
  // A shared directory is set so that a marker would have a place to go; otherwise its absence at
  // the end would prove nothing.
  global_->SetSharedDir((dir_ / "shared").c_str());
  WriteSource("/m.xml", "<m/>");
  const refptr<GCacheObj> page = Get("/page.zml");
  const refptr<GCacheObj> zul = Get("/m.xml#node", ZulNodeObj::Make);
  const refptr<GCacheObj> reader = Get("/reader.zml");
  // Passing an object as the second argument of Find records it as a user of the model, and the
  // cascade below follows these links.
  const refptr<XMLModel> model = XMLModel::Find("/m.xml", zul.get());
  XMLModel::Find("/m.xml", page.get());
  // A user of the per-identity user is reached through it.
  zul->AddUsedBy(reader.get());
  // Only the two direct users count. The reader hangs on the per-identity object and is not a user
  // of the model itself.
  EXPECT_EQ(model->CountUsers(), 2u);
  const int64_t updated = model->GetUpdated();

  global_->SetNow(global_->GetNow() + 100);
  WriteSource("/m.xml", "<n/>", kFileTime + 60);
  PassPollInterval();
  model->Refresh();
  EXPECT_EQ(TreeText(*model), "n");
  // The per-identity user is marked dirty as well as expired, while the plain page is only
  // expired.
  EXPECT_TRUE(zul->IsDirty());
  EXPECT_TRUE(zul->IsExpired());
  EXPECT_FALSE(page->IsDirty());
  EXPECT_TRUE(page->IsExpired());
  EXPECT_TRUE(reader->IsExpired());

  // Marking the model itself stamps no build time and writes no marker.
  model->SetDirty(true, true);
  EXPECT_TRUE(model->IsDirty());
  EXPECT_TRUE(model->IsExpired());
  EXPECT_GT(model->GetUpdated(), updated);
  // The build time is taken before the clock moves on by 100, so a SetDirty that stamped the
  // current time would show as a difference.
  const int64_t rebuilt = model->GetUpdated();
  global_->SetNow(global_->GetNow() + 100);
  model->SetDirty(true, true);
  EXPECT_EQ(model->GetUpdated(), rebuilt);
  // A marker's file name would carry the slash as "%2F", so "/m.xml" is looked for as "%2Fm.xml".
  EXPECT_FALSE(std::filesystem::exists(dir_ / "shared/%2Fm.xml"));
}

TEST_F(XmlModelTest, MarkingDirtyTimesOutWithW002WhenTheCacheStaysBusy) {
  WriteSource("/m.xml", "<m/>");
  const refptr<XMLModel> model = XMLModel::Find("/m.xml", nullptr);
  // Short timeouts keep the wait for the busy cache brief.
  cache_->SetTimeouts(50, 50);
  // The lock is taken after the model has been found and is held to the end of the test, so
  // SetDirty cannot get it in time.
  const MutexHolder busy(*cache_);
  const std::string location = LockTimeoutLocation([&] { model->SetDirty(true, false); });
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // location begins with "xmlmodel:".
  EXPECT_EQ(location.rfind("xmlmodel:", 0), 0u) << location;
}

TEST_F(XmlModelTest, RecordsRoundTripThroughAnApplicationDataFile) {
  WriteSource("/m.xml", "<menu id=\"m\">\n<item id=\"a\" uid=\"t\" x=\"1\">text</item>\n</menu>\n");
  const refptr<XMLModel> written = XMLModel::Find("/m.xml", nullptr);
  testing_support::WadFile wad;
  wad.records.push_back(testing_support::RecordOf("XMLModel", *written));
  const platform::UniqueFd fd = testing_support::MemoryFile(testing_support::WadBytes(wad));
  cache_->Read(fd.get(), *global_);

  // No create function is passed, so this call has no means of building the object itself.
  const refptr<GCacheObj> obj = cache_->GetObj("/m.xml", nullptr, nullptr, true);
  XMLModel* read = dynamic_cast<XMLModel*>(obj.get());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(TreeText(*read), TreeText(*written));
  EXPECT_EQ(read->GetTree()->GetLineCounter(), 4);
  EXPECT_EQ(read->GetTree()->GetTranslatableNodes(), 1);
  // The tree read from the record must belong to the model that was read with it.
  EXPECT_EQ(read->GetTree()->GetOwner(), read);
  // Without a file of its own, a rebuild keeps what the record brought.
  const refptr<XMLTree> tree = read->GetTree();
  // Marking the model dirty is what gives the following Refresh a reason to rebuild.
  read->SetDirty(false, false);
  read->Refresh();
  EXPECT_EQ(read->GetTree(), tree);
  EXPECT_FALSE(read->HasException());
}

TEST_F(XmlModelTest, RecordsOfTheOlderFormAndWrongMarkers) {
  const refptr<GCacheObj> base = new GCacheObj("/old.xml", nullptr);
  // The lengths are given explicitly because a string built from the bare literal would stop at
  // the NUL and lose it.
  const std::string node = std::string("menu\0", 5) + "1B0{}A" + std::string("\0", 1) + "F0<>";
  struct Case {
    std::string fields;
    std::string outcome;  // the translatable count, or the error
  } cases[] = {
      {"7/3L" + node, "3"},
      {"7L" + node, "0"},
      {"7/3X" + node, "C005 file=/apps/shop.wad: XMLTree::Read: Expected 'L' got 'X'"},
      {"7X" + node, "C005 file=/apps/shop.wad: XMLTree::Read: Expected 'L' got 'X'"},
      {"7/3", "C005 file=/apps/shop.wad: XMLTree::Read: Expected 'L' got ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    // The plain object supplies the fields common to cached objects, and the case adds the tree's.
    // "7/3L" means 7 lines and 3 translatable nodes; the older "7L" has no second number and reads
    // as 0. "7/3" ends where the "L" is due, hence the empty text in its error.
    std::istringstream in(RecordBytes(*base) + c.fields);
    in >> std::noskipws;
    refptr<GCacheObj> obj;
    const std::string error = testing_support::RaisedError([&] { obj = XMLModel::CreateFromStream(in); });
    if (error != "none") {
      EXPECT_EQ(error, c.outcome);
      // After an error nothing was assigned to obj, so the checks below would have no model to
      // look at.
      continue;
    }
    const XMLModel* model = dynamic_cast<XMLModel*>(obj.get());
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(std::to_string(model->GetTree()->GetTranslatableNodes()), c.outcome);
    EXPECT_EQ(model->GetTree()->GetLineCounter(), 7);
    EXPECT_EQ(TreeText(*model), "menu");
  }
}

TEST_F(XmlModelTest, WritingAModelWithoutRootFailsTheInternalCheck) {
  WriteSource("/bad.xml", "<a/><b/>");
  const refptr<XMLModel> rootless = XMLModel::Find("/none.xml", nullptr);
  const refptr<XMLModel> parse_error = XMLModel::Find("/bad.xml", nullptr);
  const refptr<XMLModel> unloaded = new XMLModel("/x.xml", nullptr);
  for (XMLModel* model : {rootless.get(), unloaded.get()}) {
    // Neither model has a tree: one has no file, the other was constructed directly and never
    // loaded. Only the code is compared, not the rest of the message.
    EXPECT_EQ(testing_support::RaisedError([&] { RecordBytes(*model); }).substr(0, 4), "W001");
  }
  // A file with a second top-level element keeps its first as the root.
  EXPECT_EQ(testing_support::RaisedError([&] { RecordBytes(*parse_error); }), "none");
}

}  // namespace
