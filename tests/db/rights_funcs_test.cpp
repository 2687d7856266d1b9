// The built-ins of the access model on the identities, groups and rights
// of a real database (SQLite and PostgreSQL): access letters, plain and
// detailed; rights labels and hashes of path lists; group lists with a
// cycle; the members of nested and of large groups; and the failures
// without the cached objects.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "tests/db/ident_fixture.h"

namespace testing_support {
namespace {

// A value as text: a list as "(name=item, ...)" (items without a name
// without "name="), anything else as its text.
std::string DescribeValue(const ZenItem& item) {
  const ZenList* list = item.GetList();
  if (!list) return item.GetCStr().c_str();
  std::string text = "(";
  for (int i = 0; i < list->Count(); ++i) {
    if (i > 0) text += ", ";
    const ZenItem& member = *list->At(i);
    if (!member.GetName().IsEmpty()) text += std::string(member.GetName().c_str()) + "=";
    // Nested lists recurse, so a list holding one unnamed list shows double parentheses, as in
    // "group_rights=((mode=W, id=7, name=g7))".
    text += DescribeValue(member);
  }
  return text + ")";
}

// Calls the built-ins by name against a small set of users, groups and rights rows. The fixture
// keeps references to the identity and rights objects, so a test can log an identity in or take an
// object out of the cache and put it back.
class RightsFuncTest : public IdentDbTest {
 protected:
  void SetUp() override {
    IdentDbTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // inserts would run on a fixture that is not ready.
    if (HasFatalFailure()) return;
    // User 5 in the groups 3, 7, 8 and 9; group 3 in group 20 and group 20
    // in group 3 (a cycle); 30 and 31 without rows; the groups 40 > 41 > 42
    // > (43, 44) nested three levels deep.
    Sql({"INSERT INTO ident VALUES (5, 'ann', NULL, 'user')", "INSERT INTO ident VALUES (6, 'bob', NULL, 'user')",
         "INSERT INTO ident VALUES (30, 'carl', NULL, 'user')", "INSERT INTO ident VALUES (31, 'dora', NULL, 'user')",
         "INSERT INTO ident VALUES (3, 'g3', NULL, 'group')", "INSERT INTO ident VALUES (7, 'g7', NULL, 'group')",
         "INSERT INTO ident VALUES (8, 'g8', NULL, 'group')", "INSERT INTO ident VALUES (9, 'g9', NULL, 'group')",
         "INSERT INTO ident VALUES (20, 'g20', NULL, 'group')",
         "INSERT INTO group_members VALUES (3, 5)", "INSERT INTO group_members VALUES (7, 5)",
         "INSERT INTO group_members VALUES (8, 5)", "INSERT INTO group_members VALUES (9, 5)",
         "INSERT INTO group_members VALUES (20, 3)", "INSERT INTO group_members VALUES (3, 20)",
         "INSERT INTO group_members VALUES (40, 41)", "INSERT INTO group_members VALUES (41, 42)",
         "INSERT INTO group_members VALUES (42, 43)", "INSERT INTO group_members VALUES (42, 44)",
         // Own R against the group's W.
         "INSERT INTO rights VALUES (5, 'R', '/a')", "INSERT INTO rights VALUES (7, 'W', '/a')",
         // Two groups, D and R, no own row.
         "INSERT INTO rights VALUES (8, 'D', '/b')", "INSERT INTO rights VALUES (9, 'R', '/b')",
         "INSERT INTO rights VALUES (6, 'R', '/')", "INSERT INTO rights VALUES (6, 'W', '/Shop')"});
    ident_ = MakeIdent();
    rights_ = MakeRights();
  }

  // The result as "<type>: <value as DescribeValue writes it>".
  std::string Value(const char* name, const std::vector<refptr<ZenItem>>& arguments) {
    // The type name in front keeps an undef result ("undef: ") apart from an empty string
    // ("string: ").
    const refptr<ZenItem> result = CallFunction(name, arguments);
    return std::string(result->TypeName()) + ": " + DescribeValue(*result);
  }
  static refptr<ZenItem> Paths(const std::vector<const char*>& paths) {
    refptr<ZenItem> list = ZenItem::List();
    for (const char* path : paths) list->ListAdd(*ZenItem::String(path), GStr(), true);
    return list;
  }

