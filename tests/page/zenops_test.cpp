// The value operations of the expression evaluator: variable reads, element,
// member and hash access, assignment, ++ and --, negation and NOT, each under
// every lookup strictness, on a request of the test's own.
#include "common/page/zenops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "common/base/datetime.h"
#include "common/base/zenobj.h"
#include "common/page/zenlexer.h"
#include "tests/page/request_fixture.h"

namespace {

using testing_support::AttachedError;
using testing_support::RequestScope;

// Whole, so that the day fractions built from it are multiples of one half, which a double holds
// exactly; the "--d" row can therefore compare days with plain equality.
constexpr int kDayNumber = 2460000;

// A handle as the scanner makes it: the value spanning columns start..end.
refptr<ZenItem> At(refptr<ZenItem> item, int start, int end) {
  // This changes the handle passed in and returns that same handle, not a copy, so a caller that
  // keeps another reference to it sees the new span too.
  item->SetAttributes(start, end, 0);
  return item;
}

// The handle carries an unread name. Resolve turns it into the variable's value, or leaves it an
// identifier when a plain "=" follows.
refptr<ZenItem> Identifier(const char* name, int start, int end) {
  refptr<ZenItem> item = new ZenItem;
  item->SetIdentifier(name);
  return At(item, start, end);
}

// A named variable handle without a value, as a lenient read leaves it.
refptr<ZenItem> Undefined(const char* name) { return At(new ZenItem(name, new ZenItemData), 0, 1); }

// The elements get an empty name, so they can be found by position only, and each number is made
// with precision 0.
refptr<ZenItem> Numbers(std::initializer_list<double> values) {
  refptr<ZenItem> list = ZenItem::List();
  for (double value : values) list->ListAdd(*ZenItem::Number(value, 0), "", true);
  return list;
}

// A datetime kDayNumber + 0.5 with 3 fraction digits.
refptr<ZenItem> Noon() {
  // The datetime is built first and then moved into the item, which owns it from there on. The 3
  // fraction digits matter to the "--d" row, which expects them to be gone afterwards.
  auto datetime = std::make_unique<GDateTime>();
  datetime->SetDays(kDayNumber + 0.5, 3);
  refptr<ZenItem> item = new ZenItem;
  item->AdoptDateTime(std::move(datetime));
  return item;
}

// The variables every case starts with: order = [10, 20], stock = {key: 7},
// d = a datetime at noon with 3 fraction digits.
void AddVariables(GScope& scope) {
  // The handles passed to SetVar here and for "d" are temporaries that end with their statement;
  // the cases can read the variables later only because the scope keeps the values.
  scope.SetVar("order", Numbers({10, 20}).get());
  refptr<ZenItem> stock = new ZenItem(ZenItemData::NewHash());
  stock->HashSet(ZenItem::Number(7, 0).get(), "key");
  scope.SetVar("stock", stock.get());
  scope.SetVar("d", Noon().get());
}

// Reads a variable as the grammar does: the identifier, then Resolve with
// the token that follows it.
refptr<ZenItem> ResolveName(ZenLexer& lexer, const char* name, int token) {
  // The token span comes from the name, not from the lexer's text. That matters only when the
  // token is kEndMarker, because the operators then look at the text from this end column; with a
  // real token such as '[' the text is not consulted.
  const int length = static_cast<int>(std::strlen(name));
  refptr<ZenItem> item = Identifier(name, 0, length);
  lexer.SetToken(0, length);
  ZenOps::Resolve(*item, token, lexer);
  return item;
}

// A lookup strictness setting: the scope's strict flag and the cast, if
// any, around the expression.
struct Setting {
  // Used in the trace message only, to tell which setting a failed row ran under.
  const char* name;
  bool strict_scope;
  // Null pushes no cast, which leaves the decision to the scope's flag.
  const char* cast;
};

// The order is a contract with EdgeCase::errors, which is indexed by the position in this array.
// It runs from most lenient to most strict: in the rows below, an error that appears under one
// setting also appears under those after it. Reordering the settings means reordering the errors
// of every row.
constexpr Setting kSettings[] = {
    {"lenient cast in a strict scope", true, "(nostrict)"},
    {"lenient scope", false, nullptr},
    {"strict scope", true, nullptr},
    {"strict cast in a lenient scope", false, "(strict)"},
};

// One row is run once per setting, each time on a new request, and only the error may differ
// between the runs. Name, type, text and the variables left behind have to be the same under all
// four.
struct EdgeCase {
  const char* text;  // the expression; the lexer's current token ends it
  // Builds the operand handles, applies one operation and returns the handle that the operation
  // changed in place. It gets the lexer with any cast already pushed.
  std::function<refptr<ZenItem>(ZenLexer&)> run;
  const char* errors[4];  // the attached error under each setting ("" none)
  const char* name;       // the result's name
  int type;
  const char* value;      // the result's text
  std::function<void(GScope&)> check;  // what the variables hold afterwards
};

TEST(ZenOpsTest, EdgeCasesUnderEveryStrictness) {
  const EdgeCase cases[] = {
      {"order[3]",
       [](ZenLexer& lexer) {
         // The list holds positions 0 and 1, so 3 is missing. The handle still takes the path
         // "order.#3" and becomes undefined, under the lenient settings as well; strictness only
         // adds the error.
         refptr<ZenItem> item = ResolveName(lexer, "order", '[');
         ZenOps::Index(*item, *At(ZenItem::Number(3, 0), 6, 7), ZenOps::kEndMarker, lexer);
         return item;
       },
       {"", "", "Array index 3 is not valid for array 'order'", "Array index 3 is not valid for array 'order'"},
       "order.#3", ZEN_UNDEF, "", nullptr},
      {"order[1.9]",
       [](ZenLexer& lexer) {
         // A fractional index is cut, not rounded: 1.9 becomes 1, which picks the second element,
         // 20, and gives the path "order.#1".
         refptr<ZenItem> item = ResolveName(lexer, "order", '[');
         ZenOps::Index(*item, *At(ZenItem::Number(1.9, 1), 6, 9), ZenOps::kEndMarker, lexer);
         return item;
       },
       {"", "", "", ""}, "order.#1", ZEN_NUMBER, "20", nullptr},
      {"stock{'Key'}",
       [](ZenLexer& lexer) {
         // The key is lowered before the lookup, so 'Key' finds the entry stored as "key", and the
         // path shows the lowered form.
         refptr<ZenItem> item = ResolveName(lexer, "stock", '{');
         ZenOps::HashAccess(*item, *At(ZenItem::String("Key"), 6, 11), ZenOps::kEndMarker, lexer);
         return item;
       },
       {"", "", "", ""}, "stock.key", ZEN_NUMBER, "7", nullptr},
      {"x{'k'}",
       [](ZenLexer& lexer) {
         // Hash access on an undefined variable turns it into a hash and stores that in the scope,
         // even when the strict settings then report the missing key. The check therefore holds
         // for all four runs.
         refptr<ZenItem> item = Undefined("x");
         ZenOps::HashAccess(*item, *At(ZenItem::String("k"), 2, 5), ZenOps::kEndMarker, lexer);
         return item;
       },
       {"", "", "Hash 'x' has no item named 'k'", "Hash 'x' has no item named 'k'"}, "x.k", ZEN_UNDEF, "",
       [](GScope& scope) {
         refptr<ZenItem> x = scope.GetVar("x");
         ASSERT_NE(x, nullptr);
         EXPECT_EQ(x->Type(), ZEN_HASH);
       }},
      {"[10, 20][5]",
       [](ZenLexer& lexer) {
         // A value without a name belongs to no scope, so the scope's strict flag has no effect
         // and only the strict cast yields the error. The path is "#5", with no leading dot.
         refptr<ZenItem> item = At(Numbers({10, 20}), 0, 8);
         ZenOps::Index(*item, *At(ZenItem::Number(5, 0), 9, 10), ZenOps::kEndMarker, lexer);
         return item;
       },
       {"", "", "", "Array index 5 is not valid"}, "#5", ZEN_UNDEF, "", nullptr},
      {"nosuch::v[4]",
       [](ZenLexer& lexer) {
         // A scope that is not on the stack counts as not strict.
         refptr<ZenItem> item = At(Numbers({1}), 0, 9);
         // The prefix names a scope that cannot be found, so the strict flag of the request's own
         // scope is not used in its place; only the strict cast makes the missing element an
         // error.
         item->SetName("nosuch::v");
         ZenOps::Index(*item, *At(ZenItem::Number(4, 0), 10, 11), ZenOps::kEndMarker, lexer);
         return item;
       },
       {"", "", "", "Array index 4 is not valid for array 'nosuch::v'"}, "nosuch::v.#4", ZEN_UNDEF, "", nullptr},
      {"3[0]",
       [](ZenLexer& lexer) {
         // Indexing a number is a type error, not a failed lookup, so even the lenient cast does
         // not silence it. The handle keeps its value 3 and gets no path name.
         refptr<ZenItem> item = At(ZenItem::Number(3, 0), 0, 1);
         ZenOps::Index(*item, *At(ZenItem::Number(0, 0), 2, 3), ZenOps::kEndMarker, lexer);
         return item;
       },
       {"Datatype number has no members for array-operation", "Datatype number has no members for array-operation",
        "Datatype number has no members for array-operation", "Datatype number has no members for array-operation"},
       "", ZEN_NUMBER, "3", nullptr},
      {"3 = 1",
       [](ZenLexer&) {
         // The left side has no name, so there is nowhere to store the 1. The handle keeps 3
         // instead of taking the new value.
         refptr<ZenItem> item = At(ZenItem::Number(3, 0), 0, 1);
         ZenOps::Assign(*item, *At(ZenItem::Number(1, 0), 4, 5));
         return item;
       },
       {"Cannot assign to non-variable number", "Cannot assign to non-variable number",
        "Cannot assign to non-variable number", "Cannot assign to non-variable number"},
       "", ZEN_NUMBER, "3", nullptr},
      {"++y",
       [](ZenLexer&) {
         // An undefined variable counts as 0 here, so the result is 1 with precision 0. The
         // handle's name is what lets IncDec write the result back to the scope.
         refptr<ZenItem> item = Undefined("y");
         ZenOps::IncDec(*item, 1);
         return item;
       },
       {"", "", "", ""}, "y", ZEN_NUMBER, "1",
       [](GScope& scope) {
         refptr<ZenItem> y = scope.GetVar("y");
         ASSERT_NE(y, nullptr);
         EXPECT_EQ(y->AsDouble(), 1);
         EXPECT_EQ(y->GetData()->Precision(), 0);
       }},
      {"--d",
       [](ZenLexer& lexer) {
         // One step is one day: 2460000.5 becomes 2459999.5, which is kDayNumber - 0.5. The
         // fraction digits drop from 3 to 0, and the row leaves the text unchecked by giving a
         // null value.
         refptr<ZenItem> item = ResolveName(lexer, "d", 0);
         ZenOps::IncDec(*item, -1);
         return item;
       },
       {"", "", "", ""}, "d", ZEN_DATETIME, nullptr,
       [](GScope& scope) {
         const GDateTime* moved = scope.GetVar("d")->GetData()->GetDateTime();
         ASSERT_NE(moved, nullptr);
         EXPECT_EQ(moved->ToDays(), kDayNumber - 0.5);
         EXPECT_EQ(moved->GetFractionDigits(), 0);
       }},
      {"NOT 0.5",
       [](ZenLexer&) {
         // The result goes into a new handle, apart from the operand. 0.5 counts as false, so NOT
         // gives 1, and its text has nine decimals.
         refptr<ZenItem> item = new ZenItem;
         ZenOps::Not(*item, *At(ZenItem::Number(0.5, 1), 4, 7));
         return item;
       },
       {"", "", "", ""}, "", ZEN_NUMBER, "1.000000000", nullptr},
      {"NOT 'abc'",
       [](ZenLexer&) {
         // A string has no truth value here. The error is attached to the result handle, which
         // stays undefined, and no setting suppresses it.
         refptr<ZenItem> item = new ZenItem;
         ZenOps::Not(*item, *At(ZenItem::String("abc"), 4, 9));
         return item;
       },
       {"Cannot 'NOT' string", "Cannot 'NOT' string", "Cannot 'NOT' string", "Cannot 'NOT' string"}, "", ZEN_UNDEF,
       "", nullptr},
      {"-'abc'",
       [](ZenLexer&) {
         // As with NOT, the failure lands on the result handle and leaves it undefined under all
         // settings.
         refptr<ZenItem> item = new ZenItem;
         ZenOps::Negate(*item, *At(ZenItem::String("abc"), 1, 6));
         return item;
       },
       {"Cannot negate string", "Cannot negate string", "Cannot negate string", "Cannot negate string"}, "",
       ZEN_UNDEF, "", nullptr},
      {"order.missing += 1",
       [](ZenLexer& lexer) {
         // ResolveName left the token on "order", so it has to be moved to "missing", columns 6 to
         // 13. With kEndMarker, Property then finds " += 1" after it and treats the read as
         // lenient, which is why no setting reports an error.
         refptr<ZenItem> item = ResolveName(lexer, "order", '.');
         lexer.SetToken(6, 13);
         ZenOps::Property(*item, *Identifier("missing", 6, 13), ZenOps::kEndMarker, lexer);
         return item;
       },
       {"", "", "", ""}, "order.missing", ZEN_UNDEF, "", nullptr},
      {"order.missing",
       [](ZenLexer& lexer) {
         // The same steps as in the row above, but the text ends at column 13. No assignment
         // follows, so the strict settings report the missing member.
         refptr<ZenItem> item = ResolveName(lexer, "order", '.');
         lexer.SetToken(6, 13);
         ZenOps::Property(*item, *Identifier("missing", 6, 13), ZenOps::kEndMarker, lexer);
         return item;
       },
       {"", "", "Variable 'order' has no member named 'missing'", "Variable 'order' has no member named 'missing'"},
       "order.missing", ZEN_UNDEF, "", nullptr},
  };
  for (size_t s = 0; s < std::size(kSettings); ++s) {
    const Setting& setting = kSettings[s];
    for (const EdgeCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.text << " / " << setting.name);
      // A new request for each run, because some rows change variables: "--d" moves the datetime
      // and "x{'k'}" creates x. A shared request would let one run alter the next.
      RequestScope request(setting.strict_scope);
      AddVariables(request.Top());
      ZenLexer lexer(c.text);
      // The cast has to be on the lexer before the row runs, since the operations look it up there
      // while they work.
      if (setting.cast) lexer.PushName(setting.cast);
      // An empty token at the end of the text. Rows that start from a ready value never move it,
      // so kEndMarker finds nothing after it and they count as plain reads.
      lexer.SetToken(static_cast<int>(std::strlen(c.text)), static_cast<int>(std::strlen(c.text)));
      refptr<ZenItem> result = c.run(lexer);
      EXPECT_EQ(AttachedError(*result), c.errors[s]);
      EXPECT_EQ(result->GetName(), c.name);
      EXPECT_EQ(result->Type(), c.type);
      if (c.value) {
        EXPECT_EQ(result->GetCStr(), c.value);
      }
      if (c.check) c.check(request.Top());
    }
  }
}

