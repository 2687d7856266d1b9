// The page parser: golden tree dumps of the pages in tests/pages, the parse
// errors with their parameters, the nesting limit, the uid counts, copies and
// the self-check of sealed parts.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/base/regkey.h"
#include "common/cache/c_translation.h"
#include "common/page/pagetree.h"
#include "common/page/ztags.h"
#include "tests/base/engine_fixture.h"
#include "tests/temp_dir.h"

namespace {

// A tag that keeps every attribute it gets, in order, for the dumps.
class RecordingTag : public ZTag {
 public:
  explicit RecordingTag(GPagePart* parent) : ZTag(parent) {}
  RecordingTag(const RecordingTag& source, GPagePart* parent, GPageTree* tree)
      : ZTag(source, parent, tree), pairs_(source.pairs_) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override { return new RecordingTag(*this, parent, tree); }
  void SetAttribute(const char* name, const char* value) override {
    pairs_ += std::string(" [") + name + (value ? std::string("]=[") + value + "]" : "]");
  }
  const std::string& Pairs() const { return pairs_; }
  // Each recording tag counts itself in the uid passes and notes the
  // translation pass.
  int AssignUids(std::FILE* input, std::FILE* output) override { return 1 + ZTag::AssignUids(input, output); }
  int RegisterUids(const GStr& page, GCTranslation& translation) override {
    return 10 + ZTag::RegisterUids(page, translation);
  }
  void ApplyTranslations(const GStr& page, const char* language, GCTranslation& translation) override {
    pairs_ += std::string(" applied ") + page.c_str() + " " + language;
    ZTag::ApplyTranslations(page, language, translation);
  }

 private:
  std::string pairs_;
};

// The test rows, each with a parsed body: ztif and zrec record their
// attributes, ztelse is a plain tag.
void AddTestRows() {
  static const bool added = [] {
    ZTag::AddClass("ztif", [](GPagePart* parent) -> ZTag* { return new RecordingTag(parent); });
    ZTag::AddClass("ztelse", [](GPagePart* parent) -> ZTag* { return new ZTag(parent); });
    ZTag::AddClass("zrec", [](GPagePart* parent) -> ZTag* { return new RecordingTag(parent); });
    return true;
  }();
  (void)added;
}

std::string Escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < ' ' || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string UnqualifiedClassName(const GPagePart& part) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(part).name(), nullptr, nullptr, &status);
  std::string result = status == 0 ? name : typeid(part).name();
  std::free(name);
  const size_t colon = result.rfind("::");
  return colon == std::string::npos ? result : result.substr(colon + 2);
}

// The golden dump: per part its class, tag name, lines, text, attributes
// (and uid offset when set), then its children indented.
void DumpTree(const GPagePart& part, int depth, std::string& out) {
  out += std::string(static_cast<size_t>(depth) * 2, ' ') + UnqualifiedClassName(part);
  if (!part.GetTagName().IsEmpty()) out += std::string(" <") + part.GetTagName().c_str() + ">";
  out += " lines " + std::to_string(part.GetBeginLine()) + "-" + std::to_string(part.GetEndLine());
  if (const auto* tag = dynamic_cast<const ZTag*>(&part)) {
    for (size_t row = 0; row < tag->GetRows().size(); ++row) {
      if (!tag->GetAttributeText(row).IsEmpty()) out += std::string(" ") + tag->GetRows()[row].names + "=\"" + Escaped(tag->GetAttributeText(row).c_str()) + "\"";
    }
  }
  if (const auto* tag = dynamic_cast<const RecordingTag*>(&part)) out += " attributes" + tag->Pairs();
  if (part.GetUidOffset() >= 0) out += " uid_offset " + std::to_string(part.GetUidOffset());
  out += " text \"" + Escaped(part.GetText().c_str()) + "\"\n";
  for (const auto& child : part.GetChildren()) DumpTree(*child, depth + 1, out);
}

std::string PagePath(const std::string& name) { return std::string(FENNOR_SOURCE_DIR) + "/tests/pages/" + name; }

class PageParseTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    AddTestRows();
  }

  // Parses the file at path; the tree's file is named as given.
  std::unique_ptr<GPageTree> ParseFile(const std::string& path, bool strip = false) {
    auto tree = std::make_unique<GPageTree>(GStr(path.c_str()));
    std::FILE* file = FOpenRetry(path.c_str(), "rb");
    EXPECT_NE(file, nullptr) << path;
    if (!file) return tree;
    tree->SetSource(file);
    tree->SetStripWhitespace(strip);
    try {
      tree->Parse();
    } catch (...) {
      std::fclose(file);
      throw;
    }
    std::fclose(file);
    return tree;
  }

  // Parses text from a file in a temporary folder named page.zml.
  std::unique_ptr<GPageTree> ParseText(const std::string& text) {
    testing_support::WriteFile(dir_ / "page.zml", text);
    return ParseFile(dir_ / "page.zml");
  }

  std::string DumpOf(const GPageTree& tree) {
    std::string out = "lines " + std::to_string(tree.GetLineCounter()) + "\n";
    if (tree.GetRoot()) DumpTree(*tree.GetRoot(), 0, out);
    return out;
  }

  testing_support::TempDir dir_{"fennor_pages_"};
};

// Each page of tests/pages parses into the tree its .dump file holds.
TEST_F(PageParseTest, PagesParseIntoTheirGoldenTrees) {
  const struct {
    const char* page;
    bool strip;
  } cases[] = {
      {"notags", false},        {"lessthan", false}, {"alone", false},       {"comments", false},
      {"equals", false},        {"quotes", false},   {"endcase", false},     {"selfclosing", false},
      {"strip", true},          {"crlf", false},     {"longline", false},    {"spanning", false},
      {"zcomment", false},      {"zignore", false},  {"uids", false},
  };
  for (const auto& c : cases) {
    const std::string page = PagePath(std::string(c.page) + ".zml");
    std::string dump;
    try {
      dump = DumpOf(*ParseFile(page, c.strip));
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      ADD_FAILURE() << c.page << ": " << e->GetText().c_str();
      continue;
    }
    const std::string golden = PagePath(std::string(c.page) + ".dump");
    if (std::getenv("FENNOR_WRITE_GOLDEN")) testing_support::WriteFile(golden, dump);
    EXPECT_EQ(dump, testing_support::ReadFile(golden)) << c.page;
  }
}

// Every parse error carries its code and every parameter: the line an
// end tag stands on, the line an unclosed or open tag begins on, and the
// enclosing tag only when there is one.
TEST_F(PageParseTest, ParseErrorsNameTheirPlace) {
  const struct {
    const char* text;
    const char* code;
    std::vector<std::pair<const char*, const char*>> params;
  } cases[] = {
      {"a\n<ztif x>\n<zrec>\n</ztelse >", "H004",
       {{"tag", "</ztelse >"}, {"tagname", "ztelse"}, {"line", "4"}, {"type", "zrec"}, {"parent_type", "ztif"},
        {"begin", "3"}, {"parent_begin", "2"}}},
      {"<ztif>x</ztelse>", "H004", {{"tagname", "ztelse"}, {"type", "ztif"}, {"parent_type", nullptr}}},
      {"text </ztif>", "H004", {{"tag", "</ztif>"}, {"tagname", "ztif"}, {"line", "1"}, {"type", ""}}},
      {"a\n</ztif>\nb", "H004", {{"line", "2"}, {"parent_type", nullptr}, {"parent_begin", nullptr}}},
      {"x\n\n<zebra a=1>", "H005", {{"tagname", "zebra"}, {"line", "3"}}},
      {"<ztif>\n<zrec>\n", "H006", {{"line", "3"}, {"parent", "ztif"}, {"type", "zrec"}, {"begin", "2"}}},
      {"<ztif>\n<zignore>\n<ztif>", "H006", {{"line", "3"}, {"parent", "ztif"}, {"type", "zignore"}}},
      {"a\n<ztif>\nb\n", "H006", {{"line", "4"}, {"parent", nullptr}, {"type", "ztif"}, {"begin", "2"}}},
      {"\n<zrec a=1\n b='open>\n", "H007", {{"line", "2"}, {"tagname", "zrec"}, {"arg", "b"}}},
      {"<zrec a=\"x\\\"/>", "H007", {{"line", "1"}, {"tagname", "zrec"}, {"arg", "a"}}},
      {"<ztag colour=red/>", "H008", {{"tagname", "ztag"}, {"line", "1"}, {"errmsg", "unknown attribute colour='red'"}}},
  };
  for (const auto& c : cases) {
    const refptr<GErrMsg> error = CaughtMessage([&] { ParseText(c.text); });
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error->GetCode(), c.code) << c.text;
    EXPECT_EQ(error->GetParam("file")->GetCStr(), GStr((dir_ / "page.zml").c_str())) << c.text;
    for (const auto& [name, value] : c.params) {
      const refptr<ZenItem> param = error->GetParam(name);
      // A null value: the parameter is absent (the top-level part is no tag).
      if (!value) {
        EXPECT_FALSE(param) << c.text << " " << name;
        continue;
      }
      ASSERT_TRUE(param) << c.text << " " << name;
      EXPECT_EQ(param->GetCStr(), value) << c.text << " " << name;
    }
  }
}

