// Variable scopes: member paths, strictness, read-only scopes, aliases, and
// the routing of names through a request's scope stack.
#include "common/page/scope.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "common/base/strutil.h"
#include "common/base/zenobj.h"
#include "common/page/pagepart.h"
#include "tests/base/engine_fixture.h"
#include "tests/page/request_fixture.h"

// Reaches the self-checked header of a scope, to damage it as a stray write
// would.
class GScopeTestPeer {
 public:
  // Writing through these bytes goes round the scope's own methods, so whatever the scope keeps to
  // check its header is not brought up to date. Callers flip a bit and later flip the same bit
  // again to restore it.
  static unsigned char* HeaderBytes(GScope& scope) { return reinterpret_cast<unsigned char*>(&scope.header_); }
};

namespace {

using testing_support::RaisedCode;
using testing_support::RequestScope;

// A hash value {b: 1, "x.y": 2, "Cap": 3}.
refptr<ZenItem> SampleHash() {
  // The keys are chosen for their trouble: "x.y" contains the path separator and has to be written
  // with a backslash, and "Cap" has a capital that a lower-cased path cannot match.
  refptr<ZenItem> hash = new ZenItem(ZenItemData::NewHash());
  hash->HashSet(ZenItem::Number(1, 0).get(), "b");
  hash->HashSet(ZenItem::Number(2, 0).get(), "x.y");
  hash->HashSet(ZenItem::Number(3, 0).get(), "Cap");
  return hash;
}

// A list value [10, second => 20].
refptr<ZenItem> SampleList() {
  // The first item has no name and can be reached by position alone; the second answers to #1 and
  // to its name.
  refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*ZenItem::Number(10, 0), "", true);
  list->ListAdd(*ZenItem::Number(20, 0), "second", true);
  return list;
}

// A list of count numbers 0, 1, 2, ...
refptr<ZenItem> NumbersBelow(int count) {
  // Each value equals its position, so a test can see from the value which item it got.
  refptr<ZenItem> list = ZenItem::List();
  for (int i = 0; i < count; ++i) list->ListAdd(*ZenItem::Number(i, 0), "", true);
  return list;
}

// The text of a variable path's value, "(none)" when it does not exist.
std::string ReadVar(const GScope& scope, const char* name) {
  // Strictness -1 keeps a missing name from raising, even in a strict scope. An undefined value
  // gives "", not "(none)".
  refptr<ZenItem> found = scope.GetVar(name, -1);
  return found ? std::string(found->GetCStr().view()) : "(none)";
}

// Paths are lower-cased before the lookup. "A.B" therefore finds "b", but the hash key "Cap" is
// out of reach under either spelling. A step into a number finds nothing, and "#abc", having no
// digits, counts as position 0 and gives 10.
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
  for (const Case& c : cases) EXPECT_EQ(ReadVar(*scope, c.name), c.expected) << c.name;
  // The stored handle itself comes back: a change through it is a change of the variable.
  scope->GetVar("a.b")->SetData(ZenItemData::NewNumber(9, 0));
  EXPECT_EQ(ReadVar(*scope, "a.b"), "9");
}

// A position equal to the length appends and a larger one raises S053 without changing the list:
// with three items "x.#3" makes a fourth, with two it is an error. A plain value in the way
// becomes the first item of a new list, so 5 turns into [5, k => v].
TEST(ScopeTest, SettingPathsCreatesWhatIsMissing) {
  struct Case {
    const char* what;
    // For a null value x is not stored at all, so the path starts from a variable that does not
    // exist.
    refptr<ZenItem> initial;  // the value of x before, or null
    const char* name;
    const char* code;           // raised, or ""
    const char* read;           // a path to read afterwards
    const char* expected;       // its value
    int count;                  // items of x afterwards (-1: not a list)
  } cases[] = {
      {"append at the end", NumbersBelow(3), "x.#3", "", "x.#3", "v", 4},
      {"replace an item", NumbersBelow(3), "x.#1", "", "x.#1", "v", 3},
      {"past the end", NumbersBelow(2), "x.#3", "S053", "x.#1", "1", 2},
      {"negative position", NumbersBelow(2), "x.#-1", "S053", "x.#0", "0", 2},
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
    EXPECT_EQ(ReadVar(*scope, c.read), c.expected) << c.what;
    // The list belongs to the variable in the scope, so the pointer outlives the temporary handle.
    // x exists in each case by now, and a hash has no list, which gives -1.
    const ZenList* list = scope->GetVar("x")->GetList();
    EXPECT_EQ(list ? list->Count() : -1, c.count) << c.what;
  }
}

