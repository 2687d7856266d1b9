// Logons over PAM with a private service directory, and the per-thread
// impersonation: only the calling thread changes, and it can go back.
#include "platform/logon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "platform/lasterror.h"
#include "platform/sysinfo.h"
#include "platform/winerror.h"
#include "tests/thread_identity.h"

namespace {

using testing_support::EffectiveUid;
using testing_support::PamService;
using testing_support::TaskStatus;

// Checks PAM logons and per-thread impersonation with the account nobody, so SetUp skips each test
// unless the process runs as root. Each test sets up a PamService first, obtains a LogonToken from
// LogonUser and then inspects it or hands it to ImpersonateLoggedOnUser. Refusals are read from
// GetLastError right after the call, on the thread that made it. Identity changes happen on worker
// threads, which leaves the main thread root for the tests that follow.
class LogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "logons need root";
  }
};

TEST_F(LogonTest, OnlyLocalAccountsWithAnAcceptedPasswordLogOn) {
  PamService pam(testing_support::kPamPermit);
  const std::string host = platform::HostName();
  std::string upper = host;
  // Turns ASCII letters into capitals ('a' 97 becomes 'A' 65), so the third case shows that the
  // domain matches the host name without regard to case.
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  const struct {
    std::string user;
    std::string domain;
    unsigned error;  // 0: the logon succeeds
  } cases[] = {
      {"nobody", "", 0},
      {"nobody", ".", 0},
      {"nobody", upper, 0},
      {"nobody", "elsewhere", platform::ERROR_LOGON_FAILURE},
      {"no_such_account_fennor", "", platform::ERROR_LOGON_FAILURE},
      {"", "", platform::ERROR_LOGON_FAILURE},
  };
  for (const auto& test : cases) {
    platform::LogonToken token;
    // Cleared so that an error left by the previous case cannot satisfy the check below.
    platform::SetLastError(0);
    const bool logged_on = platform::LogonUser(test.user, test.domain, "pw", &token);
    EXPECT_EQ(test.error == 0, logged_on) << test.domain << "\\" << test.user;
    if (test.error) {
      EXPECT_EQ(test.error, platform::GetLastError()) << test.domain << "\\" << test.user;
    }
    if (logged_on) {
      EXPECT_EQ(65534u, token.user);
      EXPECT_FALSE(token.groups.empty());
    }
  }
  PamService deny(testing_support::kPamDeny);
  platform::LogonToken token;
  // The same account and password logged on above, so this refusal comes from the PAM service.
  EXPECT_FALSE(platform::LogonUser("nobody", "", "pw", &token));
  EXPECT_EQ(platform::ERROR_LOGON_FAILURE, platform::GetLastError());
}

TEST_F(LogonTest, ImpersonationChangesOnlyTheCallingThreadUntilItReverts) {
  PamService pam(testing_support::kPamPermit);
  platform::LogonToken token;
  ASSERT_TRUE(platform::LogonUser("nobody", "", "", &token));
  const std::string own_groups = TaskStatus("Groups");
  std::promise<long> impersonating;
  std::promise<void> checked;
  std::string during;
  std::string groups_during;
  std::string after;
  std::string groups_after;
  std::thread worker([&] {
    EXPECT_TRUE(platform::ImpersonateLoggedOnUser(token));
    EXPECT_TRUE(platform::ImpersonateLoggedOnUser(token)) << "a second impersonation replaces the first";
    during = EffectiveUid();
    groups_during = TaskStatus("Groups");
    impersonating.set_value(platform::CurrentThreadId());
    // Holds the impersonation until the main thread has read this thread's uid from outside;
    // without the wait the thread could already have reverted.
    checked.get_future().wait();
    EXPECT_TRUE(platform::RevertToSelf());
    EXPECT_TRUE(platform::RevertToSelf()) << "reverting twice is harmless";
    after = EffectiveUid();
    groups_after = TaskStatus("Groups");
  });
  const long tid = impersonating.get_future().get();
  EXPECT_EQ("65534", EffectiveUid(tid));
  EXPECT_EQ("0", EffectiveUid()) << "the other threads stay root";
  checked.set_value();
  worker.join();
  EXPECT_EQ("65534", during);
  EXPECT_EQ("65534", groups_during);
  EXPECT_EQ("0", after);
  EXPECT_EQ(own_groups, groups_after);
}

TEST_F(LogonTest, WithoutTheCapabilitiesTheCallsLackThePrivilege) {
  PamService pam(testing_support::kPamPermit);
  platform::LogonToken token;
  ASSERT_TRUE(platform::LogonUser("nobody", "", "", &token));
  // Linux keeps capabilities per thread, so the drop ends with this thread. The token was obtained
  // before it, which lets the impersonation be tried at all.
  std::thread([&] {
    ASSERT_TRUE(testing_support::DropIdentityCapabilities());
    platform::LogonToken other;
    EXPECT_FALSE(platform::LogonUser("nobody", "", "", &other));
    EXPECT_EQ(platform::ERROR_PRIVILEGE_NOT_HELD, platform::GetLastError());
    EXPECT_FALSE(platform::ImpersonateLoggedOnUser(token));
    EXPECT_EQ(platform::ERROR_PRIVILEGE_NOT_HELD, platform::GetLastError());
    // Still uid 0: the refused call left the identity alone.
    EXPECT_EQ("0", EffectiveUid());
  }).join();
}

}  // namespace
