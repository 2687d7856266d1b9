// The request's scope stack: how variable names reach their scopes, the
// strictness of lookups, FindScope's dots and exact names, and the two
// limits of the stack (the warning at 128 scopes and the hard stop at 133,
// which ends the request but never the process).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "tests/gstr_print.h"
#include "tests/request/request_fixture.h"

namespace {

using testing_support::RequestTest;

// Gives each test a request of its own with an empty scope stack. Push fills the stack from the
// bottom up, so the last scope pushed is the top one. Lookup folds the three outcomes of
// GetVariable (a text, nothing, an error) into one string that a table of cases can compare.
class ScopeStackTest : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    request_ = new GHttpRequest(nullptr, false);
  }
  // The scopes are popped and the request released before the base fixture shuts down, the reverse
  // of the order in SetUp. A test may therefore end with scopes still on the stack.
  void TearDown() override {
    while (request_->GetScopeCount() > 0) request_->PopScope();
    request_ = nullptr;
    RequestTest::TearDown();
  }

  // Pushes a new scope of that name holding the variables (name, text).
  GScope* Push(const char* name, bool strict, std::vector<std::pair<const char*, const char*>> vars = {}) {
    // The local reference owns the scope while it is filled, and releases it if PushScope throws,
    // as it does at the limits. The raw pointer returned holds no reference, so it is good only
    // while the scope stays on the stack.
    refptr<GScope> scope = new GScope(name, "", strict, false);
    for (const auto& [var, text] : vars) scope->SetVar(var, ZenItem::String(text).get());
    request_->PushScope(scope.get());
    return scope.get();
  }

  // The text of the variable, "(none)" when it is missing, or the code of
  // the error with the named parameters.
  std::string Lookup(const char* name, int strictness, std::initializer_list<const char*> params = {}) {
    // Text changes only when a variable is found, so a lookup that returns null still reads
    // "(none)". An empty string from Raised means that nothing was thrown.
    std::string text = "(none)";
    const std::string raised = Raised(
        [&] {
          const refptr<ZenItem> found = request_->GetVariable(name, strictness);
          if (found) text = found->GetCStr().c_str();
        },
        params);
    return raised.empty() ? text : raised;
  }

  refptr<GHttpRequest> request_;
};

