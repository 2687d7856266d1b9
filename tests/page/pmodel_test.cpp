// Pages run through their models over real files in a source directory
// (the page runner): golden outputs, errors offered to the request, the
// lookup of page files and its refusals, reparsing after a change, the
// language variants, the import map and the sysinfo display.
#include "common/page/pmodel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/cache/cache.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/page/pagepart.h"
#include "common/page/ztags.h"
#include "common/request/httpreq.h"
#include "platform/winerror.h"
#include "tests/gstr_print.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::DisplayOf;
using testing_support::PageInput;
using testing_support::PageRun;
using testing_support::PageRunner;

// Older than any engine time the tests reach, so that a rewrite is a change.
constexpr int64_t kOldTime = 1'000'000'000;

class PageModelTest : public ::testing::Test {
 protected:
  // GoogleTest constructs a new fixture for each test, so every test starts with a runner of its
  // own and writes the page files it needs itself.
  PageRunner runner_;
};

// A tag that, the first time it generates, changes a byte of the part
// before it, as a stray write during a run would.
class CorruptingTag : public ZTag {
 public:
  explicit CorruptingTag(GPagePart* parent) : ZTag(parent) {}
  // The source's done_ is not taken over: a copy starts with false, so the tag in a newly made
  // variant still does its one change.
  CorruptingTag(const CorruptingTag& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override { return new CorruptingTag(*this, parent, tree); }
  // Finds itself among its parent's children and overwrites the first character of the part just
  // before it, so in the test page "a" becomes "#". It writes no output of its own.
  void GenerateOutput(GPageRequest&) override {
    // The enclosing zrepeat can generate this tag several times; only the first pass makes the
    // change.
    if (done_) return;
    done_ = true;
    const auto& siblings = GetParent()->GetChildren();
    // Starts at 1 because the first child has no part before it to change.
    for (size_t i = 1; i < siblings.size(); ++i) {
      // The cast writes straight into the text's buffer, past any setter of the part. It needs a
      // text before the tag that is not empty.
      if (siblings[i].get() == this) const_cast<char*>(siblings[i - 1]->GetText().c_str())[0] = '#';
    }
  }

 private:
  bool done_ = false;
};

// A sealed part changed during a run is memory corruption in that same run,
// though the walk checks each part once per run: the run ends with a check
// of the whole tree.
TEST_F(PageModelTest, APartChangedDuringARunFailsThatRun) {
  // A function's static is initialised once per process, so the class is added once even when the
  // test is repeated in the same process.
  static const bool added = [] {
    ZTag::AddClass("ztcorrupt", [](GPagePart* parent) -> ZTag* { return new CorruptingTag(parent); });
    return true;
  }();
  (void)added;
  // The "a" has already been written in the first pass when the tag changes it, and the two later
  // passes do not check it again. Only the check at the end of the run is left to give W012.
  runner_.WriteFile("/loop.zml", "<zrepeat count='3'>a<ztcorrupt/>b</zrepeat>");
  const PageRun run = runner_.Run("/loop.zml");
  EXPECT_EQ(run.Code(), "W012") << run.output;
  EXPECT_TRUE(runner_.Engine().HasFailed());
}

TEST_F(PageModelTest, PagesWriteTheirTextAndExpressionsThroughTheRunner) {
  const PageInput input{{{"name", "Ann"}, {"tag", "<b>"}, {"empty", ""}}, {}, false, ""};
  // The outcome is either the output or an error code. A line holding just an expression that
  // comes out empty vanishes with its line feed ("  $empty  " between a and b gives "a\nb\n"),
  // while "x $empty" keeps its line. Lines holding only a zif or zelse tag vanish too, and a "$"
  // that starts no name writes nothing.
  struct Case {
    const char* page;
    const char* outcome;
  } cases[] = {
      {"no dollar\n<b>markup</b>\n", "no dollar\n<b>markup</b>\n"},
      {"a\n  $empty  \nb\n", "a\nb\n"},
      {"a\nx $empty\nb\n", "a\nx \nb\n"},
      {"a\n  $name \nb\n", "a\n  Ann \nb\n"},
      {"price \\$name", "price $name"},
      {"end $ here $", "end  here "},
      {"$tag $[tag] ${'&'}", "&lt;b&gt; &lt;b&gt; &amp;"},
      {"<zif cond=\"name == 'Ann'\">\nyes $name\n<zelse>\nno\n</zelse>\n</zif>\n", "yes Ann\n"},
      {"<zif cond=\"name == 'Bob'\">\nyes\n<zelse>\nno $name\n</zelse>\n</zif>\n", "no Ann\n"},
      {"a\n${1 + (2\n", "S003"},
      {"a $[nosuch] b", "S027"},
      {"<zif cond=\"true\">\nopen\n", "H006"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runner_.RunText(c.page, input).CodeOrOutput(), c.outcome) << c.page;
  }
}

TEST_F(PageModelTest, AChildsErrorGoesToTheRequestWhichAcceptsOrRefusesIt) {
  // The broken expression stands inside the zif, with text on both sides of it, so the output
  // shows how far each level got: "b" before the error, "c" after the zif.
  const char* page = "a<zif cond=\"true\">b${1 +}</zif>c";
  PageInput accept;
  accept.accept_errors = true;
  const PageRun accepted = runner_.RunText(page, accept);
  EXPECT_EQ(accepted.exception, nullptr);
  EXPECT_EQ(accepted.output, "abc") << "the zif's text ends at the error, the text after it still runs";
  ASSERT_EQ(accepted.errors.size(), 1u);
  // Compares just the code and its separator, which leaves the wording of the message free to
  // change.
  EXPECT_EQ(accepted.errors[0].substr(0, 6), "S004: ");

  const PageRun refused = runner_.RunText(page);
  EXPECT_EQ(refused.Code(), "S004");
  // What was written before the error stays in the output; "c" is missing because a refused error
  // ends the whole run, not just the zif.
  EXPECT_EQ(refused.output, "ab");
  EXPECT_TRUE(refused.errors.empty());
}

TEST_F(PageModelTest, TheStripWhitespaceSettingStripsTextLinesOfParsedPages) {
  // Set before the page is first run, since the setting has to be in force when the page is
  // parsed.
  runner_.Engine().SetStripWhitespace(true);
  runner_.WriteFile("/page.zml", "  <p>  \n\t$name \n<zif cond=\"true\">\n   x   \n</zif>\n");
  // Blanks and tabs go at both ends of a line but the line feeds stay: "  <p>  \n" becomes "<p>\n"
  // and "\t$name \n" becomes "Ann\n".
  EXPECT_EQ(runner_.Run("/page.zml", PageInput{{{"name", "Ann"}}, {}, false, ""}).CodeOrOutput(), "<p>\nAnn\nx\n");
}

TEST_F(PageModelTest, AMissingPageIsNotFoundWithTheSystemsText) {
  const PageRun run = runner_.Run("/missing.zml");
  EXPECT_EQ(run.Code(), "H015");
  EXPECT_EQ(run.Param("url"), "/missing.zml");
  EXPECT_EQ(run.Param("description"), Win32ErrorText(platform::ERROR_FILE_NOT_FOUND).c_str());
  // The comparison above would also hold for two empty texts; this one pins the wording and the
  // number.
  EXPECT_NE(run.Param("description").find("No such file or directory (2)"), std::string::npos);

  // Once the file exists, the next poll finds it.
  runner_.WriteFile("/missing.zml", "here");
  runner_.PassPollInterval();
  EXPECT_EQ(runner_.Run("/missing.zml").CodeOrOutput(), "here");
}

TEST_F(PageModelTest, PageNamesAreFoundWithoutRegardToCase) {
  runner_.WriteFile("/Shop/index.zml", "found");
  EXPECT_EQ(runner_.Run("/Shop/index.zml").CodeOrOutput(), "found");
  // The spelling on disk runs first. These two differ from it in the directory as well as in the
  // file name, so both parts have to match without regard to case.
  EXPECT_EQ(runner_.Run("/shop/Index.zml").CodeOrOutput(), "found");
  EXPECT_EQ(runner_.Run("/SHOP/INDEX.ZML").CodeOrOutput(), "found");
}

// Names that are not normalised absolute paths would read outside the
// application or another file than the one named: none is opened.
TEST_F(PageModelTest, NamesThatAreNotNormalisedPathsAreNotFound) {
  // The files are really written, so that a name resolved too generously would find something to
  // output and H015 cannot come from a file that is absent.
  runner_.WriteFile("/../secret.zml", "secret");
  runner_.WriteFile("/a/b.zml", "b");
  runner_.WriteFile("/page.zml", "page");
  // This text tells a refused name from a missing file, which gives H015 as well but with the text
  // of ERROR_FILE_NOT_FOUND.
  const std::string invalid = Win32ErrorText(platform::ERROR_INVALID_NAME).c_str();
  // The last name is given its length, 9 + 1 + 14 = 24, to keep the null character and what
  // follows it; without the length it would end as the valid "/page.zml".
  for (const std::string& name : std::initializer_list<std::string>{"/../secret.zml", "/a/../../secret.zml", "/a/./b.zml", "/./page.zml", "/a//b.zml", "//page.zml",
        "/a\\b.zml", "\\page.zml", "page.zml", "/a/", std::string("/page.zml\0/../secret.zml", 24)}) {
    const PageRun run = runner_.Run(name);
    EXPECT_EQ(run.Code(), "H015") << name;
    EXPECT_EQ(run.Param("description"), invalid) << name;
    EXPECT_EQ(run.output, "") << name;
  }
  // The normalised path to one of the same files still runs, so the refusals above are due to the
  // names.
  EXPECT_EQ(runner_.Run("/a/b.zml").CodeOrOutput(), "b");
}

TEST_F(PageModelTest, AnotherKindOfObjectUnderThePathIsZ004) {
  // Puts an object made by GThread's factory under the path before a page asks for it. No such
  // file is written, yet the outcome is Z004 and not H015.
  runner_.Engine().GetCache()->GetObj("/table.zml", nullptr, GThread::NewCacheObj, true);
  const PageRun run = runner_.Run("/table.zml");
  EXPECT_EQ(run.Code(), "Z004");
  EXPECT_EQ(run.Param("file"), "/table.zml");
  EXPECT_EQ(run.Param("type"), "ZML");
}

TEST_F(PageModelTest, APageIsParsedOnceAndAgainAfterItsFileChanged) {
  runner_.WriteFile("/page.zml", "first $name", kOldTime);
  const PageInput input{{{"name", "Ann"}}, {}, false, ""};
  EXPECT_EQ(runner_.Run("/page.zml", input).CodeOrOutput(), "first Ann");
  const refptr<GPageModel> model = runner_.Model("/page.zml");
  // The references keep the old tree and variant alive. Their addresses therefore cannot be
  // reused, and the pointer comparisons below are reliable.
  const refptr<GPageTree> parsed = model->GetDefaultTree();
  const refptr<GPageTree> variant = GPageTree::Clone(*model, nullptr);
  EXPECT_EQ(runner_.Run("/page.zml", input).CodeOrOutput(), "first Ann");
  EXPECT_EQ(model->GetDefaultTree(), parsed) << "not parsed again";
  EXPECT_EQ(GPageTree::Clone(*model, nullptr), variant) << "the same variant";

  runner_.WriteFile("/page.zml", "second $name", kOldTime + 60);
  // The file's time is now 60 later than at the first parse; the interval has to pass as well
  // before the next run looks at the file again.
  runner_.PassPollInterval();
  EXPECT_EQ(runner_.Run("/page.zml", input).CodeOrOutput(), "second Ann");
  EXPECT_NE(model->GetDefaultTree(), parsed);
  EXPECT_EQ(model->CountVariants(), 1u) << "the old variant was dropped";

  // A request that still holds the old variant finishes with it.
  const refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
  const refptr<GScope> top = new GScope("page", "", false, false);
  top->SetVar("name", ZenItem::String("Bob").get());
  request->PushScope(top.get());
  // The request is attached to the thread just for the run and taken off afterwards, so later work
  // on this thread does not meet it.
  GThread::Current(true)->SetRequest(request.get());
  variant->Run(*request);
  GThread::Current(true)->SetRequest(nullptr);
  // The text comes from the old variant and the name from this request's scope, although the model
  // already runs "second".
  EXPECT_STREQ(request->GetOutput().c_str(), "first Bob");
}

TEST_F(PageModelTest, AParseErrorAnswersEveryRequestUntilTheFileIsMended) {
  runner_.WriteFile("/page.zml", "<zif cond=\"true\">\nnever closed\n", kOldTime);
  // Repeated so that a later request, which finds the model already in the cache, is seen to get
  // the same error and not an empty or partial page.
  for (int request = 0; request < 3; ++request) {
    const PageRun run = runner_.Run("/page.zml");
    EXPECT_EQ(run.Code(), "H006");
    EXPECT_EQ(run.Param("file"), "/page.zml") << "the page's path in the application";
  }
  const refptr<GPageModel> model = runner_.Model("/page.zml");
  EXPECT_EQ(model->GetDefaultTree(), nullptr) << "no half-built tree is kept";
  EXPECT_EQ(model->CountVariants(), 0u);
  // An error in a page's source is the page's own and leaves the engine's failure mark unset,
  // unlike the W012 of a changed part.
  EXPECT_FALSE(runner_.Engine().HasFailed()) << "no self-check failed";

  runner_.WriteFile("/page.zml", "<zif cond=\"true\">\nmended\n</zif>\n", kOldTime + 60);
  runner_.PassPollInterval();
  EXPECT_EQ(runner_.Run("/page.zml").CodeOrOutput(), "mended\n");
}

TEST_F(PageModelTest, WithoutTranslationsEveryLanguageRunsTheDefaultVariant) {
  runner_.WriteFile("/page.zml", "<zif cond=\"true\" uid=\"1\">\ntext\n</zif>\n");
  for (const char* language : {"en", "de", ""}) {
    PageInput input;
    input.language = language;
    EXPECT_EQ(runner_.Run("/page.zml", input).CodeOrOutput(), "text\n") << language;
  }
  const refptr<GPageModel> model = runner_.Model("/page.zml");
  EXPECT_EQ(model->CountVariants(), 1u);
  // Asks for the variant the runs above have already made; the count of 1 was checked before this
  // call.
  const refptr<GPageTree> variant = GPageTree::Clone(*model, nullptr);
  EXPECT_TRUE(variant->IsPrepared());
  EXPECT_NE(variant, model->GetDefaultTree()) << "runs use a copy; the default tree is never prepared";
  EXPECT_FALSE(model->GetDefaultTree()->IsPrepared());
  EXPECT_EQ(variant->GetLocalProcs()->GetOwner(), model.get());
  EXPECT_NE(DisplayOf(*model).find("Instantiated language-variants in memory: &lt;default&gt;\n"), std::string::npos);
}

TEST_F(PageModelTest, AFailedPreparationKeepsNoVariant) {
  runner_.WriteFile("/page.zml", "a ${1");
  // The second request must fail in the same way, which it would not if the first had left a
  // variant behind that was only partly prepared.
  for (int request = 0; request < 2; ++request) EXPECT_EQ(runner_.Run("/page.zml").Code(), "S003");
  EXPECT_EQ(runner_.Model("/page.zml")->CountVariants(), 0u);
}

TEST_F(PageModelTest, OnlyARunOfTheRequestsOwnPageSwitchesTheETagOn) {
  runner_.WriteFile("/page.zml", "text");
  const refptr<GPageModel> model = runner_.Model("/page.zml");
  // Set on the default tree before the first run, because runs use a copy made from it.
  model->GetDefaultTree()->SetETags(true);
  // Each case gets a new request, so the flag set by one run cannot show up in the other.
  for (const bool included : {true, false}) {
    const refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
    GThread::Current(true)->SetRequest(request.get());
    model->Run(*request, included);
    GThread::Current(true)->SetRequest(nullptr);
    EXPECT_EQ(request->GetETagActive(), !included) << included;
    EXPECT_STREQ(request->GetOutput().c_str(), "text");
  }
}

TEST_F(PageModelTest, TheThreadNamesThePageWhosePartItGenerates) {
  runner_.WriteFile("/dir/page.zml", "text");
  const refptr<GPageModel> model = runner_.Model("/dir/page.zml");
  const refptr<GPageTree> variant = GPageTree::Clone(*model, nullptr);
  GThread* thread = GThread::Current(true);
  EXPECT_EQ(thread->GetRunningPageName(), nullptr);
  // No run takes place here: the part is set by hand, as if it were being generated. The page's
  // text gives the root the child that front() needs.
  thread->SetCurrentPart(variant->GetRoot()->GetChildren().front().get());
  ASSERT_NE(thread->GetRunningPageName(), nullptr);
  EXPECT_STREQ(thread->GetRunningPageName()->c_str(), "/dir/page.zml");
  // A relative name is completed with the directory of the running page, here "/dir".
  EXPECT_STREQ(MakeFullPath("other.zml", nullptr).path.c_str(), "/dir/other.zml");
  // Cleared while the variant still exists, so that the thread does not keep a pointer to a part
  // of it.
  thread->SetCurrentPart(nullptr);
}

TEST_F(PageModelTest, ImportsKeepOneFilePerPrefix) {
  runner_.WriteFile("/page.zml", "text");
  const refptr<GPageTree> variant = GPageTree::Clone(*runner_.Model("/page.zml"), nullptr);
  variant->RegisterImportFile("/lib/a.zml", "p");
  variant->RegisterImportFile("/LIB/A.zml", "p");
  EXPECT_EQ(variant->FindImportedFile("p"), GStr("/lib/a.zml")) << "another case is the same file";
  EXPECT_TRUE(variant->FindImportedFile("P").IsEmpty()) << "prefixes compare exactly";
  try {
    variant->RegisterImportFile("/lib/b.zml", "p");
    ADD_FAILURE() << "no W008";
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    EXPECT_EQ(e->GetMessage()->GetCode(), GStr("W008"));
    // The first spelling is the one kept: "/LIB/A.zml" was accepted for "p" without replacing it.
    EXPECT_EQ(e->GetMessage()->GetParam("prevfile")->GetCStr(), GStr("/lib/a.zml"));
    EXPECT_EQ(e->GetMessage()->GetParam("file")->GetCStr(), GStr("/lib/b.zml"));
  }
  variant->RegisterImportFile("/lib/<x>.zml", "q&");
  const std::string dump = DisplayOf(*runner_.Model("/page.zml"));
  // The variant was obtained through the model, so the model's display shows the imports
  // registered on it. A text without a line feed counts as one line.
  EXPECT_NE(dump.find("  File has 1 lines\n  There are 0 translatable nodes\n  0 local procedures:\n"),
            std::string::npos)
      << dump;
  // Two prefixes, "p" and "q&": the repeated registration and the refused one add no entry.
  EXPECT_NE(dump.find("  2 imported classes:\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("    q&amp; (/lib/&lt;x&gt;.zml)\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("    p (/lib/a.zml)\n"), std::string::npos) << dump;
}

TEST_F(PageModelTest, TheDisplayEscapesNamesAndLanguages) {
  runner_.WriteFile("/a<b>.zml", "line 1\nline 2\n");
  const refptr<GPageModel> model = runner_.Model("/a<b>.zml");
  // Displayed before any run, when the page is parsed but has no variant yet; the second display,
  // after the run, lists the default one.
  std::string page = DisplayOf(*model);
  EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
  EXPECT_NE(page.find("a&lt;b&gt;.zml"), std::string::npos) << page;
  // The count is the line feeds plus one: two line feeds give 3 lines, the last of them empty.
  EXPECT_NE(page.find("\nGPageModel data:\nNo language-customized variants currently instantiated!\n"
                      "  File has 3 lines\n  There are 0 translatable nodes\n--END--\n"),
            std::string::npos)
      << page;
  EXPECT_EQ(runner_.Run("/a<b>.zml").CodeOrOutput(), "line 1\nline 2\n");
  page = DisplayOf(*model);
  EXPECT_NE(page.find("Instantiated language-variants in memory: &lt;default&gt;\n  File has 3 lines\n"),
            std::string::npos)
      << page;
}

}  // namespace

namespace {

TEST_F(PageModelTest, PerPartProfilingBooksEachChildToItsLocation) {
  // The frequency is in ticks per second, so one tick counts as a microsecond.
  runner_.Engine().SetQpcFrequency(1'000'000);
  runner_.WriteFile("/page.zml", "a\n<zif cond=\"true\">\nb\n</zif>\nc\n");
  GThread* thread = GThread::Current(true);

  EXPECT_EQ(runner_.Run("/page.zml").CodeOrOutput(), "a\nb\nc\n");
  EXPECT_STREQ(thread->PrintProfile().c_str(), "") << "off unless the tracer asks for it";

  // The engine's trace options reach the tracer of each request's thread.
  runner_.Engine().SetTraceOptions(kTraceProfileParts);
  // The output must be the same as without profiling.
  EXPECT_EQ(runner_.Run("/page.zml").CodeOrOutput(), "a\nb\nc\n");
  runner_.Engine().SetTraceOptions(0);
  // Copied before DumpProfile is called, so the checks below do not depend on what that does to
  // the thread's profile.
  const std::string report = thread->PrintProfile().c_str();
  thread->DumpProfile(GStr());
  EXPECT_NE(report.find("\n/page.zml, line 1 "), std::string::npos) << report;
  EXPECT_NE(report.find("\n./page.zml, zif on line 2 "), std::string::npos) << report;
}

}  // namespace
