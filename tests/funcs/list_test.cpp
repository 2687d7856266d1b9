// The list built-ins over the real general tables: slices, sorting by value
// and by keys (with comparisons that are no order at all on mixed lists),
// map and grep with their iteration scope and the variables they put back,
// and distinct; values nested 100,000 deep and a million items.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/base/exceptions.h"
#include "common/funcs/compareitems.h"
#include "common/funcs/functables.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "tests/funcs/call_builtin.h"
#include "tests/funcs/func_fixture.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::CallBuiltin;
using testing_support::FuncTest;
using testing_support::Str;

// Checks the list built-ins in two ways. Script text goes through the fixture's session and its
// outcome is compared as one "type: value" text, while direct calls on kListFunctions return the
// result item itself, so that an error attached to it can be read beside its value. The tests of
// iteration also compare the scope count and the variables x and iter before and after a call, in
// a session and inside page loops. The sorting tests feed seeded random lists and compare payload
// pointers, because on mixed types only the set of items, not their order, can be foretold.
class ListFunctions : public FuncTest {};

// Every slice of l runs against the same four items, so the rows rely on no call changing its
// argument. A start is counted first and then clipped: -10 lies before the list and begins at a,
// while 4, just past the last item, gives an empty list and no error. In sort([10, 9, 'a']) the 9
// comes before the 10, which a comparison by text would turn round. A list of keys moves on to the
// next key on a tie: [1, 2] and [1, 1] tie at index 0 and index 1 puts [1, 1] first.
TEST_F(ListFunctions, GiveTheListsOfEveryEdge) {
  session_.Evaluate("l = ['a', 'b', 'c', 'd']");
  Expect({
      // slice: negative starts from the end, counts below -1 mean all.
      {"slice(l, -2)", "list: ((string)c, (string)d)"},
      {"slice(l, 1, 2)", "list: ((string)b, (string)c)"},
      {"slice(l, 1, 0)", "list: ()"},
      {"slice(l, 10)", "list: ()"},
      {"slice(l, 4)", "list: ()"},
      {"slice(l, -10, 1)", "list: ((string)a)"},
      {"slice(l, 2, -1)", "list: ((string)c, (string)d)"},
      {"slice(l, 2, -7)", "list: ((string)c, (string)d)"},
      {"slice(l, 1, 2000000000)", "list: ((string)b, (string)c, (string)d)"},
      {"slice(l, 2000000000, 1)", "list: ()"},
      {"slice([a => 1, b => 2, 3], 1)", "list: (b => (number)2, (number)3)"},
      {"slice(l)", "S005: Unknown function 'slice(list)'"},
      // sort: numbers by value, a number against a text by text.
      {"sort([10, 9, 'a'])", "list: ((number)9, (number)10, (string)a)"},
      {"sort([3, 1, 2])", "list: ((number)1, (number)2, (number)3)"},
      {"rsort([1, 3, 2])", "list: ((number)3, (number)2, (number)1)"},
      {"sort(['b', 'B', 'a'])", "list: ((string)B, (string)a, (string)b)"},
      {"sort([y => 2, x => 1])", "list: (x => (number)1, y => (number)2)"},
      {"sort([])", "list: ()"},
      // Keys: an index (negative from the end), a name, a list of keys.
      {"sort([[1, 5], [2, 3], [0, 9]], 1)",
       "list: ((list)((number)2, (number)3), (list)((number)1, (number)5), (list)((number)0, (number)9))"},
      {"sort([[1, 5, 2], [2, 3, 1]], -1)",
       "list: ((list)((number)2, (number)3, (number)1), (list)((number)1, (number)5, (number)2))"},
      {"rsort([[1, 5], [2, 3], [0, 9]], 0)",
       "list: ((list)((number)2, (number)3), (list)((number)1, (number)5), (list)((number)0, (number)9))"},
      {"sort([[n => 2], [n => 1]], 'n')", "list: ((list)(n => (number)1), (list)(n => (number)2))"},
      {"sort([[1, 2], [1, 1], [0, 3]], [0, 1])",
       "list: ((list)((number)0, (number)3), (list)((number)1, (number)1), (list)((number)1, (number)2))"},
      {"sort([[1, 2], [1, 1]], [[], [0, [1]]])", "list: ((list)((number)1, (number)1), (list)((number)1, (number)2))"},
      {"sort([[2], [2]], [])", "list: ((list)((number)2), (list)((number)2))"},
      // distinct: by typed value, with names only when asked.
      {"distinct([1, '1', 1])", "list: ((number)1, (string)1)"},
      {"distinct([a => 1, b => 1])", "list: (a => (number)1)"},
      {"distinct([a => 1, b => 1], true)", "list: (a => (number)1, b => (number)1)"},
      {"distinct([[1, [2]], [1, [2]], [1, [3]]])",
       "list: ((list)((number)1, (list)((number)2)), (list)((number)1, (list)((number)3)))"},
      {"distinct([{a => 1}, {a => 1}, {a => 2}]) == [{a => 1}, {a => 2}]", "bool: true"},
  });
}