// A quote that never closes makes the reader extend the tag to the end of
// the page: a megabyte of lines after it is read once and ends in the open
// quote's error; a quote that closes a hundred thousand lines on ends the
// tag there, with the lines in its value.
TEST_F(PageParseTest, ATagReadsOnOverManyLinesToItsQuote) {
  std::string lines;
  while (lines.size() < (1 << 20)) lines += "line text\n";
  const refptr<GErrMsg> error = CaughtMessage([&] { ParseText("<zrec a=\"true>\n" + lines); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), "H007");
  EXPECT_EQ(error->GetParam("line")->GetCStr(), "1");
  EXPECT_EQ(error->GetParam("tagname")->GetCStr(), "zrec");
  EXPECT_EQ(error->GetParam("arg")->GetCStr(), "a");

  const std::unique_ptr<GPageTree> tree = ParseText("<zrec a=\"x\n" + lines + "\">\nbody\n</zrec>\nafter\n");
  const GPagePart& page = *tree->GetRoot()->GetChildren().at(0);
  ASSERT_EQ(page.GetChildren().size(), 1u);
  const auto* tag = dynamic_cast<const RecordingTag*>(page.GetChildren()[0].get());
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->Pairs(), " [a]=[x\n" + lines + "]");
  EXPECT_EQ(tag->GetText(), "body\n");
  EXPECT_EQ(page.GetText(), "after\n");
}

// A source that cannot be read logs the error and ends the page there.
TEST_F(PageParseTest, AReadErrorIsLoggedAndEndsThePage) {
  GPageTree tree("unreadable.zml");
  std::FILE* file = std::fopen((dir_ / "write-only.zml").c_str(), "w");
  ASSERT_NE(file, nullptr);
  tree.SetSource(file);
  tree.Parse();
  std::fclose(file);
  ASSERT_EQ(tree.GetRoot()->GetChildren().size(), 1u);
  EXPECT_EQ(tree.GetRoot()->GetChildren()[0]->GetText(), "");
  EXPECT_NE(ErrorLog().find("Error reading unreadable.zml: Bad file descriptor"), std::string::npos) << ErrorLog();
}

