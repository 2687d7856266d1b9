// Sessions and logins with identities read from a real database: logging in
// through the built-in "passwd_check", the identity a found session holds brought up to
// date, a session whose identity is no user destroyed, and the lists of
// sessions by user.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/request/httpreq.h"
#include "common/request/session.h"
#include "tests/db/ident_fixture.h"
#include "tests/gstr_print.h"

namespace testing_support {
namespace {

// The stored password of "ann": the suffixed MD5 form of "secret" (Python's
// hashlib.md5 of "secret/Zorovuv/Derara Textile").
constexpr const char* kAnnPassword = "a81892434eddf7ca821e1ae6d0997946";

class SessionIdentTest : public IdentDbTest {
 protected:
  void SetUp() override {
    IdentDbTest::SetUp();
    Sql({std::string("INSERT INTO ident VALUES (5, 'ann', '") + kAnnPassword + "', 'user')",
         std::string("INSERT INTO ident VALUES (6, 'staff', '") + kAnnPassword + "', 'group')",
         "INSERT INTO ident VALUES (7, 'bob', NULL, 'user')"});
    ident_ = MakeIdent();
  }
  void TearDown() override {
    ident_ = nullptr;
    IdentDbTest::TearDown();
  }

  static std::vector<std::string> Ids(const refptr<ZenItem>& list) {
    std::vector<std::string> ids;
    for (int i = 0; i < list->GetList()->Count(); ++i) ids.push_back(list->GetList()->At(i)->GetCStr().c_str());
    return ids;
  }

  refptr<GCIdentity> ident_;
};

TEST_P(SessionIdentTest, LoginAsksPasswdCheckAndBindsTheIdentity) {
  const refptr<GHttpRequest> request = new GHttpRequest(nullptr, false);
  const struct {
    const char* user;
    const char* password;
    bool logged_in;
  } cases[] = {
      {"ann", "secret", true}, {"ann", "wrong", false}, {"", "secret", false}, {"staff", "secret", false},
  };
  for (const auto& c : cases) {
    request->GetIdentity(ident_->Find(7).get());
    EXPECT_EQ(request->Login(c.user, c.password), c.logged_in) << c.user << "/" << c.password;
    if (c.logged_in) {
      ASSERT_TRUE(request->GetIdentity()) << c.user;
      EXPECT_EQ(request->GetIdentity()->GetLogin(), "ann");
    } else {
      EXPECT_EQ(request->GetIdentity(), nullptr) << "the identity is dropped first: " << c.user;
    }
  }
  // Without the identity cache the built-in fails; the login fails with it.
  global_->GetCache()->RemoveObj(ident_.get());
  EXPECT_FALSE(request->Login("ann", "secret")) << "passwd_check failed";
  global_->GetCache()->InsertObj(ident_.get());
  global_->SetHaveIdentities(false);
  EXPECT_FALSE(request->Login("ann", "secret")) << "an engine without identities";
}

TEST_P(SessionIdentTest, FoundSessionsKeepOnlyUserIdentitiesUpToDate) {
  GSessionManager& manager = *global_->GetSessionManager();
  const refptr<IdentityNode> ann = ident_->FindByLogin("ann", "user");
  const refptr<GSession> user_session = manager.Create(ann.get(), 0);
  const refptr<GSession> group_session = manager.Create(ident_->FindByLogin("staff", "group").get(), 0);
  const refptr<GSession> anonymous = manager.Create(nullptr, 0);

  EXPECT_EQ(manager.Find(user_session->GetId(), GSessionManager::kLookUp).get(), user_session.get());
  EXPECT_EQ(user_session->GetIdentity().get(), ann.get());
  ident_->Flush();
  ASSERT_TRUE(manager.Find(user_session->GetId(), GSessionManager::kLookUp));
  EXPECT_NE(user_session->GetIdentity().get(), ann.get()) << "the identity read again";
  EXPECT_EQ(user_session->GetIdentity()->GetId(), 5);

  EXPECT_EQ(manager.Find(group_session->GetId(), GSessionManager::kTouch).get(), nullptr);
  EXPECT_EQ(group_session->GetDestroyed(), global_->GetNow());

  EXPECT_EQ(Ids(manager.ListByUser("ANN")), std::vector<std::string>{user_session->GetId().c_str()});
  EXPECT_EQ(Ids(manager.ListByUser("")), std::vector<std::string>{anonymous->GetId().c_str()});
  EXPECT_EQ(Ids(manager.ListAll()).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Backends, SessionIdentTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         BackendName);

}  // namespace
}  // namespace testing_support
