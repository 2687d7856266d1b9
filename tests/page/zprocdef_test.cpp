// Procedure definitions and imports run through the page runner: names,
// defaults that stay text, the validation and preparation messages, the
// strictness of a definition, quoting of a body, imports with their clashes
// and prefixes, and the expiry of an importing page.
#include "common/page/zprocdef.h"

#include <gtest/gtest.h>

#include <string>

#include "common/host/global.h"
#include "common/page/pmodel.h"
#include "tests/page/page_runner.h"
#include "tests/scoped_clock.h"

namespace {

using testing_support::PageInput;
using testing_support::PageRun;
using testing_support::PageRunner;

class ZProcDefTest : public ::testing::Test {
 protected:
  PageRunner runner_;
};

TEST_F(ZProcDefTest, DefinitionsGiveProceduresWithTheirDefaults) {
  struct Case {
    const char* page;
    const char* outcome;
  } cases[] = {
      // Called above its definition, by its lower-cased name.
      {"<@my_proc/><zprocdef name='My_Proc'><zprocbody>body</zprocbody></zprocdef>", "body"},
      // A default is the text as written: its "$" is never expanded.
      {"${x = 'X'}<zprocdef name='p'><zprocarg name='a' value='$x'/><zprocbody>[${a}]</zprocbody></zprocdef><@p/>",
       "[$x]"},
      {"<zprocdef name='p'><zprocarg name='a' value=''/><zprocbody>[${a}]</zprocbody></zprocdef><@p/>", "[]"},
      // Comments, ignored parts and white space between the tags go.
      {"<zprocdef name='p'>\n  <zcomment note='x'/>\n<zignore><zbroken</zignore>\n"
       "  <zprocbody>b</zprocbody>\n</zprocdef><@p/>",
       "b"},
      // Without body a call writes nothing; the definition writes nothing.
      {"a<zprocdef name='p'></zprocdef><@p/>b", "ab"},
      {"<zprocdef name='\xC5\xC4\xD6'><zprocbody>nordic</zprocbody></zprocdef><@\xE5\xE4\xF6/>", "nordic"},
      // The letters å, ä and ö as the code page writes them (UTF-8), in any
      // case, in the definition, the call and callproc.
      {"<zprocdef name='Räkna_Öl'><zprocbody>[ok]</zprocbody></zprocdef><@räkna_öl/><@RÄKNA_ÖL/>"
       "${callproc('rÄkna_öL', [])}",
       "[ok][ok][ok]true"},
      // The same name in another case is another procedure.
      {"<zprocdef name='p'><zprocbody>b</zprocbody></zprocdef><@P/>", "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(runner_.RunText(c.page).Outcome(), c.outcome) << c.page;
}

TEST_F(ZProcDefTest, MalformedDefinitionsAndImportsFailWithTheirMessages) {
  struct Case {
    const char* page;
    const char* outcome;
  } cases[] = {
      {"<zif cond='true'><zprocdef name='p'></zprocdef></zif>", "H008 zprocdef must be a top level tag"},
      {"<zprocdef></zprocdef>", "H008 required attribute 'name' missing"},
      {"<zprocdef name='my-proc'></zprocdef>", "H008 name may only contain letters, numbers and underscores"},
      // Beyond å, ä and ö no letter may stand in a name.
      {"<zprocdef name='grüße'></zprocdef>", "H008 name may only contain letters, numbers and underscores"},
      {"<zprocdef name='Ω'></zprocdef>", "H008 name may only contain letters, numbers and underscores"},
      {"<zprocarg name='a'/>", "H008 Tag can only be used directly within 'zprocdef'."},
      {"<zprocdef name='p'><zprocbody><zprocarg name='a'/></zprocbody></zprocdef>",
       "H008 Tag can only be used directly within 'zprocdef'."},
      {"<zprocdef name='p'><zprocarg value='1'/></zprocdef>", "H008 Required attribute 'name' missing."},
      {"<zprocdef name='p'><zprocbody>b</zprocbody><zprocarg name='a'/></zprocdef>",
       "H008 Zprocarg must precede zprocbody!"},
      {"<zprocdef name='p'><zprocbody>1</zprocbody><zprocbody>2</zprocbody></zprocdef>",
       "H008 Only one zprocbody is allowed!"},
      {"<zprocdef name='p'><zif cond='true'>x</zif></zprocdef>",
       "H008 Zprocdef can only contain 'zprocarg', 'zprocbody', 'zcomment' and 'zignore' tags."},
      {"<zprocdef name='p'>text<zprocbody>b</zprocbody></zprocdef>", "H008 Unexpected text within Zprocdef tag."},
      {"<zprocdef name='p'><zprocbody>b</zprocbody>text</zprocdef>", "H008 Unexpected text within Zprocdef tag."},
      {"<zprocdef name='p' strict='yes'></zprocdef>", "H008 Zprocdef strict-attribute must be true or false!"},
      {"<zprocdef name='p' strict='TRUE'></zprocdef>", "H008 Zprocdef strict-attribute must be true or false!"},
      {"<zprocdef name='p'></zprocdef><zprocdef name='P'></zprocdef>", "W009"},
      {"<zif cond='true'><zimport file='lib.zml' prefix='l'/></zif>", "H008 zimport must be a top level tag"},
      {"<zimport prefix='l'/>", "H008 required attribute 'file'/'src' is missing"},
      {"<zimport src='lib.zml'/>", "H008 required attribute 'prefix' is missing"},
  };
  for (const Case& c : cases) EXPECT_EQ(runner_.RunText(c.page).Outcome(), c.outcome) << c.page;
}

TEST_F(ZProcDefTest, ARedefinitionNamesTheProcedureFileAndLine) {
  const PageRun run = runner_.RunText("<zprocdef name='p'></zprocdef>\n<zprocdef name='p'></zprocdef>");
  EXPECT_EQ(run.Code(), "W009");
  EXPECT_EQ(run.Param("proc"), "p");
  EXPECT_EQ(run.Param("line"), "2");
  EXPECT_EQ(run.Param("file"), "/page.zml") << "the path in the application, as the page author knows it";
}

TEST_F(ZProcDefTest, TheSameNameInTwoPagesIsTwoProcedures) {
  runner_.WriteFile("/lib.zml", "<zprocdef name='p'><zprocbody>lib</zprocbody></zprocdef>");
  EXPECT_EQ(runner_.RunText("<zimport file='lib.zml' prefix='l'/>"
                                    "<zprocdef name='p'><zprocbody>own</zprocbody></zprocdef><@p/>,<@l.p/>").Outcome(),
            "own,lib");
}

// A call scope is strict when its procedure is, or when the parameter
// "strict_varscopes" is set and not 0; a procedure is strict by the page's
// strict option, replaced by the definition's own attribute. A strict top
// scope makes a missing name an error.
TEST_F(ZProcDefTest, CallScopesAreStrictByProcedureOrParameter) {
  struct Case {
    const char* param;
    const char* page_option;
    const char* attribute;
    bool strict;
  } cases[] = {
      {"", "", "", false},
      {"0", "", "", false},
      {"1", "", "", true},
      // Any number but 0 makes call scopes strict, also a negative one.
      {"-1", "", "", true},
      {"1", "", "strict='false'", true},
      {"", "", "strict='true'", true},
      {"", "<zpage strict='true'/>", "", true},
      {"", "<zpage strict='true'/>", "strict='false'", false},
      {"0", "<zpage strict='false'/>", "strict='true'", true},
  };
  for (const Case& c : cases) {
    const std::string page = std::string(c.page_option) + "<zprocdef name='p' " + c.attribute +
                             "><zprocbody>${missing}</zprocbody></zprocdef><@p/>";
    PageInput input;
    if (*c.param) input.params = {{"strict_varscopes", c.param}};
    const PageRun run = runner_.RunText(page, input);
    EXPECT_EQ(run.exception != nullptr, c.strict) << page << " param " << c.param << ": " << run.Code();
  }
}

// A zscope inside a procedure body takes the procedure's strictness over
// the parameter and the page's option; its own attribute still wins.
TEST_F(ZProcDefTest, ScopesInABodyFollowTheProcedure) {
  struct Case {
    const char* param;
    const char* page;
    bool strict;
  } cases[] = {
      {"1", "<zprocdef name='p' strict='false'><zprocbody><zscope>${missing}</zscope></zprocbody></zprocdef><@p/>",
       false},
      {"", "<zprocdef name='p' strict='true'><zprocbody><zscope>${missing}</zscope></zprocbody></zprocdef><@p/>",
       true},
      {"", "<zpage strict='true'/><zprocdef name='p' strict='false'><zprocbody><zscope>${missing}</zscope>"
           "</zprocbody></zprocdef><@p/>",
       false},
      {"", "<zprocdef name='p'><zprocbody><zscope strict='true'>${missing}</zscope></zprocbody></zprocdef><@p/>",
       true},
      {"", "<zpage strict='true'/><zscope>${missing}</zscope>", true},
  };
  for (const Case& c : cases) {
    PageInput input;
    if (*c.param) input.params = {{"strict_varscopes", c.param}};
    const PageRun run = runner_.RunText(c.page, input);
    EXPECT_EQ(run.exception != nullptr, c.strict) << c.page << " param " << c.param << ": " << run.Code();
  }
}

TEST_F(ZProcDefTest, ABodyQuotesHtmlUnlessItSaysOtherwise) {
  struct Case {
    const char* page;
    const char* outcome;
  } cases[] = {
      {"<zprocdef name='p'><zprocbody>${'<b>'}</zprocbody></zprocdef><@p/>", "&lt;b&gt;"},
      {"<zprocdef name='p'><zprocbody default_quoting='none'>${'<b>'}</zprocbody></zprocdef><@p/>", "<b>"},
      // The caller's quoting never reaches the body.
      {"<zprocdef name='p'><zprocbody>${'<b>'}</zprocbody></zprocdef>"
       "<ztag default_quoting='none'>${'<i>'}<@p/></ztag>",
       "<i>&lt;b&gt;"},
  };
  for (const Case& c : cases) EXPECT_EQ(runner_.RunText(c.page).Outcome(), c.outcome) << c.page;
}

TEST_F(ZProcDefTest, ImportsRegisterFilesUnderPrefixes) {
  runner_.WriteFile("/lib.zml", "<zprocdef name='f'><zprocbody>lib</zprocbody></zprocdef>");
  runner_.WriteFile("/other.zml", "<zprocdef name='f'><zprocbody>other</zprocbody></zprocdef>");
  runner_.WriteFile("/sub/deep.zml", "<zprocdef name='f'><zprocbody>deep</zprocbody></zprocdef>");
  struct Case {
    const char* page;
    const char* outcome;
  } cases[] = {
      {"<zimport file='lib.zml' prefix='l'/><@l.f/>", "lib"},
      // The same file twice, also in another case, is one import.
      {"<zimport file='lib.zml' prefix='l'/><zimport src='/LIB.zml' prefix='l'/><@l.f/>", "lib"},
      {"<zimport file='sub/../sub/deep.zml' prefix='d'/><@d.f/>", "deep"},
      // A prefix with capitals is registered, but the parser lower-cases
      // every call.
      {"<zimport file='lib.zml' prefix='L'/><@L.f/>", "H008 Procedure prefix 'l' has not been imported."},
      {"<zimport file='../lib.zml' prefix='l'/>", "S030"},
  };
  for (const Case& c : cases) EXPECT_EQ(runner_.RunText(c.page).Outcome(), c.outcome) << c.page;

  const PageRun clash = runner_.RunText("<zimport file='lib.zml' prefix='l'/><zimport file='other.zml' prefix='l'/>");
  EXPECT_EQ(clash.Code(), "H008");
  const std::string errmsg = clash.Param("errmsg");
  EXPECT_NE(errmsg.find("W008"), std::string::npos) << errmsg;
  EXPECT_NE(errmsg.find("Prefix clash in import"), std::string::npos) << errmsg;
  EXPECT_EQ(clash.Param("tagname"), "zimport");
}

TEST_F(ZProcDefTest, AChangedImportedFileExpiresTheImportingPage) {
  const int64_t start = 1'900'000'000;
  ScopedNow clock(start * 1000);
  runner_.WriteFile("/lib.zml", "<zprocdef name='f'><zprocbody>v1</zprocbody></zprocdef>", start - 100'000);
  runner_.WriteFile("/main.zml", "<zimport file='lib.zml' prefix='l'/><@l.f/>", start - 100'000);
  EXPECT_EQ(runner_.Run("/main.zml").Outcome(), "v1");
  const refptr<GPageModel> main = runner_.Model("/main.zml");
  EXPECT_FALSE(main->IsExpired());
  runner_.WriteFile("/lib.zml", "<zprocdef name='f'><zprocbody>v2</zprocbody></zprocdef>", start - 50'000);
  ScopedNow later((start + 11) * 1000);
  runner_.Engine().SetNow(start + 11);
  runner_.Model("/lib.zml");
  EXPECT_TRUE(main->IsExpired());
  EXPECT_EQ(runner_.Run("/main.zml").Outcome(), "v2");
}

}  // namespace
