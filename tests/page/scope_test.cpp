// Variable scopes: member paths, strictness, read-only scopes, aliases, and
// the routing of names through a request's scope stack.
#include "common/page/scope.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/page/request_fixture.h"

namespace {

using testing_support::RaisedCode;
using testing_support::RequestScope;

// A hash value {b: 1, "x.y": 2, "Cap": 3}.
refptr<ZenItem> SampleHash() {
  refptr<ZenItem> hash = new ZenItem(ZenItemData::NewHash());
  hash->HashSet(ZenItem::Number(1, 0).get(), "b");
  hash->HashSet(ZenItem::Number(2, 0).get(), "x.y");
  hash->HashSet(ZenItem::Number(3, 0).get(), "Cap");
  return hash;
}

// A list value [10, second => 20].
refptr<ZenItem> SampleList() {
  refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*ZenItem::Number(10, 0), "", true);
  list->ListAdd(*ZenItem::Number(20, 0), "second", true);
  return list;
}

// A list of count numbers 0, 1, 2, ...
refptr<ZenItem> Numbers(int count) {
  refptr<ZenItem> list = ZenItem::List();
  for (int i = 0; i < count; ++i) list->ListAdd(*ZenItem::Number(i, 0), "", true);
  return list;
}

// The text of a variable path's value, "(none)" when it does not exist.
std::string Read(const GScope& scope, const char* name) {
  refptr<ZenItem> found = scope.GetVar(name, -1);
  return found ? std::string(found->GetCStr().view()) : "(none)";
}

TEST(ScopeTest, PathsReachIntoListsAndHashes) {
  refptr<GScope> scope = new GScope("test", "", false, false);
  scope->SetVar("a", SampleHash().get());
  scope->SetVar("L", SampleList().get());
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"a.b", "1"},          {"A.B", "1"},          {"a.x\\.y", "2"},      {"a.cap", "(none)"}, {"a.Cap", "(none)"},
      {"l.#0", "10"},        {"l.#1", "20"},        {"l.second", "20"},    {"L.SECOND", "20"},  {"l.#2", "(none)"},
      {"l.#-1", "(none)"},   {"nosuch", "(none)"},  {"a.b.c", "(none)"},   {"l.#0.x", "(none)"}, {"l.#abc", "10"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(*scope, c.name), c.expected) << c.name;
  // The stored handle itself comes back: a change through it is a change of the variable.
  scope->GetVar("a.b")->SetData(ZenItemData::NewNumber(9, 0));
  EXPECT_EQ(Read(*scope, "a.b"), "9");
}

TEST(ScopeTest, SettingPathsCreatesWhatIsMissing) {
  struct Case {
    const char* what;
    refptr<ZenItem> initial;  // the value of x before, or null
    const char* name;
    const char* code;           // raised, or ""
    const char* read;           // a path to read afterwards
    const char* expected;       // its value
    int count;                  // items of x afterwards (-1: not a list)
  } cases[] = {
      {"append at the end", Numbers(3), "x.#3", "", "x.#3", "v", 4},
      {"replace an item", Numbers(3), "x.#1", "", "x.#1", "v", 3},
      {"past the end", Numbers(2), "x.#3", "S053", "x.#1", "1", 2},
      {"negative position", Numbers(2), "x.#-1", "S053", "x.#0", "0", 2},
      {"number becomes a list", ZenItem::Number(5, 0), "x.k", "", "x.#0", "5", 2},
      {"named item of the new list", ZenItem::Number(5, 0), "x.k", "", "x.k", "v", 2},
      {"undef becomes an empty list", nullptr, "x.a.b", "", "x.a.b", "v", 1},
      {"hash entry", SampleHash(), "x.new", "", "x.new", "v", -1},
      {"escaped dot in a key", SampleHash(), "x.p\\.q", "", "x.p\\.q", "v", -1},
      {"named list item", SampleList(), "x.SECOND", "", "x.#1", "v", 2},
  };
  for (const Case& c : cases) {
    refptr<GScope> scope = new GScope("test", "", false, false);
    if (c.initial) scope->SetVar("x", c.initial.get());
    EXPECT_EQ(RaisedCode([&] { scope->SetVar(c.name, ZenItem::String("v").get()); }), c.code) << c.what;
    EXPECT_EQ(Read(*scope, c.read), c.expected) << c.what;
    const ZenList* list = scope->GetVar("x")->GetList();
    EXPECT_EQ(list ? list->Count() : -1, c.count) << c.what;
  }
}