// The value a variable path holds in the request's top scope, as text.
GStr Value(RequestScope& request, const char* path) {
  // The fallback text keeps a variable that does not exist apart from one whose text is empty.
  refptr<ZenItem> found = request.Top().GetVar(path, -1);
  return found ? found->GetCStr() : GStr("(none)");
}

// Values are shared between handles until one is written to. The test assigns deep inside a nested
// value and checks that the other holders, namely a second variable, a handle from an earlier read
// and the handle the variable was set from, still see the old element.
TEST(ZenOpsTest, AssignmentThroughMemberPathsKeepsEarlierCopies) {
  RequestScope request(true);
  // a = [b => {c => [1, 2]}]
  refptr<ZenItem> inner = new ZenItem(ZenItemData::NewHash());
  inner->HashSet(Numbers({1, 2}).get(), "c");
  refptr<ZenItem> a = ZenItem::List();
  a->ListAdd(*inner, "b", true);
  request.Top().SetVar("a", a.get());
  ZenLexer lexer("copy = a; a.b{'c'}[1] = 5; n = 1; m = n; n++");
  refptr<ZenItem> copy = ResolveName(lexer, "copy", '=');
  // With '=' as the next token, "copy" stays an identifier, so the strict scope does not complain
  // that it has no value yet. The right side is read normally, and both variables then share one
  // value.
  ZenOps::Assign(*copy, *ResolveName(lexer, "a", ';'));
  refptr<ZenItem> held = ResolveName(lexer, "a", ';');
  // a.b{'c'}[1] = 5
  refptr<ZenItem> target = ResolveName(lexer, "a", '.');
  // The token passed to each step is the one that follows it: '{', then '[', then '='. Each step
  // adds its part to the handle's name, and that full path is what Assign uses to find the place
  // to store.
  ZenOps::Property(*target, *Identifier("b", 2, 3), '{', lexer);
  ZenOps::HashAccess(*target, *ZenItem::String("c"), '[', lexer);
  ZenOps::Index(*target, *ZenItem::Number(1, 0), '=', lexer);
  EXPECT_EQ(target->GetName(), "a.b.c.#1");
  // The write has to separate the list, the hash and the inner list from their other holders on
  // the way down. If one level stayed shared, the 2 expected below would read 5.
  ZenOps::Assign(*target, *ZenItem::Number(5, 0));
  EXPECT_EQ(AttachedError(*target), "");
  EXPECT_EQ(Value(request, "a.b.c.#1"), "5");
  EXPECT_EQ(Value(request, "copy.b.c.#1"), "2");
  EXPECT_EQ(held->GetNamedItem("b")->GetNamedItem("c")->GetListItem(1)->GetCStr(), "2");
  EXPECT_EQ(a->GetNamedItem("b")->GetNamedItem("c")->GetListItem(1)->GetCStr(), "2");
  // n++ leaves m, which shares n's value, alone.
  refptr<ZenItem> n = ResolveName(lexer, "n", '=');
  ZenOps::Assign(*n, *ZenItem::Number(1, 0));
  refptr<ZenItem> m = ResolveName(lexer, "m", '=');
  ZenOps::Assign(*m, *ResolveName(lexer, "n", ';'));
  // The handle that is read shares its value with both n and m, so IncDec must put the 2 into a
  // value of its own before storing it under n.
  ZenOps::IncDec(*ResolveName(lexer, "n", 0), 1);
  EXPECT_EQ(Value(request, "n"), "2");
  EXPECT_EQ(Value(request, "m"), "1");
}

