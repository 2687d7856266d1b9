// The stream form of values: the byte-exact written form, reading back every
// type, random nested round trips, and hostile input (bad markers, huge
// lengths, deep nesting, truncation) raising C005 with the handle untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "common/base/datetime.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/base/zenhash.h"
#include "common/base/zenobj.h"
#include "tests/base/engine_fixture.h"
#include "tests/gstr_print.h"

namespace {

// An object an object value can hold.
class StreamedGadget : public ZenObj {
 public:
  GStr KindName() const override { return "TEST"; }
  bool IsEqual(const ZenObj&) const override { return true; }
};

// The result is a std::string with its own length, so NUL bytes inside the written form, such as
// the one ending a name, take part in comparisons.
std::string Written(const ZenItem& item) {
  std::ostringstream out;
  ZenItem::Serialize(out, item);
  return out.str();
}

// Reads into a new, empty handle, so any name or payload on the result comes from the bytes alone.
refptr<ZenItem> ReadBack(const std::string& bytes) {
  std::istringstream in(bytes);
  refptr<ZenItem> item = new ZenItem;
  ZenItem::Deserialize(in, *item);
  return item;
}

// The same type, name, precision, span and contents, element by element.
void ExpectSame(const ZenItem& a, const ZenItem& b, const std::string& where) {
  // ASSERT returns from this call only. In a nested value the callers above go on with their
  // remaining elements.
  ASSERT_EQ(a.Type(), b.Type()) << where;
  ASSERT_EQ(a.GetData() == nullptr, b.GetData() == nullptr) << where;
  // The line before has shown that both sides have a payload or neither has, so this one test also
  // guards the dereferences of b below.
  if (!a.GetData()) return;
  EXPECT_EQ(a.GetData()->Precision(), b.GetData()->Precision()) << where;
  EXPECT_EQ(a.GetData()->GetStart(), b.GetData()->GetStart()) << where;
  EXPECT_EQ(a.GetData()->GetEnd(), b.GetData()->GetEnd()) << where;
  if (const ZenList* list = a.GetList()) {
    // Equal counts are required first, because the loop indexes b with the positions of a.
    ASSERT_EQ(list->Count(), b.GetList()->Count()) << where;
    for (int i = 0; i < list->Count(); ++i) {
      // "!" carries no name: an element without payload comes back unnamed.
      if (list->At(i)->GetData()) {
        EXPECT_EQ(list->At(i)->GetName(), b.GetList()->At(i)->GetName()) << where;
      }
      // The path grows with each level, so a failure in round 7 at the third element of the first
      // element reads "round 7/0/2".
      ExpectSame(*list->At(i), *b.GetList()->At(i), where + "/" + std::to_string(i));
    }
    return;
  }
  if (const ZenHash* hash = a.GetData()->GetHash()) {
    ASSERT_EQ(hash->Count(), b.GetData()->HashCount()) << where;
    // Walks a and looks up each key in b, so the order of entries isn't compared. Together with
    // the equal counts this finds a missing key as well as a surplus one.
    ZenHash::Walker walk(*hash);
    for (const GVarNode* node = walk.Next(); node; node = walk.Next()) {
      const refptr<ZenItem> other = b.GetNamedItem(node->GetName());
      ASSERT_NE(other, nullptr) << where << " key " << node->GetName().c_str();
      if (node->GetItem()->GetData()) {
        EXPECT_EQ(node->GetItem()->GetName(), other->GetName()) << where;
      }
      ExpectSame(*node->GetItem(), *other, where + "/" + node->GetName().c_str());
    }
    return;
  }
  EXPECT_TRUE(a.Equals(b)) << where << ": " << a.GetCStr().c_str() << " vs " << b.GetCStr().c_str();
}

TEST(ZenStream, WritesTheDocumentedBytes) {
  // The parts in order: Z, type code 2, a dot for "no name", precision 2, start -1, end -1, a
  // colon, then the number printed with its two decimals and closed by #.
  EXPECT_EQ(Written(*ZenItem::Number(3.5, 2)), "Z2.2,-1,-1:3.50#");
  refptr<ZenItem> named = ZenItem::String("ab");
  named->SetName("x");
  // With a name, ~ takes the place of the dot and the name runs to a NUL before the precision. The
  // literal is split because \0 followed by the digit 0 would be read as one octal escape. The
  // length 17 is given because the constructor would otherwise stop at the NUL: 5 bytes up to and
  // including it, then 12.
  EXPECT_EQ(Written(*named), std::string("Z3~x\0" "0,-1,-1:2=ab", 17));
  refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*ZenItem::Bool(true), "", true);
  list->ListAdd(ZenItem(), "", true);
  // Each element is introduced by a colon and the dot closes the list, so the double colon is the
  // end of the header followed by the start of the first element.
  EXPECT_EQ(Written(*list), "Z6.0,-1,-1::Z1.0,-1,-1:T:!.");
  EXPECT_EQ(Written(ZenItem()), "!");
}