  refptr<GCIdentity> ident_;
  refptr<GCRights> rights_;
};

using FuncArgs = std::vector<refptr<ZenItem>>;
refptr<ZenItem> Text(const char* text) { return ZenItem::String(text); }
// Ids are passed as doubles, which also lets a case use NAN as an identity.
refptr<ZenItem> Num(double number) { return ZenItem::Number(number); }
refptr<ZenItem> Truth(bool value) { return ZenItem::Bool(value); }

// On /a the own R of user 5 beats the W of group 7. On /b there is no own row, and the R of group
// 9 wins over the D of group 8. /shop/cart inherits the W of /Shop, so case does not matter;
// doubled slashes and the query string do not count either. Where no row applies, or the identity
// is unknown, the letter is D.
TEST_P(RightsFuncTest, PathAccessGivesTheEffectiveLetter) {
  const struct {
    const char* path;
    double identity;
    const char* letter;
  } cases[] = {
      {"/a", 5, "R"},         {"//a", 5, "R"},         {"/a//b//", 5, "R"},   {"/A?x=1", 5, "R"},
      {"/b", 5, "R"},         {"/zzz", 5, "D"},        {"/shop/cart", 6, "W"}, {"/anything", 6, "R"},
      {"/a", 30, "D"},        {"/a", 99, "D"},         {"/a", NAN, "D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value("path_access", {Text(c.path), Num(c.identity)}), std::string("string: ") + c.letter)
        << c.path << " " << c.identity;
  }
  // Without an identity: the one logged in on the request, else none.
  GHttpRequest* request = GThread::Current(true)->GetRequest();
  EXPECT_EQ(Value("path_access", {Text("/shop")}), "string: D");
  // From here the request carries identity 6, so the same call without an id answers with bob's W
  // on /Shop instead of D.
  request->GetIdentity(ident_->Find(6).get());
  EXPECT_EQ(Value("path_access", {Text("/shop")}), "string: W");
  request->GetIdentity(nullptr);
}

// "mode" is the identity's own letter and is left out when it has no row for the path;
// "group_rights" has one entry for each group with a row there. Both belong to the exact path:
// /b/c inherits R from /b but shows only the resulting mode.
TEST_P(RightsFuncTest, DetailedPathAccessNamesOwnAndGroupLetters) {
  const struct {
    const char* path;
    double identity;
    const char* detail;
  } cases[] = {
      {"/a", 5, "(mode=R, group_rights=((mode=W, id=7, name=g7)), resulting_mode=R)"},
      {"/b", 5, "(group_rights=((mode=R, id=9, name=g9), (mode=D, id=8, name=g8)), resulting_mode=R)"},
      {"/b/c", 5, "(resulting_mode=R)"},
      {"/", 6, "(mode=R, resulting_mode=R)"},
      {"/a", 30, "(resulting_mode=D)"},
      {"/a", 99, "(resulting_mode=D)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value("path_access", {Text(c.path), Num(c.identity), Truth(true)}), std::string("list: ") + c.detail)
        << c.path << " " << c.identity;
  }
  EXPECT_EQ(Value("path_access", {Text("/a"), Num(5), Truth(false)}), "string: R");
}

// With a path list the hash covers one "path: letter" line for each path, in the order given and
// with the path as written, so /A keeps its capital while getting the letter of /a. Without a list
// it covers the identity's whole rights set.
TEST_P(RightsFuncTest, RightsHashLabelsSetsAndHashesPathLists) {
  // Python: hashlib.sha256(b"/a: R\n/b: R\n/zzz/y: D\n/A: R\n").hexdigest().
  const std::string listed = "string: 2c1d02a7722755ab9fb72b97f69f5879a3f8cde8018438a8ee999c3235678055";
  const refptr<ZenItem> paths = Paths({"/a", "/b", "/zzz/y", "/A"});
  EXPECT_EQ(Value("rights_hash", {Num(5), paths}), listed);
  // The list and the identity are accepted in either order.
  EXPECT_EQ(Value("rights_hash", {paths, Num(5)}), listed);
  // An empty list contributes no lines, so its hash equals that of an empty rights set.
  EXPECT_EQ(Value("rights_hash", {Paths({}), Num(5)}), std::string("string: ") + GCRights::kEmptySetHash);
  // Identities with equal rights share the label; the label is the hash of
  // the whole set.
  EXPECT_EQ(Value("rights_hash", {Num(30)}), Value("rights_hash", {Num(31)}));
  EXPECT_EQ(Value("rights_hash", {Num(30)}), std::string("string: ") + GCRights::kEmptySetHash);
  // Python: hashlib.sha256(b"/a:R/b:R").hexdigest(), the sorted entries of
  // the set.
  EXPECT_EQ(Value("rights_hash", {Num(5)}),
            "string: 470291ccae6eb2bbcc64b4b6177c474671cced1945e703e5d3df5849517e1502");
  EXPECT_NE(Value("rights_hash", {Num(5)}), Value("rights_hash", {Num(6)}));
  // No identity: undef.
  EXPECT_EQ(Value("rights_hash", {}), "undef: ");
  // Identity 99 has no ident row, which counts as no identity; identity 30 above exists without
  // rights and does get a hash.
  EXPECT_EQ(Value("rights_hash", {Num(99)}), "undef: ");
  EXPECT_EQ(Value("rights_hash", {paths}), "undef: ");
  // The logged-in identity.
  GHttpRequest* request = GThread::Current(true)->GetRequest();
  // Once identity 5 is on the request, the calls without an id give the same hashes as those that
  // name it.
  request->GetIdentity(ident_->Find(5).get());
  EXPECT_EQ(Value("rights_hash", {paths}), listed);
  EXPECT_EQ(Value("rights_hash", {}), Value("rights_hash", {Num(5)}));
  request->GetIdentity(nullptr);
}

// The identity comes first unless the second argument is false, then its groups. User 5 reaches
// group 20 through group 3; group 20 leads back to 3, which is not listed again. An id without an
// ident row gives an empty string, not the id itself.
TEST_P(RightsFuncTest, GroupsAreFoundThroughACycle) {
  const struct {
    const char* name;
    FuncArgs args;
    const char* text;
  } cases[] = {
      {"groups", {Num(5)}, "5,3,7,8,9,20"},
      {"groups", {Num(5), Truth(true)}, "5,3,7,8,9,20"},
      {"groups", {Num(5), Truth(false)}, "3,7,8,9,20"},
      {"groups", {Num(3)}, "3,20"},
      {"groups", {Num(30)}, "30"},
      {"groups", {Num(30), Truth(false)}, ""},
      {"groups", {Num(999)}, ""},
      {"group_names", {Num(5)}, "ann, g3, g7, g8, g9, g20"},
      {"group_names", {Num(5), Truth(false)}, "g3, g7, g8, g9, g20"},
      {"group_names", {Num(30)}, "carl"},
      {"group_names", {Num(999)}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value(c.name, c.args), std::string("string: ") + c.text) << c.name << " " << DescribeValue(*c.args[0]);
  }
  // The second argument is a bool: an undef one matches no row.
  ZenItem args(ZenItemData::NewList());
  args.ListAdd(*Num(5), GStr(), true);
  args.ListAdd(ZenItem(), GStr(), true);
  ZenItem result;
  // Call is used directly because its return value tells whether the arguments matched a row.
  EXPECT_FALSE(global_->ZenFuncPtr()->Call("groups", result, args));
}

// The list starts with the group itself and goes down level by level, each id once: group 20 gives
// 3, then 3's members 5 and 20, of which 20 is already listed. An id without members gives just
// itself, even 999, which has no ident row.
TEST_P(RightsFuncTest, GroupMembersAreFoundLevelByLevel) {
  const struct {
    double gid;
    const char* members;
  } cases[] = {
      {40, "40,41,42,43,44"}, {42, "42,43,44"}, {44, "44"}, {3, "3,5,20"}, {20, "20,3,5"}, {999, "999"},
  };
  for (const auto& c : cases) EXPECT_EQ(Value("group_members", {Num(c.gid)}), std::string("string: ") + c.members);
  // With group members switched off the result is an empty string: even the group's own id is
  // missing, and it is not undef.
  global_->SetHaveGroupMembers(false);
  EXPECT_EQ(Value("group_members", {Num(40)}), "string: ");
}

TEST_P(RightsFuncTest, GroupMembersOfALargeLevelEnd) {
  // Group 50 with 10,000 members, one of which has group 50 and group 51
  // as its members.
  std::vector<std::string> statements = {"DROP TABLE IF EXISTS digits", "CREATE TABLE digits (n integer)"};
  // Ten digits joined with themselves four times give 10,000 rows from one INSERT: the digits 1,
  // 2, 3 and 4 make member 101234, and the range runs from 100000 to 109999.
  for (int n = 0; n < 10; ++n) statements.push_back("INSERT INTO digits VALUES (" + std::to_string(n) + ")");
  statements.push_back(
      "INSERT INTO group_members SELECT 50, 100000 + d1.n * 1000 + d2.n * 100 + d3.n * 10 + d4.n "
      "FROM digits d1, digits d2, digits d3, digits d4");
  // This row closes a cycle from the last member back to group 50, so the search ends only if ids
  // already found are not followed again.
  statements.push_back("INSERT INTO group_members VALUES (109999, 50)");
  statements.push_back("INSERT INTO group_members VALUES (109999, 51)");
  statements.push_back("DROP TABLE digits");
  Sql(statements);
  const std::string text = CallFunction("group_members", {Num(50)})->GetCStr().c_str();
  std::vector<std::string> ids;
  // The bound is <= so that an empty piece after a last comma would count as an id and spoil the
  // total. The last piece sets start to size + 1, which ends the loop.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    ids.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Group 50, its 10,000 members and 51 make 10,002; 50 is not repeated although it is also a
  // member of 109999.
  ASSERT_EQ(ids.size(), 10002u);
  EXPECT_EQ(ids.front(), "50");
  EXPECT_EQ(ids[1], "100000");
  EXPECT_EQ(ids[10000], "109999");
  // 51 is found one level below the 10,000 members, so it comes after all of them.
  EXPECT_EQ(ids.back(), "51");
}

// Rights are switched off while both cached objects stay in place, so the answer is undef and not
// the D001 error of a missing object.
TEST_P(RightsFuncTest, WithoutRightsTheAnswerIsUndef) {
  global_->SetHaveRights(false);
  EXPECT_EQ(Value("path_access", {Text("/a"), Num(5)}), "undef: ");
  EXPECT_EQ(Value("path_access", {Text("/a"), Num(5), Truth(true)}), "undef: ");
  EXPECT_EQ(Value("rights_hash", {Num(5)}), "undef: ");
}

TEST_P(RightsFuncTest, MissingCachedObjectsAreD001) {
  // Gives the error as "code func table", or "none" when nothing was thrown, so that a failed
  // comparison shows what came instead.
  const auto failure = [&](const char* name, const FuncArgs& args) {
    const refptr<GErrMsg> message = CaughtMessage([&] { CallFunction(name, args); });
    if (!message) return std::string("none");
    return std::string(message->GetCode().c_str()) + " " + message->GetParam("func")->GetCStr().c_str() + " " +
           message->GetParam("table")->GetCStr().c_str();
  };
  // Only the identity object leaves the cache here; ident_ still holds a reference, so the same
  // object can be inserted again below.
  global_->GetCache()->RemoveObj(ident_.get());
  EXPECT_EQ(failure("path_access", {Text("/a"), Num(5), Truth(true)}), "D001 path_access ident");
  EXPECT_EQ(failure("rights_hash", {Num(5)}), "D001 rights_hash ident");
  // The error for groups names the function act_groups, not the name it was called by.
  EXPECT_EQ(failure("groups", {Num(5)}), "D001 act_groups ident");
  EXPECT_EQ(failure("group_names", {Num(5)}), "D001 group_names ident");
  // The identity object has to be back before the rights object is removed, otherwise the calls
  // below could fail on ident first.
  global_->GetCache()->InsertObj(ident_.get());
  global_->GetCache()->RemoveObj(rights_.get());
  EXPECT_EQ(failure("path_access", {Text("/a"), Num(5)}), "D001 path_access rights");
  EXPECT_EQ(failure("rights_hash", {Num(5)}), "D001 rights_hash rights");
}

// Every test above runs once on SQLite and once on PostgreSQL, so the expected texts and their
// order must hold on both.
INSTANTIATE_TEST_SUITE_P(Backends, RightsFuncTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         BackendName);

}  // namespace
}  // namespace testing_support