// The third argument gives the new value and the optional fourth the new name: for the element 2,
// 'x + 1' and 'x * 10' make 20 => 3. Without a fourth argument the old names stay. A name that
// evaluates to nothing leaves a list item unnamed but becomes the key '' in a map. An unusable
// variable name is reported only when there is an element to assign, so the empty inputs with 5 as
// the name succeed. The row joined by "or" accepts either element, since it relies on no order of
// the map.
TEST_F(ListFunctions, MapAndGrepEvaluateTheirExpressionPerElement) {
  Expect({
      {"map([a => 1, b => 2, 3], 'x', 'x * 2')", "list: (a => (number)2, b => (number)4, (number)6)"},
      {"map([1, 2], 'x', 'x', 'x')", "list: (1 => (number)1, 2 => (number)2)"},
      {"map([1, 2], 'x', 'x + 1', 'x * 10')", "list: (10 => (number)2, 20 => (number)3)"},
      {"map([1, 2], 'x', 'x', 'undefined_variable')", "list: ((number)1, (number)2)"},
      {"map(['p', 'q'], 'x', 'x')", "list: ((string)p, (string)q)"},
      {"map([[1, 2]], 'x', 'x')", "list: ((list)((number)1, (number)2))"},
      {"map([], 5, 'x')", "list: ()"},
      {"map([1], 5, 'x')", "S004: Invalid varname speci" "fication!"},
      {"map({a => 1, b => 2}, 'v', 'v * 10') == {a => 10, b => 20}", "bool: true"},
      {"map({a => 1}, 'v', 'v', 'v * 2') == {'2' => 1}", "bool: true"},
      {"map({a => 1}, 'v', 'v', 'undefined_variable') == {'' => 1}", "bool: true"},
      {"map({}, 5, 'x') == {}", "bool: true"},
      {"grep([1, 2, 3, 4], 'x', 'x > 1')", "list: ((number)2, (number)3, (number)4)"},
      {"grep([1, 2, 3, 4], 'x', 'x > 1', 1)", "list: ((number)2)"},
      {"grep([1, 2, 3, 4], 'x', 'x > 1', -1)", "list: ((number)2, (number)3, (number)4)"},
      {"grep([1, 2, 3, 4], 'x', 'x > 1', 2000000000)", "list: ((number)2, (number)3, (number)4)"},
      // max 0 evaluates nothing: no error of the condition either.
      {"grep([1, 2], 'x', 'x', 0)", "list: ()"},
      {"grep([a => 1, b => 2], 'x', 'x == 2')", "list: (b => (number)2)"},
      {"grep([1, 2], 'x', 'x')", "S004: Grep expression evaluated to type 'number' when boolean result is required!"},
      {"grep([1], 'x', '\"true\"')",
       "S004: Grep expression evaluated to type 'string' when boolean result is required!"},
      {"grep({a => 1, b => 2}, 'v', 'v > 1') == {b => 2}", "bool: true"},
      {"grep({a => 1, b => 2}, 'v', 'v > 0', 1) == {a => 1} or grep({a => 1, b => 2}, 'v', 'v > 0', 1) == {b => 2}",
       "bool: true"},
      {"grep([], 5, 'x')", "list: ()"},
      {"grep([1], [], 'x')", "S004: Invalid varname speci" "fication!"},
      // A scoped name is assigned in that scope.
      {"map([1, 2], 'page::x', 'page::x * 3')", "list: ((number)3, (number)6)"},
  });
}

