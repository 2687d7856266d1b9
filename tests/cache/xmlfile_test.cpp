// XML files in the object cache over real files of a temporary source
// directory: the master document and its clones, the rebuild after many
// clones, language instances and their keys, missing and malformed files,
// dirty marking through the users, style-sheet templates, the record of an
// application data file and the display.
#include "common/cache/xmlfile.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "common/base/errmsg.h"
#include "common/cache/c_translation.h"
#include "common/com/comobj.h"
#include "common/request/httpreq.h"
#include "platform/files.h"
#include "tests/cache/raised_error.h"
#include "tests/cache/source_fixture.h"
#include "tests/cache/wad_writer.h"
#include "tests/msxml_doc.h"

namespace {

using testing_support::RaisedError;
using testing_support::XmlOf;

constexpr const char kShop[] =
    "<?xml version=\"1.0\"?>\n"
    "<shop name=\"north\">\n"
    "  <title uid=\"t1\">Shop</title>\n"
    "  <button uid=\"b1\" label=\"Buy\">Buy now</button>\n"
    "  <note>plain</note>\n"
    "</shop>\n";

// A document interface of a clone's automation object.
platform::ComPtr<platform::IXMLDOMDocument2> DocumentOf(const refptr<ZenObj>& clone) {
  auto* instance = dynamic_cast<GComObjInstance*>(clone.get());
  EXPECT_NE(instance, nullptr);
  if (!instance) return {};
  return platform::ComPtr<platform::IXMLDOMDocument2>(
      static_cast<platform::IXMLDOMDocument2*>(instance->QueryInterface(platform::IID_IXMLDOMDocument2)));
}

// Sets an attribute of a document's root element.
void SetRootAttribute(platform::IXMLDOMDocument2* document, const char* name, const char* value) {
  platform::ComPtr<platform::IXMLDOMElement> root;
  ASSERT_EQ(document->get_documentElement(root.Out()), platform::kOk);
  const platform::Bstr attribute(name);
  platform::VARIANT v;
  platform::VariantInit(&v);
  v.vt = platform::VT_BSTR;
  v.bstrVal = platform::BstrFromUtf8(value);
  EXPECT_EQ(root->setAttribute(attribute.get(), v), platform::kOk);
  platform::VariantClear(&v);
}

// The application here has no data file: with one, each flush of the
// translations would start again from the data file's texts.
class XmlFileTest : public SourceDirTest {
 protected:
  void SetUp() override {
    SourceDirTest::SetUp();
    global_->SetDataFile("");
  }
  void TearDown() override {
    GThread::Current(true)->SetRequest(nullptr);
    SourceDirTest::TearDown();
  }

  // The object's page section at depth 0.
  static std::string Display(GXMLFile* xml) {
    const refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
    xml->Display(request.get(), 0);
    return request->GetOutput().c_str();
  }
  // The "Clone count" figure of the display.
  static int DisplayedCloneCount(GXMLFile* xml) {
    const std::string page = Display(xml);
    const size_t at = page.find("\tClone count: ");
    return at == std::string::npos ? -1 : std::stoi(page.substr(at + 14));
  }
};

TEST_F(XmlFileTest, MasterParsesOnceAndItsClonesAreIndependent) {
  WriteSource("/shop.xml", kShop);
  const refptr<GXMLFile> xml = GXMLFile::Find("/shop.xml", nullptr, nullptr);
  ASSERT_TRUE(xml);
  EXPECT_TRUE(xml->GetLanguage().IsEmpty());
  const platform::ComPtr<platform::IXMLDOMDocument2> master = xml->GetDOMDocument();
  ASSERT_TRUE(master);
  const std::string original = XmlOf(master.get());
  EXPECT_NE(original.find("<button uid=\"b1\" label=\"Buy\">Buy now</button>"), std::string::npos) << original;

  const platform::ComPtr<platform::IXMLDOMDocument2> first = DocumentOf(xml->GetClonedDOMDocument());
  const platform::ComPtr<platform::IXMLDOMDocument2> second = DocumentOf(xml->GetClonedDOMDocument());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), master.get());
  EXPECT_EQ(XmlOf(first.get()), original);
  SetRootAttribute(first.get(), "name", "changed");
  EXPECT_NE(XmlOf(first.get()).find("name=\"changed\""), std::string::npos);
  EXPECT_EQ(XmlOf(second.get()), original);
  EXPECT_EQ(XmlOf(master.get()), original);
  // The same parsed document serves every later use and clone.
  EXPECT_EQ(xml->GetDOMDocument().get(), master.get());
  EXPECT_EQ(GXMLFile::Find("/shop.xml", nullptr, nullptr).get(), xml.get());
  EXPECT_EQ(DisplayedCloneCount(xml.get()), 2);
}

