// The computed scopes: every row of request:: through a request with known
// fields and its writable names, every row of global:: through an engine,
// and param:: over the parameters of a registry file with a "Param" subkey
// (with the dependency it records and the application scope made beside
// them).
#include "common/page/reqscope.h"

#include <gtest/gtest.h>

#include <string>

#include "common/base/datetime.h"
#include "common/base/engineversion.h"
#include "common/cache/cache.h"
#include "common/cache/c_ident.h"
#include "common/page/tsscope.h"
#include "common/request/httpreq.h"
#include "platform/codepage.h"
#include "platform/sysinfo.h"
#include "tests/base/engine_fixture.h"
#include "tests/page/request_fixture.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::RaisedCode;

// "<type>:<text>" of a lookup, or "(none)".
std::string Shown(const GScope& scope, const char* name, int strictness = 0) {
  // Null means the name was not found, while an undefined value is still a handle and shows as
  // "undef:" with empty text, so rows can tell the two apart.
  const refptr<ZenItem> value = scope.GetVar(name, strictness);
  if (!value) return "(none)";
  return std::string(value->TypeName()) + ":" + value->GetCStr().c_str();
}

// The expected text is a std::string because some rows compute it while the test runs, such as the
// thread number and the dates.
struct Row {
  const char* name;
  std::string shown;
};

// Installs one request as the current request of the thread and looks at it through a GReqScope
// that is not read-only.
class ReqScopeTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The engine has to be started before this, since the request is built on the current thread
    // object.
    request_ = new GHttpRequest(GThread::Current(true), true);
    GThread::Current(true)->SetRequest(request_.get());
    GThread::Current(true)->SetCurrentPart(nullptr);
    scope_ = new GReqScope(request_.get(), false);
  }
  void TearDown() override {
    // The thread lets go of the request before the engine is torn down; the fixture's own
    // reference lasts until the test object is destroyed.
    GThread::Current(true)->SetRequest(nullptr);
    EngineTest::TearDown();
  }

  refptr<GHttpRequest> request_;
  refptr<GReqScope> scope_;
};

// Gives each setter a recognisable value and reads it back by variable name, then changes a few
// fields to see which ones turn undefined.
TEST_F(ReqScopeTest, EveryRequestVariable) {
  // The status variable is the number that starts this text, so "404 Not Found" reads as
  // number:404.
  request_->HttpOK("404 Not Found");
  request_->SetScriptName("/app");
  // The url row expects more than is set here: the "/app" prefix in front and "?a=1" behind,
  // giving /app/page.zml?a=1.
  request_->SetUrl("/page.zml");
  request_->SetPath("/app/page.zml");
  request_->SetQueryString("a=1");
  request_->SetRemoteHost("10.0.0.9");
  request_->SetGeneratorName("/page.zml");
  request_->SetPathInfoVar("/extra");
  request_->SetMethod("POST");
  request_->SetContentType("text/plain");
  // Four bytes, hence 4 for both post_data_length and post_data_read; the data itself comes back
  // as binary, not as a string.
  request_->SetPostData("body");
  request_->SetErrorLevel(2);
  request_->SetRequestNumber(3);
  request_->SetGlobalId(42);
  request_->SetRights("rw");
  request_->SetLanguage("de");
  request_->SetCharsetHeader("utf-8");
  request_->RequestHeaders().Set("If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT");
  GDateTime modified;
  // 784111777 is the Unix time of the header date above. The expected row turns it into text
  // through the same ZenItem conversion, so the row does not depend on how dates are written.
  modified.SetUnixTime(784111777, false);
  // Rows that read "undef:" are known names without a value, which is not an error. Without an
  // identity userid is 0 but username is undefined. The last row repeats status in capitals
  // because names ignore case.
  const Row rows[] = {
      {"status", "number:404"},
      {"script", "string:/app"},
      {"url", "string:/app/page.zml?a=1"},
      {"remote_host", "string:10.0.0.9"},
      {"path", "string:/app/page.zml"},
      {"filepath", "string:/page.zml"},
      {"path_info", "string:/extra"},
      {"location", "undef:"},
      {"querystring", "string:a=1"},
      {"method", "string:POST"},
      {"content_type", "string:text/plain"},
      {"post_data", "binary:body"},
      {"post_data_length", "number:4"},
      {"post_data_read", "number:4"},
      {"errorlevel", "number:2"},
      {"id", "number:3"},
      {"global_id", "number:42"},
      {"rights", "string:rw"},
      {"userid", "number:0"},
      {"language", "string:de"},
      {"charset_header", "string:utf-8"},
      {"username", "undef:"},
      {"threadid", "string:" + std::string(GStr::Printf("%lX", platform::CurrentThreadId()).c_str())},
      {"groups", "string:0"},
      {"if_modified_since", std::string("datetime:") + ZenItem(ZenItemData::NewDateTime(modified)).GetCStr().c_str()},
      {"last_modified", "undef:"},
      {"STATUS", "number:404"},
  };
  for (const Row& row : rows) EXPECT_EQ(Shown(*scope_, row.name), row.shown) << row.name;

  // With an identity present, userid and username come from it: 0 becomes 7 and undefined becomes
  // "ann".
  request_->SetIdentity(new IdentityNode(7, "ann", "", "", false));
  request_->SetQueryString("");
  request_->SetRights("");
  // A header that does not parse as a date makes the variable undefined instead of raising an
  // error; likewise an emptied query string or rights text reads as undefined, not as "".
  request_->RequestHeaders().Set("If-Modified-Since", "yesterday");
  const Row identity_rows[] = {
      {"userid", "number:7"},      {"username", "string:ann"},     {"querystring", "undef:"},
      {"rights", "undef:"},        {"if_modified_since", "undef:"},
  };
  for (const Row& row : identity_rows) EXPECT_EQ(Shown(*scope_, row.name), row.shown) << row.name;
}