// The scope name in the message is lower-cased, "Test" giving "test::x.#3". The array parameter is
// the part of the path that led to the list, without the position.
TEST(ScopeTest, PositionPastTheEndNamesListLengthAndReference) {
  refptr<GScope> scope = new GScope("Test", "", false, false);
  scope->SetVar("x", NumbersBelow(2).get());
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
  // Strictness 0 follows the scope's own flag, -1 keeps quiet whatever the flag says, and 1 raises
  // whatever the flag says.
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
    scope->SetVar("l", NumbersBelow(1).get());
    // A missing variable, a position past the end and an unknown item name are treated alike when
    // reading or removing: all give S041, whereas storing past the end gives S053.
    for (const char* name : {"nosuch", "l.#5", "l.nosuch"}) {
      // The inner check runs when GetVar returns, so it covers the quiet cases; where an error is
      // due, the code alone is compared.
      EXPECT_EQ(RaisedCode([&] { EXPECT_EQ(scope->GetVar(name, c.strictness), nullptr); }), c.code)
          << name << " strict=" << c.strict_scope << " strictness=" << c.strictness;
      EXPECT_EQ(RaisedCode([&] { EXPECT_FALSE(scope->UnsetVar(name, false, c.strictness)); }), c.code)
          << name << " strict=" << c.strict_scope << " strictness=" << c.strictness;
    }
  }
}

TEST(ScopeTest, ReadOnlyScopeRefusesChangesUnlessForced) {
  refptr<GScope> scope = new GScope("fixed", "", false, true);
  // The refusal comes before anything is created, as the next line confirms by finding no x.
  EXPECT_EQ(RaisedCode([&] { scope->SetVar("x", ZenItem::Number(1, 0).get()); }), "S046");
  EXPECT_EQ(ReadVar(*scope, "x"), "(none)");
  // The last argument forces the store, and it covers the whole path: x is created on the way to
  // x.a. UnsetVar takes the same permission as its second argument.
  EXPECT_TRUE(scope->SetVar("x.a", ZenItem::Number(1, 0).get(), true));
  EXPECT_EQ(RaisedCode([&] { scope->SetVar("x.a", ZenItem::Number(2, 0).get()); }), "S046");
  EXPECT_EQ(RaisedCode([&] { scope->UnsetVar("x.a"); }), "S046");
  EXPECT_EQ(ReadVar(*scope, "x.a"), "1");
  EXPECT_TRUE(scope->UnsetVar("x.a", true));
  EXPECT_EQ(ReadVar(*scope, "x.a"), "(none)");
}

TEST(ScopeTest, UnsetRemovesVariablesItemsAndEntriesWithoutTouchingCopies) {
  refptr<GScope> scope = new GScope("test", "", false, false);
  scope->SetVar("a", SampleHash().get());
  scope->SetVar("l", SampleList().get());
  scope->SetVar("n", ZenItem::Number(1, 0).get());
  // Taken before any removal. Since copies may share data with the variable, removing an item must
  // separate the two first, or the copies would lose it as well.
  refptr<ZenItem> hash_before = scope->GetVar("a")->Copy();
  refptr<ZenItem> list_before = scope->GetVar("l")->Copy();
  // The rows build on each other and must stay in order: "n" is removed once and is then already
  // gone, and "l" loses its second item and then its first, yet the empty list still exists as a
  // variable.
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
    EXPECT_EQ(ReadVar(*scope, c.gone), "(none)") << c.name;
    EXPECT_NE(ReadVar(*scope, c.kept), "(none)") << c.name;
  }
  EXPECT_EQ(hash_before->GetNamedItem("b")->AsNumber(), 1);
  EXPECT_EQ(list_before->GetList()->Count(), 2);
}

