// zpage: its switches checked and written into the tree at parse time, and
// what it gives the generated object (expiry, dependencies, cacheability)
// and the request (ETag, compression, log tag, ETag time-out) when it runs.
#include "common/page/zpage.h"

#include <gtest/gtest.h>

#include <string>

#include "common/cache/cache.h"
#include "common/cache/cacheobj.h"
#include "tests/page/pageoutput_fixture.h"

namespace {

// Makes a cached object the generator of the current thread, so that the tests can read back from
// it what a running zpage sets.
class ZPageTest : public testing_support::PageOutputTest {
 protected:
  void SetUp() override {
    PageOutputTest::SetUp();
    generator_ = global_->GetCache()->GetObj("/page.zml", nullptr, GThread::NewCacheObj, false);
    // SetGenerator hands back the generator it replaces, which is kept so that TearDown can put it
    // back before the base fixture is torn down.
    previous_ = GThread::Current(true)->SetGenerator(generator_.get());
  }
  void TearDown() override {
    GThread::Current(true)->SetGenerator(previous_.get());
    PageOutputTest::TearDown();
  }

  // The errmsg of the tag error text raises while it is prepared and run.
  std::string TagError(const std::string& text) {
    try {
      Output(text);
    } catch (GFatalExc* e) {
      // The holder stays in scope until the return value has been built from the exception's
      // message.
      GExcHolder hold(e);
      e->Handled();
      const refptr<ZenItem> message = e->GetMessage()->GetParam("errmsg");
      // Gives code and text as in "H008: attribute ...". Without an errmsg only "H008: " is left,
      // and a page that raises nothing gives an empty string.
      return e->GetMessage()->GetCode().c_str() + std::string(": ") + (message ? message->GetCStr().c_str() : "");
    }
    return "";
  }

  refptr<GCacheObj> generator_;
  refptr<GCacheObj> previous_;
};

TEST_F(ZPageTest, SwitchesMustBeTrueOrFalse) {
  struct Case {
    const char* page;
    // Three states: 1 for 'true', -1 for 'false' and 0 when the attribute is missing or empty. The
    // two bool switches read false both when missing and when 'false'.
    int16_t strict;
    int16_t strict_input;
    bool async_postdata;
    bool etags;
  } cases[] = {
      {"<zpage strict='true' strict_input='false'>", 1, -1, false, false},
      {"<zpage strict='false' async_postdata='true' etag='true'>", -1, 0, true, true},
      {"<zpage strict='' etags='false' cacheable='manual'>", 0, 0, false, false},
  };
  for (const Case& c : cases) {
    // The tree is only prepared here, not run, so these values must already be in it after
    // parsing.
    const auto tree = Prepared(c.page);
    EXPECT_EQ(tree->GetStrict(), c.strict) << c.page;
    EXPECT_EQ(tree->GetStrictInput(), c.strict_input) << c.page;
    EXPECT_EQ(tree->GetAsyncPostdata(), c.async_postdata) << c.page;
    EXPECT_EQ(tree->GetETags(), c.etags) << c.page;
  }
  struct Refused {
    const char* page;
    const char* error;
  } refused[] = {
      {"<zpage strict='TRUE'>", "H008: attribute 'strict' must have value 'true' or 'false'"},
      {"<zpage strict='1'>", "H008: attribute 'strict' must have value 'true' or 'false'"},
      {"<zpage strict_input='yes'>", "H008: attribute 'strict_input' must have value 'true' or 'false'"},
      {"<zpage async_postdata='False'>", "H008: attribute 'async_postdata' must have value 'true' or 'false'"},
      {"<zpage etag='on'>", "H008: attribute 'etags' must have value 'true' or 'false'"},
  };
  // The match is exact and case-sensitive. The attribute etag is reported under the name etags.
  for (const Refused& r : refused) EXPECT_EQ(TagError(r.page), r.error) << r.page;
}

TEST_F(ZPageTest, RunningSetsTheGeneratedObjectsOptions) {
  // Commas, blanks and tabs all separate deps, and each name is stored with a newline after it.
  // The tag itself writes nothing, hence "ab".
  EXPECT_EQ(Output("a<zpage deps='orders, items\tstock' expires='(datetime) \"2030-01-02 03:04:05\"'>b"), "ab");
  EXPECT_EQ(std::string(generator_->GetUses().c_str()), "orders\nitems\nstock\n");
  EXPECT_FALSE(generator_->GetExpiresText().IsEmpty());
  struct Case {
    const char* page;
    // Apart from 'manual', the value is evaluated as a condition, so '1 == 2' ends as
    // kNotCacheable.
    int32_t cacheable;
  } cases[] = {
      {"<zpage cacheable='false'>", GCacheObj::kNotCacheable},
      {"<zpage cacheable='manual'>", GCacheObj::kManual},
      {"<zpage cacheable='true'>", GCacheObj::kCacheable},
      {"<zpage cacheable='1 == 2'>", GCacheObj::kNotCacheable},
      {"<zpage cacheable='1 == 1'>", GCacheObj::kCacheable},
  };
  for (const Case& c : cases) {
    // All cases share one request, and a page that is not cacheable switches its ETag off. Without
    // this reset the next case would start with it off.
    request_->SetETagActive(true);
    Output(c.page);
    EXPECT_EQ(generator_->GetCacheable(), c.cacheable) << c.page;
    EXPECT_EQ(request_->GetETagActive(), c.cacheable != GCacheObj::kNotCacheable) << c.page;
  }
}

TEST_F(ZPageTest, RunningSetsTheRequestsOptions) {
  Output("<zpage compression='false' logtag='tag $name' etag_timeout='2500'>");
  EXPECT_EQ(request_->GetOutputCompression(), -1);
  EXPECT_EQ(request_->GetLogTag(), "tag Ann");
  EXPECT_EQ(request_->GetETagTimeout(), 2500);
  // The same request runs again, so these values must replace -1 and 2500. The time-out of
  // -3000000000 lies below the 32-bit range and is clamped to INT32_MIN, not wrapped.
  Output("<zpage compression='1 == 1' etag_timeout='0 - 3000000000'>");
  EXPECT_EQ(request_->GetOutputCompression(), 1);
  EXPECT_EQ(request_->GetETagTimeout(), INT32_MIN);
}

TEST_F(ZPageTest, ContradictionsAndWrongTypesFailWhenThePageRuns) {
  EXPECT_EQ(TagError("<zpage cacheable='false' etags='true'>"),
            "H008: no sense having cacheable=\"false\" and etags=\"true\" simultaneously");
  const std::string expires = TagError("<zpage expires='12'>");
  // Six characters cover the code, colon and blank. Of the text, only the word datetime is
  // required.
  EXPECT_EQ(expires.substr(0, 6), "S006: ") << expires;
  EXPECT_NE(expires.find("datetime"), std::string::npos) << expires;
}

}  // namespace
