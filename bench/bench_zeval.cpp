// Whole expressions evaluated as a page evaluates them (scanned and parsed
// anew each time, with a warm lexer of the thread's pool), each beside the
// same computation written in C++: "a + b * 2", "user.name",
// "substr(s, 1, 3)" through a registered built-in, and a sum of 20 terms.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "common/base/zendata.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/page/zenfuncs.h"
#include "common/page/zenlexer.h"
#include "tools/zeval_session.h"

namespace {

bool Substring(ZenItem& result, ZenItem& args) {
  const GStr text = args.GetListItem(0)->GetCStr();
  result.SetString(text.Mid(static_cast<size_t>(args.GetListItem(1)->AsNumber()),
                            static_cast<size_t>(args.GetListItem(2)->AsNumber()))
                       .c_str());
  return true;
}

const FuncTableRow kFunctions[] = {
    {"substr", Substring, 3, {ZEN_STRING, ZEN_NUMBER, ZEN_NUMBER}},
    {nullptr, nullptr, 0, {}},
};

const char kTwentyTerms[] =
    "a + b + a * 2 + b - 1 + a + b + a * 3 + b - 2 + a + b + a * 4 + b - 3 + a + b + a * 5 + b - 4";

// Evaluates the text over and over with the thread's warm lexer.
void Evaluate(benchmark::State& state, const char* text) {
  ZEvalHost host(kFunctions);
  ZEvalSession session;
  session.Evaluate("a = 3, b = 4, s = 'abcdef', user = {name => 'Ann', id => 7}");
  GThread* thread = GThread::Current(true);
  ZenLexer* lexer = thread->GetLexer();
  for (auto _ : state) {
    lexer->Evaluate(text);
    benchmark::DoNotOptimize(lexer->GetResult());
  }
  if (lexer->GetError()) state.SkipWithError("the expression failed");
  thread->ReleaseLexer(lexer);
}

void BM_ExprArithmetic(benchmark::State& state) { Evaluate(state, "a + b * 2"); }
void BM_ExprMember(benchmark::State& state) { Evaluate(state, "user.name"); }
void BM_ExprCall(benchmark::State& state) { Evaluate(state, "substr(s, 1, 3)"); }
void BM_ExprTwentyTerms(benchmark::State& state) { Evaluate(state, kTwentyTerms); }

// The same in C++: numbers and texts in a map of variables, as a script's
// variables are found by name.
struct Variables {
  std::unordered_map<std::string, double> numbers{{"a", 3}, {"b", 4}};
  std::unordered_map<std::string, std::string> user{{"name", "Ann"}};
  std::string s = "abcdef";
};

void BM_CppArithmetic(benchmark::State& state) {
  Variables v;
  for (auto _ : state) benchmark::DoNotOptimize(v.numbers.at("a") + v.numbers.at("b") * 2);
}
void BM_CppMember(benchmark::State& state) {
  Variables v;
  for (auto _ : state) benchmark::DoNotOptimize(v.user.at("name"));
}
void BM_CppCall(benchmark::State& state) {
  Variables v;
  for (auto _ : state) benchmark::DoNotOptimize(v.s.substr(1, 3));
}
void BM_CppTwentyTerms(benchmark::State& state) {
  Variables v;
  for (auto _ : state) {
    const double a = v.numbers.at("a");
    const double b = v.numbers.at("b");
    benchmark::DoNotOptimize(a + b + a * 2 + b - 1 + a + b + a * 3 + b - 2 + a + b + a * 4 + b - 3 + a + b + a * 5 + b -
                             4);
  }
}

}  // namespace

BENCHMARK(BM_ExprArithmetic);
BENCHMARK(BM_CppArithmetic);
BENCHMARK(BM_ExprMember);
BENCHMARK(BM_CppMember);
BENCHMARK(BM_ExprCall);
BENCHMARK(BM_CppCall);
BENCHMARK(BM_ExprTwentyTerms);
BENCHMARK(BM_CppTwentyTerms);
