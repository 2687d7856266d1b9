// Value handles: names, attached errors, typed setters and payload reuse,
// moves and copies, database timestamps, casts and output escapes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/base/datetime.h"
#include "common/base/errmsg.h"
#include "common/base/zendata.h"
#include "common/base/zenhash.h"
#include "common/base/zenregexp.h"
#include "tests/gstr_print.h"

namespace {

// Builds the string from the stored length, so NUL bytes inside a binary value are compared too.
// The item must have a payload.
std::string DataBytes(const ZenItem& item) {
  const GStr& bytes = item.GetData()->AsString();
  return std::string(bytes.c_str(), bytes.GetLength());
}

// SetName lower-cases and treats "" as no name, while SetNameStr keeps the case and treats an
// empty string as a name; only a null pointer takes the name away there.
TEST(ZenItemNames, LowerCaseKeepCaseAndAbsentDifferFromEmpty) {
  ZenItem item;
  item.SetName("Total");
  EXPECT_EQ(item.GetName(), "total");
  EXPECT_TRUE(item.HasName());
  const GStr mixed = "Total";
  item.SetNameStr(&mixed);
  EXPECT_EQ(item.GetName(), "Total");
  item.SetName("");
  EXPECT_FALSE(item.HasName());
  const GStr empty;
  item.SetNameStr(&empty);
  EXPECT_TRUE(item.HasName());
  EXPECT_EQ(item.GetName(), "");
  item.SetNameStr(nullptr);
  EXPECT_FALSE(item.HasName());
  item.SetNameIfAny("ABC");
  EXPECT_EQ(item.GetName(), "abc");
}

TEST(ZenItemSetters, DropTheNameAndReuseASolePayloadButNotASharedOne) {
  refptr<ZenItem> item = ZenItem::String("x");
  item->SetName("var");
  // Kept as a bare pointer for comparison only; a second reference would make the payload shared
  // and force the setter to replace it.
  ZenItemData* sole = item->GetData();
  item->SetNumber(4, 0);
  EXPECT_FALSE(item->HasName());
  EXPECT_EQ(item->GetData(), sole);  // changed in place
  EXPECT_EQ(item->GetCStr(), "4");

  // The copy shares the payload, so the next setter has to give item a new one instead of writing
  // into the shared one.
  refptr<ZenItem> other = item->Copy();
  item->SetBool(true);
  EXPECT_NE(item->GetData(), other->GetData());
  EXPECT_EQ(other->GetCStr(), "4");  // the other holder keeps its value
  EXPECT_EQ(item->GetCStr(), "true");

  // The source text lies in the payload being overwritten, so the setter must not destroy it
  // before reading it.
  item->SetString(item->GetData()->AsString().c_str());  // its own text
  EXPECT_EQ(item->GetCStr(), "true");
  item->SetName("its name");
  // Skipping the 4 characters "its " leaves a pointer to "name" inside the item's own name, which
  // the setter drops; the text must still arrive whole.
  item->SetString(item->GetName().c_str() + 4);  // the name goes before the text is taken
  EXPECT_EQ(item->GetCStr(), "name");
  // An empty text leaves no payload at all, unlike Clear below, which leaves a payload of
  // undefined type.
  item->SetStringOrUndef("");
  EXPECT_EQ(item->GetData(), nullptr);
  item->SetIdentifier("Field");
  EXPECT_EQ(item->Type(), ZEN_IDENTIFIER);
  // Setting an identifier also names the item, in lower case, whereas the other typed setters drop
  // the name.
  EXPECT_EQ(item->GetName(), "field");
  item->SetRegexpText("/a+/i", -1, true);
  EXPECT_EQ(item->GetCStr(), "~/a+/i");
  item->SetDateTimeText("2023-05-17 08:05:09");
  EXPECT_EQ(item->GetCStr(), "2023-05-17 08:05:09");
  item->Clear();
  EXPECT_EQ(item->Type(), ZEN_UNDEF);
  ASSERT_NE(item->GetData(), nullptr);
}

TEST(ZenItemHandles, MoveCopyAndErrors) {
  refptr<ZenItem> source = ZenItem::Number(2, 0);
  source->SetName("n");
  ZenItem target;
  target.SetName("old");
  // A move replaces both name and payload of the target and leaves the source with neither.
  target.MoveFrom(*source);
  EXPECT_EQ(target.GetName(), "n");
  EXPECT_EQ(target.GetCStr(), "2");
  EXPECT_FALSE(source->HasName());
  EXPECT_EQ(source->GetData(), nullptr);

  ZenItem copy;
  copy.SetName("keep");
  // Unlike a move or Copy, CopyFrom keeps the target's name and makes a separate payload of equal
  // value.
  copy.CopyFrom(target);
  EXPECT_EQ(copy.GetName(), "keep");
  EXPECT_NE(copy.GetData(), target.GetData());
  EXPECT_TRUE(copy.Equals(target));
  // Copying an item onto itself must not lose the value by clearing the target first.
  copy.CopyFrom(copy);
  EXPECT_EQ(copy.GetCStr(), "2");
  // The source has no payload, yet the target ends up with one of undefined type, not with null.
  copy.CopyFrom(ZenItem());
  EXPECT_EQ(copy.Type(), ZEN_UNDEF);
  EXPECT_NE(copy.GetData(), nullptr);

  // The plain text is wrapped in a message with code S004, which carries it in the parameter
  // "errmsg".
  target.SetErrorText("broken");
  ASSERT_NE(target.GetError(), nullptr);
  EXPECT_EQ(target.GetError()->GetCode(), "S004");
  EXPECT_EQ(target.GetError()->GetParam("errmsg")->GetCStr(), "broken");
  EXPECT_EQ(target.Copy()->GetError(), nullptr);  // errors stay with their handle
}

// The kind chooses which parts of the one timestamp appear: both, the date alone or the time
// alone. The digits set the length of the fraction, so 3 digits give ".000" even though the
// fraction is zero.
TEST(ZenItemSqlValues, DateTimeAndBothKinds) {
  const TimestampRecord ts{2023, 5, 17, 8, 5, 9, 0};
  struct Case {
    int kind;
    int digits;
    const char* text;
  } cases[] = {
      {11, 6, "2023-05-17 08:05:09"},  // 6 digits with no fraction: 0
      {11, 3, "2023-05-17 08:05:09.000"},
      {9, 0, "2023-05-17"},
      {10, 0, "08:05:09"},
      {-154, 0, "08:05:09"},
  };
  for (const Case& c : cases) {
    ZenItem item;
    // The name is set only so that the last check can show that storing a database value drops it.
    item.SetName("col");
    item.SetSqlValue(ts, c.kind, c.digits);
    EXPECT_EQ(item.GetCStr(), c.text) << c.kind << "/" << c.digits;
    EXPECT_FALSE(item.HasName());
  }
}

TEST(ZenItemCast, ScalarConversions) {
  GDateTime day;
  day.Parse("2023-05-17 12:00:00");
  // CastTo changes an item in place, so each use needs a fresh item with its own copy of the date.
  auto datetime = [&] {
    refptr<ZenItem> item = new ZenItem;
    item->AdoptDateTime(std::make_unique<GDateTime>(day));
    return item;
  };
  // A null text skips the text comparison, and the precision is compared only for casts to a
  // number. A decimal comma counts as a point, so "3,50" becomes 3.50 with precision 2, while
  // "1e3" has no point and gets precision 0.
  struct Case {
    refptr<ZenItem> item;
    int type;
    const char* text;
    int precision;
  } cases[] = {
      {ZenItem::String("3,50"), ZEN_NUMBER, "3.50", 2},
      {ZenItem::String("1e3"), ZEN_NUMBER, "1000", 0},
      {ZenItem::String("abc"), ZEN_NUMBER, "0", 0},
      {ZenItem::String(" 2.5x.1"), ZEN_NUMBER, "2.5", 1},
      {ZenItem::String("0x10"), ZEN_NUMBER, "0", 0},  // decimal syntax only
      {ZenItem::String("7 v1.5"), ZEN_NUMBER, "7.000000000", 9},  // point after the number
      {ZenItem::Bool(true), ZEN_NUMBER, "1", 0},
      {datetime(), ZEN_NUMBER, nullptr, 9},
      {new ZenItem, ZEN_NUMBER, "0", 0},
      {ZenItem::Number(0, 0), ZEN_BOOL, "false", 0},
      {ZenItem::Number(2.5, 1), ZEN_STRING, "2.5", 0},
      {ZenItem::Number(day.ToDays(), 9), ZEN_DATETIME, "2023-05-17 12:00:00", 0},
      {ZenItem::String("17.05.2023"), ZEN_DATETIME, "2023-05-17", 0},
      {ZenItem::String("a.b"), ZEN_REGEXP, "~/a\\.b/", 0},
  };
  for (Case& c : cases) {
    // Must be read before the cast, which creates a payload where there was none. An item without
    // one has nowhere to keep the attributes set below, so after the cast it shows the defaults
    // -1, -1 and 0.
    const bool had_payload = c.item->GetData() != nullptr;
    c.item->SetAttributes(3, 9, 1);
    c.item->CastTo(c.type);
    EXPECT_EQ(c.item->Type(), c.type);
    if (c.text) {
      EXPECT_EQ(c.item->GetCStr(), c.text) << ZenTypeName(c.type);
    }
    if (c.type == ZEN_NUMBER) {
      EXPECT_EQ(c.item->GetData()->Precision(), c.precision) << c.item->GetCStr().c_str();
    }
    EXPECT_EQ(c.item->GetData()->GetStart(), had_payload ? 3 : -1);  // the span survives
    EXPECT_EQ(c.item->GetData()->GetEnd(), had_payload ? 9 : -1);
    EXPECT_EQ(c.item->GetData()->GetLines(), had_payload ? 1 : 0);
  }
  refptr<ZenItem> number = datetime();
  number->CastTo(ZEN_NUMBER);
  EXPECT_DOUBLE_EQ(number->AsDouble(), day.ToDays());
}

TEST(ZenItemCast, Binaries) {
  refptr<ZenItem> one = ZenItem::Number(1, 0);
  one->CastTo(ZEN_BINARY);
  // The number is stored as the eight bytes of its double, lowest byte first: 1.0 is
  // 0x3FF0000000000000, so F0 3F come last. The explicit length keeps the leading NUL bytes in the
  // expected string.
  EXPECT_EQ(DataBytes(*one), std::string("\x00\x00\x00\x00\x00\x00\xF0\x3F", 8));
  refptr<ZenItem> yes = ZenItem::Bool(true);
  yes->CastTo(ZEN_BINARY);
  EXPECT_EQ(DataBytes(*yes), std::string("\x01", 1));
  refptr<ZenItem> text = ZenItem::String("abc");
  text->CastTo(ZEN_BINARY);
  EXPECT_EQ(DataBytes(*text), "abc");
  // An item without a payload becomes an empty binary value, so DataBytes has a payload to read.
  ZenItem none;
  none.CastTo(ZEN_BINARY);
  EXPECT_EQ(DataBytes(none), "");
}

TEST(ZenItemCast, ContainersFromScalarsListsAndHashes) {
  refptr<ZenItem> x = ZenItem::Number(7, 0);
  x->SetName("x");
  refptr<ZenItem> as_hash = x->Copy();
  // The item's name becomes the key of the single entry and is then gone from the container
  // itself.
  as_hash->CastTo(ZEN_HASH);
  ASSERT_EQ(as_hash->GetData()->HashCount(), 1);
  EXPECT_EQ(as_hash->GetNamedItem("x")->GetCStr(), "7");
  EXPECT_FALSE(as_hash->HasName());

  refptr<ZenItem> as_list = x->Copy();
  as_list->CastTo(ZEN_LIST);
  ASSERT_EQ(as_list->GetList()->Count(), 1);
  // A list has no use for the name as a key, so both the element and the list end up unnamed.
  EXPECT_EQ(as_list->GetListItem(0)->GetName(), "");
  EXPECT_EQ(as_list->GetListItem(0)->GetCStr(), "7");
  EXPECT_FALSE(as_list->HasName());

  refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*ZenItem::Number(1, 0), "a", true);
  list->ListAdd(*ZenItem::Number(2, 0), "b", true);
  list->ListAdd(*ZenItem::Number(3, 0), "a", true);
  list->CastTo(ZEN_HASH);
  // The name "a" occurs twice, with 1 and then 3; the later element wins, leaving two entries.
  ASSERT_EQ(list->GetData()->HashCount(), 2);
  EXPECT_EQ(list->GetNamedItem("a")->GetCStr(), "3");

