// ZenHash and GVarNode: exact keys, the key hash, growth, replacement,
// removal, copies and the script cursor.
#include "common/base/zenhash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/base/zendata.h"
#include "tests/gstr_print.h"

namespace {

// The fresh node has no other holder, so the table's reference is what keeps it alive. Putting a
// key that is already there replaces its entry, which the tests below use as their way to
// overwrite.
void Put(ZenHash& hash, const char* key, const refptr<ZenItem>& value) { hash.Set(new GVarNode(key, value.get())); }

// The keys in script-walk order.
std::vector<std::string> Walk(ZenHash& hash) {
  // The walk uses the table's own cursor, so calling this restarts and finishes any walk in
  // progress. The names are copied out as strings, so the result stays usable after entries are
  // removed.
  std::vector<std::string> keys;
  for (refptr<GVarNode> node = hash.First(); node; node = hash.Next()) keys.push_back(node->GetName().c_str());
  return keys;
}

// Each step is h * 31 + byte, modulo 2^32, with the byte taken as signed: "ab" gives 97 * 31 + 98
// = 3105, and the single byte 0xFF gives -1 where an unsigned byte would give 255. The literal
// "\x80" "a" is split because the hex escape would otherwise take in the a as another digit.
TEST(ZenHashKeys, HashRuleUsesSignedBytes) {
  struct Case {
    const char* key;
    uint32_t hash;
  } cases[] = {
      {"", 0},
      {"a", 97},
      {"ab", 97 * 31 + 98},
      {"\xFF", 0xFFFFFFFFu},                 // -1
      {"\x80" "a", (0u - 128u) * 31u + 97u},  // -128 * 31 + 97
  };
  for (const Case& c : cases) EXPECT_EQ(ZenHash::KeyHash(c.key), c.hash) << c.key;
}

TEST(ZenHashKeys, CaseMattersAndSetReplaces) {
  ZenHash hash;
  Put(hash, "a", ZenItem::Number(1));
  Put(hash, "A", ZenItem::Number(2));
  EXPECT_EQ(hash.Count(), 2);
  EXPECT_TRUE(hash.Remove("a"));
  // A second removal of the same key reports false and must leave "A" alone, as keys are compared
  // with case.
  EXPECT_FALSE(hash.Remove("a"));
  EXPECT_EQ(hash.FindNode("a"), nullptr);
  ASSERT_TRUE(hash.FindNode("A"));
  EXPECT_EQ(hash.FindNode("A")->GetItem()->AsNumber(), 2);
  Put(hash, "A", ZenItem::Number(3));
  EXPECT_EQ(hash.Count(), 1);
  EXPECT_EQ(hash.FindNode("A")->GetItem()->AsNumber(), 3);
  // An entry taken out stays valid after the table drops it.
  refptr<GVarNode> node = hash.FindNode("A");
  EXPECT_TRUE(hash.Remove("A"));
  EXPECT_EQ(node->GetName(), "A");
  EXPECT_EQ(node->GetItem()->AsNumber(), 3);
}

// The version moves whenever an entry leaves the table (a removal, a
// replacement) and only then; no two tables share one.
TEST(ZenHashVersion, MovesWhenAnEntryLeaves) {
  ZenHash hash;
  uint64_t version = hash.Version();
  // Each call takes the current version as the new baseline, so it reports only what changed since
  // the previous call.
  const auto moved = [&] {
    const bool changed = hash.Version() != version;
    version = hash.Version();
    return changed;
  };
  Put(hash, "a", ZenItem::Number(1));
  // Together with "a" this makes 41 entries, which takes the table past its first 8 buckets
  // several times. Moving entries to new buckets must not count as entries leaving.
  for (int i = 0; i < 40; ++i) Put(hash, ("k" + std::to_string(i)).c_str(), ZenItem::Number(i));
  EXPECT_FALSE(moved()) << "adding entries, growing the table";
  hash.FindNode("a")->GetItem()->GetData()->SetNumber(5, 0);
  EXPECT_FALSE(moved()) << "a value changed in place";
  Put(hash, "a", ZenItem::Number(2));
  EXPECT_TRUE(moved()) << "a replaced entry";
  EXPECT_FALSE(hash.Remove("nosuch"));
  EXPECT_FALSE(moved()) << "nothing removed";
  EXPECT_TRUE(hash.Remove("a"));
  EXPECT_TRUE(moved()) << "a removal";
  // Only "k7" holds 7, so exactly one entry can match.
  EXPECT_TRUE(hash.RemoveValue(*ZenItem::Number(7)));
  EXPECT_TRUE(moved()) << "a removal by value";
  const ZenHash copy(hash);
  const ZenHash other;
  EXPECT_NE(copy.Version(), hash.Version());
  EXPECT_NE(other.Version(), hash.Version());
  EXPECT_NE(other.Version(), copy.Version());
}

TEST(ZenHashGrowth, BucketsDoubleAtLoadFactorOne) {
  ZenHash hash;
  EXPECT_EQ(hash.BucketCount(), 8);
  std::set<std::string> keys;
  for (int i = 0; i < 1000; ++i) {
    const std::string key = "k" + std::to_string(i);
    Put(hash, key.c_str(), ZenItem::Number(i));
    keys.insert(key);
    ASSERT_LE(hash.Count(), hash.BucketCount());
    if (i == 7) {
      // The eighth entry still fits 8 buckets at one entry per bucket; the ninth, at i == 8,
      // doubles them to 16.
      EXPECT_EQ(hash.BucketCount(), 8);
    } else if (i == 8) {
      EXPECT_EQ(hash.BucketCount(), 16);
    }
  }
  // Doubling from 8 reaches 512, too few for 1000 entries, and then 1024.
  EXPECT_EQ(hash.BucketCount(), 1024);
  for (int i = 0; i < 1000; i += 7) EXPECT_EQ(hash.FindNode(GStr::Printf("k%d", i).view())->GetItem()->AsNumber(), i);
  const std::vector<std::string> walked = Walk(hash);
  EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()), keys);
  // The set comparison would hide a key walked twice; the equal sizes rule that out.
  EXPECT_EQ(walked.size(), keys.size());
}

