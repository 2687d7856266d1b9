// The "run as" account of the engine settings, logged on through PAM with a
// private service directory and impersonated by the loading thread alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "common/base/scramble.h"
#include "platform/sysinfo.h"
#include "tests/host/settings_fixture.h"
#include "tests/thread_identity.h"

namespace testing_support {
namespace {

class RunAsTest : public SettingsTest {
 protected:
  // GTEST_SKIP returns from SetUp at once, so without root neither the base fixture is set up nor
  // a test body run.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "logons need root";
    SettingsTest::SetUp();
  }
};

TEST_F(RunAsTest, ThePermittedAccountRunsTheLoadingThreadOnlyUntilItReverts) {
  PamService pam(kPamPermit);
  UseKey(Text("RunAs", Scramble(".\\nobody:any password", nullptr).c_str()));
  // The two promises hold the loader between loading and reverting. While it waits, its identity
  // can be read from outside by thread id; once it had ended there would be nothing to read.
  std::promise<long> loaded;
  std::promise<void> checked;
  std::string after_revert;
  std::thread loader([&] {
    const GSettings settings(kModuleName, false, true);
    loaded.set_value(platform::CurrentThreadId());
    checked.get_future().wait();
    platform::RevertToSelf();
    after_revert = EffectiveUid();
  });
  const long tid = loaded.get_future().get();
  EXPECT_EQ("65534", EffectiveUid(tid));
  // The supplementary groups have to change along with the user, or the thread would keep root's
  // group rights.
  EXPECT_EQ("65534", TaskStatus("Groups", tid));
  EXPECT_EQ("0", EffectiveUid()) << "another thread stays root";
  checked.set_value();
  loader.join();
  EXPECT_EQ("0", after_revert);
  EXPECT_TRUE(global_->HasRunAsToken()) << "the engine keeps the token";
}

// A refused password, an unknown user and a foreign domain all give the same W017 with 0x52E, the
// Windows logon failure, so the message does not tell which part was wrong.
TEST_F(RunAsTest, ARefusedOrUnknownAccountIsALogonError) {
  const struct {
    const char* rules;
    std::string run_as;
  } cases[] = {
      {kPamDeny, "nobody:wrong"},
      {kPamPermit, "no_such_account_fennor:pw"},
      {kPamPermit, "elsewhere\\nobody:pw"},
  };
  for (const auto& test : cases) {
    PamService pam(test.rules);
    UseKey(Text("Run As", test.run_as));
    // Each load gets a thread of its own, joined before the PAM service of this pass goes away.
    std::thread([&] {
      const refptr<GErrMsg> message = CaughtMessage([] { GSettings(kModuleName, false, true); });
      EXPECT_EQ("W017", CodeText(message)) << test.run_as;
      EXPECT_EQ("LogonUser", ParamText(message, "winfunc")) << test.run_as;
      EXPECT_EQ("0x52E", ParamText(message, "resultcode")) << test.run_as;
      EXPECT_EQ("0", EffectiveUid());
    }).join();
    EXPECT_FALSE(global_->HasRunAsToken());
  }
}

TEST_F(RunAsTest, WithoutThePrivilegeTheLogonIsLoggedThenImpersonationFails) {
  PamService pam(kPamPermit);
  // The machine's own name counts as a local domain, unlike "elsewhere" above, so this logon gets
  // as far as the impersonation.
  const std::string host = platform::HostName();
  UseKey(Text("Run As", host + "\\nobody:pw"));
  std::thread([&] {
    // Linux keeps capabilities per thread, so the loss ends with this thread. The ASSERT leaves
    // only the lambda.
    ASSERT_TRUE(DropIdentityCapabilities());
    const refptr<GErrMsg> message = CaughtMessage([] { GSettings(kModuleName, false, true); });
    EXPECT_EQ("W017", CodeText(message));
    EXPECT_EQ("ImpersonateLoggedOnUser", ParamText(message, "winfunc"));
    // 0x522 is the Windows code for a privilege that is not held.
    EXPECT_EQ("0x522", ParamText(message, "resultcode"));
  }).join();
  EXPECT_NE(std::string::npos, ErrorLog().find("Unable to run as " + host +
                                               "\\nobody, because the current process user lacks the \"Act as part "
                                               "of the operating system\" right. "))
      << ErrorLog();
}

TEST_F(RunAsTest, WithoutTheLogonFlagTheAccountIsOnlyRead) {
  // No PAM service is set up, because with the third argument false the account text is kept but
  // not used.
  UseKey(Text("Run As", "nobody:pw"));
  const GSettings settings(kModuleName, false, false);
  EXPECT_EQ("nobody:pw", std::string(settings.GetRunAs().c_str()));
  EXPECT_EQ("0", EffectiveUid());
  EXPECT_FALSE(global_->HasRunAsToken());
}

}  // namespace
}  // namespace testing_support