  list->SetName("h");
  // The hash keeps this key's capital letter, but list names are lower case, so the cast turns it
  // into "upper". The name is checked separately because FindName ignores case.
  list->GetData()->HashSet(ZenItem::Number(4, 0).get(), "Upper");
  list->CastTo(ZEN_LIST);
  EXPECT_EQ(list->GetName(), "h");  // a hash cast to list keeps the name
  ZenList& elements = *list->GetList();
  ASSERT_EQ(elements.Count(), 3);
  EXPECT_GE(elements.FindName("upper"), 0);
  EXPECT_EQ(elements.At(elements.FindName("upper"))->GetName(), "upper");
}

TEST(ZenItemCast, ImpossibleTargetsAttachAnErrorAndKeepTheValue) {
  // The braces turn the enumerators into plain int, because the list in a range-for needs one
  // common element type.
  for (int type : {int{ZEN_IDENTIFIER}, int{ZEN_OBJECT}, int{ZEN_UNDEF}, 42, -1}) {
    refptr<ZenItem> item = ZenItem::String("v");
    item->SetName("kept");
    item->CastTo(type);
    EXPECT_EQ(item->GetCStr(), "v");
    EXPECT_EQ(item->GetName(), "kept");
    ASSERT_NE(item->GetError(), nullptr) << type;
    // A negative type is reported under the name of the string type.
    const GStr expected = GStr("Cannot cast to ") + ZenTypeName(type < 0 ? ZEN_STRING : type);
    EXPECT_EQ(item->GetError()->GetParam("errmsg")->GetCStr(), expected);
  }
}

