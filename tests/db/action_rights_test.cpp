// The built-in action's rights check on SQLite and PostgreSQL: a logged-in
// user whose effective mode on the path is 'D' or ' ' is denied, 'R' and
// 'W' pass on to the resource, and the request's rights text holds the
// letter; a session without an identity is denied where rights are kept.
#include <gtest/gtest.h>

#include <string>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/host/thread.h"
#include "common/request/action.h"
#include "common/request/httpreq.h"
#include "common/request/session.h"
#include "tests/db/ident_fixture.h"

namespace testing_support {
namespace {

class ActionRightsTest : public IdentDbTest {
 protected:
  void SetUp() override {
    IdentDbTest::SetUp();
    if (HasFatalFailure()) return;
    Sql({"INSERT INTO ident VALUES (5, 'ann', NULL, 'user')", "INSERT INTO rights VALUES (5, 'D', '/d')",
         "INSERT INTO rights VALUES (5, ' ', '/blank')", "INSERT INTO rights VALUES (5, 'R', '/r')",
         "INSERT INTO rights VALUES (5, 'W', '/w')"});
    ident_ = MakeIdent();
    rights_ = MakeRights();
  }

  // Runs the action for path on a request of a session (with the identity,
  // or none); the status it set, or the code of the error that ended it
  // (H015: the path was let through to a resource that is not there).
  std::string Outcome(const char* path, IdentityNode* identity, std::string* rights) {
    const refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
    request->SetMethod("GET");
    request->SetSession(refptr<GSession>(new GSession("abcdefghijklmno", "token", identity, 0)).get(), false);
    std::string outcome;
    try {
      GAction().RunAction(*request, path);
      outcome = request->GetStatus().c_str();
    } catch (GFatalExc* error) {
      GExcHolder hold(error);
      error->Handled();
      outcome = error->GetMessage()->GetCode().c_str();
    }
    *rights = request->GetRights().c_str();
    return outcome;
  }

  refptr<GCIdentity> ident_;
  refptr<GCRights> rights_;
};

TEST_P(ActionRightsTest, OnlyReadAndWriteRightsPass) {
  const refptr<IdentityNode> ann = ident_->FindByLogin("ann", "user");
  ASSERT_TRUE(ann);
  const struct {
    const char* path;
    const char* outcome;
    const char* rights;
  } cases[] = {
      {"/d/x.zml", "403 Access Denied", "D"},
      {"/blank/x.zml", "403 Access Denied", " "},
      {"/r/x.zml", "H015", "R"},
      {"/w/x.zml", "H015", "W"},
  };
  for (const auto& c : cases) {
    std::string rights;
    EXPECT_EQ(Outcome(c.path, ann.get(), &rights), c.outcome) << c.path;
    EXPECT_EQ(rights, c.rights) << c.path;
  }
  std::string rights;
  EXPECT_EQ(Outcome("/r/x.zml", nullptr, &rights), "403 Access Denied") << "a session without a user";
}

INSTANTIATE_TEST_SUITE_P(Backends, ActionRightsTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         BackendName);

}  // namespace
}  // namespace testing_support