TEST_F(XmlFileTest, TheTwentySecondCloneAfterABuildRebuildsTheMaster) {
  WriteSource("/shop.xml", kShop);
  const refptr<GXMLFile> xml = GXMLFile::Find("/shop.xml", nullptr, nullptr);
  const platform::ComPtr<platform::IXMLDOMDocument2> built = xml->GetDOMDocument();
  EXPECT_EQ(DisplayedCloneCount(xml.get()), 0);
  for (int i = 0; i < GXMLFile::kMaxClones + 1; ++i) xml->GetClonedDOMDocument();
  EXPECT_EQ(DisplayedCloneCount(xml.get()), 21);
  EXPECT_EQ(xml->GetDOMDocument().get(), built.get());

  const platform::ComPtr<platform::IXMLDOMDocument2> clone = DocumentOf(xml->GetClonedDOMDocument());
  EXPECT_EQ(XmlOf(clone.get()), XmlOf(built.get()));
  EXPECT_NE(xml->GetDOMDocument().get(), built.get());
  EXPECT_EQ(DisplayedCloneCount(xml.get()), 0);
}

TEST_F(XmlFileTest, DisplayShowsNodesDocumentTemplateAndCloneCount) {
  WriteSource("/shop.xml", kShop);
  WriteSource("/plain.xml", "<a><b/></a>");
  const refptr<GXMLFile> xml = GXMLFile::Find("/shop.xml", nullptr, nullptr);
  const refptr<GXMLFile> plain = GXMLFile::Find("/plain.xml", nullptr, nullptr);
  const std::string unbuilt = Display(xml.get());
  EXPECT_TRUE(unbuilt.ends_with("\nGXMLFile data:\n\tThere are 0 translatable nodes\n\tClone count: 0\n--END--\n"))
      << unbuilt;
  EXPECT_NE(unbuilt.find("GRawFile data:"), std::string::npos) << "the static file's part comes first";

  xml->GetClonedDOMDocument();
  plain->GetDOMDocument();
  EXPECT_TRUE(Display(xml.get()).ends_with("\nGXMLFile data:\n\tThere are 2 translatable nodes\n"
                                           "\tIXMLDOMDocument2 instance present\n\tClone count: 0\n--END--\n"))
      << Display(xml.get());
  xml->GetClonedDOMDocument();
  EXPECT_TRUE(Display(plain.get()).ends_with("\tThere are 0 translatable nodes\n\tIXMLDOMDocument2 instance present\n"
                                             "\tClone count: 0\n--END--\n"))
      << Display(plain.get());
  EXPECT_EQ(DisplayedCloneCount(xml.get()), 1);

  xml->ReleaseDocuments();
  EXPECT_EQ(Display(xml.get()).find("instance present"), std::string::npos);
}

// Which object a cache key makes: the language is the part before "@" when
// it is at most five characters long and holds no "/".
TEST_F(XmlFileTest, KeysNameTheirLanguage) {
  const struct {
    const char* key;
    const char* language;
  } cases[] = {
      {"/shop.xml", ""},
      {"de@/shop.xml", "de"},
      {"en-us@/shop.xml", "en-us"},
      {"en-gb1@/shop.xml", ""},
      {"@/shop.xml", ""},
      {"/ab@c.xml", ""},
      {"a/b@c.xml", ""},
      {"de@/a@b.xml", "de"},
  };
  for (const auto& c : cases) {
    const refptr<GXMLFile> xml = new GXMLFile(c.key, nullptr);
    EXPECT_STREQ(xml->GetLanguage().c_str(), c.language) << c.key;
  }
}

