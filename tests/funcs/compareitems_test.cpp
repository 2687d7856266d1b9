// The order of script values: missing items, mixed types by text, numbers,
// binaries and the keys that pick list elements.
#include "common/funcs/compareitems.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/base/datetime.h"
#include "common/base/zendata.h"

namespace {

// The length is passed along with the pointer, so the text's extent comes from the std::string and
// not from a search for a closing zero.
refptr<ZenItem> Str(const std::string& text) { return ZenItem::String(GStr(text.data(), text.size())); }
refptr<ZenItem> Num(double value) { return ZenItem::Number(value); }

refptr<ZenItem> Bin(const std::string& bytes) {
  refptr<ZenItem> item = new ZenItem();
  // The explicit size keeps bytes that follow a zero: "a\0b" and "a\0a" differ only in their third
  // byte, so a cut at the zero would make them equal and the case expecting 1 would fail.
  item->SetBinary(bytes.data(), static_cast<long>(bytes.size()));
  return item;
}

refptr<ZenItem> Date(const char* text) {
  refptr<ZenItem> item = new ZenItem();
  item->SetDateTimeText(text);
  return item;
}

// A list of the items, each under its name when one is given.
refptr<ZenItem> List(std::vector<std::pair<const char*, refptr<ZenItem>>> items) {
  refptr<ZenItem> list = ZenItem::List();
  // A null name turns into an empty GStr, which is how Nums adds elements that are reached by
  // index alone.
  for (auto& [name, item] : items) list->ListAdd(*item, name ? GStr(name) : GStr(), true);
  return list;
}

refptr<ZenItem> Nums(std::initializer_list<double> values) {
  std::vector<std::pair<const char*, refptr<ZenItem>>> items;
  for (double v : values) items.emplace_back(nullptr, Num(v));
  return List(items);
}

// A null a or b stands for a missing item, and a null key compares without one.
struct Case {
  const char* what;
  refptr<ZenItem> a, b, key;
  // Only the sign counts: -1, 0 or 1. The loop also demands the negated sign with a and b swapped,
  // so a row must hold in both directions.
  int expected;
};

TEST(CompareItems, OrdersValuesOfEveryKind) {
  // An item that exists but holds no value, unlike the null pointers of the "missing" rows.
  const refptr<ZenItem> undef = new ZenItem();
  // The two lists agree in x and differ in y, so the result 1 for the key "y" can't come from the
  // first elements.
  const refptr<ZenItem> by_name = List({{"x", Num(2)}, {"y", Num(9)}});
  const refptr<ZenItem> by_name_other = List({{"x", Num(2)}, {"y", Num(1)}});
  // List rows are built so that a wrong pick changes the sign. With the key {0, 2, 1}, index 0
  // ties (1 and 1), index 2 decides (3 over 0) and gives 1; taking index 1 earlier would give -1
  // (2 under 5).
  const std::vector<Case> cases = {
      {"both missing", nullptr, nullptr, nullptr, 0},
      {"missing first", nullptr, Num(0), nullptr, -1},
      {"missing after", Num(0), nullptr, nullptr, 1},
      {"numbers", Num(2), Num(10), nullptr, -1},
      {"equal numbers", Num(2.5), Num(2.5), nullptr, 0},
      {"bools", ZenItem::Bool(true), ZenItem::Bool(false), nullptr, 1},
      {"datetimes by day", Date("2024-01-02 00:00:00"), Date("2023-12-31 23:59:59"), nullptr, 1},
      // Mixed types compare as texts: "10" < "9".
      {"number and text", Num(10), Str("9"), nullptr, -1},
      {"undef and text", undef, Str("a"), nullptr, -1},
      {"texts as unsigned bytes", Str("\xe9"), Str("z"), nullptr, 1},
      {"upper before lower", Str("Zebra"), Str("apple"), nullptr, -1},
      {"prefix first", Str("ab"), Str("abc"), nullptr, -1},
      {"binary bytes unsigned", Bin(std::string("\x80", 1)), Bin(std::string("\x7f", 1)), nullptr, 1},
      {"binary shorter first", Bin("ab"), Bin("abc"), nullptr, -1},
      {"binary with zero byte", Bin(std::string("a\0b", 3)), Bin(std::string("a\0a", 3)), nullptr, 1},
      {"empty binaries", Bin(""), Bin(""), nullptr, 0},
      {"lists by first element", Nums({1, 9}), Nums({2, 0}), nullptr, -1},
      {"lists by index", Nums({1, 9}), Nums({2, 0}), Num(1), 1},
      {"lists by index from the end", Nums({1, 5, 3}), Nums({1, 5, 4}), Num(-1), -1},
      {"index out of range takes the first", Nums({3, 0}), Nums({1, 9}), Num(7), 1},
      {"lists by name", by_name, by_name_other, Str("y"), 1},
      {"missing name on both", by_name, by_name_other, Str("z"), 0},
      {"list key, first difference decides", Nums({1, 2, 3}), Nums({1, 5, 0}), Nums({0, 2, 1}), 1},
      {"list key all equal", Nums({1, 2}), Nums({1, 2}), Nums({0, 1}), 0},
      {"empty list key", Nums({1}), Nums({2}), ZenItem::List(), 0},
      {"key of another type", Nums({4}), Nums({2}), ZenItem::Bool(true), 1},
      {"empty lists", ZenItem::List(), ZenItem::List(), Num(0), 0},
  };
  for (const Case& c : cases) {
    const int result = CompareItems(c.a.get(), c.b.get(), c.key.get());
    // Reduces a result of whatever size to its sign: 7 gives 1 - 0 = 1, -3 gives 0 - 1 = -1.
    EXPECT_EQ((result > 0) - (result < 0), c.expected) << c.what;
    const int reverse = CompareItems(c.b.get(), c.a.get(), c.key.get());
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.expected) << c.what << " (reversed)";
  }
}

// These pairs can't be rows of the table above, since swapping them turns a positive result into 0
// and not into a negative one.
TEST(CompareItems, IndexRangeIsTakenFromTheFirstList) {
  // Index 2 exists in a's list only: b has no such element and sorts first.
  EXPECT_GT(CompareItems(Nums({3, 0, 1}).get(), Nums({3, 0}).get(), Num(2).get()), 0);
  // Reversed, 2 is out of a's range: both compare their first elements.
  EXPECT_EQ(CompareItems(Nums({3, 0}).get(), Nums({3, 0, 1}).get(), Num(2).get()), 0);
}

}  // namespace