TEST_F(ReqScopeTest, UnknownNamesAndTheWritableOnes) {
  // The set of names is fixed, so an unknown one raises S027 even at the default strictness and in
  // a scope that was not asked to be strict.
  EXPECT_EQ(RaisedCode([&] { scope_->GetVar("nosuch"); }), "S027");
  // RaisedCode hands back the code alone, so the exception is caught here to read its "var"
  // parameter, which carries the scope prefix as well as the name.
  try {
    scope_->GetVar("nosuch", 1);
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    EXPECT_EQ(e->GetMessage()->GetParam("var")->GetCStr(), "request::nosuch");
  }
  // Strictness -1 is the way to ask for an unknown name without an error.
  EXPECT_EQ(Shown(*scope_, "nosuch", -1), "(none)");

  // The number is cut to an integer, not rounded: 3.7 is stored as 3. A null value, as in the next
  // store, resets the level to 0.
  EXPECT_TRUE(scope_->SetVar("errorlevel", ZenItem::Number(3.7).get()));
  EXPECT_EQ(request_->GetErrorLevel(), 3);
  EXPECT_TRUE(scope_->SetVar("ErrorLevel", nullptr));
  EXPECT_EQ(request_->GetErrorLevel(), 0);
  EXPECT_TRUE(scope_->SetVar("language", ZenItem::String("fr").get()));
  EXPECT_EQ(Shown(*scope_, "language"), "string:fr");
  // The name written and the name read differ: storing to charset changes what charset_header
  // returns.
  EXPECT_TRUE(scope_->SetVar("charset", ZenItem::String("latin1").get()));
  EXPECT_EQ(Shown(*scope_, "charset_header"), "string:latin1");
  // Names that cannot be written are refused by returning false, whether they are known or not;
  // nothing is raised. Status then reads 0 because this test has not set one.
  EXPECT_FALSE(scope_->SetVar("status", ZenItem::Number(500).get()));
  EXPECT_FALSE(scope_->SetVar("nosuch", ZenItem::Number(1).get()));
  EXPECT_EQ(Shown(*scope_, "status"), "number:0");

  const refptr<GReqScope> read_only = new GReqScope(request_.get(), true);
  // A read-only scope raises S046 for a name that is otherwise writable; the third argument of
  // SetVar forces the store past that check.
  EXPECT_EQ(RaisedCode([&] { read_only->SetVar("language", ZenItem::String("it").get()); }), "S046");
  EXPECT_TRUE(read_only->SetVar("language", ZenItem::String("it").get(), true));
  // A scope without a request finds nothing, even for a known name at strictness 1, and its stores
  // report false.
  const refptr<GReqScope> without = new GReqScope(nullptr, false);
  EXPECT_EQ(Shown(*without, "status", 1), "(none)");
  EXPECT_FALSE(without->SetVar("language", ZenItem::String("it").get()));
}