// Numeric indexes become "#" plus a whole number cut toward zero, so 2.9 gives #2 and -1.5 gives
// #-1; 1e12 does not fit an int and ends up as the lowest one. Text keys are lowered, and a dot,
// "#" or backslash inside them gets a backslash in front, so that the path can be split again
// without mistaking them for separators.
TEST(ZenOpsTest, PathNamesNumberPositionsAndEscapeKeys) {
  RequestScope request(false);
  request.Top().SetVar("v", Numbers({1}).get());
  struct Case {
    refptr<ZenItem> index;
    const char* path;
  } cases[] = {
      {ZenItem::Number(2.9, 1), "v.#2"},
      {ZenItem::Number(-1.5, 1), "v.#-1"},
      {ZenItem::Number(1e12, 0), "v.#-2147483648"},
      {ZenItem::String("Key"), "v.key"},
      {ZenItem::String("a.b#c\\d"), "v.a\\.b\\#c\\\\d"},
  };
  ZenLexer lexer("v[i] = 1");
  for (const Case& c : cases) {
    refptr<ZenItem> target = ResolveName(lexer, "v", '[');
    ZenOps::Index(*target, *c.index, '=', lexer);
    EXPECT_EQ(target->GetName(), c.path);
  }
  // A key with the path's own separators is one member, read back by key.
  refptr<ZenItem> target = ResolveName(lexer, "v", '[');
  // Index returns the handle it changed, so it can be passed straight to Assign, and target can
  // still be checked for an error afterwards.
  ZenOps::Assign(ZenOps::Index(*target, *ZenItem::String("a.b#c"), '=', lexer), *ZenItem::Number(9, 0));
  EXPECT_EQ(AttachedError(*target), "");
  refptr<ZenItem> stored = request.Top().GetVar("v");
  ASSERT_NE(stored->GetNamedItem("a.b#c"), nullptr);
  // Two entries, the original 1 and the new member. Had the key been split at its dot, the lookup
  // by the whole key above would have failed.
  EXPECT_EQ(stored->GetList()->Count(), 2);
  refptr<ZenItem> read = ResolveName(lexer, "v", '[');
  ZenOps::Index(*read, *ZenItem::String("A.B#C"), 0, lexer);
  EXPECT_EQ(read->GetCStr(), "9");
}