// The value stored is x as it was before the store. The first store thus puts a hash without
// "self" under x.self; the second puts a hash that has one level of "self" under x.deep.self, so
// one more step finds nothing. Storing the live value instead would make x contain itself.
TEST(ScopeTest, StoringAVariableIntoItselfStoresItsOldValue) {
  refptr<GScope> scope = new GScope("test", "", false, false);
  scope->SetVar("x", SampleHash().get());
  scope->SetVar("x.self", scope->GetVar("x").get());
  scope->SetVar("x.deep.self", scope->GetVar("x").get());
  EXPECT_EQ(ReadVar(*scope, "x.self.b"), "1");
  EXPECT_EQ(ReadVar(*scope, "x.self.self"), "(none)");
  EXPECT_EQ(ReadVar(*scope, "x.deep.self.self.b"), "1");
  EXPECT_EQ(ReadVar(*scope, "x.deep.self.self.self"), "(none)");
}

TEST(ScopeTest, EnumerationVisitsEveryVariableOnce) {
  refptr<GScope> scope = new GScope("test", "", false, false);
  // An empty scope returns null at once, so the loop below needs no separate test for emptiness.
  EXPECT_EQ(scope->FirstVar(), nullptr);
  std::set<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "v" + std::to_string(i);
    scope->SetVar(GStr(name.c_str()), ZenItem::Number(i, 0).get());
    expected.insert(name);
  }
  // Names ignore case, so this replaces v3 and must not add a 41st variable.
  scope->SetVar("V3", ZenItem::Number(-1, 0).get());
  std::set<std::string> seen;
  // NextVar takes no position and continues from the last FirstVar, so two walks over one scope
  // cannot be mixed.
  for (refptr<GVarNode> node = scope->FirstVar(); node; node = scope->NextVar()) {
    // The insertion fails for a name already seen, which is how a second visit would show up.
    EXPECT_TRUE(seen.insert(std::string(node->GetName().view())).second) << node->GetName().c_str();
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(ReadVar(*scope, "v3"), "-1");
}

TEST(ScopeTest, AliasForwardsToTheScopeOfThatNameAndKeepsIt) {
  RequestScope request(false);
  refptr<GScope> app = new GScope("App", "", true, false);
  refptr<GScope> alias;
  refptr<GScope> named;
  {
    // An alias given by name is looked up on the scope stack when it is built, so the target must
    // be pushed at that moment. The pusher takes it off again at the end of the block.
    GScopePusher push(&request.Request(), app.get());
    // Without a name of its own the alias takes that of its target; the one below keeps its own,
    // lower-cased.
    alias = new GScope("", "app", false, false);
    named = new GScope("Mine", "app", false, true);
  }
  // Drops the test's reference. The scope is off the stack as well, so from here on the aliases
  // keep it alive.
  app = nullptr;
  EXPECT_EQ(alias->GetName(), "app");
  EXPECT_EQ(named->GetName(), "mine");
  ASSERT_NE(alias->GetAlias(), nullptr);
  EXPECT_TRUE(alias->SetVar("x.y", ZenItem::Number(1, 0).get()));
  EXPECT_EQ(ReadVar(*named, "X.Y"), "1");
  // Each scope applies its own flags in front of the alias.
  EXPECT_EQ(RaisedCode([&] { named->SetVar("z", ZenItem::Number(1, 0).get()); }), "S046");
  // The target is strict but the alias is not, and the alias decides: a missing name is quiet
  // here, and raises S041 when strictness 1 asks for it.
  EXPECT_EQ(RaisedCode([&] { alias->GetVar("z"); }), "");
  EXPECT_EQ(RaisedCode([&] { alias->GetVar("z", 1); }), "S041");
  EXPECT_NE(alias->FirstVar(), nullptr);
  EXPECT_TRUE(alias->UnsetVar("x"));
  // Both aliases look at the same variables, so what was removed through one is gone from the
  // other.
  EXPECT_EQ(named->FirstVar(), nullptr);
  // No scope of that name on the stack: a plain scope.
  refptr<GScope> lone = new GScope("", "nosuch", false, false);
  EXPECT_EQ(lone->GetAlias(), nullptr);
  EXPECT_EQ(lone->GetName(), "");
}