TEST_F(ScopeStackTest, NamesReachTheirScopes) {
  Push("session", false, {{"language", "de"}});
  Push("input", false, {{"q", "query"}});
  Push("page", true, {{"x", "top"}});
  // The part before "::" selects a scope whatever its case. Leniency covers missing variables
  // only: at -1 an unknown scope still raises S026 and a lone colon S025. In "a.b:c" the dot comes
  // before the colon, and the name is simply not found.
  const struct {
    const char* name;
    int strictness;
    const char* expected;
  } cases[] = {
      {"Session::Language", 0, "de"},
      {"SESSION::LANGUAGE", 1, "de"},
      {"input::q", 0, "query"},
      {"x", 0, "top"},
      {"X", 0, "top"},
      {"::x", 0, "top"},
      // A plain name, dots included, is looked for in the top scope only.
      {"q", -1, "(none)"},
      {"input.q", -1, "(none)"},
      // The strict top scope demands its variables unless the lookup is
      // lenient; a lenient scope demands them only of a strict lookup.
      {"missing", 0, "S027 var=missing scopename=-"},
      {"missing", -1, "(none)"},
      {"input::missing", 0, "(none)"},
      {"input::missing", 1, "S027 var=missing scopename=-"},
      {"a:b", -1, "S025 var=a:b scopename=-"},
      {"a.b:c", -1, "(none)"},
      {"nosuch::x", -1, "S026 var=nosuch::x scopename=nosuch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lookup(c.name, c.strictness, {"var", "scopename"}), c.expected) << c.name;
  }
}

// "Input::Q" must land in the lower scope under q, while "a.b" is one whole name in the top scope.
// The colon check applies to setting and deleting too, even when the value is null.
TEST_F(ScopeStackTest, SetAndDeleteFollowTheSameRoutes) {
  GScope* input = Push("input", false);
  GScope* page = Push("page", false);
  EXPECT_TRUE(request_->SetVariable("Input::Q", ZenItem::String("query").get()));
  EXPECT_TRUE(request_->SetVariable("a.b", ZenItem::String("member").get()));
  EXPECT_EQ(input->GetVar("q", -1)->GetCStr(), "query");
  EXPECT_EQ(page->GetVar("a.b", -1)->GetCStr(), "member");
  EXPECT_EQ(Raised([&] { request_->SetVariable("a:b", nullptr); }, {"var"}), "S025 var=a:b");
  EXPECT_EQ(Raised([&] { request_->DeleteVariable("x:y"); }, {"var"}), "S025 var=x:y");
  EXPECT_EQ(Raised([&] { request_->DeleteVariable("nosuch::q"); }, {"scopename"}), "S026 scopename=nosuch");
  EXPECT_TRUE(request_->DeleteVariable("input::q"));
  EXPECT_FALSE(input->GetVar("q", -1));
  EXPECT_TRUE(request_->DeleteVariable("a.b"));
  // The variable went with the call before, so this one returns false without an error. With the
  // further arguments false and 1, the same missing name raises S041.
  EXPECT_FALSE(request_->DeleteVariable("a.b"));
  EXPECT_EQ(Raised([&] { request_->DeleteVariable("a.b", false, 1); }), "S041");
}

TEST_F(ScopeStackTest, AnEmptyStackHasNoScope) {
  // Even the most lenient lookup raises here, with an empty scope name, whereas FindScope answers
  // null.
  EXPECT_EQ(Lookup("x", -1, {"var", "scopename"}), "S026 var=x scopename=");
  EXPECT_EQ(Raised([&] { request_->SetVariable("x", nullptr); }), "S026");
  EXPECT_EQ(request_->FindScope("."), nullptr);
}

// The number of leading dots gives the starting scope, counted from the top, and a name after them
// is searched for from there downwards. With global, input and page pushed, "...input" starts at
// global, already below input, and finds nothing. A scope as second argument moves the start to
// just below it, so "page" below page is null too.
TEST_F(ScopeStackTest, FindScopeCountsDotsAndComparesNamesExactly) {
  GScope* low = Push("global", false);
  GScope* middle = Push("input", false);
  GScope* top = Push("page", false);
  EXPECT_EQ(request_->FindScope("."), top);
  EXPECT_EQ(request_->FindScope(".."), middle);
  EXPECT_EQ(request_->FindScope("..."), low);
  EXPECT_EQ(request_->FindScope("...."), nullptr);
  EXPECT_EQ(request_->FindScope("input"), middle);
  EXPECT_EQ(request_->FindScope("Input"), nullptr);
  EXPECT_EQ(request_->FindScope(".global"), low);
  EXPECT_EQ(request_->FindScope("..input"), middle) << "two dots start the search at the second scope";
  EXPECT_EQ(request_->FindScope("...input"), nullptr);
  EXPECT_EQ(request_->FindScope("page", top), nullptr);
  EXPECT_EQ(request_->FindScope(".", top), middle);
  EXPECT_EQ(request_->FindScope("global", middle), low);
  EXPECT_EQ(request_->FindScope(".", low), nullptr) << "nothing below the lowest";
  const refptr<GScope> stranger = new GScope("page", "", false, false);
  EXPECT_EQ(request_->FindScope(".", stranger.get()), nullptr) << "below a scope not on the stack";
  EXPECT_EQ(request_->FindSQLScope(), nullptr);
}

TEST_F(ScopeStackTest, TheStackWarnsOnceAt128AndEndsTheRequestAt133) {
  for (size_t i = 0; i < GScopeStack::kScopeWarnLimit; ++i) Push("s", false);
  // This is the 129th push. It throws instead of pushing, and the five that follow bring the count
  // from 128 to 133 without a second warning.
  EXPECT_EQ(Raised([&] { Push("s", false); }, {"limit"}), "W007 limit=128");
  EXPECT_EQ(request_->GetScopeCount(), 128u) << "the scope that raised the warning is not pushed";
  for (size_t i = 128; i < GScopeStack::kScopeSlots; ++i) EXPECT_EQ(Raised([&] { Push("s", false); }), "");
  EXPECT_TRUE(global_->GetUnhealthyMessage().IsEmpty());
  EXPECT_FALSE(request_->IsAborted());

  // Both locals start with values that the checks below reject, so the test also fails if the push
  // throws nothing.
  bool offered = true;
  std::string code;
  try {
    Push("s", false);
  } catch (GFatalExc* e) {
    // The exception is thrown as a pointer, so hold takes charge of it for this block, and what
    // the checks need is copied to locals that outlive it.
    GExcHolder hold(e);
    e->Handled();
    code = e->GetMessage()->GetCode().c_str();
    code += " limit=" + std::string(e->GetMessage()->GetParam("limit")->GetCStr().c_str());
    offered = e->FirstReport();
  }
  EXPECT_EQ(code, "W007 limit=133");
  EXPECT_FALSE(offered) << "page handlers are offered only errors not reported yet";
  EXPECT_EQ(request_->GetScopeCount(), GScopeStack::kScopeSlots);
  // The warning at 128 left the request running and the engine without an unhealthy message. The
  // hard stop changes both.
  EXPECT_TRUE(request_->IsAborted());
  EXPECT_FALSE(request_->CanContinue());
  EXPECT_FALSE(global_->GetUnhealthyMessage().IsEmpty());
  EXPECT_NE(ErrorLog().find("GHttpRequest::PushScope has exceeded secondary safety limit!"), std::string::npos);
}

}  // namespace