TEST_F(XmlFileTest, FindPrefixesTheLanguageOnlyWithLanguageSupport) {
  WriteSource("/shop.xml", kShop);
  const refptr<GXMLFile> master = GXMLFile::Find("/shop.xml", nullptr, nullptr);
  EXPECT_EQ(GXMLFile::Find("/shop.xml", nullptr, "de").get(), master.get());
  EXPECT_EQ(GXMLFile::Find("/shop.xml", nullptr, "").get(), master.get());

  global_->SetHaveTranslations(true);
  EXPECT_EQ(GXMLFile::Find("/shop.xml", nullptr, "").get(), master.get());
  const refptr<GXMLFile> german = GXMLFile::Find("/shop.xml", nullptr, "de");
  ASSERT_TRUE(german);
  EXPECT_STREQ(german->GetName().c_str(), "de@/shop.xml");
  EXPECT_STREQ(german->GetLanguage().c_str(), "de");
  EXPECT_EQ(german->GetMaster().get(), master.get());
  EXPECT_EQ(german->GetGuid(), master->GetGuid());
  EXPECT_EQ(master->CountUsers(), 1u);

  // The instance's document is a clone of the master's, not shared with it.
  const platform::ComPtr<platform::IXMLDOMDocument2> document = german->GetDOMDocument();
  EXPECT_NE(document.get(), master->GetDOMDocument().get());
  EXPECT_EQ(XmlOf(document.get()), XmlOf(master->GetDOMDocument().get()));
  SetRootAttribute(document.get(), "name", "instance");
  EXPECT_EQ(XmlOf(master->GetDOMDocument().get()).find("instance"), std::string::npos);
  EXPECT_NE(Display(german.get()).find("\tThere are 2 translatable nodes\n"), std::string::npos);
  // A name with a file text is taken as it is, not resolved.
  EXPECT_EQ(GXMLFile::Find("/shop.xml", (source_ + "/shop.xml").c_str(), "de").get(), german.get());
}

// A "/" before the first "@" is part of a path: the key names a master of
// the whole name, whatever page runs.
TEST_F(XmlFileTest, AnAtSignInAPathIsNoLanguage) {
  global_->SetHaveTranslations(true);
  WriteSource("/ab@c.xml", "<own/>");
  WriteSource("/c.xml", "<other/>");
  const refptr<GXMLFile> xml = GXMLFile::Find("/ab@c.xml", nullptr, nullptr);
  ASSERT_TRUE(xml);
  EXPECT_TRUE(xml->GetLanguage().IsEmpty());
  EXPECT_FALSE(xml->GetMaster());
  EXPECT_EQ(XmlOf(xml->GetDOMDocument().get()), "<own/>\n");
}

// A missing file stores H015 when it is the file the request asked for,
// S039 with its path when another page uses it; asking for its document
// raises what is stored.
TEST_F(XmlFileTest, MissingFilesStoreNotFoundByWhoAsks) {
  // The file is named by its path in the application, never on disk.
  const std::string unread = "S039 file=: The file '/gone.xml' cannot be read.";
  const struct {
    const char* url;
    std::string error;
  } cases[] = {
      {"/gone.xml", "H015 file=: "},
      {"/page.zml", unread},
      {nullptr, unread},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url ? c.url : "no request");
    refptr<GHttpRequest> request;
    if (c.url) {
      request = new GHttpRequest(GThread::Current(true), true);
      request->SetUrl(c.url);
    }
    GThread::Current(true)->SetRequest(request.get());
    const refptr<GXMLFile> xml = GXMLFile::Find("/gone.xml", nullptr, nullptr);
    ASSERT_TRUE(xml->HasException());
    EXPECT_EQ(RaisedError([&] { xml->ThrowStoredException(); }), c.error);
    EXPECT_EQ(RaisedError([&] { xml->GetDOMDocument(); }), c.error);
    EXPECT_EQ(RaisedError([&] { xml->GetClonedDOMDocument(); }), c.error);
    try {
      xml->ThrowStoredException();
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      EXPECT_NE(dynamic_cast<GHttpExc*>(e), nullptr);
      const refptr<ZenItem> path = e->GetMessage()->GetParam(c.error[0] == 'S' ? "path" : "url");
      ASSERT_TRUE(path);
      EXPECT_STREQ(path->GetCStr().c_str(), "/gone.xml");
    }
    GThread::Current(true)->SetRequest(nullptr);
    xml->Detach();
  }
}

