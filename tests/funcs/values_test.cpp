// The built-ins that ask about values and variables, over the general
// tables: defined and set over every type, the argument lists of the
// "..._of" functions, type names, object kinds and counts, variables found
// and deleted across plain, read-only and strict scopes, the names behind
// list positions, keys and values, and the loop counter in pages.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "common/base/datetime.h"
#include "common/base/zendata.h"
#include "common/base/zenobj.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "tests/funcs/func_fixture.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::FuncTest;
using testing_support::PageRunner;

// An object an object value can hold.
class ValuesGadget : public ZenObj {
 public:
  GStr KindName() const override { return "GADGET"; }
  bool IsEqual(const ZenObj& other) const override { return this == &other; }
};

// An object value without its object, as a stored object value reads back.
refptr<ZenItem> ObjectValueWithoutObject() {
  ZenItem object;
  object.SetObject(new ValuesGadget);
  std::stringstream stream;
  ZenItem::Serialize(stream, object);
  refptr<ZenItem> back = new ZenItem;
  ZenItem::Deserialize(stream, *back);
  return back;
}

refptr<ZenItem> Value(ZenItemData* data) { return new ZenItem(data); }

refptr<ZenItem> DateTimeValue(int32_t day, int32_t seconds) {
  GDateTime datetime;
  if (day != 0) datetime.SetDayNumber(day);
  datetime.SetSeconds(seconds);
  return Value(ZenItemData::NewDateTime(datetime));
}

refptr<ZenItem> RegexpValue(const char* pattern) {
  refptr<ZenItem> regexp = new ZenItem;
  regexp->SetRegexp(pattern, "");
  return regexp;
}

// A list of one item, 1, under name: the way to hand a built-in a variable
// name that no variable reference could carry (first_defined_of gives the
// item under its own name).
refptr<ZenItem> NamedOne(const char* name) {
  refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*ZenItem::Number(1, 0), name, true);
  return list;
}

// The session's "page" scope at the bottom, then a read-only scope
// "locked", a strict scope "checked" and the top scope "vars", which holds
// a value of every type.
class ValuesTest : public FuncTest {
 protected:
  ValuesTest() {
    session_.Top().SetVar("p", ZenItem::Number(1, 0).get());
    locked_->SetVar("k", ZenItem::Number(1, 0).get(), true);
    checked_->SetVar("c", ZenItem::Number(1, 0).get());
    session_.Request().PushScope(locked_.get());
    session_.Request().PushScope(checked_.get());
    session_.Request().PushScope(vars_.get());

    Set("u", Value(new ZenItemData));
    Set("none", new ZenItem);
    Set("bt", ZenItem::Bool(true));
    Set("bf", ZenItem::Bool(false));
    Set("n0", ZenItem::Number(0));
    Set("nneg", ZenItem::Number(-0.5));
    Set("nnan", ZenItem::Number(std::nan("")));
    Set("s0", ZenItem::String(""));
    Set("s1", ZenItem::String("a"));
    Set("d0", DateTimeValue(0, -1));
    Set("dday", DateTimeValue(2460000, -1));
    Set("dtime", DateTimeValue(0, 0));
    refptr<ZenItem> identifier = new ZenItem;
    identifier->SetIdentifier("someone");
    Set("id", identifier);
    Set("l0", ZenItem::List());
    refptr<ZenItem> one = ZenItem::List();
    one->ListAdd(*ZenItem::Number(0), GStr(), true);
    Set("l1", one);
    Set("bin0", Value(ZenItemData::NewBinary("", 0)));
    Set("bin3", Value(ZenItemData::NewBinary("\0\1\2", 3)));
    Set("obj", Value(ZenItemData::NewObject(new ValuesGadget)));
    Set("nullobj", ObjectValueWithoutObject());
    // Two payloads holding one object: its count is one above obj's.
    const refptr<ZenObj> shared = new ValuesGadget;
    Set("twice1", Value(ZenItemData::NewObject(shared.get())));
    Set("twice2", Value(ZenItemData::NewObject(shared.get())));
    Set("h0", Value(ZenItemData::NewHash()));
    Set("h1", Value(ZenItemData::NewHash()));
    vars_->SetVar("h1.a", ZenItem::Number(1, 0).get());
    Set("r0", RegexpValue(""));
    Set("r1", RegexpValue("a"));
    // No payload, "" under the name two, 3 under the name three.
    refptr<ZenItem> mixed = ZenItem::List();
    mixed->ListAdd(ZenItem(), GStr(), true);
    mixed->ListAdd(*ZenItem::String(""), "two", true);
    mixed->ListAdd(*ZenItem::Number(3, 0), "three", true);
    Set("mixed", mixed);
    Set("gone", NamedOne("nosuch::x"));
    Set("colon", NamedOne("a:b"));
    Set("strictmiss", NamedOne("checked::missing"));
    Set("strictgone", NamedOne("checked::c"));
    Eval("people = [ann => [city => 'x'], bob => [city => 'y']]");
    Eval("anon = [[city => 'x'], [city => 'y']]");
    Eval("orders = [first => [lines => [l0 => [qty => 1]]]]");
  }

