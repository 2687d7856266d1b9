// Language instances of XML files whose texts come from the "translation"
// table in SQLite: attributes and bodies translated by uid and language, a
// row marked modified left out, and a changed row reaching the instance
// once the translations are refreshed.
#include <gtest/gtest.h>

#include <string>

#include "common/cache/xmlfile.h"
#include "tests/db/xmlmodel_db_fixture.h"
#include "tests/msxml_doc.h"

namespace {

using testing_support::XmlOf;

// A menu with a translatable heading, an entry whose label and text are
// translatable, and a plain line.
constexpr const char kMenu[] =
    "<menu>\n"
    "  <heading uid=\"h\">Orders</heading>\n"
    "  <entry uid=\"e\" label=\"Open\">Show open orders</entry>\n"
    "  <line/>\n"
    "</menu>\n";

class XmlFileTranslationTest : public XmlModelDbTest {
 protected:
  // German texts for the heading's body and the entry's label (its body
  // marked modified), a French heading.
  void SetUp() override {
    XmlModelDbTest::SetUp();
    MakeDatabase({"INSERT INTO translation VALUES ('/menu.xml', 'h', '', 'de', 0, 'Bestellungen'), "
                  "('/menu.xml', 'e', 'label', 'de', 0, 'Offen'), "
                  "('/menu.xml', 'e', '', 'de', 1, 'Offene zeigen'), "
                  "('/menu.xml', 'h', '', 'fr', 0, 'Commandes')"});
    UseTranslations();
    WriteSource("/menu.xml", kMenu);
  }

  static std::string Document(const char* language) {
    return XmlOf(GXMLFile::Find("/menu.xml", nullptr, language)->GetDOMDocument().get());
  }
};

TEST_F(XmlFileTranslationTest, InstancesTakeTheirTextsFromTheTable) {
  const struct {
    const char* language;
    const char* part;
  } cases[] = {
      {"de", "<heading uid=\"h\">Bestellungen</heading>"},
      {"de", "<entry uid=\"e\" label=\"Offen\">Show open orders</entry>"},
      {"de", "<line/>"},
      {"fr", "<heading uid=\"h\">Commandes</heading>"},
      {"fr", "<entry uid=\"e\" label=\"Open\">Show open orders</entry>"},
      {nullptr, "<heading uid=\"h\">Orders</heading>"},
  };
  for (const auto& c : cases) {
    const std::string xml = Document(c.language);
    EXPECT_NE(xml.find(c.part), std::string::npos) << (c.language ? c.language : "master") << ": " << xml;
  }
  EXPECT_EQ(translations_->CountUsers(), 2u);

  // A changed row reaches the instance when the translations are refreshed;
  // the row holds the engine's code-page text, the document UTF-8.
  const refptr<GXMLFile> german = GXMLFile::Find("/menu.xml", nullptr, "de");
  Sql({"UPDATE translation SET text = 'Auftr\xc3\xa4ge' WHERE uid = 'h' AND lang = 'de'"});
  translations_->SetDirty(true, false);
  EXPECT_TRUE(german->IsExpired());
  EXPECT_NE(Document("de").find("<heading uid=\"h\">Auftr\u00e4ge</heading>"), std::string::npos) << Document("de");
}

}  // namespace
