// The tag base: the factory, attribute storage, copies and check sums,
// attribute evaluation, the two tag errors and raw bodies.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/base/strutil.h"
#include "common/base/zendata.h"
#include "common/page/pagetree.h"
#include "common/page/ztags.h"
#include "tests/base/engine_fixture.h"
#include "tests/page/request_fixture.h"
#include "tests/temp_dir.h"

namespace {

class ZTagTest : public EngineTest {
 protected:
  // A root with one top-level part, as a parsed page has, for tags to hang on.
  ZTagTest() : tree_(new GPageTree(GStr("/pages/tag.zml"))), root_(tree_.get()), top_(new GPagePart(&root_)) {}
  ~ZTagTest() override { delete top_; }

  // Reads text from the source as the body of tag.
  void ReadFrom(const std::string& text) {
    testing_support::WriteFile(dir_ / "body.zml", text);
    source_ = std::fopen((dir_ / "body.zml").c_str(), "rb");
    ASSERT_NE(source_, nullptr);
    tree_->SetSource(source_);
  }
  void TearDown() override {
    if (source_) std::fclose(source_);
    EngineTest::TearDown();
  }

  testing_support::TempDir dir_{"fennor_ztag_"};
  std::FILE* source_ = nullptr;
  refptr<GPageTree> tree_;
  GPagePart root_;
  GPagePart* top_;
};

TEST_F(ZTagTest, TheFactoryMakesTagsByLowerCaseName) {
  const struct {
    const char* name;
    const char* stored;
    const char* type;
  } cases[] = {{"zcomment", "zcomment", "ZComment"}, {"ZComment", "zcomment", "ZComment"},
               {"ZIGNORE", "zignore", "ZIgnore"},    {"ztag", "ztag", "ZTag"},
               {"zebra", nullptr, nullptr},          {"zcomment2", nullptr, nullptr},
               {"comment", nullptr, nullptr}};
  for (const auto& c : cases) {
    std::unique_ptr<ZTag> tag(ZTag::CreateByName(top_, c.name));
    if (!c.stored) {
      EXPECT_EQ(tag, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(tag, nullptr) << c.name;
    EXPECT_EQ(tag->GetTagName(), c.stored);
    EXPECT_NE(std::string(typeid(*tag).name()).find(c.type), std::string::npos) << c.name;
    EXPECT_EQ(tag->GetParent(), top_);
  }
}

// The three common attributes are stored by any case of their names; others
// are a tag error; zcomment takes anything.
TEST_F(ZTagTest, AttributesGoToTheirRows) {
  ZTag tag(top_);
  tag.SetAttribute("UID", "7");
  tag.SetAttribute("Ignore_Client_Disconnect", "true");
  tag.SetAttribute("default_quoting", nullptr);
  EXPECT_EQ(tag.GetAttributeText(ZTag::kUid), "7");
  EXPECT_EQ(tag.GetAttributeText(ZTag::kIgnoreClientDisconnect), "true");
  EXPECT_EQ(tag.GetAttributeText(ZTag::kDefaultQuoting), "");
  EXPECT_EQ(tree_->GetTranslatableNodes(), 0) << "SetAttribute counts no uid";
  const refptr<GErrMsg> error = CaughtMessage([&] { tag.SetAttribute("colour", "red"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), "H008");
  EXPECT_EQ(error->GetParam("errmsg")->GetCStr(), "unknown attribute colour='red'");
  ZComment comment(top_);
  comment.SetAttribute("colour", "red");
  EXPECT_EQ(comment.GetAttributeText(ZTag::kUid), "");
}

// Default quoting comes from the nearest tag that sets it, else "html".
TEST_F(ZTagTest, DefaultQuotingIsInherited) {
  auto* outer = new ZTag(top_);
  std::unique_ptr<ZTag> owner(outer);
  ZTag inner(outer);
  EXPECT_EQ(inner.GetDefaultQuoting(), "html");
  outer->SetAttribute("default_quoting", "url");
  EXPECT_EQ(inner.GetDefaultQuoting(), "url");
  inner.SetAttribute("default_quoting", "none");
  EXPECT_EQ(inner.GetDefaultQuoting(), "none");
}

// A copy keeps class, name and texts; the check sum adds each text's hash.
TEST_F(ZTagTest, CopiesAndChecksumsCoverTheTexts) {
  std::unique_ptr<ZTag> tag(ZTag::CreateByName(top_, "zignore"));
  tag->SetAttribute("uid", "12");
  tag->SetAttribute("default_quoting", "js");
  const uint16_t part_sum = tag->GPagePart::Checksum();
  EXPECT_EQ(tag->Checksum(), part_sum ^ TextHash("12") ^ TextHash("") ^ TextHash("js"));
  GPageTree other("/pages/copy.zml");
  std::unique_ptr<GPagePart> copy(tag->Clone(nullptr, &other));
  ASSERT_NE(dynamic_cast<ZIgnore*>(copy.get()), nullptr);
  EXPECT_EQ(copy->GetTagName(), "zignore");
  EXPECT_EQ(static_cast<ZTag*>(copy.get())->GetAttributeTexts(), tag->GetAttributeTexts());
  EXPECT_EQ(copy->Checksum(), tag->Checksum());
}

TEST_F(ZTagTest, AttributesEvaluateAsExpressions) {
  testing_support::RequestScope session;
  ZTag tag(top_);
  EXPECT_EQ(tag.EvalAttribute("", ZEN_NUMBER)->Type(), ZEN_UNDEF);
  EXPECT_EQ(tag.EvalAttribute("1 + 2", ZEN_NUMBER)->GetCStr(), "3");
  EXPECT_EQ(tag.EvalAttribute("'a' + 'b'", -1)->GetCStr(), "ab");
  EXPECT_TRUE(tag.EvalBoolAttribute("1 < 2"));
  EXPECT_FALSE(tag.EvalBoolAttribute(""));
  EXPECT_TRUE(tag.EvalCondition(""));
  EXPECT_FALSE(tag.EvalCondition("1 > 2"));
}

// The evaluation errors: "$" first, a wrong type, a failed expression.
TEST_F(ZTagTest, EvaluationErrorsNameTheTag) {
  testing_support::RequestScope session;
  std::unique_ptr<ZTag> tag(ZTag::CreateByName(top_, "ztag"));
  const struct {
    std::function<void()> call;
    const char* code;
    const char* errmsg;
  } cases[] = {
      {[&] { tag->EvalAttribute("$x", -1); }, "S006",
       "Attribute value '$x' on or after line 0 is already evaluated\n"
       "    and should therefore not begin with a '$' character!"},
      {[&] { tag->EvalBoolAttribute("1 + 1"); }, "S006",
       "Expression error on or after line 0:\n\tExpression '1 + 1' must evaluate to a bool"},
      {[&] { tag->EvalAttribute("1 +", -1); }, "S004", nullptr},
  };
  for (const auto& c : cases) {
    const refptr<GErrMsg> error = CaughtMessage(c.call);
    ASSERT_TRUE(error) << c.code;
    EXPECT_EQ(error->GetCode(), c.code);
    if (!c.errmsg) continue;
    EXPECT_EQ(error->GetParam("errmsg")->GetCStr(), c.errmsg);
    EXPECT_EQ(error->GetParam("tagname")->GetCStr(), "ztag");
    EXPECT_EQ(error->GetParam("file")->GetCStr(), "/pages/tag.zml");
  }
}

// A raw body ends at the first closing tag in any case; a "<" restarts the
// comparison; the end of the source first is H006.
TEST_F(ZTagTest, RawBodiesEndAtTheirClosingTag) {
  const struct {
    const char* source;
    const char* body;
    const char* rest;
  } cases[] = {
      {"a < b <</ZScript>tail", "a < b <", "tail"},
      {"x</zscrip</zscript></zscript>", "x</zscrip", "</zscript>"},
      // A tag alone on its line loses its line break here too.
      {"<ztif a>\n</zSCRIPT>", "<ztif a>", ""},
  };
  for (const auto& c : cases) {
    ReadFrom(c.source);
    ZTag tag(top_);
    tag.ReadRawBody("</zscript>");
    EXPECT_EQ(tag.GetText(), c.body) << c.source;
    std::string rest;
    for (int ch; (ch = tree_->ReadChar(false)) >= 0;) rest += static_cast<char>(ch);
    EXPECT_EQ(rest, c.rest) << c.source;
    std::fclose(source_);
    source_ = nullptr;
  }
  ReadFrom("never closed </zscript");
  std::unique_ptr<ZTag> tag(ZTag::CreateByName(top_, "ztag"));
  const refptr<GErrMsg> error = CaughtMessage([&] { tag->ReadRawBody("</zscript>"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), "H006");
  EXPECT_EQ(error->GetParam("type")->GetCStr(), "ztag");
  EXPECT_FALSE(error->GetParam("parent")) << "the top-level part is no tag";
  EXPECT_EQ(error->GetParam("file")->GetCStr(), "/pages/tag.zml");
}

}  // namespace