TEST(ScopeTest, PositionPastTheEndNamesListLengthAndReference) {
  refptr<GScope> scope = new GScope("Test", "", false, false);
  scope->SetVar("x", Numbers(2).get());
  try {
    scope->SetVar("x.#3", ZenItem::Number(1, 0).get());
    FAIL() << "no error";
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    const GErrMsg& message = *e->GetMessage();
    EXPECT_EQ(message.GetCode(), "S053");
    EXPECT_EQ(message.GetParam("idx")->AsNumber(), 3);
    EXPECT_EQ(message.GetParam("length")->AsNumber(), 2);
    EXPECT_EQ(message.GetParam("array")->GetCStr(), "x");
    EXPECT_EQ(message.GetParam("varref")->GetCStr(), "test::x.#3");
  }
}

TEST(ScopeTest, StrictnessDecidesWhetherMissingIsAnError) {
  struct Case {
    bool strict_scope;
    int strictness;
    const char* code;
  } cases[] = {
      {true, 0, "S041"}, {true, -1, ""}, {true, 1, "S041"},
      {false, 0, ""},    {false, -1, ""}, {false, 1, "S041"},
  };
  for (const Case& c : cases) {
    refptr<GScope> scope = new GScope("test", "", c.strict_scope, false);
    scope->SetVar("l", Numbers(1).get());
    for (const char* name : {"nosuch", "l.#5", "l.nosuch"}) {
      EXPECT_EQ(RaisedCode([&] { EXPECT_EQ(scope->GetVar(name, c.strictness), nullptr); }), c.code)
          << name << " strict=" << c.strict_scope << " strictness=" << c.strictness;
      EXPECT_EQ(RaisedCode([&] { EXPECT_FALSE(scope->UnsetVar(name, false, c.strictness)); }), c.code)
          << name << " strict=" << c.strict_scope << " strictness=" << c.strictness;
    }
  }
}

TEST(ScopeTest, ReadOnlyScopeRefusesChangesUnlessForced) {
  refptr<GScope> scope = new GScope("fixed", "", false, true);
  EXPECT_EQ(RaisedCode([&] { scope->SetVar("x", ZenItem::Number(1, 0).get()); }), "S046");
  EXPECT_EQ(Read(*scope, "x"), "(none)");
  EXPECT_TRUE(scope->SetVar("x.a", ZenItem::Number(1, 0).get(), true));
  EXPECT_EQ(RaisedCode([&] { scope->SetVar("x.a", ZenItem::Number(2, 0).get()); }), "S046");
  EXPECT_EQ(RaisedCode([&] { scope->UnsetVar("x.a"); }), "S046");
  EXPECT_EQ(Read(*scope, "x.a"), "1");
  EXPECT_TRUE(scope->UnsetVar("x.a", true));
  EXPECT_EQ(Read(*scope, "x.a"), "(none)");
}

TEST(ScopeTest, UnsetRemovesVariablesItemsAndEntriesWithoutTouchingCopies) {
  refptr<GScope> scope = new GScope("test", "", false, false);
  scope->SetVar("a", SampleHash().get());
  scope->SetVar("l", SampleList().get());
  scope->SetVar("n", ZenItem::Number(1, 0).get());
  refptr<ZenItem> hash_before = scope->GetVar("a")->Copy();
  refptr<ZenItem> list_before = scope->GetVar("l")->Copy();
  struct Case {
    const char* name;
    bool removed;
    const char* gone;
    const char* kept;
  } cases[] = {
      {"a.b", true, "a.b", "a.x\\.y"},  {"a.x\\.y", true, "a.x\\.y", "a"}, {"l.SECOND", true, "l.#1", "l.#0"},
      {"l.#0", true, "l.#0", "l"},       {"n", true, "n", "a"},                 {"n", false, "n", "l"},
      {"a.nosuch", false, "a.b", "a"},   {"nosuch.x", false, "nosuch", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scope->UnsetVar(c.name), c.removed) << c.name;
    EXPECT_EQ(Read(*scope, c.gone), "(none)") << c.name;
    EXPECT_NE(Read(*scope, c.kept), "(none)") << c.name;
  }
  EXPECT_EQ(hash_before->GetNamedItem("b")->AsNumber(), 1);
  EXPECT_EQ(list_before->GetList()->Count(), 2);
}