TEST_F(XmlFileTest, AnInstanceRaisesItsMastersStoredError) {
  global_->SetHaveTranslations(true);
  const refptr<GXMLFile> german = GXMLFile::Find("/gone.xml", nullptr, "de");
  EXPECT_FALSE(german->HasException()) << "an instance never loads its own file";
  EXPECT_EQ(RaisedError([&] { german->GetDOMDocument(); }),
            "S039 file=: The file '/gone.xml' cannot be read.");
}

TEST_F(XmlFileTest, MalformedFilesRaiseTheParseErrorWithTheName) {
  WriteSource("/bad.xml", "<shop>\n  <open>\n</shop>\n");
  const refptr<GXMLFile> xml = GXMLFile::Find("/bad.xml", nullptr, nullptr);
  const std::string raised = RaisedError([&] { xml->GetDOMDocument(); });
  EXPECT_TRUE(raised.starts_with("S028 file=/bad.xml: ")) << raised;
  // A clone stores the failure, which later uses raise without parsing.
  EXPECT_FALSE(xml->HasException());
  EXPECT_EQ(RaisedError([&] { xml->GetClonedDOMDocument(); }), raised);
  EXPECT_TRUE(xml->HasException());
  EXPECT_EQ(RaisedError([&] { xml->GetDOMDocument(); }), raised);

  // The repaired file is parsed at its next use.
  WriteSource("/bad.xml", "<shop/>", kFileTime + 5);
  PassPollInterval();
  EXPECT_EQ(GXMLFile::Find("/bad.xml", nullptr, nullptr).get(), xml.get());
  EXPECT_FALSE(xml->HasException());
  EXPECT_NE(XmlOf(xml->GetDOMDocument().get()).find("<shop/>"), std::string::npos);
}

// The engine loads documents with DTDs allowed, so internal entities work.
TEST_F(XmlFileTest, DocumentsWithADoctypeLoad) {
  WriteSource("/dtd.xml", "<!DOCTYPE a [<!ENTITY who \"world\">]><a>hello &who;</a>");
  const refptr<GXMLFile> xml = GXMLFile::Find("/dtd.xml", nullptr, nullptr);
  platform::Bstr text;
  ASSERT_EQ(xml->GetDOMDocument()->get_text(text.Out()), platform::kOk);
  EXPECT_EQ(text.Utf8(), "hello world");
}

TEST_F(XmlFileTest, AnotherKindUnderTheKeyIsAFiletypeMismatch) {
  WriteSource("/shop.xml", kShop);
  ASSERT_TRUE(GRawFile::Find("/shop.xml", nullptr));
  try {
    GXMLFile::Find("/shop.xml", nullptr, nullptr);
    ADD_FAILURE() << "no error";
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    EXPECT_EQ(e->GetMessage()->GetCode(), "Z004");
    EXPECT_EQ(e->GetMessage()->GetParam("file")->GetCStr(), "/shop.xml");
    EXPECT_EQ(e->GetMessage()->GetParam("type")->GetCStr(), "XML");
  }
}

