// The translations object without a database: lookups with the language
// fallback and the request's language, creation of nodes and attributes,
// the modified mark, the record with its damaged forms, the application data
// file that makes it the engine's translations, the rebuild with and
// without a data file, and the display.
#include "common/cache/c_translation.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/request/httpreq.h"
#include "tests/cache/cache_fixture.h"
#include "tests/cache/raised_error.h"
#include "tests/cache/wad_writer.h"

namespace {

using namespace std::string_literals;
using testing_support::RaisedError;

// Builds translation records byte by byte, reads them into an object and checks what lookups,
// writing, rebuilding and display make of them. A lookup takes two steps: a node is found by guid,
// uid and language, then an attribute inside that node, where the empty name stands for the main
// text. Both steps take a flag that lets them create what is missing, and the text helper passes
// false so that asking never changes the object. The data file name, the request's language and
// the engine's translations object are shared state, so the tests that change the last two reset
// them at their end.
class CTranslationTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    // The name shows up in the error texts of damaged records, and having one decides whether a
    // rebuild keeps the nodes.
    global_->SetDataFile(kDataFile);
  }

  // The base record of an object named translation, updated at 7.
  static std::string Base() { return "translation\0"s "7:T\0\0"s; }

  // One node of a record: its key from guid, uid and language, then its
  // attributes as name and text pairs.
  static std::string Node(const std::string& guid, const std::string& uid, const std::string& language,
                          const std::vector<std::string>& texts) {
    // For "/m.xml", "title" and "en" the key is "/m.xml/title.en"; with an empty language it still
    // ends in the dot. The three parts follow the key separately, each ended by a NUL.
    std::string bytes = guid + "/" + uid + "." + language + '\0' + guid + '\0' + uid + '\0' + language + '\0';
    // Names and texts alternate, so four strings announce two attributes. An odd number would
    // announce fewer strings than are written.
    bytes += std::to_string(texts.size() / 2) + "{";
    for (const std::string& text : texts) bytes += text + '\0';
    return bytes + "}";
  }
  static std::string Record(const std::vector<std::string>& nodes) {
    std::string bytes = Base() + std::to_string(nodes.size()) + "{";
    for (const std::string& node : nodes) bytes += node;
    return bytes + "}";
  }

  static refptr<GCTranslation> Read(const std::string& bytes) {
    std::istringstream in(bytes);
    in >> std::noskipws;
    refptr<GCacheObj> obj = GCTranslation::CreateFromStream(in);
    // The returned refptr is built from the raw pointer while obj still holds the object, so it is
    // never without a reference.
    return static_cast<GCTranslation*>(obj.get());
  }
  static std::string Written(GCacheObj& obj) {
    std::ostringstream out;
    obj.Write(out);
    return out.str();
  }

  // The text the node of uid in language gives attr, or "none".
  static std::string Text(GCTranslation& translation, const char* uid, const char* language,
                          const char* attr = "") {
    // A null language is handed on as it is, which makes the lookup use the request's language.
    const refptr<TranslationNode> node = translation.FindNode("/m.xml", uid, language, false);
    // A missing node and a node without the attribute give different texts, so a test can tell at
    // which step a lookup ended.
    if (!node) return "no node";
    const refptr<TranslationAttribute> text = node->FindAttribute(attr, false);
    return text ? std::string(text->GetText().view()) : "none";
  }

  // Default texts, English and a Swiss German node.
  static std::string Texts() {
    return Record({Node("/m.xml", "title", "", {"", "Title", "alt", "Picture"}),
                   Node("/m.xml", "title", "en", {"", "Heading"}),
                   Node("/m.xml", "title", "de-ch", {"", "Titel"})});
  }
};

TEST_F(CTranslationTest, LookupsFallBackOnceToTheFirstTwoLettersOfTheLanguage) {
  refptr<GCTranslation> translation = Read(Texts());
  const struct {
    const char* language;
    const char* text;
  } cases[] = {
      {"en", "Heading"},   {"en-us", "Heading"}, {"en-", "Heading"}, {"eng", "Heading"},
      {"de", "no node"},   {"de-ch", "Titel"},   {"de-at", "no node"}, {"e", "no node"},
      {"", "Title"},       {"fr-fr", "no node"},
  };
  // The full language is tried first, so "de-ch" finds its own node. "en-us" and "eng" are cut to
  // "en", "de-at" to "de", which has no node. The node with the empty language is no last resort,
  // as "fr-fr" shows.
  for (const auto& c : cases) EXPECT_EQ(Text(*translation, "title", c.language), c.text) << c.language;
  EXPECT_EQ(Text(*translation, "title", "", "alt"), "Picture");
  EXPECT_EQ(Text(*translation, "title", "en", "alt"), "none") << "a language node has only its own texts";
  EXPECT_EQ(Text(*translation, "other", ""), "no node");
}

