// The application parameters from the registry: the value types, the keys
// in lower case, a reload that fails on a value of another type and its
// retry, the request's parameters through the engine's set, and the sysinfo
// section.
#include "common/cache/c_param.h"

#include <gtest/gtest.h>

#include <string>

#include "common/request/httpreq.h"
#include "tests/base/engine_fixture.h"
#include "tests/cache/cache_fixture.h"
#include "tests/reg_lines.h"
#include "tests/scoped_env.h"

namespace {

using testing_support::Binary;
using testing_support::Dword;
using testing_support::ExpandText;
using testing_support::Text;

// Feeds registry text to the parameters object and checks what it serves afterwards. The fixture
// writes a registry file, points an environment variable at it, and the object picks the values up
// through a direct read, a refresh, or the first lookup after it was marked dirty. Writing a new
// file changes nothing that is already loaded, so a test that expects new values has to cause a
// read as well. Marking goes by name through the cache, so an object must be inserted there before
// it can be marked. The retry tests move the engine clock by hand.
constexpr const char kEngineKey[] = "SOFTWARE\\Fennor\\Shop";

class CParamTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    // The same key heads the section UseParams writes, so the object looks where the file puts the
    // values.
    global_->SetRegKey(kEngineKey);
  }

  // Makes the registry the "Param" subkey with the value lines.
  void UseParams(const std::string& lines) {
    // Each call takes a new file name, registry1.reg and then registry2.reg, so the variable's
    // value changes along with the content.
    const std::string path = dir_ / ("registry" + std::to_string(++files_) + ".reg");
    testing_support::WriteFile(path, std::string("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\") +
                                         kEngineKey + "\\Param]\n" + lines + "\n");
    // The old ScopedEnv has to go first. Assigning over it would build the new one before
    // destroying the old, whose destructor would then run after the new value was set.
    registry_.reset();
    registry_ = std::make_unique<testing_support::ScopedEnv>("FENNOR_REGISTRY", path);
  }

  // The value's text, or "(none)".
  static std::string Value(GCParam& params, const char* name) {
    // A lookup on a dirty object can run the reload, so this helper may throw and may change what
    // the object holds.
    const refptr<ParamNode> node = params.Get(name);
    return node ? node->GetValue()->GetCStr().c_str() : "(none)";
  }

  // Cached parameters that read "debug" as 1, marked dirty while the
  // registry holds a value of a type no parameter has.
  refptr<GCParam> ParamsBeforeAFailingReload() {
    UseParams(Text("debug", "1"));
    const refptr<GCParam> params = new GCParam("param", false);
    // SetDirty below finds the object by its name, so it must be in the cache by then.
    cache_->InsertObj(params.get());
    params->Refresh();
    // The good value changes together with the bad one. A later "1" therefore proves that nothing
    // from the failed read was taken over, while "2" would reveal a half-applied reload.
    UseParams(Text("debug", "2") + Binary("Blob", "\x01\x02"));
    // This marks without reading; the failure comes at the caller's first lookup.
    cache_->SetDirty("param");
    return params;
  }

  std::unique_ptr<testing_support::ScopedEnv> registry_;
  int files_ = 0;
};

TEST_F(CParamTest, RegistryValuesByTypeUnderLowerCaseNames) {
  const testing_support::ScopedEnv home("HOME", "/home/shop");
  // 5000 characters exceed what an expansion may yield; the table below expects the first 4095.
  const testing_support::ScopedEnv big("FENNOR_BIG_29", std::string(5000, 'b'));
  ::unsetenv("FENNOR_NO_SUCH_29");
  // A reference to an unset variable stays in the text as written, and the backslash after %HOME%
  // is not turned into a slash.
  UseParams(Text("Debug", "1") + ExpandText("TmpDir", "%HOME%\\tmp") + ExpandText("Kept", "%FENNOR_NO_SUCH_29%/x") +
            ExpandText("Big", "%FENNOR_BIG_29%") + Dword("db_max_busywait", 250) + Text("Empty", ""));
  const refptr<GCParam> params = new GCParam("param", false);
  params->ReadValues();
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"debug", "1"},
      {"Debug", "(none)"},
      {"tmpdir", "/home/shop\\tmp"},
      {"kept", "%FENNOR_NO_SUCH_29%/x"},
      {"big", std::string(4095, 'b')},
      {"db_max_busywait", "250"},
      {"empty", ""},
      {"missing", "(none)"},
  };
  // Names are stored in lower case but lookups do not fold theirs, so "debug" is found and "Debug"
  // is not.
  for (const auto& c : cases) EXPECT_EQ(Value(*params, c.name), c.value) << c.name;
  // Value compares texts, which would hide a number stored as a string, so the type is checked
  // apart.
  EXPECT_EQ(params->Get("db_max_busywait")->GetValue()->Type(), ZEN_NUMBER);
}

TEST_F(CParamTest, AValueOfAnotherTypeFailsTheReloadAndKeepsTheValuesInUse) {
  const refptr<GCParam> params = ParamsBeforeAFailingReload();
  GHttpRequest* request = GThread::Current(true)->GetRequest();
  // With 7, a restored flag can be told from one that was merely cleared to 0 or set to 1.
  request->SetInternalWork(7);
  const refptr<GErrMsg> message = CaughtMessage([&] { params->Get("debug"); });
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCode(), "C004");
  EXPECT_EQ(message->GetParam("name")->GetCStr(), GStr("HKEY_LOCAL_MACHINE\\") + kEngineKey + "\\Param\\Blob");
  EXPECT_EQ(request->GetInternalWork(), 7) << "the flag is restored after the failure";
  // The request belongs to the thread and not to this test, so the flag is put back by hand.
  request->SetInternalWork(0);
  EXPECT_EQ(Value(*params, "debug"), "1") << "the values in use stay whole";

  UseParams(Text("debug", "3"));
  // A direct read does not wait for the retry time; the clock has not been moved here.
  params->ReadValues();
  EXPECT_EQ(Value(*params, "debug"), "3");
}