// These cases call the built-in directly because evaluating the same call as script text shows
// only the error, as in "S004: Division by zero", and the partial list would be lost from view.
TEST_F(ListFunctions, ErrorsRideOnTheElementsDoneSoFar) {
  const struct {
    const char* function;
    std::vector<refptr<ZenItem>> args;
    // Null when the call must succeed; otherwise a piece of text that must occur somewhere in the
    // error's errmsg parameter.
    const char* error;
    // The text of the returned list alone, without a leading type name. It is checked in failing
    // cases too, so a failure has to return a list, if need be an empty one.
    const char* done;
  } cases[] = {
      {"grep", {ZenItem::List(), ZenItem::String("x"), ZenItem::String("x")}, nullptr, "()"},
      {"map",
       {[] {
          refptr<ZenItem> list = ZenItem::List();
          // 6 / 1 is kept, 6 / 0 fails, and the 2 at the end shows that the loop stops there: a 3
          // in the result would mean that it went on.
          for (double v : {1.0, 0.0, 2.0}) list->ListAdd(*ZenItem::Number(v, 0), GStr(), true);
          return list;
        }(),
        ZenItem::String("x"), ZenItem::String("6 / x")},
       "Division by zero",
       "((number)6.000000000)"},
      {"grep",
       {[] {
          refptr<ZenItem> list = ZenItem::List();
          // The first item passes the condition and is kept, the number 1 is no bool and ends the
          // loop, and the last item, which would pass, must not be added.
          list->ListAdd(*ZenItem::Bool(true), GStr(), true);
          list->ListAdd(*ZenItem::Number(1, 0), GStr(), true);
          list->ListAdd(*ZenItem::Bool(true), GStr(), true);
          return list;
        }(),
        ZenItem::String("x"), ZenItem::String("x")},
       "Grep expression evaluated to type 'number' when boolean result is required!",
       "((bool)true)"},
      {"grep",
       {[] {
          refptr<ZenItem> list = ZenItem::List();
          // Here the very first element fails, so the result is an empty list that carries the
          // error.
          list->ListAdd(*ZenItem::Number(1, 0), GStr(), true);
          list->ListAdd(*ZenItem::Bool(true), GStr(), true);
          return list;
        }(),
        ZenItem::String("x"), ZenItem::String("x")},
       "Grep expression evaluated to type 'number' when boolean result is required!",
       "()"},
  };
  for (const auto& c : cases) {
    const refptr<ZenItem> result = CallBuiltin(kListFunctions, c.function, c.args);
    EXPECT_EQ(Str(result->GetCStr()), c.done) << c.function;
    if (!c.error) {
      EXPECT_EQ(result->GetError(), nullptr);
      continue;
    }
    // The assertions end the test before a null error or a missing errmsg would be dereferenced
    // below.
    ASSERT_NE(result->GetError(), nullptr) << c.function;
    const refptr<ZenItem> errmsg = result->GetError()->GetParam("errmsg");
    ASSERT_NE(errmsg, nullptr);
    EXPECT_NE(errmsg->GetCStr().Find(c.error), -1) << errmsg->GetCStr().c_str();
  }
}