// A scope whose set always refuses, as computed scopes do.
class RefusingScope : public GScope {
 public:
  // The name is what the prefix in "refusing::x" is matched against.
  RefusingScope() : GScope("refusing", "", false, false) {}
  // Returns false without raising an error, so Assign has to supply the reason itself; the row for
  // this scope expects that general message, where the fixed scope gives the code S046.
  bool SetVar(const GStr&, ZenItem*, bool) override { return false; }
};

TEST(ZenOpsTest, FailedAssignmentsAttachTheirReason) {
  RequestScope request(false);
  refptr<GScope> fixed = new GScope("fixed", "", false, true);
  refptr<GScope> refusing = new RefusingScope;
  // The pushers are declared after the scopes they push, so they are destroyed first and the
  // scopes outlive their time on the stack.
  GScopePusher push_fixed(&request.Request(), fixed.get());
  GScopePusher push_refusing(&request.Request(), refusing.get());
  struct Case {
    const char* name;
    const char* error;
    bool holds_value;  // whether the handle took the assigned value
  } cases[] = {
      {"a b", "Assignment to 'a b' is not a valid variable name!", true},
      {"9lives", "Assignment to '9lives' is not a valid variable name!", true},
      {"x:y", "Assignment to 'x:y' is not a valid variable name!", true},
      {"[*temporary object*].x",
       "Cannot perform assignment, because the left side expression contains\nan intermediate object that no longer "
       "is available! Please assign the\nintermediate object to a variable and use that on the left side instead.",
       false},
      {"fixed::x", "S046", true},
      {"nosuch::x", "S026", true},
      {"refusing::x", "Assignment failed - scope is not modifiable", true},
      {"page::x.#0", "", true},
      {"page::x.#5", "S053", true},
  };
  // The rows share one request and run in order. "page::x.#0" creates the list with one element,
  // and "page::x.#5" then fails because that position lies beyond its end.
  for (const Case& c : cases) {
    // The spans 0..3 and 6..7 show what Assign did to the handle: once it takes the value, its end
    // moves to 7 while its start stays 0. Most failures happen after that point; the temporary
    // object is refused before it, so its text stays empty and its end stays 3.
    refptr<ZenItem> target = At(new ZenItem(c.name, new ZenItemData), 0, 3);
    ZenOps::Assign(*target, *At(ZenItem::Number(4, 0), 6, 7));
    EXPECT_EQ(AttachedError(*target), c.error) << c.name;
    EXPECT_EQ(target->GetCStr(), c.holds_value ? "4" : "") << c.name;
    EXPECT_EQ(target->GetStart(), 0) << c.name;
    EXPECT_EQ(target->GetEnd(), c.holds_value ? 7 : 3) << c.name;
  }
  EXPECT_EQ(Value(request, "x.#0"), "4");
  // The failed assignment must not have lengthened the list.
  EXPECT_EQ(Value(request, "x.#5"), "(none)");
}

