// Procedure calls run through the page runner: binding, expansion and
// checking of arguments, the three ways of naming a procedure with their
// failures, the expiring resolution (the injected clock, source files and
// data-file mode), and endless recursion.
#include "common/page/zproc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/host/global.h"
#include "common/page/pmodel.h"
#include "tests/page/page_runner.h"
#include "tests/scoped_clock.h"

namespace {

using testing_support::PageInput;
using testing_support::PageRun;
using testing_support::PageRunner;

class ZProcCallTest : public ::testing::Test {
 protected:
  PageRunner runner_;
};

// A procedure p with a required argument a, an argument b with a default
// and an assertion, and a body that shows both.
constexpr char kProcP[] =
    "<zprocdef name='p'><zprocarg name='a'/>"
    "<zprocarg name='b' value='inner' assert='b != \"bad\"' msg='b is ${b}'/>"
    "<zprocarg name='c' value='' assert='c != \"bad\"'/>"
    "<zprocbody>[${a},${b}]</zprocbody></zprocdef>";

TEST_F(ZProcCallTest, ArgumentsAreBoundExpandedAndChecked) {
  struct Case {
    const char* page;
    const char* outcome;
  } cases[] = {
      {"<@p a='1'/>", "[1,inner]"},
      {"<@p a='1' b='2'/>", "[1,2]"},
      // Expanded in the caller's scopes when the call runs.
      {"${x = 'one'}<@p a='$x'/>${x = 'two'}<@p a='${x}'/>", "[one,inner][two,inner]"},
      {"${b = 'outer'}<@p a='$b'/>", "[outer,inner]"},
      {"<@p a='${1 + 1}'/>", "[2,inner]"},
      // The call scope leaves with the call.
      {"${a = 'caller'}<@p a='1'/>${a}", "[1,inner]caller"},
      {"<@p a='1' d='2'/>", "H008 Call to procedure 'p' with unknown argument 'd'."},
      {"<@p a='1' ignore_client_disconnect='true'/>",
       "H008 Call to procedure 'p' with unknown argument 'ignore_client_disconnect'."},
      {"<@p b='2'/>", "H008 call to procedure 'p' lacks required argument 'a'"},
      {"<@p a='1' b='bad'/>", "S006 b is bad"},
      {"<@p a='1' c='bad'/>", "S006 call to procedure 'p' fails assert 'c != \"bad\"' for argument 'c'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runner_.RunText(std::string(kProcP) + c.page).Outcome(), c.outcome) << c.page;
  }
}

TEST_F(ZProcCallTest, AUidGoesToAnArgumentNamedUid) {
  EXPECT_EQ(runner_.RunText("<zprocdef name='p'><zprocarg name='uid' value='none'/>"
                                    "<zprocbody>${uid}</zprocbody></zprocdef><@p uid='7'/>").Outcome(),
            "7");
  EXPECT_EQ(runner_.RunText("<zprocdef name='p'><zprocbody>x</zprocbody></zprocdef><@p uid='7'/>").Outcome(), "x");
}

TEST_F(ZProcCallTest, ProceduresAreFoundLocallyByPrefixAndByFile) {
  runner_.WriteFile("/lib.zml", "<zprocdef name='f'><zprocarg name='a' value='-'/><zprocbody>lib${a}</zprocbody>"
                                "</zprocdef>");
  runner_.WriteFile("/sub/lib.zml", "<zprocdef name='f'><zprocbody>sub</zprocbody></zprocdef>");
  runner_.WriteFile("/broken.zml", "<zif cond='true'>");
  struct Case {
    const char* page;
    const char* outcome;
  } cases[] = {
      {"<zimport file='lib.zml' prefix='l'/><@l.f a='1'/>", "lib1"},
      {"<@sub/lib.zml/f/>", "sub"},
      {"<@/lib.zml/f/>", "lib-"},
      {"<@sub\\lib.zml\\f/>", "sub"},
      {"<@l.f/>", "H008 Procedure prefix 'l' has not been imported."},
      {"<zimport file='lib.zml' prefix='l'/><@l.g/>",
       "H008 Call to undefined procedure 'g' in file imported with prefix 'l'"},
      {"<@sub/lib.zml/g/>", "H008 Call to undefined procedure 'g' in sourcefile '/sub/lib.zml'"},
      {"<@g/>", "H008 Call to undefined procedure 'g'"},
      {"<@l./>", "H008 Invalid procedure name"},
      {"<@lib.zml/ />", "H008 Invalid procedure name"},
      // The other page's own failure comes first.
      {"<@missing.zml/f/>", "H015"},
      {"<@broken.zml/f/>", "H006"},
      {"<@../lib.zml/f/>", "S030"},
  };
  for (const Case& c : cases) EXPECT_EQ(runner_.RunText(c.page).Outcome(), c.outcome) << c.page;
}

TEST_F(ZProcCallTest, AnErrorOfTheBodyLeavesAfterTheCallScope) {
  PageInput accept;
  accept.accept_errors = true;
  const PageRun run = runner_.RunText(
      "<zprocdef name='p'><zprocarg name='a' value='inner'/><zprocbody>${nosuch()}</zprocbody></zprocdef>"
      "${a = 'outer'}<@p/>[${a}]",
      accept);
  EXPECT_EQ(run.output, "[outer]");
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_EQ(run.errors[0].substr(0, 4), "S005");
  const PageRun failed = runner_.RunText(
      "<zprocdef name='p'><zprocbody>${nosuch()}</zprocbody></zprocdef><@p/>");
  EXPECT_EQ(failed.Code(), "S005");
}

// A resolution lasts 10 seconds of engine time when pages come from source
// files: a changed page is called once that time has passed.
TEST_F(ZProcCallTest, CallsResolveAgainAfterTenSeconds) {
  const int64_t start = 1'900'000'000;
  ScopedNow clock(start * 1000);
  runner_.WriteFile("/lib.zml", "<zprocdef name='f'><zprocbody>v1</zprocbody></zprocdef>", start - 100'000);
  runner_.WriteFile("/main.zml", "<@lib.zml/f/>", start - 100'000);
  EXPECT_EQ(runner_.Run("/main.zml").Outcome(), "v1");
  runner_.WriteFile("/lib.zml", "<zprocdef name='f'><zprocbody>v2</zprocbody></zprocdef>", start - 50'000);
  for (const int64_t seconds : {5, 10}) {
    platform::SetNowForTest((start + seconds) * 1000);
    EXPECT_EQ(runner_.Run("/main.zml").Outcome(), "v1") << seconds;
  }
  platform::SetNowForTest((start + 11) * 1000);
  EXPECT_EQ(runner_.Run("/main.zml").Outcome(), "v2");
  // A procedure that went away is missed at the next resolution.
  runner_.WriteFile("/lib.zml", "<zprocdef name='g'><zprocbody>g</zprocbody></zprocdef>", start - 20'000);
  platform::SetNowForTest((start + 30) * 1000);
  EXPECT_EQ(runner_.Run("/main.zml").Outcome(), "H008 Call to undefined procedure 'f' in sourcefile '/lib.zml'");
}

// With a data file a resolution never runs out, also when the clock has
// passed what 32-bit seconds can hold.
TEST_F(ZProcCallTest, WithADataFileCallsNeverResolveAgain) {
  runner_.Engine().SetDataFile("app.wad");
  const int64_t start = 2'200'000'000;  // 2039
  ScopedNow clock(start * 1000);
  runner_.WriteFile("/lib.zml", "<zprocdef name='f'><zprocbody>v1</zprocbody></zprocdef>", start - 100'000);
  runner_.WriteFile("/main.zml", "<@lib.zml/f/>", start - 100'000);
  EXPECT_EQ(runner_.Run("/main.zml").Outcome(), "v1");
  runner_.WriteFile("/lib.zml", "<zprocdef name='f'><zprocbody>v2</zprocbody></zprocdef>", start - 50'000);
  for (const int64_t seconds : {11, 3600, 400'000'000}) {
    platform::SetNowForTest((start + seconds) * 1000);
    EXPECT_EQ(runner_.Run("/main.zml").Outcome(), "v1") << seconds;
  }
}

// A call into another page counts that page's model; pages that call each
// other hold each other's models until the cache lets them go, which
// breaks the cycle: then only their other holders remain.
TEST_F(ZProcCallTest, PagesThatCallEachOtherAreReleasedWithTheCache) {
  auto runner = std::make_unique<PageRunner>();
  runner->WriteFile("/a.zml", "<zprocdef name='h'><zprocbody>h</zprocbody></zprocdef><@b.zml/g/>");
  runner->WriteFile("/b.zml", "<zprocdef name='g'><zprocbody>g<@a.zml/h/></zprocbody></zprocdef>");
  EXPECT_EQ(runner->Run("/a.zml").Outcome(), "gh");
  const refptr<GPageModel> a = runner->Model("/a.zml");
  const refptr<GPageModel> b = runner->Model("/b.zml");
  runner.reset();
  EXPECT_EQ(a->RefCount(), 1);
  EXPECT_EQ(b->RefCount(), 1);
}

// A procedure that calls itself without end stops at the request's limit
// of nested scopes (W007). A bounded recursion deeper than the limit stops
// there too: a scope stack that lost its limit fails the test on it (its
// run completes) before the endless one is tried, which would exhaust the
// thread's stack.
TEST_F(ZProcCallTest, EndlessRecursionStopsAtTheScopeLimit) {
  const char* recursion =
      "<zprocdef name='r'><zprocarg name='n'/><zprocbody><zif cond='(num) n < 200'>"
      "<@r n='${(num) n + 1}'/><zelse>${n}</zelse></zif></zprocbody></zprocdef><@r n='0'/>";
  const PageRun bounded = runner_.RunText(recursion);
  ASSERT_TRUE(bounded.exception) << "200 calls deep ran unchecked: " << bounded.output;
  EXPECT_EQ(bounded.Code(), "W007");
  const PageRun endless =
      runner_.RunText("<zprocdef name='r'><zprocbody>x<@r/></zprocbody></zprocdef><@r/>");
  EXPECT_EQ(endless.Code(), "W007");
}

}  // namespace