TEST_F(ListFunctions, MapAndGrepPutTheirVariablesBack) {
  GScope& top = session_.Top();
  // A count already in iter is carried on: with iter = 5 three passes see 5, 6 and 7, and
  // afterwards iter is 5 again. A text in iter is no count, so the passes see 1, 2 and 3 and the
  // text returns at the end. In the row with 'x > iter' both run from 1 to 3 together, so nothing
  // passes. The row that hands over x without quotes while it holds a list still iterates over x
  // and puts that list back.
  const struct {
    const char* before;  // assignments before the call ("" for none)
    const char* call;
    const char* value;
    const char* x;     // the outcome of x afterwards (null: missing)
    const char* iter;  // the outcome of iter afterwards (null: missing)
  } cases[] = {
      {"", "map([1, 2], 'x', 'x * 2')", "list: ((number)2, (number)4)", nullptr, nullptr},
      {"x = 'old'", "map([1, 2], 'x', 'x * 2')", "list: ((number)2, (number)4)", "string: old", nullptr},
      {"x = [1, [2]]", "map([1, 2], x, 'x * 2')", "list: ((number)2, (number)4)",
       "list: ((number)1, (list)((number)2))", nullptr},
      {"iter = 5", "map([0, 0, 0], 'x', 'iter')", "list: ((number)5, (number)6, (number)7)", nullptr, "number: 5"},
      {"iter = 'text'", "map([0, 0, 0], 'x', 'iter')", "list: ((number)1, (number)2, (number)3)", nullptr,
       "string: text"},
      {"", "map([0, 0], 'x', 'iter')", "list: ((number)1, (number)2)", nullptr, nullptr},
      {"x = 1", "grep([1, 2, 3], 'x', 'x > iter')", "list: ()", "number: 1", nullptr},
      {"", "map([1, 2, 3], 'iter', 'iter')", "list: ((number)1, (number)2, (number)3)", nullptr, nullptr},
      // An error of the expression stops the loop; the variables are back.
      {"x = 'old'", "map([1, 0, 2], 'x', '1 / x')", "S004: Division by zero", "string: old", nullptr},
      {"iter = 9", "grep([1, 0], 'x', 'x')",
       "S004: Grep expression evaluated to type 'number' when boolean result is required!", nullptr, "number: 9"},
  };
  for (const auto& c : cases) {
    // All rows share one session, so both names are cleared first. A value left by an earlier row
    // would otherwise be put back by the call and hide that a row expects the variable to be
    // missing.
    top.UnsetVar("x", true, -1);
    top.UnsetVar("iter", true, -1);
    if (*c.before) session_.Evaluate(c.before);
    // Taken after the row's assignments and compared after the call, also in the rows that end in
    // an error: a scope pushed for the iteration must be gone on both ways out.
    const size_t scopes = session_.Request().GetScopeCount();
    EXPECT_EQ(Str(Eval(c.call)), c.value) << c.call;
    EXPECT_EQ(session_.Request().GetScopeCount(), scopes) << c.call;
    for (const auto& [name, outcome] : {std::pair{"x", c.x}, std::pair{"iter", c.iter}}) {
      // The variable is read from the scope itself, where a missing one gives null and can be told
      // apart from one that holds an empty value.
      const refptr<ZenItem> variable = top.GetVar(name, -1);
      if (!outcome) {
        EXPECT_EQ(variable, nullptr) << c.call << ": " << name;
      } else {
        ASSERT_NE(variable, nullptr) << c.call << ": " << name;
        EXPECT_EQ(Str(GStr::Printf("%s: %s", variable->TypeName(), variable->GetCStr().c_str())), outcome)
            << c.call << ": " << name;
      }
    }
  }
}