TEST(ZenOpsTest, ReadsAttachLookupErrorsAndLeaveAssignmentTargets) {
  RequestScope request(true);
  request.Top().SetVar("name", ZenItem::String("target").get());
  request.Top().SetVar("target", ZenItem::Number(5, 0).get());
  ZenLexer lexer("missing += 1");
  // Token 0 means that something other than an assignment follows, so the strict scope reports the
  // unknown variable.
  EXPECT_EQ(AttachedError(*ResolveName(lexer, "missing", 0)), "S027");
  // Before "+=" the read is lenient; before "=" the identifier stays.
  EXPECT_EQ(AttachedError(*ResolveName(lexer, "missing", ZenOps::kEndMarker)), "");
  EXPECT_EQ(ResolveName(lexer, "missing", '=')->Type(), ZEN_IDENTIFIER);
  // Taken before the read, so that the comparison at the end would notice a read that writes to
  // the shared value.
  const uint16_t stored_hash = request.Top().GetVar("target")->GetData()->Hash();
  refptr<ZenItem> found = ResolveName(lexer, "target", 0);
  EXPECT_EQ(found->GetCStr(), "5");
  EXPECT_EQ(found->GetName(), "target");
  // Compares the pointers: a read hands out the stored value itself, not a copy.
  EXPECT_EQ(found->GetData(), request.Top().GetVar("target")->GetData());
  EXPECT_EQ(found->GetStart(), 0);
  EXPECT_EQ(found->GetEnd(), 6);
  // The span of the read stays on the reading handle: the stored value is
  // shared, and its hash does not change by being read.
  EXPECT_EQ(found->GetData()->GetEnd(), -1);
  EXPECT_EQ(request.Top().GetVar("target")->GetData()->Hash(), stored_hash);
}

