// Access rights on SQLite and PostgreSQL: merging own and group rows,
// inheriting along paths, the labels of the rights sets across flushes, the
// display, and a failed load that leaves no entries behind.
#include <gtest/gtest.h>

#include <string>

#include "common/request/httpreq.h"
#include "tests/db/ident_fixture.h"

namespace testing_support {
namespace {

class RightsTest : public IdentDbTest {
 protected:
  void SetUp() override {
    IdentDbTest::SetUp();
    if (HasFatalFailure()) return;
    // User 5 in the groups 3, 7, 8 and 9; user 6 with a row for the root;
    // 30 and 31 without rows.
    Sql({"INSERT INTO ident VALUES (5, 'ann', NULL, 'user')", "INSERT INTO ident VALUES (6, 'bob', NULL, 'user')",
         "INSERT INTO ident VALUES (30, 'carl', NULL, 'user')", "INSERT INTO ident VALUES (31, 'dora', NULL, 'user')",
         "INSERT INTO ident VALUES (3, 'g3', NULL, 'group')", "INSERT INTO ident VALUES (7, 'g7', NULL, 'group')",
         "INSERT INTO ident VALUES (8, 'g8', NULL, 'group')", "INSERT INTO ident VALUES (9, 'g9', NULL, 'group')",
         "INSERT INTO group_members VALUES (3, 5)", "INSERT INTO group_members VALUES (7, 5)",
         "INSERT INTO group_members VALUES (8, 5)", "INSERT INTO group_members VALUES (9, 5)",
         // Own R against the group's W.
         "INSERT INTO rights VALUES (5, 'R', '/a')", "INSERT INTO rights VALUES (7, 'W', '/a')",
         // Two groups, D and R, no own row.
         "INSERT INTO rights VALUES (8, 'D', '/b')", "INSERT INTO rights VALUES (9, 'R', '/b')",
         // A group row without a mode.
         "INSERT INTO rights VALUES (7, ' ', '/c')",
         // An own D read after a group's W (group 3 sorts first).
         "INSERT INTO rights VALUES (3, 'W', '/d')", "INSERT INTO rights VALUES (5, 'D', '/d')",
         "INSERT INTO rights VALUES (6, 'R', '/')", "INSERT INTO rights VALUES (6, 'W', '/Shop')"});
    ident_ = MakeIdent();
    rights_ = MakeRights();
  }

  std::string Modes(int32_t identity, const char* path) {
    refptr<RightList> entry = rights_->Find(identity, path, true);
    if (!entry) return "none";
    return std::string{entry->GetMemberMode(), entry->GetRealMode(), entry->GetMode()};
  }

  refptr<GCIdentity> ident_;
  refptr<GCRights> rights_;
};

TEST_P(RightsTest, OwnAndGroupRowsMergeAndPathsInherit) {
  const struct {
    int32_t identity;
    const char* path;
    const char* modes;  // member, real, resulting
  } cases[] = {
      {5, "/a", "WRR"},
      {5, "/A", "WRR"},
      {5, "/b", "R R"},
      {5, "/c", "  D"},
      {5, "/d", "WDD"},
      {5, "/a/b/c?x=/d", "WRR"},
      {5, "/zzz/y", "  D"},
      {6, "/nothing/here", " RR"},
      {6, "/shop/cart", " WW"},
      {30, "/a", "  D"},
      {99, "/a", "  D"},
      {0, "/a", "  D"},
  };
  for (const auto& c : cases) EXPECT_EQ(Modes(c.identity, c.path), c.modes) << c.identity << " " << c.path;
  EXPECT_EQ(rights_->GetMode(5, "/a/x"), 'R');
  EXPECT_EQ(rights_->GetMode(99, "/"), 'D');
  EXPECT_EQ(rights_->Find(5, "/a", false).get(), rights_->Find(5, "/A?q", false).get());
  EXPECT_EQ(rights_->Find(5, "/a/b", false), nullptr);

  refptr<RightList> a = rights_->Find(5, "/a", false);
  ASSERT_TRUE(a->GetMembers());
  EXPECT_EQ(a->GetMembers()->GetIdentity(), 7);
  EXPECT_EQ(a->GetMembers()->GetNext(), nullptr);
  EXPECT_EQ(rights_->Find(5, "/c", false)->GetMembers(), nullptr);
}

TEST_P(RightsTest, RightsSetsAreLabelledOnceAndKeptAcrossFlushes) {
  refptr<IdentityNode> ann = ident_->Find(5);
  EXPECT_EQ(ann->GetRightsLabel(), "B");
  // Computed with Python: sha256(b"/a:R/b:R/c:D/d:D"); the dummy root is
  // not part of it.
  EXPECT_EQ(ann->GetRightsHash(), "b81e6ab1f528745bb607b6575c0070cb9ed59df11027c87819bfa103c0d15b41");
  EXPECT_EQ(rights_->Find(5, "/", false)->GetLabel(), "B");
  EXPECT_EQ(ident_->Find(30)->GetRightsLabel(), "A");
  EXPECT_EQ(ident_->Find(31)->GetRightsLabel(), "A");
  EXPECT_EQ(ident_->Find(31)->GetRightsHash(), GCRights::kEmptySetHash);
  EXPECT_EQ(ident_->Find(6)->GetRightsLabel(), "C");
  EXPECT_EQ(ident_->FindEquivalent("C")->GetId(), 6);
  EXPECT_EQ(ident_->FindEquivalent("Q"), nullptr);

  refptr<GHttpRequest> viewer = new GHttpRequest(GThread::Current(true), true);
  rights_->Display(viewer.get(), 0);
  const std::string text = viewer->GetOutput().c_str();
  EXPECT_NE(text.find("    MEMB REAL RES   ID PATH\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    [W]  [R]  [R]    5 /a                                       \n"), std::string::npos) << text;
  EXPECT_NE(text.find("    [ ]  [ ]  [D]    5 /                                        B\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    SHA256 HASH                                                      LABEL    EQUIV. USER\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(std::string("    ") + GCRights::kEmptySetHash + " A             31\n"), std::string::npos)
      << text;

  // A flush drops the entries, not the sets: the labels come back.
  rights_->Flush();
  ident_->Flush();
  EXPECT_EQ(ident_->Find(6)->GetRightsLabel(), "C");
  EXPECT_EQ(ident_->Find(5)->GetRightsLabel(), "B");
  EXPECT_EQ(ident_->Find(30)->GetRightsLabel(), "A");
}

TEST_P(RightsTest, AFailedLoadLeavesNoEntries) {
  GHttpRequest* request = GThread::Current(true)->GetRequest();
  request->SetInternalWork(0);
  Sql({"DROP TABLE rights"});
  EXPECT_NE(Catch([&] { rights_->Find(5, "/a", true); }), nullptr);
  EXPECT_EQ(request->GetInternalWork(), 0);
  refptr<GHttpRequest> viewer = new GHttpRequest(GThread::Current(true), true);
  rights_->Display(viewer.get(), 0);
  EXPECT_NE(std::string(viewer->GetOutput().c_str()).find("\nGCRights data:\n  Hash has 0 entries"),
            std::string::npos);

  Sql({"CREATE TABLE rights (identity_id integer, mode varchar(1), path varchar(255))",
       "INSERT INTO rights VALUES (5, 'W', '/a')"});
  EXPECT_EQ(rights_->GetMode(5, "/a/b"), 'W');
}

INSTANTIATE_TEST_SUITE_P(Backends, RightsTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

}  // namespace
}  // namespace testing_support
