// Identities on SQLite and PostgreSQL: lookups by id and by login and type,
// group lists through chains, cycles and without memberships, the
// alternative login table, the display, and passwords read from the table.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/host/querylog.h"
#include "common/request/httpreq.h"
#include "tests/db/ident_fixture.h"

namespace testing_support {
namespace {

using IdentTest = IdentDbTest;

// Two rows share the login 'ann' and differ in type, so the type has to take part in the match:
// "user" must give id 5 and "group" id 6.
TEST_P(IdentTest, FindsByIdAndByLoginAndType) {
  Sql({"INSERT INTO ident VALUES (5, 'ann', 'a8d67cc15de8bb631ef8400f97023be1', 'user')",
       "INSERT INTO ident VALUES (6, 'ann', NULL, 'group')", "INSERT INTO ident VALUES (7, 'nopass', NULL, NULL)"});
  refptr<GCIdentity> ident = MakeIdent();
  refptr<IdentityNode> ann = ident->FindByLogin("ann", "user");
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->GetId(), 5);
  EXPECT_EQ(ann->GetPassword(), "a8d67cc15de8bb631ef8400f97023be1");
  EXPECT_TRUE(ann->CheckPassword("secret"));
  // The pointers are compared, not the fields: a repeated lookup by login and a lookup by id must
  // both hand back the node already loaded, not a second copy of it.
  EXPECT_EQ(ident->FindByLogin("ann", "user").get(), ann.get());
  EXPECT_EQ(ident->Find(5).get(), ann.get());

  refptr<IdentityNode> group = ident->FindByLogin("ann", "group");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->GetId(), 6);
  // A NULL password reads as empty text, yet an empty password must not pass the check, or an
  // identity without a password would accept a blank one.
  EXPECT_EQ(group->GetPassword(), "");
  EXPECT_FALSE(group->CheckPassword(""));

  refptr<IdentityNode> by_id = ident->Find(7);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->GetLogin(), "nopass");
  EXPECT_EQ(by_id->GetType(), "");
  // On the ordinary table an unknown id, or a known login with a type it lacks, gives a null
  // pointer and no exception.
  EXPECT_EQ(ident->Find(99), nullptr);
  EXPECT_EQ(ident->FindByLogin("ann", "robot"), nullptr);

  // A changed password is read again after a flush; the old one then fails.
  Sql({"UPDATE ident SET password = '69662270ec9cc03b523417533e063978' WHERE identity_id = 5"});
  // Without the flush the lookup below could be answered by the node loaded earlier, which still
  // holds the old password.
  ident->Flush();
  EXPECT_FALSE(ident->FindByLogin("ann", "user")->CheckPassword("secret"));
}

// A row of group_members is (group, member), so the groups of an identity are found by searching
// for it as the member and then repeating the search with the groups just found.
TEST_P(IdentTest, GroupListsFollowChainsAndCyclesOnce) {
  Sql({"INSERT INTO ident VALUES (10, 'ann', NULL, 'user')", "INSERT INTO ident VALUES (7, 'g7', NULL, 'group')",
       "INSERT INTO ident VALUES (3, 'g3', NULL, 'group')", "INSERT INTO ident VALUES (9, 'g9', NULL, 'group')",
       "INSERT INTO ident VALUES (20, 'bob', NULL, 'user')", "INSERT INTO ident VALUES (4, 'gx', NULL, 'group')",
       "INSERT INTO ident VALUES (5, 'gy', NULL, 'group')", "INSERT INTO ident VALUES (30, 'carl', NULL, 'user')",
       // ann -> 7 -> 3 -> 9: a chain found pass by pass.
       "INSERT INTO group_members VALUES (7, 10)", "INSERT INTO group_members VALUES (3, 7)",
       "INSERT INTO group_members VALUES (9, 3)",
       // bob -> 4 <-> 5: a cycle.
       "INSERT INTO group_members VALUES (4, 20)", "INSERT INTO group_members VALUES (5, 4)",
       "INSERT INTO group_members VALUES (4, 5)", "INSERT INTO group_members VALUES (20, 5)"});
  refptr<GCIdentity> ident = MakeIdent();
  // Ids are expected in the order the passes find them, logins in the order of their text: for 10
  // the ids are "7,3,9" but the logins "g3, g7, g9". For 20 the cycle leads from 5 back to 4 and
  // to 20 itself; neither may be listed again, and 20 must stay out of the list without self.
  const struct {
    int32_t id;
    const char* groups;
    const char* with_self;
    const char* logins;
    const char* logins_with_self;
  } cases[] = {
      {10, "7,3,9", "10,7,3,9", "g3, g7, g9", "ann, g3, g7, g9"},
      {20, "4,5", "20,4,5", "gx, gy", "bob, gx, gy"},
      {30, "", "30", "", "carl"},
  };
  for (const auto& c : cases) {
    refptr<IdentityNode> node = ident->Find(c.id);
    ASSERT_TRUE(node) << c.id;
    EXPECT_EQ(node->GetGroupIds(false), c.groups) << c.id;
    EXPECT_EQ(node->GetGroupIds(true), c.with_self) << c.id;
    EXPECT_EQ(node->GetGroupLogins(false), c.logins) << c.id;
    EXPECT_EQ(node->GetGroupLogins(true), c.logins_with_self) << c.id;
    node->CheckSanity();
  }
}