  void Set(const char* name, const refptr<ZenItem>& value) { vars_->SetVar(name, value.get()); }

  const refptr<GScope> locked_ = new GScope("locked", "", false, true);
  const refptr<GScope> checked_ = new GScope("checked", "", true, false);
  const refptr<GScope> vars_ = new GScope("vars", "", false, false);
};

TEST_F(ValuesTest, EveryFunctionOverItsCases) {
  Expect({
      // Defined: a payload that is not undef.
      {"defined(u)", "bool: false"},
      {"defined(none)", "bool: false"},
      {"defined(nosuch)", "bool: false"},
      {"defined(bf)", "bool: true"},
      {"defined(n0)", "bool: true"},
      {"defined(s0)", "bool: true"},
      {"defined(d0)", "bool: true"},
      {"defined(id)", "bool: true"},
      {"defined(l0)", "bool: true"},
      {"defined(bin0)", "bool: true"},
      {"defined(nullobj)", "bool: true"},
      {"defined(h0)", "bool: true"},
      {"defined(r0)", "bool: true"},
      // Set, by type.
      {"is_set(u)", "bool: false"},
      {"is_set(none)", "bool: false"},
      {"is_set(nosuch)", "bool: false"},
      {"is_set(bt)", "bool: true"},
      {"is_set(bf)", "bool: false"},
      {"is_set(n0)", "bool: false"},
      {"is_set(nneg)", "bool: true"},
      {"is_set(nnan)", "bool: true"},
      {"is_set(s0)", "bool: false"},
      {"is_set(s1)", "bool: true"},
      {"is_set(d0)", "bool: false"},
      {"is_set(dday)", "bool: true"},
      {"is_set(dtime)", "bool: true"},
      {"is_set(id)", "bool: false"},
      {"is_set(l0)", "bool: false"},
      {"is_set(l1)", "bool: true"},
      {"is_set(bin0)", "bool: false"},
      {"is_set(bin3)", "bool: true"},
      {"is_set(obj)", "bool: true"},
      {"is_set(nullobj)", "bool: true"},
      {"is_set(h0)", "bool: false"},
      {"is_set(h1)", "bool: true"},
      {"is_set(r0)", "bool: false"},
      {"is_set(r1)", "bool: true"},
      // The "..._of" functions: the arguments, or the items of one list
      // argument, one level deep; the first one found keeps its name.
      {"first_defined_of(u, nosuch, s0, s1)", "string: "},
      {"name(first_defined_of(u, nosuch, s0, s1))", "string: s0"},
      {"name(first_set_of(u, nosuch, s0, s1))", "string: s1"},
      {"first_defined_of(u, nosuch)", "undef: "},
      {"name(first_defined_of(u, nosuch))", "string: "},
      {"name(first_defined_of(mixed))", "string: two"},
      {"first_set_of(mixed)", "number: 3"},
      {"name(first_set_of(mixed))", "string: three"},
      {"typeof(first_defined_of(mixed, u))", "string: list"},
      {"count_defined_of(mixed)", "number: 2"},
      {"count_set_of(mixed)", "number: 1"},
      {"count_defined_of(mixed, u, n0)", "number: 2"},
      {"count_set_of(mixed, u, n0)", "number: 1"},
      {"count_defined_of([[u]])", "number: 1"},
      {"count_set_of([[0]])", "number: 1"},
      {"count_defined_of(l0)", "number: 0"},
      {"count_defined_of(l0, l0)", "number: 2"},
      {"count_set_of()", "number: 0"},
      {"count_defined_of()", "number: 0"},
      {"first_set_of()", "undef: "},
      {"first_defined_of()", "undef: "},
      // Type names.
      {"typeof(u)", "string: undef"},
      {"typeof(none)", "string: undef"},
      {"typeof(bt)", "string: bool"},
      {"typeof(n0)", "string: number"},
      {"typeof(s0)", "string: string"},
      {"typeof(d0)", "string: datetime"},
      {"typeof(id)", "string: identifier"},
      {"typeof(l0)", "string: list"},
      {"typeof(bin0)", "string: binary"},
      {"typeof(obj)", "string: object"},
      {"typeof(h0)", "string: hash"},
      {"typeof(r0)", "string: regexp"},
      // Objects: their kind and how many other holders they have.
      {"objtype(obj)", "string: GADGET"},
      {"objtype(nullobj)", "string: NULL"},
      {"refcount(nullobj)", "number: 0"},
      {"refcount(twice1) - refcount(obj)", "number: 1"},
      {"objtype(s1)", "S005: Unknown function 'objtype(string)'"},
      // exists: the argument's variable name, or a string's text, lower-cased;
      // a plain name in the top scope only.
      {"exists(bt)", "bool: true"},
      {"exists('bt')", "bool: true"},
      {"exists('BT')", "bool: true"},
      {"exists('Vars::bt')", "bool: true"},
      {"exists('::bt')", "bool: true"},
      {"exists('::p')", "bool: false"},
      {"exists(nosuch)", "bool: false"},
      {"exists('p')", "bool: false"},
      {"exists('page::p')", "bool: true"},
      {"exists('nosuch::p')", "bool: false"},
      {"exists('vars::h1.a')", "bool: true"},
      {"exists('vars::h1.b')", "bool: false"},
      {"exists('locked::k')", "bool: true"},
      {"exists('checked::missing')", "bool: false"},
      {"exists('')", "S002: Need variable name"},
      {"exists(5)", "S002: Need variable name"},
      {"exists('a:b')", "S025: Illegal scope speci" "fication"},
      // name: list positions resolved to the names of their items.
      {"name(people[1].city)", "string: people.bob.city"},
      {"name(anon[1].city)", "string: anon..city"},
      {"name(orders[0].lines[0].qty)", "string: orders.first.lines.l0.qty"},
      {"name(people[1])", "string: people.bob"},
      {"name(people.bob.city)", "string: people.bob.city"},
      {"name(5)", "string: "},
      // keys and values.
      {"keys(h1)", "list: ((string)a)"},
      {"keys([1, 2])", "list: ()"},
      {"keys([a => 1, 2, b => 3])", "list: ((string)a, (string)b)"},
      {"keys([a => [x => 1, y => 2], b => 1, [c => 1]], true)", "list: ((string)a.x, (string)a.y, (string)b)"},
      {"keys([a => [x => 1, y => 2], b => 1, [c => 1]], false)", "list: ((string)a, (string)b)"},
      {"keys([a => [x => [m => 1]], h => {k => 1}], true)", "list: ((string)a.x.m, (string)h)"},
      {"values([a => 1, 2])", "list: ((number)1, (number)2)"},
      {"values(h1)", "list: ((number)1)"},
      {"values(s1)", "S005: Unknown function 'values(string)'"},
      // iter outside a loop, and in a scope that is no loop's.
      {"iter()", "S037: No iterative scope found"},
      {"iter('vars')", "S037: No iterative scope found"},
      // delete: only a variable name counts, handed on unchanged.
      {"delete('bt')", "S002: Need variable name"},
      {"delete(5)", "S002: Need variable name"},
      {"delete(locked::k)", "S046: Scope is read-only"},
      {"delete(first_defined_of(strictmiss))", "S041: No such variable in scope"},
      {"delete(first_defined_of(gone))", "S026: No scope found"},
      {"delete(first_defined_of(colon))", "S025: Illegal scope speci" "fication"},
      {"delete(first_defined_of(strictgone))", "bool: true"},
      {"exists('checked::c')", "bool: false"},
      {"exists('locked::k')", "bool: true"},
      {"delete(p)", "bool: false"},
      {"exists('page::p')", "bool: true"},
      {"delete(h1.a)", "bool: true"},
      {"keys(h1)", "list: ()"},
      {"delete(bt)", "bool: true"},
      {"exists('bt')", "bool: false"},
      {"delete(bt)", "bool: false"},
  });
}

