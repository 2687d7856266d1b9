// The conditional tags: zif and zelse through the condition flag, zonchange,
// zswitch with zcase and zlang, and their validation messages.
#include <gtest/gtest.h>

#include <string>

#include "common/base/exceptions.h"
#include "tests/page/pageoutput_fixture.h"

namespace {

// Renders small pages of conditional tags on the fixture's request and compares the text they
// write or the error they raise. Tests of behaviour go through Output, while the test of misplaced
// tags only prepares its pages, because those are refused before anything runs. Two tests also
// check that the request's condition flag is true again afterwards.
class ZCondTagsTest : public testing_support::PageOutputTest {};

TEST_F(ZCondTagsTest, BranchesGenerateWhatTheirConditionsChoose) {
  // The zlang rows depend on this value: with "en", "de en" matches, while "de fr" does not and
  // the bare zlang answers.
  request_->Scopes().PushScope(new GScope("request", "", false, false));
  request_->Scopes().SetVariable("request::language", ZenItem::String("en").get());
  // In the "no2" row both zelse bodies run, yet the "!" after them still belongs to the false zif
  // and is dropped. A zswitch writes its own text until a case matches, so "3" is missing from
  // "12default".
  struct Case {
    const char* page;
    const char* expected;
  } cases[] = {
      {"a<zif cond='false'>text<zbody>x</zbody></zif>b", "ab"},
      {"<zif cond='true'>yes<zelse>no</zelse>!</zif>", "yes!"},
      {"<zif cond='false'>yes<zelse>no</zelse><zelse>2</zelse>!</zif>", "no2"},
      {"<zif cond='true'><zbody><zif cond='false'>t<zelse>inner</zelse></zif></zbody>"
       "<zelse>outer</zelse></zif>",
       "inner"},
      {"<zif condition='1 == 2'>a<zelse>b</zelse></zif><zif cond='1 == 1'>c</zif>", "bc"},
      {"<zswitch>own<zcase cond='false'>a</zcase></zswitch>", "own"},
      {"<zswitch>1<zcase cond='false'>a</zcase>2<zcase>default</zcase>3</zswitch>", "12default"},
      {"<zswitch><zcase>first</zcase><zcase cond='true'>second</zcase>own</zswitch>", "first"},
      {"<zswitch><zlang de en>de or en</zlang><zlang>other</zlang></zswitch>", "de or en"},
      {"<zswitch><zlang de fr>de or fr</zlang><zlang>other</zlang></zswitch>", "other"},
      {"<zonchange name='v' value='1'>a</zonchange><zonchange name='v' value='1'>b<zelse>same</zelse></zonchange>"
       "<zonchange name='v' value='2'>c</zonchange>",
       "asamec"},
  };
  for (const Case& c : cases) {
    std::string output;
    // Assigning inside the lambda leaves output empty when the page raises, so the row fails with
    // the code in its message.
    const GStr code = testing_support::RaisedCode([&] { output = Output(c.page); });
    EXPECT_EQ(output, c.expected) << c.page << " raised " << code.c_str();
    // The rows share one request, so a flag left false would reach the next page.
    EXPECT_TRUE(request_->GetCondition()) << c.page;
  }
}

TEST_F(ZCondTagsTest, TheConditionFlagComesBackAfterAnError) {
  // The broken expression raises inside zelse, while the zif's condition is false.
  EXPECT_EQ(testing_support::RaisedCode([&] { Output("<zif cond='false'><zelse>${1 +}</zelse></zif>"); }), "S004");
  EXPECT_TRUE(request_->GetCondition());
}

TEST_F(ZCondTagsTest, ACaseWhoseErrorWasAcceptedIsNoMatch) {
  request_->accept = true;
  // The broken case writes nothing and does not end the switch; the false one is then passed over,
  // so "a" and "own" remain.
  EXPECT_EQ(Output("<zswitch>a<zcase cond='1 +'>x</zcase><zcase cond='false'>y</zcase>own</zswitch>"), "aown");
  EXPECT_EQ(request_->offered, 1);
}

TEST_F(ZCondTagsTest, MisplacedOrIncompleteTagsAreRefused) {
  struct Case {
    const char* page;
    const char* message;
  } cases[] = {
      {"<zif>x</zif>", "required attribute 'condition' missing"},
      {"<zonchange value='1'>x</zonchange>", "required attribute 'name' missing"},
      {"<zonchange name='v' cond='true'>x</zonchange>", "unknown attribute cond='true'"},
      {"<zelse>x</zelse>", "parent is of type '' when it should be a 'zif' or a 'zonchange' tag"},
      {"<zswitch><zelse>x</zelse></zswitch>", "parent is of type 'zswitch' when it should be a 'zif' or a 'zonchange' tag"},
      {"<zcase>x</zcase>", "parent is of type '' when it should be a 'zswitch' tag"},
      {"<zif cond='true'><zlang en>x</zlang></zif>", "parent is of type 'zif' when it should be a 'zswitch' tag"},
  };
  for (const Case& c : cases) {
    try {
      Prepared(c.page);
      ADD_FAILURE() << c.page;
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      EXPECT_EQ(e->GetMessage()->GetCode(), "H008") << c.page;
      refptr<ZenItem> text = e->GetMessage()->GetParam("errmsg");
      // A missing errmsg compares as an empty text instead of dereferencing null.
      EXPECT_EQ(text ? text->GetCStr() : GStr(), c.message) << c.page;
    }
  }
}

TEST_F(ZCondTagsTest, AConditionOfAnotherTypeIsAnError) {
  // The number 1 is not taken as true; a comparison such as 1 == 1 gives the bool that zif needs.
  EXPECT_EQ(testing_support::RaisedCode([&] { Output("<zif cond='1'>x</zif>"); }), "S006");
}

}  // namespace
