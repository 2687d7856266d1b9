// Access rights without a database: labels of the rights sets, the order and
// hash of the texts, the surrogate root of identity 0, and the dirty marking
// of the object and of its users.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cache/c_rights.h"
#include "tests/cache/cache_fixture.h"

namespace {

// A stands for zero, so 26 is 1 * 26 + 0 and gives "BA", not "AA" as in spreadsheet columns. 51 is
// 1 * 26 + 25, "BZ", and 676 is 26 * 26, "BAA".
TEST(RightsLabels, CountInBaseTwentySixWithAAsZero) {
  const struct {
    size_t n;
    const char* label;
  } cases[] = {{0, "A"}, {1, "B"}, {25, "Z"}, {26, "BA"}, {27, "BB"}, {51, "BZ"}, {52, "CA"}, {676, "BAA"}};
  for (const auto& c : cases) EXPECT_EQ(GCRights::LabelOf(c.n), c.label) << c.n;
}

TEST(RightsLabels, SetsKeepTheirLabelsAndTheLastEquivalentUser) {
  refptr<GCRights> rights = new GCRights("rights", nullptr);
  EXPECT_EQ(rights->MakeRightsSet(GCRights::kEmptySetHash, 9), "A");
  // The empty set took "A", so these 25 sets take "B" to "Z" and the next new one has number 26,
  // "BA".
  for (int i = 1; i < 26; ++i) rights->MakeRightsSet(GStr::Printf("set%d", i), i);
  EXPECT_EQ(rights->MakeRightsSet("twenty-seventh", 100), "BA");
  // A known hash gets its old label back even for another user: "set3" was number 3, hence "D".
  // Flush must not renumber the sets either.
  EXPECT_EQ(rights->MakeRightsSet("set3", 200), "D");
  rights->Flush();
  EXPECT_EQ(rights->MakeRightsSet("twenty-seventh", 300), "BA");
}

TEST(RightsHash, TextsSortAsUnsignedBytesAndHashWithoutSeparator) {
  // Computed with Python: sha256(b"".join(sorted(texts))).
  std::vector<GStr> texts = {"b:R", "B:W", "/a:D", "\xe9:R", "a:W", "/A:R"};
  // HashOfTexts sorts the vector it is given, which the next check relies on. The text starting
  // with 0xE9 comes last; compared as signed characters it would come first.
  EXPECT_EQ(GCRights::HashOfTexts(texts), "2e85f2ca0c0e9d065c11d90a7ceecba4c173ee10583fd55a347dc93521c4e9c4");
  EXPECT_EQ(texts, (std::vector<GStr>{"/A:R", "/a:D", "B:W", "a:W", "b:R", "\xe9:R"}));
  std::vector<GStr> none;
  EXPECT_EQ(GCRights::HashOfTexts(none), GCRights::kEmptySetHash);
}

using RightsObjectTest = CacheTest;

TEST_F(RightsObjectTest, IdentityZeroInheritsASurrogateRootWithD) {
  refptr<GCRights> rights = new GCRights("rights", nullptr);
  EXPECT_EQ(rights->GetMode(0, "/a/b?x=1"), 'D');
  EXPECT_EQ(rights->Find(0, "/a", false), nullptr);
  refptr<RightList> surrogate = rights->Find(0, "", false);
  ASSERT_TRUE(surrogate);
  // Both the root's own mode and its member mode are blank, so the D can come from neither and is
  // the inherited one.
  EXPECT_EQ(surrogate->GetRealMode(), ' ');
  EXPECT_EQ(surrogate->GetMemberMode(), ' ');
  EXPECT_EQ(surrogate->GetMode(), 'D');
}

// A user built per identity; it records its dirty marking.
class PerIdentityObj : public CountingObj {
 public:
  using CountingObj::CountingObj;
  // This answer is all that sets the model apart from the page in the marking test below.
  bool IsPerIdentity() const override { return true; }
  static GCacheObj* Make(const char* name, const char* extra) { return new PerIdentityObj(name, extra); }
};

GCacheObj* MakeRights(const char* name, const char*) { return new GCRights(name, nullptr); }

TEST_F(RightsObjectTest, DirtyMarkingMarksPerIdentityUsersDirtyAndOthersExpired) {
  refptr<GCacheObj> rights = Get("rights", MakeRights);
  refptr<GCacheObj> model = Get("AB@/menu.xml", PerIdentityObj::Make);
  refptr<GCacheObj> page = Get("/page.zml");
  model->Uses("rights", nullptr, nullptr);
  page->Uses("rights", nullptr, nullptr);
  const int64_t updated = rights->GetUpdated();
  // The clock moves on so that a marking which wrongly renewed the update time would show as a
  // difference.
  global_->SetNow(kBase + 50);
  ASSERT_FALSE(model->IsDirty());
  rights->SetDirty(true, false);
  EXPECT_TRUE(rights->IsDirty());
  EXPECT_TRUE(rights->IsExpired());
  EXPECT_EQ(rights->GetUpdated(), updated);
  EXPECT_TRUE(model->IsDirty());
  EXPECT_TRUE(model->IsExpired());
  EXPECT_FALSE(page->IsDirty());
  EXPECT_TRUE(page->IsExpired());
}

TEST_F(RightsObjectTest, DirtyMarkingTimesOutAtItsOwnLocation) {
  refptr<GCacheObj> rights = Get("rights", MakeRights);
  cache_->SetTimeouts(20, 20);
  // The test holds the cache's mutex while SetDirty wants it, so the call has to run into the
  // short timeout set above. The location must name the lock taken in the rights code itself.
  MutexHolder holder(*cache_);
  EXPECT_EQ(LockTimeoutLocation([&] { rights->SetDirty(true, false); }), "c_rights:72");
}

}  // namespace