TEST_F(ReqScopeTest, EveryGlobalVariable) {
  global_->SetSourceDir("/srv/app");
  global_->SetLogDirectory("/var/log/app");
  global_->SetRequestLogSetting("request_%Y-%m.log");
  // Two calls, so that the requests row shows a count of 2.
  global_->CountRequest();
  global_->CountRequest();
  refptr<ZenItem> wadinfo = ZenItem::List();
  wadinfo->ListAdd(*ZenItem::String("1.0"), "version", true);
  global_->SetWadValues(wadinfo);
  const refptr<GGlobalScope> scope = new GGlobalScope();
  // 197139 is hexadecimal 30213, the digits of version 3.2.13: 3 * 65536 + 2 * 256 + 19, where 19
  // is hexadecimal 13. The start time and the error log setting are taken from the engine itself,
  // since their values are not set by the test.
  const Row rows[] = {
      {"version", "string:3.2.13"},
      {"VERSION", "string:3.2.13"},
      {"versionnum", "number:197139"},
      {"modulename", "string:test"},
      {"sourcedir", "string:/srv/app"},
      {"sourcepath", "string:/srv/app"},
      {"dbsource", "undef:"},
      {"title", "string:Morvance"},
      {"started", std::string("datetime:") + ZenItem(ZenItemData::NewDateTime(global_->GetStarted())).GetCStr().c_str()},
      {"requests", "number:2"},
      {"rfsdir", "undef:"},
      {"rfspath", "undef:"},
      {"logdir", "string:/var/log/app"},
      {"requestlog", "string:request_%Y-%m.log"},
      {"request_log", "string:request_%Y-%m.log"},
      {"errorlog", std::string("string:") + global_->GetErrorLogSetting().c_str()},
      {"error_log", std::string("string:") + global_->GetErrorLogSetting().c_str()},
  };
  for (const Row& row : rows) EXPECT_EQ(Shown(*scope, row.name), row.shown) << row.name;

  // wadinfo is a copy: changing it leaves the engine's value alone.
  const refptr<ZenItem> copy = scope->GetVar("wadinfo");
  // The lines below reach into the list, so any other type has to stop the test here.
  ASSERT_EQ(copy->Type(), ZEN_LIST);
  EXPECT_TRUE(copy->Equals(*wadinfo));
  copy->GetData()->GetList()->At(0)->SetString("2.0");
  EXPECT_EQ(wadinfo->GetListItem(0)->GetCStr(), "1.0");

  EXPECT_EQ(RaisedCode([&] { scope->GetVar("nosuch"); }), "S027");
  EXPECT_EQ(Shown(*scope, "nosuch", -1), "(none)");
  // A store is refused with false, not with an error, and the value stays as it was.
  EXPECT_FALSE(scope->SetVar("version", ZenItem::String("9").get()));
  EXPECT_EQ(Shown(*scope, "version"), "string:3.2.13");
}

// PeekVar, the lookup of compiled expressions, answers what GetVar answers
// for every kind of scope; the scopes that compute their values or share
// them with other threads hand a reference along, a plain scope's own table
// needs none.
TEST_F(ReqScopeTest, PeekVarAnswersAsGetVar) {
  request_->SetUrl("/page.zml");
  const refptr<GScope> plain = new GScope("page", "", false, false);
  plain->SetVar("n", ZenItem::Number(7, 0).get());
  const refptr<GTSScope> shared = new GTSScope("application", false, false, true);
  shared->SetVar("n", ZenItem::Number(8, 0).get());
  // The holds column tells whether the lookup must leave a reference in keep; a name that is not
  // found leaves none in any kind of scope.
  const struct Case {
    const char* what;
    refptr<GScope> scope;
    const char* key;
    bool holds;
  } cases[] = {
      {"plain", plain, "n", false},
      {"plain, missing", plain, "m", false},
      {"alias of plain", GScope::MakeAlias(plain.get(), false, false), "n", false},
      {"shared", shared, "n", true},
      {"request", scope_, "url", true},
      {"request, unknown", scope_, "nosuch", false},
      {"global", new GGlobalScope(), "versionnum", true},
      {"param", new GParamScope("param", false, true), "nosuch", false},
  };
  for (const Case& c : cases) {
    // PeekVar returns a bare pointer. For a computed or shared value keep is what holds the item
    // alive, so it must live as long as the pointer is used; declaring it inside the loop makes
    // each case start from null.
    refptr<ZenItem> keep;
    const ZenItem* peeked = c.scope->PeekVar(c.key, ZenHash::KeyHash(c.key), keep);
    const refptr<ZenItem> got = c.scope->GetVar(c.key, -1);
    // Both must agree on whether the name exists before the texts are compared, as got is
    // dereferenced on the strength of peeked.
    ASSERT_EQ(peeked != nullptr, got != nullptr) << c.what;
    if (peeked) {
      EXPECT_EQ(peeked->GetCStr(), got->GetCStr()) << c.what;
    }
    EXPECT_EQ(keep != nullptr, c.holds) << c.what;
    if (keep) {
      // The reference has to be to the very item returned; one to some other item would not keep
      // the pointer valid.
      EXPECT_EQ(keep.get(), peeked) << c.what;
    }
  }
}

