// ZenList: growth, insertion, removal and lookup by name and value.
#include <gtest/gtest.h>

#include <string>

#include "common/base/zendata.h"
#include "tests/gstr_print.h"

namespace {

// The elements' texts joined with ",".
std::string Texts(const ZenList& list) {
  std::string texts;
  for (int i = 0; i < list.Count(); ++i) {
    if (i) texts += ",";
    texts += list.At(i)->GetCStr().c_str();
  }
  return texts;
}

TEST(ZenListGrowth, SixteenThenDoubling) {
  ZenList list;
  EXPECT_EQ(list.Capacity(), 0);
  // Any first allocation gives at least 16 places, however few are asked for.
  list.Reserve(5);
  EXPECT_EQ(list.Capacity(), 16);
  ZenList grown;
  // Each pair is an element count and the capacity expected at that count. The count carries on
  // from pair to pair in one list, so 17 elements mean one more than 16 and a doubling to 32.
  const int steps[][2] = {{1, 16}, {16, 16}, {17, 32}, {33, 64}, {65, 128}};
  int added = 0;
  for (const auto& step : steps) {
    while (added < step[0]) grown.Add(*ZenItem::Number(added++, 0), "");
    EXPECT_EQ(grown.Capacity(), step[1]) << step[0] << " elements";
  }
  grown.Reserve(3);  // below the count: nothing happens
  EXPECT_EQ(grown.Capacity(), 128);
  // One more than the present 128 doubles the capacity; it does not grow to exactly 129.
  grown.Reserve(129);
  EXPECT_EQ(grown.Capacity(), 256);
  EXPECT_EQ(grown.Count(), 65);
  EXPECT_EQ(grown.At(64)->AsNumber(), 64);
  // Clearing gives up the storage as well as the elements.
  grown.Clear();
  EXPECT_EQ(grown.Count(), 0);
  EXPECT_EQ(grown.Capacity(), 0);
  EXPECT_EQ(grown.GetAt(0), nullptr);
}

// Inserting accepts indexes from 0 to the count, while SetAt and RemoveAt stop one short of it. A
// refused call returns false and leaves the list unchanged.
TEST(ZenListEdit, IndexOperationsCheckTheirRange) {
  ZenList list;
  const refptr<ZenItem> a = ZenItem::String("a");
  const refptr<ZenItem> b = ZenItem::String("b");
  EXPECT_FALSE(list.InsertAt(1, *a, ""));
  EXPECT_TRUE(list.InsertAt(0, *a, ""));
  EXPECT_TRUE(list.InsertAt(1, *b, ""));  // at the count: appends
  EXPECT_TRUE(list.InsertAt(0, *b, ""));
  // The list goes from "a" to "a,b", then "b,a,b", and this insertion before index 1 makes it
  // "b,c,a,b".
  EXPECT_TRUE(list.InsertAt(1, *ZenItem::String("c"), ""));
  EXPECT_EQ(Texts(list), "b,c,a,b");
  EXPECT_FALSE(list.InsertAt(5, *a, ""));
  EXPECT_FALSE(list.InsertAt(-1, *a, ""));
  EXPECT_FALSE(list.SetAt(4, *a, ""));
  EXPECT_TRUE(list.SetAt(3, *ZenItem::String("d"), ""));
  EXPECT_FALSE(list.RemoveAt(4));
  EXPECT_FALSE(list.RemoveAt(-1));
  refptr<ZenItem> kept = list.GetAt(1);
  EXPECT_TRUE(list.RemoveAt(1));
  EXPECT_EQ(Texts(list), "b,a,d");
  EXPECT_EQ(kept->GetCStr(), "c");  // a handle taken out stays valid
  EXPECT_EQ(list.GetAt(3), nullptr);
  EXPECT_EQ(list.GetAt(-1), nullptr);
  // Stored handles are new ones sharing the payload.
  EXPECT_NE(list.GetAt(1).get(), a.get());
  EXPECT_EQ(list.GetAt(1)->GetData(), a->GetData());
}

TEST(ZenListFind, NamesWithoutCaseValuesByTypeAndContents) {
  ZenList list;
  list.Add(*ZenItem::Number(1), "Total");
  list.Add(*ZenItem::String("1"), "");
  list.Add(ZenItem(), "\xC4pfel");  // Ä, lower-cased through Windows-1252
  // Holds a payload of undefined type, while the element before it holds none; the search by value
  // must tell the two apart.
  list.Add(*refptr<ZenItem>(new ZenItem(new ZenItemData)), "");
  list.Add(*ZenItem::Number(1, 0), "x");
  EXPECT_EQ(list.At(0)->GetName(), "total");
  EXPECT_EQ(list.At(2)->GetName(), "\xE4pfel");
  EXPECT_EQ(list.FindName("TOTAL"), 0);
  EXPECT_EQ(list.FindName("\xC4PFEL"), 2);
  EXPECT_EQ(list.FindName(""), 1);  // an unnamed element counts as ""
  EXPECT_EQ(list.FindName("none"), -1);
  struct Case {
    refptr<ZenItem> item;
    int index;
  } cases[] = {
      {ZenItem::Number(1, 3), 0},
      {ZenItem::String("1"), 1},
      {new ZenItem, 2},                       // no payload matches no payload only
      {new ZenItem(new ZenItemData), 3},      // undef matches undef
      {ZenItem::Bool(true), -1},
      {ZenItem::String("2"), -1},
  };
  // The lowest matching index counts, so the number 1 is found at 0 although index 4 holds it too.
  // Its precision plays no part.
  for (const Case& c : cases) EXPECT_EQ(list.FindValue(*c.item), c.index) << c.item->GetCStr().c_str();
}

TEST(ZenListCopy, NewHandlesSharingPayloads) {
  ZenList list;
  list.Add(*ZenItem::String("v"), "N");
  for (int i = 0; i < 20; ++i) list.Add(*ZenItem::Number(i), "");
  // Removing index 1 each time leaves only "v". The 21 elements had raised the capacity to 32, and
  // removals do not lower it.
  for (int i = 0; i < 20; ++i) list.RemoveAt(1);
  ZenList copy(list);
  EXPECT_EQ(copy.Count(), 1);
  EXPECT_EQ(copy.Capacity(), 32);  // the same count and capacity
  const ZenList empty;
  EXPECT_EQ(ZenList(empty).Capacity(), 0);
  EXPECT_NE(copy.At(0).get(), list.At(0).get());
  EXPECT_EQ(copy.At(0)->GetData(), list.At(0)->GetData());
  EXPECT_EQ(copy.At(0)->GetName(), "n");
  // The copy has its own array, so removing from it leaves the source's element in place.
  copy.RemoveAt(0);
  EXPECT_EQ(list.Count(), 1);
}

}  // namespace