// An object that takes the properties it is given, refusing "locked".
class PropertyBag : public ZenObj {
 public:
  GStr KindName() const override { return "test"; }
  // Records the name and text of each property it accepts, so a test can see exactly what the path
  // code passed on. Returning false means refusal, which the scope turns into an error.
  bool SetPropertyValue(const GStr& name, const ZenItem& value) override {
    if (name == "locked") return false;
    set_ += std::string(name.view()) + "=" + std::string(value.GetCStr().view()) + ";";
    return true;
  }
  bool IsEqual(const ZenObj& other) const override { return &other == this; }
  std::string set_;
};

// Once a path meets an object the scope stops splitting it: "O.Width.Unit" calls the setter once
// with "width.unit" rather than stepping through "width" first.
TEST(ScopeTest, PathsReachingAnObjectGoToItsPropertySetter) {
  refptr<GScope> scope = new GScope("test", "", false, false);
  refptr<PropertyBag> bag = new PropertyBag;
  refptr<ZenItem> object = new ZenItem;
  object->SetObject(bag.get());
  scope->SetVar("o", object.get());
  EXPECT_TRUE(scope->SetVar("O.Width.Unit", ZenItem::String("px").get()));
  EXPECT_EQ(bag->set_, "width.unit=px;") << "the whole rest of the path, lower-cased";
  const refptr<GErrMsg> refused = CaughtMessage([&] { scope->SetVar("o.locked", ZenItem::Number(1, 0).get()); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->GetCode(), "S004");
  EXPECT_EQ(refused->GetParam("errmsg")->GetCStr(), "Unable to set property value");
  // A refused property must not make the scope replace the object by a list, as it does with a
  // number that stands in the way of a path.
  EXPECT_EQ(scope->GetVar("o")->Type(), ZEN_OBJECT);
}

TEST(ScopeTest, ChecksumCombinesNameAndFlags) {
  const struct {
    const char* name;
    bool strict;
    bool read_only;
    // The low byte is F0 for strict and 0F otherwise; the high byte is F0 for read-only and 0F
    // otherwise. Strict but writable is therefore 0x0FF0.
    uint16_t flags;
  } cases[] = {
      {"", true, false, 0x0FF0}, {"", false, false, 0x0F0F}, {"", true, true, 0xF0F0},
      {"", false, true, 0xF00F}, {"Page", true, false, 0x0FF0}, {"x", false, true, 0xF00F},
  };
  for (const auto& c : cases) {
    refptr<GScope> scope = new GScope(c.name, "", c.strict, c.read_only);
    const GStr lower = GStr(c.name).MakeLower();
    // The hash is taken over the lower-cased name, as the scope stores it, and an empty name
    // counts as 0, which leaves the flags alone in the checksum.
    const uint16_t name_hash = lower.IsEmpty() ? 0 : HashBytes(lower.c_str(), lower.GetLength());
    EXPECT_EQ(scope->Checksum(), name_hash ^ c.flags) << c.name << c.strict << c.read_only;
  }
}

TEST(ScopeTest, CopySharesEveryValueUntilItChanges) {
  refptr<GScope> source = new GScope("Args", "", false, true);
  // The source is read-only, so its own variables have to be forced in.
  source->SetVar("h", SampleHash().get(), true);
  source->SetVar("n", ZenItem::Number(1, 0).get(), true);
  // The second argument sets the strictness of the copy. The read-only flag is not carried over,
  // so the copy can be changed.
  refptr<GScope> copy = GScope::MakeCopy(*source, true);
  EXPECT_EQ(copy->GetName(), "args");
  EXPECT_TRUE(copy->IsStrict());
  EXPECT_FALSE(copy->IsReadOnly());
  // Copying a scope duplicates no data: handles are new, but they point to the same data. The
  // store to h.b below separates them, leaving 1 in the source and 5 in the copy.
  EXPECT_EQ(copy->GetVar("h")->GetData(), source->GetVar("h")->GetData());
  EXPECT_NE(copy->GetVar("h").get(), source->GetVar("h").get()) << "a handle of its own";
  EXPECT_TRUE(copy->SetVar("h.b", ZenItem::Number(5, 0).get()));
  EXPECT_TRUE(copy->SetVar("m", ZenItem::Number(2, 0).get()));
  EXPECT_EQ(ReadVar(*copy, "h.b"), "5");
  EXPECT_EQ(ReadVar(*source, "h.b"), "1");
  EXPECT_EQ(ReadVar(*source, "m"), "(none)");
  EXPECT_EQ(ReadVar(*copy, "n"), "1");
  const refptr<GScope> nameless = new GScope("", "", false, false);
  refptr<GScope> empty = GScope::MakeCopy(*nameless, false);
  EXPECT_EQ(empty->FirstVar(), nullptr);
}

TEST(ScopeTest, AliasMadeFromAScopeSharesItsVariables) {
  refptr<GScope> target = new GScope("Session", "", false, false);
  refptr<GScope> alias = GScope::MakeAlias(target.get(), true, false);
  EXPECT_EQ(alias->GetName(), "session");
  EXPECT_EQ(alias->GetAlias(), target.get());
  EXPECT_TRUE(alias->SetVar("user.name", ZenItem::String("ann").get()));
  EXPECT_EQ(ReadVar(*target, "user.name"), "ann");
  // A node lookup through the alias also ends in the target, down to the same item handle and not
  // an equal copy.
  EXPECT_EQ(alias->FindVarNode("user")->GetItem(), target->GetVar("user").get());
  EXPECT_EQ(RaisedCode([&] { alias->GetVar("missing"); }), "S041") << "the alias's own strictness";
  refptr<GScope> fixed = GScope::MakeAlias(target.get(), false, true);
  EXPECT_EQ(RaisedCode([&] { fixed->SetVar("x", nullptr); }), "S046");
  alias->CheckSanity();
  fixed->CheckSanity();
}

TEST(ScopeTest, TestAndSetVarDetectsAndStoresChanges) {
  refptr<GScope> target = new GScope("t", "", false, false);
  // The alias is read-only on purpose: TestAndSetVar is expected to store through it all the same,
  // where SetVar would raise S046.
  refptr<GScope> scope = GScope::MakeAlias(target.get(), false, true);
  target->SetVar("n", ZenItem::Number(1, 0).get());
  // The rows run in order on one scope. For n, 1 against 1 is no change; 2 without storing reports
  // a change but leaves 1; 2 with storing takes effect, and repeating it reports nothing. A
  // missing variable differs from undefined, so storing null for u counts as a change once.
  const struct {
    const char* name;
    refptr<ZenItem> value;  // null: undef
    bool store;
    bool changed;
    const char* after;
  } cases[] = {
      {"n", ZenItem::Number(1, 0), true, false, "1"},   {"n", ZenItem::Number(2, 0), false, true, "1"},
      {"n", ZenItem::Number(2, 0), true, true, "2"},    {"n", ZenItem::Number(2, 0), true, false, "2"},
      {"new", ZenItem::String("v"), false, true, "(none)"}, {"new", ZenItem::String("v"), true, true, "v"},
      {"u", nullptr, true, true, ""},                   {"u", nullptr, true, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope->TestAndSetVar(c.name, c.value.get(), c.store), c.changed) << c.name;
    EXPECT_EQ(ReadVar(*target, c.name), c.after) << c.name;
  }
  refptr<ZenItem> shared = ZenItem::String("s");
  scope->TestAndSetVar("n", shared.get(), true);
  // The variable takes over the data of the value it is given, shared and not duplicated.
  EXPECT_EQ(target->GetVar("n")->GetData(), shared->GetData());
}

class ScopeSanityTest : public EngineTest {};

TEST_F(ScopeSanityTest, DamagedHeaderFailsTheEngineWithW012) {
  const struct {
    const char* what;
    // The offsets follow the layout of the header: the name, then the alias pointer, then the
    // strict flag.
    size_t offset;  // of the byte flipped in the header
    const char* location;
    bool backup_dumped;
  } cases[] = {
      {"strict flag", sizeof(GStr) + sizeof(void*), "in members of GScope object at address ", true},
      {"alias pointer", sizeof(GStr), "in members of GScope object at address ", true},
  };
  for (const auto& c : cases) {
    // A halted engine keeps its first report: each case fails a fresh one.
    StartEngine();
    refptr<GScope> scope = new GScope("page", "", false, false);
    scope->CheckSanity();
    // One changed bit is enough, because the header is compared with what the scope kept about it.
    GScopeTestPeer::HeaderBytes(*scope)[c.offset] ^= 0x01;
    const refptr<GErrMsg> error = CaughtMessage([&] { scope->CheckSanity(); });
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->GetCode(), "W012") << c.what;
    const std::string location(error->GetParam("location")->GetCStr().view());
    // A search limited to position 0 tests for a prefix; the address that follows differs from run
    // to run.
    EXPECT_EQ(location.rfind(c.location, 0), 0u) << location;
    EXPECT_EQ(error->GetParam("membackup")->GetCStr() != "(identical)", c.backup_dumped) << c.what;
    EXPECT_TRUE(global_->HasFailed());
    EXPECT_NE(std::string(global_->GetFailureText().c_str()).find("Memory corruption detected " + location),
              std::string::npos);
    // The same flip undoes the damage, so the scope is whole again when its last reference goes at
    // the end of the pass.
    GScopeTestPeer::HeaderBytes(*scope)[c.offset] ^= 0x01;
  }
}