TEST_F(CTranslationTest, WithoutLanguageTheRequestsLanguageCounts) {
  refptr<GCTranslation> translation = Read(Texts());
  GHttpRequest* request = GThread::Current(true)->GetRequest();
  // The request's language is two letters: "en-gb" becomes "en", "de-ch"
  // "de" (which has no node of its own), an empty text "en".
  for (const auto& [language, text] : {std::pair{"en-gb", "Heading"}, {"", "Heading"}, {"de-ch", "no node"}}) {
    request->SetLanguage(language);
    // Passing "de-ch" directly would find "Titel"; through the request it has become "de" and
    // finds nothing.
    EXPECT_EQ(Text(*translation, "title", nullptr), text) << language;
  }
  // The request outlives this test's objects, so its language does not stay at "de-ch".
  request->SetLanguage("");
}

TEST_F(CTranslationTest, CreatingAddsUnderTheFullKeyWithoutFallback) {
  refptr<GCTranslation> translation = Read(Texts());
  // Without the create flag this key would have fallen back to the "en" node; creating looks for
  // the exact key and adds a node.
  const refptr<TranslationNode> created = translation->FindNode("/m.xml", "title", "en-us", true);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->GetLanguage(), "") << "the language is left empty";
  EXPECT_EQ(created->AttributeCount(), 0) << "not the en node of the fallback";
  // The exact key now exists and wins over the fallback, so "en-us" no longer reaches "Heading".
  EXPECT_EQ(translation->FindNode("/m.xml", "title", "en-us", false).get(), created.get());
  EXPECT_EQ(translation->FindNode("/m.xml", "title", "en-us", true).get(), created.get());
  // Three nodes read plus one created; the second creating call returned the existing node.
  EXPECT_EQ(translation->NodeCount(), 4u);

  const refptr<TranslationAttribute> label = created->FindAttribute("label", true);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->GetText(), "");
  EXPECT_EQ(created->FindAttribute("label", false).get(), label.get());
  EXPECT_FALSE(created->FindAttribute("other", false));
}

TEST_F(CTranslationTest, AModifiedTextCountsAsMissingUnlessCreating) {
  refptr<GCTranslation> translation = Read(Texts());
  const refptr<TranslationNode> node = translation->FindNode("/m.xml", "title", "", false);
  const refptr<TranslationAttribute> alt = node->FindAttribute("alt", false);
  alt->SetModifiedMark(1);
  EXPECT_FALSE(node->FindAttribute("alt", false));
  // Creating returns the hidden attribute itself and not a fresh one, so its text and mark are not
  // lost to a duplicate.
  EXPECT_EQ(node->FindAttribute("alt", true).get(), alt.get());
  std::vector<std::string> visited;
  // The main text has an empty name, so its entry starts with the equals sign.
  node->ForEachText([&](const GStr& name, const GStr& text) { visited.push_back(name.c_str() + "="s + text.c_str()); });
  EXPECT_EQ(visited, std::vector<std::string>{"=Title"}) << "the walk leaves modified texts out too";
}

TEST_F(CTranslationTest, RecordRoundTripsAndReadingReplacesTheNodes) {
  // The shared directory is set before reading, because the marker file's path is made from it and
  // the object's name.
  global_->SetSharedDir((dir_ / "shared").c_str());
  // The line break inside the text shows that a string ends at its NUL and not at a line end.
  const std::string one = Record({Node("/m.xml", "u", "en", {"label", "Line one\nline two"})});
  refptr<GCTranslation> translation = Read(one);
  EXPECT_EQ(translation->GetName(), "translation");
  EXPECT_EQ(translation->GetFile(), dir_ / "shared/translation") << "the marker file follows the name read";
  EXPECT_FALSE(translation->IsDatabase());
  EXPECT_EQ(Written(*translation), one);

  // A repeated key and a repeated attribute: the later ones win.
  std::istringstream in(Record({Node("/a", "x", "", {"t", "old"}), Node("/a", "x", "", {"t", "first", "t", "new"})}));
  in >> std::noskipws;
  translation->Read(in);
  // The node "u" from the first record is gone. The two nodes under one key count as one, and so
  // do the two "t" attributes, which leaves "new".
  EXPECT_EQ(Written(*translation), Record({Node("/a", "x", "", {"t", "new"})}));

  refptr<GCTranslation> empty = new GCTranslation("translation");
  empty->SetCacheable(GCacheObj::kManual);
  // The literal is split because "\0" directly followed by the digit 0 would be read as one octal
  // escape, and the digit would be lost.
  EXPECT_EQ(Written(*empty), "translation\0"s "0:M\0\0"s "0{}"s);
}