TEST(ZenStream, ReadsBackEachEdgeCase) {
  EXPECT_EQ(ReadBack(Written(*ZenItem::Number(3.14159, 2)))->GetCStr(), "3.14");
  // 2.5 is exact in binary and therefore a true tie, which goes to the even 2 and not up to 3.
  EXPECT_EQ(ReadBack(Written(*ZenItem::Number(2.5, 0)))->GetCStr(), "2");  // the stream's own rounding
  // The text holds the format's own markers. They come back as content because a string is written
  // with its length in front and not up to an end mark.
  EXPECT_EQ(ReadBack(Written(*ZenItem::String("a:b#c.!")))->GetCStr(), "a:b#c.!");

  refptr<ZenItem> named = ZenItem::Number(1, 0);
  const GStr capitals = "MixedCase";
  named->SetNameStr(&capitals);
  refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*ZenItem::Number(1, 0), "Elem", true);
  // The same capitals are put on an element directly. The outer name returns as "MixedCase" but
  // the element's name in lower case, so the two positions have different rules.
  list->GetList()->At(0)->SetNameStr(&capitals);
  list->ListAdd(ZenItem(), "", true);
  // The list takes the place of the number under the name already set. The element without payload
  // tests "!" inside a list.
  named->SetData(list->GetData());
  const refptr<ZenItem> back = ReadBack(Written(*named));
  EXPECT_EQ(back->GetName(), "MixedCase");
  EXPECT_EQ(back->GetListItem(0)->GetName(), "mixedcase");
  EXPECT_EQ(back->GetListItem(1)->GetData(), nullptr);

  refptr<ZenItem> object = new ZenItem;
  // Only the type survives the trip: the value read back is still an object value, but prints as
  // NULL.
  object->SetObject(new StreamedGadget);
  const refptr<ZenItem> object_back = ReadBack(Written(*object));
  EXPECT_EQ(object_back->Type(), ZEN_OBJECT);
  EXPECT_EQ(object_back->GetCStr(), "NULL");

  // "." keeps the reading handle's name; "!" removes it with the payload.
  refptr<ZenItem> target = ZenItem::Bool(false);
  target->SetName("old");
  // Two values stand in one stream. The second read finds "!" only if the first one consumed
  // exactly its own bytes.
  std::istringstream unnamed(Written(*ZenItem::Number(5, 0)) + "!");
  ZenItem::Deserialize(unnamed, *target);
  EXPECT_EQ(target->GetName(), "old");
  EXPECT_EQ(target->GetCStr(), "5");
  ZenItem::Deserialize(unnamed, *target);
  EXPECT_FALSE(target->HasName());
  EXPECT_EQ(target->GetData(), nullptr);
}

// A random value of every type, nested up to depth levels.
class RandomValues {
 public:
  explicit RandomValues(unsigned seed) : random_(seed) {}