TEST_F(ScopeSanityTest, DamageFoundWhileAPageLineRunsNamesTheLineAndURL) {
  RequestScope request(false);
  request.Request().SetUrl("/shop/cart.zml");
  GThread* thread = GThread::Current(true);
  thread->SetLine(7);
  GScopeTestPeer::HeaderBytes(request.Top())[sizeof(GStr) + sizeof(void*)] ^= 0x01;
  const refptr<GErrMsg> error = CaughtMessage([&] { request.Top().CheckSanity(); });
  // Restored before the checks, because a failing ASSERT leaves the test at once and would leave
  // the scope damaged.
  GScopeTestPeer::HeaderBytes(request.Top())[sizeof(GStr) + sizeof(void*)] ^= 0x01;
  thread->SetLine(-1);
  ASSERT_TRUE(error);
  const std::string location(error->GetParam("location")->GetCStr().view());
  const std::string suffix = "\n\twhile processing line 7 for URL /shop/cart.zml";
  // Guards the subtraction in the next check, which would wrap around if the location were shorter
  // than the suffix.
  ASSERT_GE(location.size(), suffix.size()) << location;
  EXPECT_EQ(location.substr(location.size() - suffix.size()), suffix) << location;
}

TEST_F(ScopeSanityTest, ChangedNameContentsAloneAreFailureTwo) {
  refptr<GScope> scope = new GScope("page", "", false, false);
  // The characters of the name lie outside the header, which holds the string object alone. The
  // header still equals its backup, hence "(identical)", and the damage shows in the checksum
  // because "Page" hashes differently from "page".
  const_cast<char*>(scope->GetName().c_str())[0] = 'P';
  const refptr<GErrMsg> error = CaughtMessage([&] { scope->CheckSanity(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetParam("location")->GetCStr().Left(38), "in members of GScope object at address");
  EXPECT_EQ(error->GetParam("membackup")->GetCStr(), "(identical)");
}

TEST_F(ScopeSanityTest, TheScopeStackChecksTheScopesItUses) {
  RequestScope request(false);
  const GStr name = request.Top().GetName();
  GScopeTestPeer::HeaderBytes(request.Top())[sizeof(GStr) + sizeof(void*) + 1] ^= 0x01;
  // Strictness -1 silences missing names, not damage: the scope is checked before it is searched.
  // The store below fails in the same way.
  EXPECT_EQ(RaisedCode([&] { request.Request().GetVariable("x", -1); }), "W012");
  EXPECT_EQ(RaisedCode([&] { request.Request().SetVariable("x", nullptr); }), "W012");
  GScopeTestPeer::HeaderBytes(request.Top())[sizeof(GStr) + sizeof(void*) + 1] ^= 0x01;
  EXPECT_EQ(name, "page");
}

// A name with a scope part passes over the scopes above the one it names;
// each of them is checked as well, for a read, a store and a removal.
TEST_F(ScopeSanityTest, AScopedNameChecksTheScopesItPassesOver) {
  RequestScope request(false);
  GScopeStack& stack = request.Request();
  const refptr<GScope> inner = new GScope("inner", "", false, false);
  const GScopePusher push(&stack, inner.get());
  const struct {
    const char* what;
    std::function<void()> operation;
  } cases[] = {
      {"read", [&] { stack.GetVariable("page::x", -1); }},
      {"store", [&] { stack.SetVariable("page::x", nullptr); }},
      {"removal", [&] { stack.DeleteVariable("page::x", false, -1); }},
  };
  // Each operation first runs on the undamaged stack to show that it raises nothing by itself.
  // Then a bit is flipped in inner, which the name page::x does not refer to, and the same
  // operation has to fail.
  for (const auto& c : cases) {
    EXPECT_EQ(RaisedCode(c.operation), "") << c.what;
    GScopeTestPeer::HeaderBytes(*inner)[sizeof(GStr) + sizeof(void*) + 1] ^= 0x01;
    EXPECT_EQ(RaisedCode(c.operation), "W012") << c.what;
    GScopeTestPeer::HeaderBytes(*inner)[sizeof(GStr) + sizeof(void*) + 1] ^= 0x01;
  }
}

// Within a page run the stack checks a scope the first time it uses it;
// popping the scope checks it again, so damage done meanwhile still fails
// the engine.
TEST_F(ScopeSanityTest, WithinARunAScopeIsCheckedOnceAndWhenPopped) {
  RequestScope request(false);
  const refptr<GScope> inner = new GScope("inner", "", false, false);
  {
    // Declared before the pusher and so destroyed after it, which means the scope is popped while
    // the run is still open.
    const PartCheckRun run;
    const GScopePusher push(&request.Request(), inner.get());
    EXPECT_EQ(RaisedCode([&] { request.Request().GetVariable("x", -1); }), "");
    GScopeTestPeer::HeaderBytes(*inner)[sizeof(GStr) + sizeof(void*) + 1] ^= 0x01;
    // The first lookup already checked this scope, so the damage done since goes unnoticed here;
    // strictness -1 keeps the missing x quiet.
    EXPECT_EQ(RaisedCode([&] { request.Request().GetVariable("x", -1); }), "");
    EXPECT_FALSE(global_->HasFailed());
  }
  // The check made by the pop reports through the engine's failed state, which is why the test
  // looks there after the block and not for a raised code.
  EXPECT_TRUE(global_->HasFailed());
  GScopeTestPeer::HeaderBytes(*inner)[sizeof(GStr) + sizeof(void*) + 1] ^= 0x01;
}

TEST(ScopeStackTest, NamesRouteToTheirScopes) {
  RequestScope request(false);
  GHttpRequest& stack = request.Request();
  refptr<GScope> input = new GScope("input", "", false, false);
  refptr<GScope> inner = new GScope("inner", "", false, false);
  // The stack is now page, input and, further down, inner on top. A name without a scope part goes
  // to the top scope, as does one that starts with "::".
  GScopePusher push_input(&stack, input.get());
  stack.SetVariable("input::q", ZenItem::String("query").get());
  GScopePusher push_inner(&stack, inner.get());
  EXPECT_TRUE(stack.SetVariable("x.a.#0", ZenItem::Number(7, 0).get()));
  EXPECT_TRUE(stack.SetVariable("::y", ZenItem::Number(8, 0).get()));
  EXPECT_EQ(ReadVar(*inner, "x.a.#0"), "7");
  EXPECT_EQ(ReadVar(*inner, "y"), "8");
  EXPECT_EQ(ReadVar(*input, "q"), "query");
  // A plain name does not fall through to lower scopes, so "q" is not found although input has it.
  // The dot in "input.q" is a step into a variable called input, not a scope part.
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"x.a.#0", "7"}, {"X.A.#0", "7"}, {"::y", "8"}, {"input::q", "query"}, {"q", "(none)"},
      {"inner::q", "(none)"}, {"input.q", "(none)"},
  };
  for (const Case& c : cases) {
    refptr<ZenItem> found = stack.GetVariable(c.name, -1);
    EXPECT_EQ(found ? std::string(found->GetCStr().view()) : "(none)", c.expected) << c.name;
  }
  EXPECT_EQ(RaisedCode([&] { stack.SetVariable("nosuch::q", ZenItem::Number(1, 0).get()); }), "S026");
  // Strictness covers missing variables; a scope name that is not on the stack raises S026 even at
  // -1.
  EXPECT_EQ(RaisedCode([&] { stack.GetVariable("nosuch::q", -1); }), "S026");
  // Asked through the stack, a missing variable is S027, where the scope itself would raise S041.
  EXPECT_EQ(RaisedCode([&] { stack.GetVariable("missing", 1); }), "S027");
  EXPECT_EQ(RaisedCode([&] { stack.GetVariable("missing", 0); }), "");
}

}  // namespace