// A change of the file makes the master and its language instances dirty
// and expires its other users; the next use parses the new content. The
// ETags and the build time stay as they were until then.
TEST_F(XmlFileTest, ChangingTheFileDirtiesInstancesAndExpiresOtherUsers) {
  global_->SetHaveTranslations(true);
  WriteSource("/shop.xml", kShop);
  const refptr<GXMLFile> master = GXMLFile::Find("/shop.xml", nullptr, nullptr);
  const refptr<GXMLFile> german = GXMLFile::Find("/shop.xml", nullptr, "de");
  const refptr<GCacheObj> page = Get("/page.zml");
  master->AddUsedBy(page.get());
  const platform::ComPtr<platform::IXMLDOMDocument2> old_german = german->GetDOMDocument();
  const GStr etags = master->GetETags();
  const int64_t updated = master->GetUpdated();

  master->SetDirty(true, true);
  EXPECT_TRUE(master->IsDirty() && master->IsExpired());
  EXPECT_TRUE(german->IsDirty() && german->IsExpired());
  EXPECT_TRUE(page->IsExpired());
  EXPECT_FALSE(page->IsDirty());
  EXPECT_EQ(master->GetETags(), etags);
  EXPECT_EQ(master->GetUpdated(), updated);

  WriteSource("/shop.xml", "<shop name=\"south\"/>", kFileTime + 60);
  PassPollInterval();
  const refptr<GXMLFile> again = GXMLFile::Find("/shop.xml", nullptr, "de");
  EXPECT_EQ(again.get(), german.get());
  EXPECT_FALSE(german->IsDirty());
  const platform::ComPtr<platform::IXMLDOMDocument2> new_german = german->GetDOMDocument();
  EXPECT_NE(new_german.get(), old_german.get());
  EXPECT_NE(XmlOf(new_german.get()).find("south"), std::string::npos) << XmlOf(new_german.get());
  EXPECT_NE(XmlOf(master->GetDOMDocument().get()).find("south"), std::string::npos);
  EXPECT_NE(master->GetETags(), etags);

  // Expiry alone (as a change of the translations gives) rebuilds the
  // instance's document from the unchanged master.
  german->SetExpired(false);
  EXPECT_TRUE(german->IsExpired());
  GXMLFile::Find("/shop.xml", nullptr, "de");
  EXPECT_NE(german->GetDOMDocument().get(), new_german.get());
}

TEST_F(XmlFileTest, DirtyMarkingTimesOutAtItsOwnLocation) {
  WriteSource("/shop.xml", kShop);
  const refptr<GXMLFile> xml = GXMLFile::Find("/shop.xml", nullptr, nullptr);
  cache_->SetTimeouts(50, 50);
  const MutexHolder holder(*cache_);
  EXPECT_EQ(LockTimeoutLocation([&] { xml->SetDirty(true, false); }), "xmlfile:153");
}

// An instance keeps its master counted: when the master leaves the cache
// the instance still clones it, and its next build finds the cache's new
// master. An instance that leaves the cache is no longer the master's user.
TEST_F(XmlFileTest, AnInstanceOutlivesAMasterThatLeavesTheCache) {
  global_->SetHaveTranslations(true);
  WriteSource("/shop.xml", kShop);
  refptr<GXMLFile> german = GXMLFile::Find("/shop.xml", nullptr, "de");
  GXMLFile* first_master = german->GetMaster().get();
  ASSERT_NE(first_master, nullptr);
  first_master->Detach();
  EXPECT_EQ(first_master->CountUsers(), 0u);
  EXPECT_NE(XmlOf(german->GetDOMDocument().get()).find("north"), std::string::npos);

  german->SetExpired(false);
  german = GXMLFile::Find("/shop.xml", nullptr, "de");
  const refptr<GXMLFile> second_master = GXMLFile::Find("/shop.xml", nullptr, nullptr);
  EXPECT_EQ(german->GetMaster().get(), second_master.get());
  EXPECT_NE(second_master.get(), first_master);
  EXPECT_EQ(second_master->CountUsers(), 1u);

  german->Detach();
  EXPECT_EQ(second_master->CountUsers(), 0u);
  german.reset();
  second_master->SetDirty(true, false);
  EXPECT_TRUE(second_master->IsDirty());
}