// A failed parse leaves no tree behind.
TEST_F(PageParseTest, AFailedParseKeepsNoRoot) {
  auto tree = std::make_unique<GPageTree>("page.zml");
  testing_support::WriteFile(dir_ / "bad.zml", "<ztif>\n<zebra>");
  std::FILE* file = FOpenRetry((dir_ / "bad.zml").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  tree->SetSource(file);
  EXPECT_TRUE(CaughtMessage([&] { tree->Parse(); }));
  std::fclose(file);
  EXPECT_EQ(tree->GetRoot(), nullptr);
}

// Tags nest up to the limit; one more is H008, without a crash.
TEST_F(PageParseTest, NestingDeeperThanTheLimitIsAnError) {
  std::string deep;
  for (int i = 0; i < kMaxTagNesting; ++i) deep += "<ztif>";
  for (int i = 0; i < kMaxTagNesting; ++i) deep += "</ztif>";
  const std::unique_ptr<GPageTree> tree = ParseText(deep);
  EXPECT_EQ(tree->GetRoot()->GetChildren().size(), 1u);

  std::string deeper;
  for (int i = 0; i <= kMaxTagNesting; ++i) deeper += "<ztif>";
  const refptr<GErrMsg> error = CaughtMessage([&] { ParseText(deeper); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), "H008");
  EXPECT_EQ(error->GetParam("errmsg")->GetCStr(), "tag nesting too deep");

  std::string far;
  for (int i = 0; i < 100000; ++i) far += "<ztif>";
  EXPECT_TRUE(CaughtMessage([&] { ParseText(far); }));
}

// A copy holds the same tree (texts, lines, attributes, classes) in the new
// tree, and its checksum matches.
TEST_F(PageParseTest, ACloneIsTheSameTree) {
  const std::unique_ptr<GPageTree> tree = ParseFile(PagePath("alone.zml"));
  GPageTree other("copy.zml");
  std::unique_ptr<GPagePart> copy(tree->GetRoot()->Clone(nullptr, &other));
  std::string original;
  std::string copied;
  DumpTree(*tree->GetRoot(), 0, original);
  DumpTree(*copy, 0, copied);
  EXPECT_EQ(copied, original);
  EXPECT_EQ(copy->Checksum(), tree->GetRoot()->Checksum());
  EXPECT_EQ(copy->GetChildren()[0]->GetTree(), &other);
  EXPECT_EQ(copy->GetChildren()[0]->GetParent(), copy.get());
}

// A sealed tree checks sound; a byte changed in a sealed part is W012 naming
// the tag the part lies in, and fails the engine.
TEST_F(PageParseTest, AChangedSealedPartIsMemoryCorruption) {
  std::unique_ptr<GPageTree> tree = ParseText("<ztif>\nabc<ztag uid=7>x</ztag></ztif>");
  tree->GetRoot()->SealTree();
  tree->GetRoot()->CheckTree();
  GPagePart* ztif = tree->GetRoot()->GetChildren()[0]->GetChildren()[0].get();
  GPagePart* text = ztif->GetChildren()[0].get();
  ASSERT_EQ(text->GetText(), "abc");
  const_cast<char*>(text->GetText().c_str())[1] = 'X';
  const refptr<GErrMsg> error = CaughtMessage([&] { tree->GetRoot()->CheckTree(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), "W012");
  const std::string location = error->GetParam("location")->GetCStr().c_str();
  EXPECT_NE(location.find("in child part to tag 'ztif' in "), std::string::npos) << location;
  EXPECT_NE(location.find("in members of object at address"), std::string::npos) << location;
  EXPECT_NE(error->GetParam("membackup")->GetCStr(), "(identical)");
  EXPECT_FALSE(global_->IsReady());
}

// Every non-empty uid counts once, an empty one keeps its file offset, and
// the highest number saturates.
TEST_F(PageParseTest, UidsCountOnce) {
  const std::unique_ptr<GPageTree> tree =
      ParseText("<ztag uid=3/><ztag uid='12'/><zrec UID=99999999999999/>\n<ztag uid=/>");
  EXPECT_EQ(tree->GetTranslatableNodes(), 3);
  EXPECT_EQ(tree->GetHighestUid(), INT32_MAX);
  const GPagePart* empty = tree->GetRoot()->GetChildren()[0]->GetChildren()[4].get();
  EXPECT_EQ(empty->GetUidOffset(), 66);
}

// The uid and translation passes reach every tag of the tree.
TEST_F(PageParseTest, UidPassesVisitEveryPart) {
  const std::unique_ptr<GPageTree> tree = ParseText("a<zrec>b<ztif><zrec/></ztif></zrec>c<zrec/>");
  refptr<GCTranslation> translation = new GCTranslation("translation");
  EXPECT_EQ(tree->GetRoot()->AssignUids(nullptr, nullptr), 4);
  EXPECT_EQ(tree->GetRoot()->RegisterUids("page", *translation), 40);
  tree->GetRoot()->ApplyTranslations("page", "de", *translation);
  const auto* last = dynamic_cast<const RecordingTag*>(tree->GetRoot()->GetChildren()[0]->GetChildren()[3].get());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->Pairs(), " applied page de");
}

}  // namespace