TEST(ZenOpsTest, IndirectionReadsAndAssignsTheNamedVariable) {
  RequestScope request(true);
  request.Top().SetVar("name", ZenItem::String("target").get());
  request.Top().SetVar("number", ZenItem::Number(1, 0).get());
  request.Top().SetVar("target", ZenItem::Number(5, 0).get());
  ZenLexer lexer("$name = 6");
  // Two lookups: "name" gives the text "target", and the variable of that name gives 5. The handle
  // ends up with the name of the second variable.
  refptr<ZenItem> by_identifier = Identifier("name", 1, 5);
  ZenOps::Indirect(*by_identifier, 0, lexer);
  EXPECT_EQ(by_identifier->GetCStr(), "5");
  EXPECT_EQ(by_identifier->GetName(), "target");
  // A string needs only the second lookup, and the upper-case text still finds "target".
  refptr<ZenItem> by_string = ZenItem::String("TARGET");
  EXPECT_EQ(ZenOps::Indirect(*by_string, 0, lexer).GetCStr(), "5");
  refptr<ZenItem> number = Identifier("number", 1, 7);
  EXPECT_EQ(AttachedError(ZenOps::Indirect(*number, 0, lexer)), "Indirection must be a string!");
  // The first lookup fails, so its own error is reported, not the one about the indirection
  // needing a string.
  refptr<ZenItem> missing = Identifier("missing", 1, 8);
  EXPECT_EQ(AttachedError(ZenOps::Indirect(*missing, 0, lexer)), "S027");
  // The '=' applies only to the second step. "name" is still read to learn where to write, and
  // "target" is left as the place to assign to, so "name" keeps its text.
  refptr<ZenItem> target = Identifier("name", 1, 5);
  ZenOps::Assign(ZenOps::Indirect(*target, '=', lexer), *ZenItem::Number(6, 0));
  EXPECT_EQ(AttachedError(*target), "");
  EXPECT_EQ(Value(request, "target"), "6");
  EXPECT_EQ(Value(request, "name"), "target");
}