TEST_F(XmlFileTest, TemplatesTransformWithTheCompiledStyleSheet) {
  WriteSource("/list.xsl",
              "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n"
              "<xsl:output method=\"text\"/>\n"
              "<xsl:template match=\"/shop\">[<xsl:value-of select=\"@name\"/>]"
              "<xsl:for-each select=\"*[@uid]\"><xsl:value-of select=\"@uid\"/>=<xsl:value-of select=\".\"/>;"
              "</xsl:for-each></xsl:template>\n"
              "</xsl:stylesheet>\n");
  WriteSource("/shop.xml", kShop);
  const refptr<GXMLFile> style = GXMLFile::Find("/list.xsl", nullptr, nullptr);
  const platform::ComPtr<platform::IXSLTemplate> compiled = style->GetXSLTemplate();
  ASSERT_TRUE(compiled);
  EXPECT_EQ(style->GetXSLTemplate().get(), compiled.get());
  EXPECT_NE(Display(style.get()).find("\tIXSLTemplate instance present\n"), std::string::npos);

  platform::ComPtr<platform::IXSLProcessor> processor;
  ASSERT_EQ(compiled->createProcessor(processor.Out()), platform::kOk);
  const platform::ComPtr<platform::IXMLDOMDocument2> input =
      GXMLFile::Find("/shop.xml", nullptr, nullptr)->GetDOMDocument();
  platform::VARIANT in;
  platform::VariantInit(&in);
  in.vt = platform::VT_DISPATCH;
  in.pdispVal = input.get();
  ASSERT_EQ(processor->put_input(in), platform::kOk);
  platform::ComPtr<platform::ByteStream> out(platform::ByteStream::Create());
  platform::VARIANT target;
  platform::VariantInit(&target);
  target.vt = platform::VT_UNKNOWN;
  target.punkVal = out.get();
  ASSERT_EQ(processor->put_output(target), platform::kOk);
  platform::VARIANT_BOOL done = platform::VARIANT_FALSE;
  ASSERT_EQ(processor->transform(&done), platform::kOk);
  EXPECT_EQ(out->bytes(), "[north]t1=Shop;b1=Buy now;");

  // A file that is no style sheet raises S014 naming the call.
  const std::string raised = RaisedError([&] { GXMLFile::Find("/shop.xml", nullptr, nullptr)->GetXSLTemplate(); });
  EXPECT_TRUE(raised.starts_with("S014")) << raised;
}

// An application data file brings the file's bytes: its document is served
// with no file on disk.
TEST_F(XmlFileTest, ARecordServesItsDocumentWithoutAFile) {
  WriteSource("/shop.xml", kShop);
  std::string record;
  {
    const refptr<GXMLFile> written = GXMLFile::Find("/shop.xml", nullptr, nullptr);
    testing_support::WadFile wad;
    wad.records.push_back(testing_support::RecordOf("GXMLFile", *written));
    record = testing_support::WadBytes(wad);
    written->Detach();
  }
  ASSERT_EQ(platform::DeleteFile(source_ + "/shop.xml"), 0u);
  const platform::UniqueFd fd = testing_support::MemoryFile(record);
  cache_->Read(fd.get(), *global_);

  const refptr<GCacheObj> obj = cache_->GetObj("/shop.xml", nullptr, nullptr, true);
  ASSERT_STREQ(obj->ClassName(), "GXMLFile");
  const refptr<GXMLFile> xml = GXMLFile::Find("/shop.xml", nullptr, nullptr);
  EXPECT_EQ(xml.get(), obj.get());
  EXPECT_FALSE(xml->HasException());
  EXPECT_NE(XmlOf(xml->GetDOMDocument().get()).find("<title uid=\"t1\">Shop</title>"), std::string::npos);
  EXPECT_NE(XmlOf(DocumentOf(xml->GetClonedDOMDocument()).get()).find("Buy now"), std::string::npos);
}

// The engine's translation object with texts set in place: German texts
// for the title's body and the button's label (its body marked modified),
// a French title.
class XmlTranslationTest : public XmlFileTest {
 protected:
  void SetUp() override {
    XmlFileTest::SetUp();
    translations_ = new GCTranslation("translation");
    cache_->InsertObj(translations_.get());
    translations_->Refresh();
    global_->SetTranslationObject(translations_);
    Set("t1", "de", "", "Laden");
    Set("b1", "de", "label", "Kaufen");
    Set("b1", "de", "", "Jetzt kaufen")->SetModifiedMark(1);
    Set("t1", "fr", "", "Boutique");
  }