TEST(ZenItemEscape, ModesByNameAndTheirTexts) {
  struct Case {
    const char* name;
    int mode;
    const char* in;
    const char* out;
  } cases[] = {
      {"none", 0, "a<b", "a<b"},   {"HTML", 1, "a<b", "a&lt;b"}, {"Url", 2, "a b", "a%20b"},
      {"sql", 3, "it's", "it''s"}, {"QUOTE", 4, "say \"x\"", "say \\\"x\\\""},
      {"rtf", 5, "{x}", "\\'7bx\\'7d"}, {"xml", -1, "a<b", "a<b"},
  };
  for (const Case& c : cases) {
    // Mode names are matched without regard to case. An unknown name gives -1, and escaping with
    // -1 leaves the text as it is but still marks the payload as escaped.
    EXPECT_EQ(ParseEscapeMode(c.name), c.mode) << c.name;
    refptr<ZenItem> variable = ZenItem::String(c.in);
    variable->SetName("v");
    variable->SetAttributes(1, 2, 0);
    // Shares the payload, so Escape has to build a new one and carry the span over to it.
    refptr<ZenItem> holder = variable->Copy();
    variable->Escape(c.mode);
    EXPECT_EQ(variable->GetCStr(), c.out) << c.name;
    EXPECT_TRUE(variable->GetData()->Escaped());
    EXPECT_EQ(variable->GetData()->GetEnd(), 2);
    EXPECT_EQ(variable->GetName(), "v");
    EXPECT_EQ(holder->GetCStr(), c.in);  // other holders keep the old text
  }
}