// An object with one property, one that fails, and no others.
class SampleObject : public ZenObj {
 public:
  GStr KindName() const override { return "Sample"; }
  bool IsEqual(const ZenObj& other) const override { return &other == this; }
  // Shows the three outcomes Property must handle: a value, an exception whose message becomes the
  // attached error, and null, which is reported as an unknown property.
  refptr<ZenItemData> GetPropertyValue(const GStr& name) override {
    if (name == "color") return ZenItemData::NewString("red");
    if (name == "broken") {
      refptr<GErrMsg> message = new GErrMsg('S', 17);
      message->SetParam("func", "broken");
      // A pointer is thrown, so a handler has to catch it as a pointer; one that catches by
      // reference would miss it.
      throw new GFuncExc(message.get());
    }
    return nullptr;
  }
};

TEST(ZenOpsTest, PropertiesOfObjectsListsAndHashes) {
  RequestScope request(false);
  refptr<ZenItem> object = new ZenItem;
  object->SetObject(new SampleObject);
  request.Top().SetVar("obj", object.get());
  refptr<ZenItem> hash = new ZenItem(ZenItemData::NewHash());
  hash->HashSet(ZenItem::Number(1, 0).get(), "exact");
  // Stored with its capital letter on purpose. Property lowers the member name and a hash compares
  // keys exactly, so "Exact" finds "exact" but "other" does not find "Other". A list ignores case,
  // so "Named" is found either way.
  hash->HashSet(ZenItem::Number(3, 0).get(), "Other");
  request.Top().SetVar("h", hash.get());
  refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*ZenItem::Number(2, 0), "Named", true);
  request.Top().SetVar("l", list.get());
  struct Case {
    const char* variable;
    const char* member;
    const char* error;
    const char* value;
    int end;  // end column of the result
  } cases[] = {
      {"obj", "color", "", "red", 9},
      {"obj", "broken", "S017", "", -1},
      {"obj", "nosuch", "Unknown property 'nosuch'", "", 9},
      {"l", "named", "", "2", 9},
      {"l", "NAMED", "", "2", 9},
      {"h", "Exact", "", "1", 9},
      {"h", "other", "", "", 9},
  };
  ZenLexer lexer("x.member");
  for (const Case& c : cases) {
    refptr<ZenItem> item = ResolveName(lexer, c.variable, '.');
    // A normal result ends at column 9, where the member name ends. The property that throws
    // leaves the end at -1. An unknown object property is an error even in this lenient scope,
    // while a missing hash key is not.
    ZenOps::Property(*item, *Identifier(c.member, 4, 9), 0, lexer);
    EXPECT_EQ(AttachedError(*item), c.error) << c.variable << "." << c.member;
    EXPECT_EQ(item->GetCStr(), c.value) << c.variable << "." << c.member;
    EXPECT_EQ(item->GetEnd(), c.end) << c.variable << "." << c.member;
  }
  // Members of values without a name: lists yes, hashes and numbers no.
  refptr<ZenItem> unnamed_list = At(list->Copy(), 0, 1);
  // The name is cleared on a copy of the handle. Without a name the list still finds its member,
  // since the lookup works on the value at hand.
  unnamed_list->SetName("");
  EXPECT_EQ(ZenOps::Property(*unnamed_list, *Identifier("named", 2, 7), 0, lexer).GetCStr(), "2");
  refptr<ZenItem> number = At(ZenItem::Number(1, 0), 0, 1);
  EXPECT_EQ(AttachedError(ZenOps::Property(*number, *Identifier("x", 2, 3), 0, lexer)),
            "Datatype number has no members for dot-access");
  // On this error the span covers just the dot: from the end of the number, column 1, to the start
  // of the member, column 2.
  EXPECT_EQ(number->GetStart(), 1);
  EXPECT_EQ(number->GetEnd(), 2);
}