TEST_F(ListFunctions, AReadOnlyScopeRefusesTheVariableAndLeavesTheStack) {
  GScopeStack& stack = session_.Request();
  session_.Evaluate("x = 'old'");
  // The alias stands for the top scope but refuses writes. Once it is pushed, an unqualified x is
  // assigned through it, so map and grep fail on their first element.
  const refptr<GScope> read_only = GScope::MakeAlias(&session_.Top(), false, true);
  stack.PushScope(read_only.get());
  // Counted with the alias on the stack. The checks after the calls want the same count and the
  // alias still on top, so a failed call may neither leave its own scope behind nor pop one too
  // many.
  const size_t scopes = stack.GetScopeCount();
  EXPECT_EQ(Eval("map([1, 2], 'x', 'x')"), "S046: Scope is read-only");
  EXPECT_EQ(Eval("grep([1, 2], 'x', 'true')"), "S046: Scope is read-only");
  // An empty list assigns nothing.
  EXPECT_EQ(Eval("map([], 'x', 'x')"), "list: ()");
  EXPECT_EQ(stack.GetScopeCount(), scopes);
  EXPECT_EQ(stack.ScopeAt(scopes - 1), read_only.get());
  stack.PopScope();
  EXPECT_EQ(Eval("x"), "string: old");
}

// The general tables' list family with a built-in that raises an engine
// error (not one that rides on its result).
bool RaiseEngineTrouble(ZenItem&, ZenItem&) {
  refptr<GErrMsg> message = new GErrMsg('S', 4);
  message->SetParam("errmsg", "engine trouble");
  // The exception is thrown as a pointer, so the code that catches it has to delete it, as the
  // test below does.
  throw new GFatalExc(message.get(), false);
}

std::vector<FuncTableRow> ListRowsAndTrouble() {
  std::vector<FuncTableRow> rows;
  // The table ends at a row whose name is null. That row is not copied, so that the added built-in
  // can go before the new end.
  for (const FuncTableRow* row = kListFunctions; row->name; ++row) rows.push_back(*row);
  rows.push_back({"trouble", RaiseEngineTrouble, 0, {}});
  // The host gets a bare pointer without a length, so the copied table needs its own closing row.
  rows.push_back({nullptr, nullptr, 0, {}});
  return rows;
}

TEST(ListFunctionsEngineError, LeavesTheScopeStackAndThePutBackVariables) {
  // Declared before the host, so that the rows are destroyed after it and the pointer handed over
  // stays valid for the host's whole life.
  const std::vector<FuncTableRow> rows = ListRowsAndTrouble();
  ZEvalHost host(rows.data());
  ZEvalSession session;
  session.Evaluate("x = 'old'");
  session.Evaluate("iter = 4");
  const size_t scopes = session.Request().GetScopeCount();
  for (const char* call : {"map([1, 2], 'x', 'trouble()')", "grep([1, 2], 'x', 'trouble()')"}) {
    // Unlike an error that rides on a result, this one leaves Evaluate as an exception, in the
    // middle of a pass over the first element. The scope and both variables must be restored
    // during the unwinding, so x reads old and iter reads 4 afterwards.
    GFatalExc* error = nullptr;
    try {
      session.Evaluate(call);
    } catch (GFatalExc* thrown) {
      error = thrown;
    }
    ASSERT_NE(error, nullptr) << call;
    delete error;
    EXPECT_EQ(session.Request().GetScopeCount(), scopes) << call;
    EXPECT_EQ(session.Evaluate("x"), "string: old") << call;
    EXPECT_EQ(session.Evaluate("iter"), "number: 4") << call;
  }
}