  refptr<TranslationAttribute> Set(const char* uid, const char* language, const char* attribute, const char* text) {
    const refptr<TranslationNode> node = translations_->FindNode("/shop.xml", uid, language, true);
    refptr<TranslationAttribute> entry = node->FindAttribute(attribute, true);
    entry->SetText(text);
    return entry;
  }

  refptr<GCTranslation> translations_;
};

TEST_F(XmlTranslationTest, InstancesCarryTheTranslatedAttributesAndBodies) {
  WriteSource("/shop.xml", kShop);
  const refptr<GXMLFile> german = GXMLFile::Find("/shop.xml", nullptr, "de");
  const std::string xml = XmlOf(german->GetDOMDocument().get());
  EXPECT_NE(xml.find("<title uid=\"t1\">Laden</title>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<button uid=\"b1\" label=\"Kaufen\">Buy now</button>"), std::string::npos)
      << "the modified body stays: " << xml;
  EXPECT_NE(xml.find("<note>plain</note>"), std::string::npos) << xml;
  EXPECT_NE(Display(german.get()).find("\tThere are 2 translatable nodes\n"), std::string::npos);

  const std::string french = XmlOf(GXMLFile::Find("/shop.xml", nullptr, "fr")->GetDOMDocument().get());
  EXPECT_NE(french.find("<title uid=\"t1\">Boutique</title>"), std::string::npos) << french;
  EXPECT_NE(french.find("label=\"Buy\">Buy now<"), std::string::npos) << french;
  const refptr<GXMLFile> master = GXMLFile::Find("/shop.xml", nullptr, nullptr);
  EXPECT_EQ(XmlOf(master->GetDOMDocument().get()).find("Laden"), std::string::npos) << "the master stays as it is";
  EXPECT_EQ(translations_->CountUsers(), 2u);
  // A clone of an instance is a copy of its translated document.
  EXPECT_NE(XmlOf(DocumentOf(german->GetClonedDOMDocument()).get()).find("Laden"), std::string::npos);
}

TEST_F(XmlTranslationTest, ChangedTranslationsExpireTheInstances) {
  WriteSource("/shop.xml", kShop);
  const refptr<GXMLFile> german = GXMLFile::Find("/shop.xml", nullptr, "de");
  EXPECT_NE(XmlOf(german->GetDOMDocument().get()).find("Laden"), std::string::npos);
  Set("t1", "de", "", "Gesch\xc3\xa4" "ft");  // in the ANSI code page, UTF-8
  translations_->SetExpired(true);
  EXPECT_TRUE(german->IsExpired());
  const std::string xml = XmlOf(GXMLFile::Find("/shop.xml", nullptr, "de")->GetDOMDocument().get());
  EXPECT_NE(xml.find("<title uid=\"t1\">Gesch\u00e4ft</title>"), std::string::npos) << xml;
}

// Files without uid elements, and keys whose language part is too long,
// are never registered with the translations.
TEST_F(XmlTranslationTest, FilesWithoutUidsAndLongLanguagesStayUntranslated) {
  WriteSource("/plain.xml", "<a><b>text</b></a>");
  WriteSource("/shop.xml", kShop);
  const refptr<GXMLFile> plain = GXMLFile::Find("/plain.xml", nullptr, "de");
  plain->GetDOMDocument();
  EXPECT_NE(Display(plain.get()).find("\tThere are 0 translatable nodes\n"), std::string::npos);

  const refptr<GXMLFile> long_key = GXMLFile::Find("/shop.xml", nullptr, "deutsch");
  EXPECT_STREQ(long_key->GetName().c_str(), "deutsch@/shop.xml");
  EXPECT_TRUE(long_key->GetLanguage().IsEmpty());
  EXPECT_FALSE(long_key->GetMaster());
  const std::string xml = XmlOf(long_key->GetDOMDocument().get());
  EXPECT_NE(xml.find("<title uid=\"t1\">Shop</title>"), std::string::npos) << xml;
  EXPECT_EQ(translations_->CountUsers(), 0u);
}

}  // namespace