TEST_P(IdentTest, WithoutMembershipsOnlyTheOwnIdAndLogin) {
  Sql({"INSERT INTO ident VALUES (10, 'ann', NULL, 'user')", "INSERT INTO group_members VALUES (7, 10)",
       "DROP TABLE group_members"});
  // The flag must keep the lookup away from group_members altogether. The table no longer exists,
  // so a query on it would fail instead of giving an empty list.
  global_->SetHaveGroupMembers(false);
  refptr<IdentityNode> node = MakeIdent()->Find(10);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->GetGroupIds(false), "");
  EXPECT_EQ(node->GetGroupIds(true), "10");
  EXPECT_EQ(node->GetGroupLogins(true), "ann");
}

TEST_P(IdentTest, AlternativeTableMatchesPaddedLoginsAndCountsIds) {
  // The rows as a CHAR(8) column holds them, padded with blanks (SQLite
  // keeps what it is given).
  Sql({"INSERT INTO users_alt VALUES ('bob     ', 'a8d67cc15de8bb631ef8400f97023be1')",
       "INSERT INTO users_alt VALUES ('carol   ', NULL)"});
  refptr<GCIdentity> ident = MakeIdent("users_alt");
  refptr<IdentityNode> bob = ident->FindByLogin("bob", "user");
  ASSERT_TRUE(bob);
  // The alternative table has no id column, so the nodes get running numbers: bob 1, carol 2. The
  // stored login is eight characters wide, but it matches "bob" and is shown without its padding.
  EXPECT_EQ(bob->GetId(), 1);
  EXPECT_TRUE(bob->IsAlternative());
  EXPECT_TRUE(bob->CheckPassword("secret"));
  EXPECT_EQ(bob->GetGroupIds(true), "1");
  EXPECT_EQ(bob->GetGroupLogins(true), "bob");
  refptr<IdentityNode> carol = ident->FindByLogin("carol", "user");
  ASSERT_TRUE(carol);
  EXPECT_EQ(carol->GetId(), 2);
  EXPECT_EQ(ident->FindByLogin("dave", "user"), nullptr);
  // The number given to a node also works as its key, and leads to the same object as the login
  // does.
  EXPECT_EQ(ident->Find(1).get(), bob.get());
  // Numbers 1 and 2 are taken and the lookup of dave made no node, so 3 is unknown. In this mode
  // that raises W010, where the ordinary table gives a null pointer.
  refptr<GErrMsg> message = CaughtMessage([&] { ident->Find(3); });
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCode(), "W010");
}