// A map in a loop's body writes what it writes when the body takes the
// general walk (an empty zscope at its end makes it general and writes
// nothing): "iter" and the loop's count go on the same after it.
TEST(ListFunctionsInLoops, MapInALoopBodyWritesWhatTheGeneralWalkWrites) {
  // In the loop's second pass iter is 2, so map over [1, 2] sees 2 and 3 and gives 1 * 2 = 2 and 2
  // * 3 = 6. The |2 written after it shows that the loop's own count was not moved. Where the
  // variable is itself called iter, the element wins over the count: the list [7] gives 7 in every
  // pass.
  const struct {
    const char* body;
    const char* output;
  } cases[] = {
      // The loop's "iter" goes on in the passes of map and grep.
      {"${map(page::a, 'x', 'x * iter')}|$iter;",
       "((number)1, (number)4)|1;((number)2, (number)6)|2;((number)3, (number)8)|3;"},
      {"${map(page::b, 'iter', 'iter')}|$iter;", "((number)7)|1;((number)7)|2;((number)7)|3;"},
      {"${grep(page::c, 'y', 'y >= iter')}|$iter;", "((number)1, (number)2, (number)3)|1;()|2;()|3;"},
      {"${map(page::z, 'x', 'iter')}-$iter;",
       "((number)1, (number)2)-1;((number)2, (number)3)-2;((number)3, (number)4)-3;"},
      // iter() counts map's own passes from 1, while "iter" went on from
      // the loop's.
      {"${map(page::z, 'x', 'iter()')}-${iter()};",
       "((number)1, (number)2)-1;((number)1, (number)2)-2;((number)1, (number)2)-3;"},
  };
  testing_support::PageRunner runner;
  int page = 0;
  for (const auto& c : cases) {
    for (const char* end : {"", "<zscope/>"}) {
      // Each body is written twice, with and without the empty zscope, and each variant gets a
      // path of its own. Both must give the same output.
      const std::string path = "/map" + std::to_string(++page) + ".zml";
      runner.WriteFile(path, std::string("${a = [1, 2], b = [7], c = [1, 2, 3], z = [0, 0]}<zrepeat count='3'>") +
                                 c.body + end + "</zrepeat>");
      EXPECT_EQ(runner.Run(path).Outcome(), c.output) << c.body << end;
      // The body takes the lean walk unless the empty zscope keeps it out.
      EXPECT_EQ(runner.FirstLoopIsLean(path), *end == '\0') << c.body << end;
    }
  }
}

// ---- sorting with any comparison, and values nested deep ----

// A random value: a number, a text, a binary, an item without payload or a
// list of such values (nested up to depth more levels).
refptr<ZenItem> RandomValue(std::mt19937& random, int depth) {
  refptr<ZenItem> item = new ZenItem();
  // At depth 0 only the first five cases can be drawn, so no further list is begun and the
  // recursion ends.
  switch (random() % (depth > 0 ? 6 : 5)) {
    case 0: item->SetNumber(static_cast<double>(random() % 21) - 10, 0); break;
    case 1: item->SetNumber((random() % 1000) / 7.0); break;
    // One byte of any value, of which a length of 0 or 1 is used, so empty binaries occur too. The
    // temporary string lives until the call returns.
    case 2: item->SetString(std::to_string(random() % 30).c_str()); break;
    case 3: item->SetBinary(std::string(1, static_cast<char>(random() % 256)).data(), random() % 2); break;
    case 4: break;
    default:
      item->SetList();
      // Zero to three items, so empty lists occur at every level that allows lists.
      for (int n = static_cast<int>(random() % 4); n > 0; --n)
        item->ListAdd(*RandomValue(random, depth - 1), GStr(), true);
      break;
  }
  return item;
}

// The payloads of a list's items, in a fixed order: two lists are
// permutations of each other when these are equal.
std::vector<const ZenItemData*> Payloads(const ZenItem& list) {
  std::vector<const ZenItemData*> payloads;
  // The addresses of the payloads serve as identity, not their values. Two equal numbers stay
  // distinguishable, and an item that was lost while another was doubled shows up even if both
  // look the same.
  for (int i = 0; i < list.GetCountOrNone(); ++i) payloads.push_back(list.GetListItem(i)->GetData());
  std::sort(payloads.begin(), payloads.end());
  return payloads;
}

TEST(ListSortMixed, AnyListSortsToAPermutationOfItself) {
  // The fixed seed draws the same sequence in each run, so a failing round can be repeated.
  std::mt19937 random(85);
  for (int round = 0; round < 10000; ++round) {
    refptr<ZenItem> list = ZenItem::List();
    // Past 16 items a quicksort's insertion pass trusts the order to be one.
    const int count = static_cast<int>(random() % 48);
    for (int i = 0; i < count; ++i) list->ListAdd(*RandomValue(random, 2), GStr(), true);
    std::vector<refptr<ZenItem>> args = {list};
    // Every third round sorts by an index from -2 to 2. Many items are no lists or are too short
    // for it, and the sort still has to keep every item.
    if (round % 3 == 1) args.push_back(ZenItem::Number(static_cast<double>(random() % 5) - 2, 0));
    for (const char* function : {"sort", "rsort"}) {
      const refptr<ZenItem> sorted = CallBuiltin(kListFunctions, function, args);
      ASSERT_EQ(sorted->GetCountOrNone(), count);
      ASSERT_EQ(Payloads(*sorted), Payloads(*list)) << function << " of " << list->GetCStr().c_str();
    }
  }
}