// The bytes of a binary value that hold a NUL byte stay whole when escaped,
// a binary value still; without a NUL byte the escaped text is a string.
TEST(ZenItemEscape, ABinaryValueHoldingANulByteKeepsEveryByte) {
  // The lengths are given explicitly because a plain literal would end at its first NUL. In the
  // first case all three quotes are doubled, including the two after the NUL, so 8 bytes become
  // 11.
  const struct {
    std::string bytes;
    int mode;
    std::string escaped;
    int type;
  } cases[] = {
      {std::string("it's\0'x'", 8), 3, std::string("it''s\0''x''", 11), ZEN_BINARY},
      {std::string("\0", 1), 0, std::string("\0", 1), ZEN_BINARY},
      {std::string("a<\0", 3), 1, std::string("a&lt;\0", 6), ZEN_BINARY},
      {"it's", 3, "it''s", ZEN_STRING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    refptr<ZenItem> value = new ZenItem(ZenItemData::NewBinary(c.bytes.data(), static_cast<long>(c.bytes.size())));
    value->Escape(c.mode);
    // The view carries the length, so bytes after a NUL are compared as well.
    EXPECT_EQ(std::string(value->GetCStr().view()), c.escaped);
    EXPECT_EQ(value->Type(), c.type);
    EXPECT_TRUE(value->GetData()->Escaped());
  }
}

}  // namespace