TEST_P(IdentTest, DisplayListsEveryIdentity) {
  Sql({"INSERT INTO ident VALUES (10, 'ann', NULL, 'user')", "INSERT INTO ident VALUES (7, 'staff', NULL, 'group')",
       "INSERT INTO group_members VALUES (7, 10)"});
  refptr<GCIdentity> ident = MakeIdent();
  // The group list and the rights label are filled in first because the display shows both, as
  // "(10,7 = A)".
  ident->Find(10)->GetGroupIds(true);
  ident->Find(10)->SetRightsSet(GCRights::kEmptySetHash, "A");
  refptr<GHttpRequest> viewer = new GHttpRequest(GThread::Current(true), true);
  ident->Display(viewer.get(), 0);
  const std::string text = viewer->GetOutput().c_str();
  // The count is 1 although the table has two rows: only identity 10 was looked up, and group 7
  // appears just as a number in its list.
  EXPECT_NE(text.find("\nGCIdentity data:\n  Hash has 1 entries in 8 buckets.\n"
                      "    [user ]    10 ann                              (10,7 = A)\n--END--\n"),
            std::string::npos)
      << text;

  refptr<GCIdentity> alternative = MakeIdent("users_alt");
  refptr<GHttpRequest> second = new GHttpRequest(GThread::Current(true), true);
  alternative->Display(second.get(), 0);
  // Nothing was looked up through this object, so the end mark follows the mode line directly.
  EXPECT_NE(std::string(second->GetOutput().c_str()).find("  *** Zivav mode using table 'users_alt'\n--END--\n"),
            std::string::npos);
}

TEST_P(IdentTest, AFailedLookupRestoresTheInternalWorkFlag) {
  Sql({"DROP TABLE ident"});
  GHttpRequest* request = GThread::Current(true)->GetRequest();
  request->SetInternalWork(0);
  // This call stands outside Catch, so building the object must succeed without the table; it is
  // Find that has to fail. The flag was set to 0 beforehand so that a value left behind by the
  // failed lookup would show.
  refptr<GCIdentity> ident = MakeIdent();
  EXPECT_NE(Catch([&] { ident->Find(1); }), nullptr);
  EXPECT_EQ(request->GetInternalWork(), 0);
}

TEST_P(IdentTest, LoadsRunAsTheRequestsLoggedStatementsWithBoundTexts) {
  // A login with a quote reaches the table only as a bound text.
  Sql({"INSERT INTO ident VALUES (3, 'o''hara', 'pw', 'user')", "INSERT INTO ident VALUES (4, 'team', NULL, 'group')",
       "INSERT INTO group_members VALUES (4, 3)", "INSERT INTO rights VALUES (4, 'R', '/docs')"});
  global_->SetQueryLog(std::make_unique<DBQueryLog>());
  GHttpRequest* request = GThread::Current(true)->GetRequest();
  // A minimum duration of 0 lets even the fastest statements into the log.
  request->SetParam("querylog_min_duration", ZenItem::String("0").get());
  refptr<GCIdentity> ident = MakeIdent();
  refptr<GCRights> rights = MakeRights();
  const refptr<IdentityNode> node = ident->FindByLogin("o'hara", "user");
  // The checks wait until the parameter is reset, because a failed ASSERT leaves the test at once;
  // hence the null test here. The right belongs to group 4 and path "/docs", so identity 3 gets it
  // for "/docs/a" through its membership and the parent path.
  const refptr<RightList> docs = node ? rights->Find(3, "/docs/a", true) : nullptr;
  request->SetParam("querylog_min_duration", nullptr);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->GetId(), 3);
  EXPECT_EQ(node->GetGroupLogins(true), "o'hara, team");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->GetMode(), 'R');
  std::string logged;
  for (const DBQueryLogRow& row : global_->GetQueryLog()->GetRows()) logged += std::string(row.query.c_str()) + "\n";
  // Login and type appear as placeholders, while ids stand in the text: the groups of 3, the login
  // of group 4, then the rights of both.
  for (const char* part : {"\"login\" = ? AND \"type\" = ?", "FROM \"group_members\" WHERE \"member_id\" IN (3)",
                           "FROM \"ident\" WHERE \"identity_id\" IN (4)", "FROM \"rights\" WHERE \"identity_id\" IN (3,4)"}) {
    EXPECT_NE(logged.find(part), std::string::npos) << part << " not in\n" << logged;
  }
}

// Each test runs once per backend. The PostgreSQL run fails rather than skips if the server is not
// running, since SetUp asserts it.
INSTANTIATE_TEST_SUITE_P(Backends, IdentTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

}  // namespace
}  // namespace testing_support