TEST(ListSortMixed, ItemsOfOneTypeComeOutInTheOrderOfTheComparison) {
  std::mt19937 random(7);
  // Values of one type each: sorting reads their numbers or texts once.
  const struct {
    const char* kind;
    refptr<ZenItem> (*make)(std::mt19937& random);
  } kinds[] = {
      {"numbers", [](std::mt19937& r) { return ZenItem::Number(static_cast<double>(r() % 200) / 4 - 25); }},
      {"bools", [](std::mt19937& r) { return ZenItem::Bool(r() % 2 == 0); }},
      {"texts",
       [](std::mt19937& r) {
         // Half share their first 8 bytes, so that their tails decide.
         std::string text = r() % 2 ? "\xe9prefix9" : "";
         // Adds zero to three bytes, two of the six choices being above 0x7F. Empty texts and
         // texts that are just the shared beginning occur as well, so one text can be the start of
         // another. The size is passed on explicitly below.
         for (int n = static_cast<int>(r() % 4); n > 0; --n) text += "aZ\x80\xe9 9"[r() % 6];
         return ZenItem::String(GStr(text.data(), text.size()));
       }},
  };
  for (const auto& kind : kinds) {
    for (int round = 0; round < 200; ++round) {
      refptr<ZenItem> list = ZenItem::List();
      for (int i = 0; i < 100; ++i) list->ListAdd(*kind.make(random), GStr(), true);
      const refptr<ZenItem> sorted = CallBuiltin(kListFunctions, "sort", {list});
      const refptr<ZenItem> reversed = CallBuiltin(kListFunctions, "rsort", {list});
      // The set of items is compared first, since a result that repeated one item a hundred times
      // would pass the check of neighbours.
      ASSERT_EQ(Payloads(*sorted), Payloads(*list)) << kind.kind;
      ASSERT_EQ(Payloads(*reversed), Payloads(*list)) << kind.kind;
      for (int i = 1; i < 100; ++i) {
        // Equal neighbours are allowed, hence no strict comparison. As the values of one type are
        // ordered, checking each neighbouring pair covers the whole list.
        ASSERT_LE(CompareItems(sorted->GetListItem(i - 1).get(), sorted->GetListItem(i).get(), nullptr), 0)
            << kind.kind;
        ASSERT_GE(CompareItems(reversed->GetListItem(i - 1).get(), reversed->GetListItem(i).get(), nullptr), 0)
            << kind.kind;
      }
    }
  }
}

// A list nested depth levels deep around innermost.
refptr<ZenItem> Nested(int depth, refptr<ZenItem> innermost) {
  // Builds from the inside out in a loop, so the depth costs no call stack here. A depth of 0
  // returns innermost itself.
  for (int level = 0; level < depth; ++level) {
    refptr<ZenItem> outer = ZenItem::List();
    outer->ListAdd(*innermost, GStr(), true);
    innermost = outer;
  }
  return innermost;
}