TEST_F(CTranslationTest, DamagedRecords) {
  // The s suffix keeps the embedded NULs; a plain literal would end at the first one when turned
  // into a string.
  const std::string node_head = "k\0g\0u\0l\0"s;
  // An empty character in the message means that nothing could be read. With "x" the count itself
  // fails to parse and leaves the stream failed. With two attributes announced and one given, the
  // closing braces are taken as the next name and the input runs out. The huge node count ends in
  // the same error as a count of 2, at the end of the input.
  const struct {
    std::string after_base;
    std::string error;
  } cases[] = {
      {"-1{}", "GCTranslation::Read: Negative nodecount: -1"},
      {"0[}", "GCTranslation::Read: Expected '{' got '['"},
      {"x{}", "GCTranslation::Read: Expected '{' got ''"},
      {"0{]", "GCTranslation::Read: Expected '}' got ']'"},
      {"1{" + node_head + "-2{}}", "TranslationNode::Read: Negative nodecount: -2"},
      {"1{" + node_head + "0(}}", "TranslationNode::Read: Expected '{' got '('"},
      {"1{" + node_head + "0{)}", "TranslationNode::Read: Expected '}' got ')'"},
      {"1{" + node_head + "2{a\0b\0}}"s, "TranslationNode::Read: Expected '}' got ''"},
      {"2{" + node_head + "0{}}", "GCTranslation::Read: Expected '}' got ''"},
      {"2147483647{" + node_head + "0{}}", "GCTranslation::Read: Expected '}' got ''"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new object without a name, so nothing carries over from the record
    // before.
    refptr<GCTranslation> translation = new GCTranslation(nullptr);
    std::istringstream in(Base() + c.after_base);
    in >> std::noskipws;
    EXPECT_EQ(RaisedError([&] { translation->Read(in); }), "C005 file="s + kDataFile + ": " + c.error)
        << c.after_base;
  }
}

TEST_F(CTranslationTest, ADataFileRecordBecomesTheEnginesTranslations) {
  EXPECT_FALSE(global_->GetTranslations());
  EXPECT_FALSE(global_->HasTranslations());
  testing_support::WadFile wad;
  // The class name stored beside the record tells the cache's reader which kind of object to build
  // from the bytes.
  wad.records = {{"GCTranslation", Texts()}};
  const platform::UniqueFd fd = testing_support::MemoryFile(testing_support::WadBytes(wad));
  ASSERT_EQ(RaisedError([&] { cache_->Read(fd.get(), *global_); }), "none");

  refptr<GCacheObj> cached = cache_->GetObj("translation", nullptr, nullptr, true);
  ASSERT_TRUE(cached);
  EXPECT_STREQ(cached->ClassName(), "GCTranslation");
  const refptr<GCTranslation> translation = global_->GetTranslations();
  // Reading the file registers the object with the engine as well as the cache, and both hand out
  // the same one.
  EXPECT_EQ(translation.get(), cached.get());
  EXPECT_TRUE(global_->HasTranslations()) << "composed keys get their language part";
  EXPECT_EQ(Text(*translation, "title", "en-us"), "Heading");
}

TEST_F(CTranslationTest, ARebuildKeepsTheDataFilesNodesOnlyWhenThereIsADataFile) {
  for (const bool data_file : {true, false}) {
    global_->SetDataFile(data_file ? kDataFile : "");
    refptr<GCTranslation> translation = Read(Texts());
    // The object has to be the engine's, because the rebuild is set off by fetching it through
    // GetTranslations below.
    global_->SetTranslationObject(translation);
    // This node comes from no record, so it tells a rebuild that restores the record's nodes from
    // one that leaves everything alone.
    translation->FindNode("/page.zml", "made", "", true);
    ASSERT_EQ(translation->NodeCount(), 4u);
    translation->SetDirty(false, false);
    EXPECT_EQ(global_->GetTranslations().get(), translation.get());
    EXPECT_FALSE(translation->IsDirty()) << "fetching refreshes a dirty object";
    // The added node goes in either case: 4 nodes become the record's 3 with a data file and 0
    // without.
    EXPECT_EQ(translation->NodeCount(), data_file ? 3u : 0u) << data_file;
    EXPECT_EQ(Text(*translation, "title", "en"), data_file ? "Heading" : "no node");
  }
  // Leaves the engine without translations again, so the composed keys lose their language part.
  global_->SetTranslationObject(nullptr);
  EXPECT_FALSE(global_->HasTranslations());
}

TEST_F(CTranslationTest, DisplayShowsTheSizeOfTheMap) {
  refptr<GCTranslation> translation = Read(Texts());
  refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
  translation->Display(request.get(), 0);
  const std::string page = request->GetOutput().c_str();
  EXPECT_NE(page.find("\nGCTranslation data:\n  Hash has 3 entries in 8 buckets.\n--END--\n"), std::string::npos)
      << page;
  // A second request is needed because the first still holds its page, in which the heading would
  // be found.
  refptr<GHttpRequest> deeper = new GHttpRequest(GThread::Current(true), true);
  // The section belongs to depth 0; at depth 1 the object leaves it out.
  translation->Display(deeper.get(), 1);
  EXPECT_EQ(std::string(deeper->GetOutput().c_str()).find("GCTranslation data"), std::string::npos);
}

}  // namespace