TEST_F(ReqScopeTest, ParametersComeFromTheRegistryAndMarkThePage) {
  const testing_support::TempDir dir("fennor_param_");
  const std::string path = dir / "registry.reg";
  // The two values serve different checks: Greeting is read as a parameter, while strict_varscopes
  // = 1 makes the application scope strict.
  testing_support::WriteFile(path,
                             "Windows Registry Editor Version 5.00\n\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Morvance\\test]\n\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Morvance\\test\\Param]\n"
                             "\"Greeting\"=\"hello\"\n\"strict_varscopes\"=dword:00000001\n");
  {
    // The variable is set just while Init runs; the parameter lookups below happen after it has
    // been restored.
    const testing_support::ScopedEnv registry("FENNOR_REGISTRY", path);
    ASSERT_TRUE(global_->Init());
  }
  ASSERT_NE(global_->GetAppScope(), nullptr);
  EXPECT_EQ(global_->GetAppScope()->GetName(), "application");
  EXPECT_TRUE(global_->GetAppScope()->IsStrict()) << "strict_varscopes is 1";

  // A lookup in a param scope marks the page being generated, so a cache object is installed as
  // the generator to receive the mark. SetGenerator returns the former one, which the end of the
  // test puts back.
  const refptr<GCacheObj> page = global_->GetCache()->GetObj("/page.zml", nullptr, GThread::NewCacheObj, false);
  const refptr<GCacheObj> previous = GThread::Current(true)->SetGenerator(page.get());
  const refptr<GParamScope> lenient = new GParamScope("param", false, true);
  EXPECT_EQ(Shown(*lenient, "GREETING"), "string:hello");
  // The recorded use names the scope, not the parameter that was read.
  EXPECT_EQ(std::string(page->GetUses().c_str()), "param\n");
  EXPECT_EQ(Shown(*lenient, "nosuch"), "(none)");
  const refptr<GParamScope> strict = new GParamScope("param", true, true);
  // A missing parameter in a strict scope is S041, the code of plain scopes, and not the S027 of
  // the computed scopes.
  EXPECT_EQ(RaisedCode([&] { strict->GetVar("nosuch"); }), "S041");
  EXPECT_EQ(Shown(*strict, "nosuch", -1), "(none)");
  EXPECT_FALSE(strict->SetVar("greeting", ZenItem::String("bye").get()));
  EXPECT_EQ(Shown(*strict, "greeting"), "string:hello");
  GThread::Current(true)->SetGenerator(previous.get());
}

// Parameter names that differ in the case of a letter beyond ASCII: a page
// finds a parameter by any spelling of its case, as the registry folds names
// under the ANSI code page, and a name in Windows-1252 finds its UTF-8
// spelling in the registry file.
class ParamNamesEachCodePageTest : public ReqScopeTest {};

TEST_F(ParamNamesEachCodePageTest, APageFindsAParameterByAnySpellingOfItsCase) {
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  // The expected results are known for these two code pages alone, so the test stops under another
  // one.
  ASSERT_TRUE(utf8 || codepage::AnsiCodePage() == 1252) << "runs under UTF-8 or FENNOR_ACP=1252";
  const testing_support::TempDir dir("fennor_param_");
  const std::string path = dir / "registry.reg";
  testing_support::WriteFile(path,
                             "Windows Registry Editor Version 5.00\n\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Morvance\\test\\Param]\n"
                             "\"Äpfel\"=\"apples\"\n\"ΩMEGA\"=\"omega\"\n\"Ê\"=\"e\"\n");
  {
    const testing_support::ScopedEnv registry("FENNOR_REGISTRY", path);
    ASSERT_TRUE(global_->Init());
  }
  const refptr<GParamScope> params = new GParamScope("param", false, true);
  // Windows-1252 has no Greek letters, so there "ΩMEGA" is found as written but "ωmega" is not.
  // The last row guards against folding UTF-8 byte by byte: "Ê" is C3 8A and "Ú" is C3 9A, and in
  // Windows-1252 8A and 9A are the two cases of one letter, so such folding would take "Ú" for the
  // registry's "Ê".
  const struct {
    const char* name;
    const char* shown_utf8;
    const char* shown_1252;
  } cases[] = {
      {"Äpfel", "string:apples", "string:apples"},
      {"äPFEL", "string:apples", "string:apples"},
      {"\xC4pfel", "string:apples", "string:apples"},  // Windows-1252
      {"ΩMEGA", "string:omega", "string:omega"},
      {"ωmega", "string:omega", "(none)"},
      {"Ú", "(none)", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Shown(*params, c.name), utf8 ? c.shown_utf8 : c.shown_1252) << c.name;
}

}  // namespace