TEST(ListDeepValues, SortAndDistinctReachTheBottomOfListsNested100000Deep) {
  constexpr int kDepth = 100000;
  const refptr<ZenItem> one = Nested(kDepth, ZenItem::Number(1, 0));
  // Equal in value to the first but with payloads of its own at every level, so comparing
  // addresses cannot find them equal; the comparison has to go down to the number.
  const refptr<ZenItem> one_again = Nested(kDepth, ZenItem::Number(1, 0));
  const refptr<ZenItem> two = Nested(kDepth, ZenItem::Number(2, 0));
  const refptr<ZenItem> text = Nested(kDepth, ZenItem::String("z"));
  refptr<ZenItem> list = ZenItem::List();
  for (const refptr<ZenItem>& deep : {two, one, text, one_again}) list->ListAdd(*deep, GStr(), true);
  list->ListAdd(*ZenItem::Number(5, 0), GStr(), true);
  list->ListAdd(*ZenItem::String("("), GStr(), true);
  // Lists compare their innermost values: 1 before 2, and the number 2
  // before the text; against other types a list this deep reads as "(".
  EXPECT_LT(CompareItems(one.get(), two.get(), nullptr), 0);
  EXPECT_EQ(CompareItems(one.get(), one_again.get(), nullptr), 0);
  EXPECT_LT(CompareItems(two.get(), text.get(), nullptr), 0);
  // As text, "(" is 0x28 and "5" is 0x35, so the deep list comes before the number.
  EXPECT_LT(CompareItems(one.get(), ZenItem::Number(5, 0).get(), nullptr), 0);
  EXPECT_EQ(CompareItems(one.get(), ZenItem::String("(").get(), nullptr), 0);
  EXPECT_GT(CompareItems(one.get(), ZenItem::String("").get(), nullptr), 0);
  // This list has no consistent order: the lists around 1 and 2 each read as "(" against the text
  // and so equal it, yet the first is less than the second. Only the set of items is therefore
  // checked, with an empty list of keys and without keys.
  const refptr<ZenItem> sorted = CallBuiltin(kListFunctions, "sort", {list, ZenItem::List()});
  ASSERT_EQ(Payloads(*sorted), Payloads(*list));
  const refptr<ZenItem> by_first = CallBuiltin(kListFunctions, "sort", {list});
  ASSERT_EQ(Payloads(*by_first), Payloads(*list));
  const refptr<ZenItem> unique = CallBuiltin(kListFunctions, "distinct", {list});
  // Six items went in and only the second list around 1 is dropped. The text "(" stays although it
  // compares equal to a deep list, since distinct goes by typed value.
  ASSERT_EQ(unique->GetCountOrNone(), 5);
  // The first of equal items survives with its own payload, and the input order is kept: the list
  // around 2, then the one around 1, then the one around the text.
  EXPECT_EQ(unique->GetListItem(0)->GetData(), two->GetData());
  EXPECT_EQ(unique->GetListItem(1)->GetData(), one->GetData());
  EXPECT_EQ(unique->GetListItem(2)->GetData(), text->GetData());
}

TEST(ListHugeCounts, SortAndDistinctTakeAMillionItems) {
  constexpr int kItems = 1000000;
  refptr<ZenItem> list = ZenItem::List();
  std::mt19937 random(1);
  for (int i = 0; i < kItems; ++i)
    list->ListAdd(*ZenItem::Number(static_cast<double>(random() % 1000), 0), GStr(), true);
  const refptr<ZenItem> sorted = CallBuiltin(kListFunctions, "sort", {list});
  ASSERT_EQ(sorted->GetCountOrNone(), kItems);
  // The values are whole numbers from 0 to 999, about a thousand of each, so both ends of the
  // range occur and distinct has exactly 1000 values to keep.
  EXPECT_EQ(sorted->GetListItem(0)->AsDouble(), 0);
  EXPECT_EQ(sorted->GetListItem(kItems - 1)->AsDouble(), 999);
  const refptr<ZenItem> unique = CallBuiltin(kListFunctions, "distinct", {list});
  EXPECT_EQ(unique->GetCountOrNone(), 1000);
  const refptr<ZenItem> sliced =
      CallBuiltin(kListFunctions, "slice", {list, ZenItem::Number(-2, 0), ZenItem::Number(2e9)});
  // A start of -2 leaves two items, and the count of two thousand million is cut to what is there.
  EXPECT_EQ(sliced->GetCountOrNone(), 2);
}

}  // namespace