  // Builds one value from the seeded generator. Containers call it again with depth - 1, and at
  // depth 0 they can't be picked, which ends the recursion.
  refptr<ZenItem> Make(int depth) {
    refptr<ZenItem> item = new ZenItem;
    // Types 9 and 10 are the list and the hash. Pick(9) stops at 8 and so leaves them out.
    const int type = Pick(depth > 0 ? 11 : 9);
    switch (type) {
      case 0: return item;  // no payload
      case 1: item->SetBool(Pick(2) == 1); break;
      // Eighths are exact in binary and in 3 decimals, so no rounding applies.
      case 2: item->SetNumber((static_cast<double>(random_()) - 2e9) / 8, 3 + Pick(14)); break;
      case 3: item->SetString(Text(false).c_str()); break;
      case 4: {
        GDateTime datetime;
        datetime.Parse(Pick(2) ? "2023-05-17 08:05:09.123" : "17.05.2023");
        item->AdoptDateTime(std::make_unique<GDateTime>(datetime));
        break;
      }
      case 5: item->SetIdentifier("id"); break;
      case 6: item->Clear(); break;
      case 7: {
        const GStr bytes = Text(true);
        // The length is passed along because the bytes may include NUL, where a C string would
        // end.
        item->SetBinary(bytes.c_str(), static_cast<long>(bytes.GetLength()));
        break;
      }
      case 8: item->SetRegexp("a(b+)c", Pick(2) ? "i" : ""); break;
      case 9:
        item->SetList();
        // Pick(5) gives 0 to 4 elements, so empty lists occur too. About half of the elements are
        // added without a name.
        for (int i = Pick(5); i > 0; --i) item->ListAdd(*Make(depth - 1), Pick(2) ? Text(false) : GStr(), true);
        break;
      default:
        item->SetHash();
        for (int i = Pick(5); i > 0; --i) item->HashSet(Make(depth - 1).get(), Text(false));
        break;
    }
    // Both positions range from -1 to 98, where -1 is what a value without a position writes. This
    // follows the switch because the span is read from the payload, which must exist by then.
    item->SetAttributes(Pick(100) - 1, Pick(100) - 1, 0);
    if (Pick(2)) {
      const GStr name = Text(false);
      item->SetNameStr(&name);
    }
    return item;
  }

 private:
  // Gives 0 to n - 1. n must be positive, since the remainder by zero is undefined.
  int Pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
  // Up to 12 bytes; binary texts include NUL and high bytes.
  GStr Text(bool binary) {
    GStr text;
    for (int i = Pick(12); i > 0; --i) {
      // The alphabet has exactly 12 characters, so the index stays off the closing NUL. It mixes
      // the stream's markers with white space, a digit and capitals, which a careless reader would
      // take for structure or skip.
      const char c = binary ? static_cast<char>(Pick(256)) : static_cast<char>("aB:#.!~ Z\n\t9"[Pick(12)]);
      text.Append(&c, 1);
    }
    return text;
  }
  // The standard fixes this generator's output for a given seed, so a failure comes back on the
  // next run.
  std::mt19937 random_;
};

TEST(ZenStream, RandomNestedValuesRoundTrip) {
  RandomValues values(20);
  for (int round = 0; round < 300; ++round) {
    const refptr<ZenItem> value = values.Make(4);
    const std::string bytes = Written(*value);
    const refptr<ZenItem> back = ReadBack(bytes);
    ExpectSame(*value, *back, "round " + std::to_string(round));
    // A value without payload is written as "!" alone and has no name to compare.
    if (value->GetData()) {
      EXPECT_EQ(back->HasName(), value->HasName());
      EXPECT_EQ(back->GetName(), value->GetName());
    }
  }
}

class ZenStreamErrors : public EngineTest {
 protected:
  // Reads bytes into a handle holding "kept" and expects C005 with the
  // detail, the handle unchanged.
  void ExpectError(const std::string& bytes, const std::string& detail) {
    // The target starts with a payload and a name, so that a read which fails halfway would show
    // if it had already changed either.
    refptr<ZenItem> target = ZenItem::String("kept");
    target->SetName("t");
    std::istringstream in(bytes);
    const refptr<GErrMsg> message = CaughtMessage([&] { ZenItem::Deserialize(in, *target); });
    ASSERT_NE(message, nullptr) << detail;
    EXPECT_EQ(message->GetCode(), "C005");
    EXPECT_EQ(message->GetParam("file")->GetCStr(), "app.wad");
    // Only a part of the details is compared, which lets the cases name just the telling words.
    EXPECT_NE(std::string(message->GetDetails().c_str()).find(detail), std::string::npos)
        << message->GetDetails().c_str();
    EXPECT_EQ(target->GetCStr(), "kept");
    EXPECT_EQ(target->GetName(), "t");
  }
  void SetUp() override {
    EngineTest::SetUp();
    global_->SetDataFile("app.wad");
  }
};