// A list value of depth lists, each holding the next under the name "a",
// the innermost holding 1 under that name.
refptr<ZenItem> NestedUnderA(int depth) { return testing_support::NestedList(depth, "a", "a"); }

// The key keys(x, true) gives for NestedUnderA: one "a" per level it enters,
// down to the depth limit.
std::string DeepKey(int levels) {
  std::string key = "a";
  for (int level = 1; level < levels; ++level) key += ".a";
  return key;
}

TEST_F(ValuesTest, AValueNestedFarDeeperThanTheLimitIsWalkedToTheLimitOnly) {
  vars_->SetVar("deep", NestedUnderA(100'000).get());
  EXPECT_EQ(Eval("typeof(deep)"), "string: list");
  EXPECT_EQ(Eval("count_set_of(deep)"), "number: 1");
  EXPECT_EQ(Eval("keys(deep)"), "list: ((string)a)");
  EXPECT_EQ(testing_support::Str(Eval("keys(deep, true)")), "list: ((string)" + DeepKey(kMaxValueDepth) + ")");
  // Within the limit every level is entered.
  vars_->SetVar("within", NestedUnderA(kMaxValueDepth).get());
  EXPECT_EQ(testing_support::Str(Eval("keys(within, true)")), "list: ((string)" + DeepKey(kMaxValueDepth) + ")");
  vars_->SetVar("shallow", NestedUnderA(4).get());
  EXPECT_EQ(Eval("keys(shallow, true)"), "list: ((string)a.a.a.a)");
  vars_->UnsetVar("deep");
  vars_->UnsetVar("within");
  vars_->UnsetVar("shallow");
}

// values() of a list shares the items' payloads; of a hash it copies them;
// both leave the values unnamed.
TEST_F(ValuesTest, ValuesShareListItemsAndCopyHashEntries) {
  const refptr<ZenItem> item = ZenItem::String("text");
  const refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*item, "named", true);
  const refptr<ZenItem> hash = Value(ZenItemData::NewHash());
  hash->HashSet(item.get(), "key");
  struct Case {
    const char* what;
    refptr<ZenItem> value;
    bool shared;
  } cases[] = {{"list", list, true}, {"hash", hash, false}};
  for (const Case& c : cases) {
    const refptr<ZenItem> args = ZenItem::List();
    args->ListAdd(*c.value, GStr(), true);
    ZenItem result;
    ASSERT_TRUE(host_.ZenFuncPtr()->Call("values", result, *args)) << c.what;
    ASSERT_EQ(result.GetCountOrNone(), 1) << c.what;
    const refptr<ZenItem> element = result.GetListItem(0);
    EXPECT_EQ(element->GetCStr(), "text") << c.what;
    EXPECT_FALSE(element->HasName()) << c.what;
    EXPECT_EQ(element->GetData() == item->GetData(), c.shared) << c.what;
  }
}

// iter() in pages: the counter of the innermost loop, or of the loop scope
// of the name given, passing over scopes that are no loop's.
TEST(IterInPages, GivesTheCounterOfTheLoop) {
  PageRunner runner;
  struct Case {
    const char* page;
    const char* outcome;
  } cases[] = {
      {"<zrepeat count='3'>${iter()}</zrepeat>", "123"},
      {"<zrepeat count='3'>${iter()}<zif cond='1 == 1'>:${iter()},</zif></zrepeat>", "1:1,2:2,3:3,"},
      {"<zrepeat count='2'><zscope newscope='inner'>${iter()}</zscope></zrepeat>", "12"},
      {"<zrepeat count='2' newscope='outer'><zrepeat count='3'>${iter('outer')}${iter()} </zrepeat></zrepeat>",
       "11 12 13 21 22 23 "},
      // A scope of the name that is no loop's is passed over.
      {"<zrepeat count='2' newscope='loop'><zscope newscope='loop'>${iter('loop')}</zscope></zrepeat>", "12"},
      // A page that changes "iter" does not change the counter.
      {"<zrepeat count='2'>${iter = 10}${iter}:${iter()},</zrepeat>", "10:1,10:2,"},
      {"<zrepeat count='2' newscope='outer'>${iter('OUTER')}</zrepeat>", "S037"},
      {"${iter()}", "S037"},
  };
  for (const Case& c : cases) EXPECT_EQ(runner.RunText(c.page).CodeOrOutput(), c.outcome) << c.page;
}

}  // namespace