TEST_F(CParamTest, AFailedReloadIsTriedAgainAfterTheRetryTime) {
  const refptr<GCParam> params = ParamsBeforeAFailingReload();
  ASSERT_TRUE(CaughtMessage([&] { params->Get("debug"); }));
  EXPECT_TRUE(params->IsDirty()) << "the failed reload is still owed";
  // The failure's log line stamped the engine time.
  const int64_t failed_at = global_->GetNow();

  // The fault goes away; until the retry time the values in use are served
  // without asking the source again.
  UseParams(Text("debug", "3"));
  const struct {
    int64_t after;
    std::string value;
  } lookups[] = {
      {0, "1"},
      {GCacheObj::kRetrySeconds - 1, "1"},
      {GCacheObj::kRetrySeconds, "3"},
  };
  // The limit is inclusive: one second before it the old "1" is served, and exactly at it the
  // lookup reads "3".
  for (const auto& lookup : lookups) {
    global_->SetNow(failed_at + lookup.after);
    EXPECT_EQ(Value(*params, "debug"), lookup.value) << lookup.after;
  }
  EXPECT_FALSE(params->IsDirty());

  // A fault that stays fails again at each retry time, and a change marked
  // meanwhile is read at once.
  UseParams(Binary("Blob", "\x01"));
  cache_->SetDirty("param");
  ASSERT_TRUE(CaughtMessage([&] { params->Get("debug"); }));
  EXPECT_EQ(Value(*params, "debug"), "3");
  // The wait counts from the latest failure, so the clock moves on from its present value and not
  // from failed_at.
  global_->SetNow(global_->GetNow() + GCacheObj::kRetrySeconds);
  EXPECT_TRUE(CaughtMessage([&] { params->Get("debug"); }));
  UseParams(Text("debug", "4"));
  cache_->SetDirty("param");
  EXPECT_EQ(Value(*params, "debug"), "4");
}

TEST_F(CParamTest, ADirtyObjectReloadsAtTheNextLookup) {
  UseParams(Text("debug", "1"));
  global_->InitParameters();
  const refptr<GCParam> params = global_->GetParams();
  ASSERT_TRUE(params);
  // The cache and the engine hold one and the same object, which is why marking "param" by name
  // reaches the engine's parameters.
  EXPECT_EQ(cache_->GetObj("param", nullptr, nullptr, true).get(), params.get());
  EXPECT_EQ(Value(*params, "debug"), "1");
  UseParams(Text("debug", "2"));
  EXPECT_EQ(Value(*params, "debug"), "1") << "kept until marked";
  cache_->SetDirty("param");
  EXPECT_EQ(Value(*params, "debug"), "2");
}

TEST_F(CParamTest, RequestsReadTheEngineParametersAfterTheirOwn) {
  UseParams(Text("disable_compression", "1") + Text("debug", "engine"));
  const refptr<GHttpRequest> before = new GHttpRequest(GThread::Current(true), false);
  EXPECT_FALSE(before->GetParam("debug")) << "none before the engine has its parameters";
  global_->InitParameters();
  const refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), false);
  EXPECT_EQ(request->GetParam("debug")->GetCStr(), "engine");
  request->SetParam("debug", ZenItem::String("request").get());
  EXPECT_EQ(request->GetParam("debug")->GetCStr(), "request") << "a value of the request alone comes first";
  EXPECT_EQ(request->GetParam("disable_compression")->GetCStr(), "1");
  EXPECT_FALSE(request->GetParam("missing"));
  // This request was built before the parameters existed, so the engine's set is consulted at
  // lookup and not copied at construction. It also shows that the other request's own "debug"
  // stayed there.
  EXPECT_EQ(before->GetParam("debug")->GetCStr(), "engine") << "taken once the engine has them";
}

TEST_F(CParamTest, TheSectionEscapesKeysAndValues) {
  UseParams(Text("<b>", "<img src=x>") + Text("plain", "a&b"));
  const refptr<GCParam> params = new GCParam("param", false);
  cache_->InsertObj(params.get());
  params->ReadValues();
  refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
  params->Display(request.get(), 0);
  const std::string page = request->GetOutput().c_str();
  // If the heading is missing, find gives npos and substr throws std::out_of_range, which fails
  // the test here.
  const std::string section = page.substr(page.find("\nGCParam data:\n"));
  EXPECT_NE(section.find("  Hash has 2 entries in 8 buckets.\n"), std::string::npos) << section;
  // The padding counts the key before escaping: "<b>" with 3 characters gets two more blanks than
  // "plain" with 5.
  EXPECT_NE(section.find("    &lt;b&gt;                  = &lt;img src=x&gt;\n"), std::string::npos) << section;
  EXPECT_NE(section.find("    plain                = a&amp;b\n"), std::string::npos) << section;
  EXPECT_EQ(section.find("<img"), std::string::npos);
  EXPECT_EQ(section.substr(section.size() - 8), "--END--\n");
}

}  // namespace