TEST(ZenHashRemove, RemoveValueTakesTheFirstInTableOrder) {
  ZenHash hash;
  for (const char* key : {"p", "q", "r", "s"}) Put(hash, key, ZenItem::Number(key[0] == 'r' ? 2 : 1));
  const std::vector<std::string> before = Walk(hash);
  EXPECT_TRUE(hash.RemoveValue(*ZenItem::Number(1, 0)));
  std::vector<std::string> expected = before;
  // The expected result comes from the walk taken before the removal, so the test does not depend
  // on which buckets the keys land in. The first key other than "r" is the first entry holding 1.
  expected.erase(std::find_if(expected.begin(), expected.end(), [](const std::string& k) { return k != "r"; }));
  EXPECT_EQ(Walk(hash), expected);
  EXPECT_FALSE(hash.RemoveValue(*ZenItem::Number(7)));
  // "r" still holds the number 2, but a string "2" is of another type and does not match it.
  EXPECT_FALSE(hash.RemoveValue(*ZenItem::String("2")));
}

TEST(ZenHashCursor, NextNeedsFirstAndSurvivesRemovals) {
  ZenHash hash;
  EXPECT_EQ(hash.Next(), nullptr);
  EXPECT_EQ(hash.First(), nullptr);
  for (const char* key : {"a", "b", "c", "d", "e"}) Put(hash, key, ZenItem::Number(1));
  const std::vector<std::string> order = Walk(hash);
  // Removing the entry under the cursor: the walk goes on with the next one.
  std::vector<std::string> seen;
  for (refptr<GVarNode> node = hash.First(); node; node = hash.Next()) {
    seen.push_back(node->GetName().c_str());
    // The view points into the node's own name, so the reference held by node must last through
    // the removal.
    EXPECT_TRUE(hash.Remove(node->GetName().view()));
  }
  EXPECT_EQ(seen, order);
  EXPECT_EQ(hash.Count(), 0);
  EXPECT_EQ(hash.Next(), nullptr);
}

TEST(ZenHashCopy, SameOrderSharedPayloadsNoCursor) {
  ZenHash hash;
  for (int i = 0; i < 20; ++i) Put(hash, GStr::Printf("key%d", i).c_str(), ZenItem::Number(i));
  hash.Set(new GVarNode("empty", nullptr));
  // Sets a cursor in the source, so that the null from the copy's Next shows the cursor was not
  // carried over.
  hash.First();
  ZenHash copy(hash);
  EXPECT_EQ(copy.Next(), nullptr);  // no cursor
  EXPECT_EQ(copy.Count(), 20);      // the entry without an item is left out
  EXPECT_EQ(copy.BucketCount(), hash.BucketCount());
  // The copy never received this entry, so it must go from the source before the two walks can be
  // equal.
  EXPECT_TRUE(hash.Remove("empty"));
  EXPECT_EQ(Walk(copy), Walk(hash));
  refptr<GVarNode> original = hash.FindNode("key3");
  refptr<GVarNode> copied = copy.FindNode("key3");
  // The node and its item handle are new in the copy; only the payload below them is shared.
  EXPECT_NE(copied.get(), original.get());
  EXPECT_NE(copied->GetItem(), original->GetItem());
  EXPECT_EQ(copied->GetItem()->GetData(), original->GetItem()->GetData());
}

// Keys built to collide under h * 31 chain up in one bucket; everything still
// works, and freeing a long chain does not recurse per entry.
TEST(ZenHashCollisions, LongChainsWork) {
  ZenHash hash;
  std::vector<std::string> keys = {""};
  // "Aa" gives 65 * 31 + 97 = 2112 and "BB" gives 66 * 31 + 66 = 2112, so swapping one for the
  // other never changes the hash. Eleven rounds of two choices make 2^11 = 2048 distinct keys.
  for (int round = 0; round < 11; ++round) {
    std::vector<std::string> longer;
    for (const std::string& key : keys) {
      longer.push_back(key + "Aa");
      longer.push_back(key + "BB");
    }
    keys.swap(longer);
  }
  ASSERT_EQ(keys.size(), 2048u);
  for (const std::string& key : keys) {
    ASSERT_EQ(ZenHash::KeyHash(key), ZenHash::KeyHash(keys[0]));
    Put(hash, key.c_str(), ZenItem::Number(1));
  }
  EXPECT_EQ(hash.Count(), 2048);
  EXPECT_TRUE(hash.FindNode(keys[1234]));
  EXPECT_TRUE(hash.Remove(keys[2000]));
  EXPECT_EQ(hash.FindNode(keys[2000]), nullptr);
}

}  // namespace