TEST(ZenOpsTest, WithoutARequestNothingIsReadOrStored) {
  // The new thread has no active request, whatever the test's own thread has. Joining at once
  // keeps the checks inside the running test.
  std::thread([] {
    ZenLexer lexer("x");
    refptr<ZenItem> read = Identifier("x", 0, 1);
    ZenOps::Resolve(*read, 0, lexer);
    EXPECT_EQ(AttachedError(*read), "No active request found");
    // A failed read still turns the identifier into a named, undefined value and keeps its span.
    EXPECT_EQ(read->GetName(), "x");
    EXPECT_EQ(read->Type(), ZEN_UNDEF);
    EXPECT_EQ(read->GetEnd(), 1);
    refptr<ZenItem> target = Undefined("x");
    ZenOps::Assign(*target, *ZenItem::Number(1, 0));
    EXPECT_EQ(AttachedError(*target), "Assignment failed - no active request found");
    // The handle takes the value before the store is tried, so an expression can go on with 1
    // although no variable was set.
    EXPECT_EQ(target->GetCStr(), "1");
    // A missing member of a named value is no error where no scope decides.
    refptr<ZenItem> list = At(Numbers({1}), 0, 1);
    list->SetName("x");
    EXPECT_EQ(AttachedError(ZenOps::Index(*list, *ZenItem::Number(4, 0), 0, lexer)), "");
  }).join();
}

// The result is 0 for no assignment, 1 for "=" and 2 for "+=" or "-="; "==" and "*=" count as
// none. Only kEndMarker makes it look at the text, from the token's end and past spaces, tabs and
// line ends. With a real token the text is ignored, so '=' gives 1 even where the text has "+=".
TEST(ZenOpsTest, NextIsAssignLooksAtTheTokenOrTheText) {
  struct Case {
    const char* text;
    int token_end;
    int token;
    int expected;
  } cases[] = {
      {"x = 1", 1, ZenOps::kEndMarker, 1},   {"x == 1", 1, ZenOps::kEndMarker, 0},
      {"x \t\r\n= 1", 1, ZenOps::kEndMarker, 1}, {"x += 1", 1, ZenOps::kEndMarker, 2},
      {"x-=1", 1, ZenOps::kEndMarker, 2},      {"x =", 1, ZenOps::kEndMarker, 1},
      {"x", 1, ZenOps::kEndMarker, 0},         {"x *= 1", 1, ZenOps::kEndMarker, 0},
      {"x = 1", 9, ZenOps::kEndMarker, 0},     {"x = 1", -4, ZenOps::kEndMarker, 0},
      {"x += 1", 1, '=', 1},                   {"x = 1", 1, '+', 0},
      {"x = 1", 1, 0, 0},
  };
  for (const Case& c : cases) {
    ZenLexer lexer(c.text);
    // Only the end column matters here. The values 9 and -4 lie outside the text "x = 1" and must
    // give 0, not a read out of bounds.
    lexer.SetToken(0, c.token_end);
    EXPECT_EQ(ZenOps::NextIsAssign(c.token, lexer), c.expected) << c.text << " at " << c.token_end;
  }
}

}  // namespace
