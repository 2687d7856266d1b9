// Page output: prepared parts write their text with its "$"-expressions
// (own-line rule, escaped dollars, quoting), errors of children go to the
// request's error handling, and InterpolateString expands texts with the
// page evaluator; where a response begins, a value keeps its line's
// indentation.
#include "common/base/exceptions.h"
#include "common/page/interpolate.h"
#include "tests/page/page_runner.h"
#include "tests/page/pageoutput_fixture.h"

namespace {

using testing_support::PageOutputTest;

TEST_F(PageOutputTest, TextsWriteTheirExpressions) {
  struct Case {
    const char* page;
    const char* expected;
  } cases[] = {
      {"no dollar at all\n<b>markup</b>\n", "no dollar at all\n<b>markup</b>\n"},
      {"a\n  $empty  \nb\n", "a\nb\n"},
      {"a\n\t${''}\r\nb", "a\nb"},
      {"a\nx $empty\nb\n", "a\nx \nb\n"},
      {"a\n  $name \nb\n", "a\n  Ann \nb\n"},
      {"price \\$name and \\${1}", "price $name and ${1}"},
      {"end $ here $", "end  here "},
      {"${1+2}/$name!", "3/Ann!"},
      {"$tag ${'&'} $marked $[tag] $[marked]", "&lt;b&gt; &amp; <i> &lt;b&gt; &lt;i&gt;"},
      {"<zbody default_quoting='none'>$tag</zbody>|$tag", "<b>|&lt;b&gt;"},
      {"<zbody default_quoting='${\"url\"}'>${'a b'}</zbody>", "a%20b"},
      // The indentation before an expression that opens its line is the
      // segment's: written before its value, and also when it is empty.
      {" $name", " Ann"},
      {" ${empty}x", " x"},
      {"<zrepeat count='2'> ${iter}|</zrepeat>", " 1| 2|"},
  };
  for (const Case& c : cases) {
    std::string output;
    const GStr code = testing_support::RaisedCode([&] { output = Output(c.page); });
    EXPECT_EQ(output, c.expected) << c.page << " raised " << code.c_str();
  }
}

// Where the response begins its leading blanks are dropped, but not the
// indentation of a line whose expression writes text: in the first segment,
// on a line of its own, after a tag and in each pass of a loop.
TEST(ServedPageOutputTest, TheIndentationOfAValueIsKeptWhereTheResponseBegins) {
  testing_support::PageRunner runner;
  const struct {
    const char* page;
    const char* output;
  } cases[] = {
      {" ${'GET'}", " GET"},
      {"\t${1 + 1}\nb", "\t2\nb"},
      {" ${''}x", "x"},
      {"\n  a", "a"},
      {"<ztag> ${'a'}</ztag>", " a"},
      {"<zrepeat count='2'> ${iter}|</zrepeat>", " 1| 2|"},
      {"<zrepeat count='2' itercond='true'> ${iter}|</zrepeat>", " 1| 2|"},
  };
  for (const auto& c : cases) EXPECT_EQ(runner.RunText(c.page).Outcome(), c.output) << c.page;
}

TEST_F(PageOutputTest, BadExpressionsRaiseTheirCodes) {
  EXPECT_EQ(testing_support::RaisedCode([&] { Prepared("a\n${1 + (2\nb"); }), "S003");
  EXPECT_EQ(testing_support::RaisedCode([&] { Prepared("a $[name"); }), "S003");
  EXPECT_EQ(testing_support::RaisedCode([&] { Output("a $[nosuch] b"); }), "S027");
  EXPECT_EQ(testing_support::RaisedCode([&] { Output("<zbody default_quoting='odd'>$name</zbody>"); }), "S004");
  EXPECT_EQ(request_->offered, 2) << "generation errors are offered once, prepare errors never";
}

TEST_F(PageOutputTest, AFailedPrepareLeavesTheTreeUnprepared) {
  testing_support::WriteFile(dir_ / "bad.zml", "a ${1");
  GPageTree tree(GStr((dir_ / "bad.zml").c_str()));
  std::FILE* file = std::fopen((dir_ / "bad.zml").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  tree.SetSource(file);
  tree.Parse();
  std::fclose(file);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(testing_support::RaisedCode([&] { tree.Prepare(); }), "S003");
    EXPECT_FALSE(tree.IsPrepared());
  }
}

TEST_F(PageOutputTest, AcceptedErrorsLetTheNextChildRun) {
  request_->accept = true;
  EXPECT_EQ(Output("<zbody>a<zbody>${1 +}</zbody>b</zbody>c"), "abc");
  EXPECT_EQ(request_->offered, 1);
}

TEST_F(PageOutputTest, RefusedErrorsLeaveThePartAndRestoreThePosition) {
  GThread* thread = GThread::Current(true);
  thread->SetLine(77);
  EXPECT_EQ(testing_support::RaisedCode([&] { Output("<zbody>a<zbody>${1 +}</zbody>b</zbody>c"); }), "S004");
  EXPECT_EQ(request_->offered, 1) << "an error already offered propagates at once";
  EXPECT_EQ(thread->GetCurrentPart(), nullptr);
  EXPECT_EQ(thread->GetLine(), 77);
  EXPECT_EQ(std::string(request_->GetOutput().c_str()), "a");
}

TEST_F(PageOutputTest, InterpolateStringUsesThePageEvaluator) {
  EXPECT_EQ(InterpolateString(request_.get(), "Hi $name, \\$x ${1+1} $[tag]$"), "Hi Ann, $x 2 <b>");
  struct Case {
    const char* text;
    const char* code;
  } cases[] = {{"${'a' + 1}", "S004"}, {"$[nosuch]", "S027"}, {"${1", "S003"}};
  for (const Case& c : cases) {
    try {
      InterpolateString(request_.get(), c.text);
      ADD_FAILURE() << c.text;
    } catch (GFuncExc* e) {
      GExcHolder hold(e);
      e->Handled();
      EXPECT_EQ(e->GetMessage()->GetCode(), c.code) << c.text;
    }
  }
}

TEST_F(PageOutputTest, InterpolateStringRestoresTheThreadsLine) {
  GThread* thread = GThread::Current(true);
  thread->SetLine(9);
  EXPECT_EQ(InterpolateString(request_.get(), "a\nb\n$name"), "a\nb\nAnn");
  EXPECT_EQ(testing_support::RaisedCode([&] { InterpolateString(request_.get(), "a\nb\n${1 +}"); }), "S004");
  EXPECT_EQ(thread->GetLine(), 9);
}

}  // namespace