TEST(ScopeTest, StoringAVariableIntoItselfStoresItsOldValue) {
  refptr<GScope> scope = new GScope("test", "", false, false);
  scope->SetVar("x", SampleHash().get());
  scope->SetVar("x.self", scope->GetVar("x").get());
  scope->SetVar("x.deep.self", scope->GetVar("x").get());
  EXPECT_EQ(Read(*scope, "x.self.b"), "1");
  EXPECT_EQ(Read(*scope, "x.self.self"), "(none)");
  EXPECT_EQ(Read(*scope, "x.deep.self.self.b"), "1");
  EXPECT_EQ(Read(*scope, "x.deep.self.self.self"), "(none)");
}

TEST(ScopeTest, EnumerationVisitsEveryVariableOnce) {
  refptr<GScope> scope = new GScope("test", "", false, false);
  EXPECT_EQ(scope->FirstVar(), nullptr);
  std::set<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "v" + std::to_string(i);
    scope->SetVar(GStr(name.c_str()), ZenItem::Number(i, 0).get());
    expected.insert(name);
  }
  scope->SetVar("V3", ZenItem::Number(-1, 0).get());
  std::set<std::string> seen;
  for (refptr<GVarNode> node = scope->FirstVar(); node; node = scope->NextVar()) {
    EXPECT_TRUE(seen.insert(std::string(node->GetName().view())).second) << node->GetName().c_str();
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(Read(*scope, "v3"), "-1");
}

TEST(ScopeTest, AliasForwardsToTheScopeOfThatNameAndKeepsIt) {
  RequestScope request(false);
  refptr<GScope> app = new GScope("App", "", true, false);
  refptr<GScope> alias;
  refptr<GScope> named;
  {
    GScopePusher push(&request.Request(), app.get());
    alias = new GScope("", "app", false, false);
    named = new GScope("Mine", "app", false, true);
  }
  app = nullptr;
  EXPECT_EQ(alias->GetName(), "app");
  EXPECT_EQ(named->GetName(), "mine");
  ASSERT_NE(alias->GetAlias(), nullptr);
  EXPECT_TRUE(alias->SetVar("x.y", ZenItem::Number(1, 0).get()));
  EXPECT_EQ(Read(*named, "X.Y"), "1");
  // Each scope applies its own flags in front of the alias.
  EXPECT_EQ(RaisedCode([&] { named->SetVar("z", ZenItem::Number(1, 0).get()); }), "S046");
  EXPECT_EQ(RaisedCode([&] { alias->GetVar("z"); }), "");
  EXPECT_EQ(RaisedCode([&] { alias->GetVar("z", 1); }), "S041");
  EXPECT_NE(alias->FirstVar(), nullptr);
  EXPECT_TRUE(alias->UnsetVar("x"));
  EXPECT_EQ(named->FirstVar(), nullptr);
  // No scope of that name on the stack: a plain scope.
  refptr<GScope> lone = new GScope("", "nosuch", false, false);
  EXPECT_EQ(lone->GetAlias(), nullptr);
  EXPECT_EQ(lone->GetName(), "");
}

TEST(ScopeStackTest, NamesRouteToTheirScopes) {
  RequestScope request(false);
  GHttpRequest& stack = request.Request();
  refptr<GScope> input = new GScope("input", "", false, false);
  refptr<GScope> inner = new GScope("inner", "", false, false);
  GScopePusher push_input(&stack, input.get());
  stack.SetVariable("input::q", ZenItem::String("query").get());
  GScopePusher push_inner(&stack, inner.get());
  EXPECT_TRUE(stack.SetVariable("x.a.#0", ZenItem::Number(7, 0).get()));
  EXPECT_TRUE(stack.SetVariable("::y", ZenItem::Number(8, 0).get()));
  EXPECT_EQ(Read(*inner, "x.a.#0"), "7");
  EXPECT_EQ(Read(*inner, "y"), "8");
  EXPECT_EQ(Read(*input, "q"), "query");
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"x.a.#0", "7"}, {"X.A.#0", "7"}, {"::y", "8"}, {"input::q", "query"}, {"q", "query"},
      {"inner::q", "(none)"}, {"nosuch::q", "(none)"}, {"input.q", "(none)"},
  };
  for (const Case& c : cases) {
    refptr<ZenItem> found = stack.GetVariable(c.name, -1);
    EXPECT_EQ(found ? std::string(found->GetCStr().view()) : "(none)", c.expected) << c.name;
  }
  EXPECT_EQ(RaisedCode([&] { stack.SetVariable("nosuch::q", ZenItem::Number(1, 0).get()); }), "S026");
  EXPECT_EQ(RaisedCode([&] { stack.GetVariable("missing", 1); }), "S027");
  EXPECT_EQ(RaisedCode([&] { stack.GetVariable("missing", 0); }), "");
}

}  // namespace