TEST_F(ZenStreamErrors, MalformedMarkersTypesAndNumbers) {
  // The cases damage different places: the opening marker, the colon after the header, the type
  // code, the start, the precision, a length, and a name or object text that runs into the end of
  // the data.
  const struct {
    std::string bytes;
    const char* detail;
  } cases[] = {
      {"Q", "ZenItem: Expected 'Z' got 'Q'"},
      {"Z2.2,-1,-1;3.50#", "ZenItemData: Expected ':' got ';'"},
      {"Z11.0,-1,-1:", "Unknown type code 11"},
      {"Z-1.0,-1,-1:", "Unknown type code -1"},
      {"Z2.0,99999,-1:1#", "Bad start"},
      {"Z2.99,-1,-1:1#", "Bad precision 99"},
      {"Z3.0,-1,-1:-5=", "Bad length -5"},
      {"Zx", "Bad type code"},
      {"Z6~-1~:3=ab", "end of data in name"},  // a container whose name never ends
      {"Z8.0,-1,-1:undef", "end of data in object"},
  };
  for (const auto& c : cases) ExpectError(c.bytes, c.detail);
  // A non-finite number writes a text that reads back as a clear error.
  ExpectError(Written(*ZenItem::Number(std::numeric_limits<double>::infinity(), 2)), "Bad number");
  // NaN takes the same path as infinity: writing succeeds and the error comes on reading.
  ExpectError(Written(*ZenItem::Number(std::nan(""), 2)), "Bad number");
}

TEST_F(ZenStreamErrors, HugeLengthsAndDeepNesting) {
  // The length is the largest signed 64-bit number while three bytes follow. It must be rejected
  // as a length and not overflow in arithmetic.
  ExpectError("Z3.0,-1,-1:9223372036854775807=abc", "exceeds the data");
  // 4000000000 fits 64 bits but not a signed 32-bit integer, and 100000 bytes are really there, so
  // some data being present isn't enough.
  ExpectError("Z7.0,-1,-1:4000000000=" + std::string(100000, 'x'), "exceeds the data");
  std::string deep;
  // Each piece opens a list and announces its first element, which is the next list. A depth limit
  // has to stop the reader before its recursion uses up the stack.
  for (int i = 0; i < 100000; ++i) deep += "Z6.0,-1,-1::";
  ExpectError(deep, "nested deeper");
  std::string hashes;
  // A hash entry has its key, ended by NUL, before the value. The length 14 keeps that NUL in each
  // piece.
  for (int i = 0; i < 100000; ++i) hashes += std::string("Z9.0,-1,-1::k\0", 14);
  ExpectError(hashes, "nested deeper");
}

TEST_F(ZenStreamErrors, TruncationAtEveryByte) {
  RandomValues values(5);
  refptr<ZenItem> value = ZenItem::List();
  for (int i = 0; i < 6; ++i) value->ListAdd(*values.Make(2), "e", true);
  // A fixed last element makes the final cuts fall in a string and the list's end, whatever the
  // random values were.
  value->ListAdd(*ZenItem::String("tail"), "", true);
  const std::string bytes = Written(*value);
  // Runs from the empty input to one byte short of the whole, so no cut yields a complete value
  // and each must raise.
  for (size_t cut = 0; cut < bytes.size(); ++cut) ExpectError(bytes.substr(0, cut), "ZenItemData: ");
  EXPECT_GE(LoggedReports(), 1);
}

TEST(ZenStreamNoEngine, ErrorsNameAnEmptyFile) {
  // Runs without the engine fixture: the error must still carry its code, with an empty file name
  // in place of the data file's.
  std::istringstream in("Q");
  ZenItem target;
  const refptr<GErrMsg> message = CaughtMessage([&] { ZenItem::Deserialize(in, target); });
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->GetCode(), "C005");
  EXPECT_EQ(message->GetParam("file")->GetCStr(), "");
}

}  // namespace
