// Whole expressions evaluated as a page evaluates them (scanned and parsed
// anew each time, with a warm lexer of the thread's pool), each beside the
// same computation written in C++: "a + b * 2", "user.name",
// "substr(s, 1, 3)" through a registered built-in, and a sum of 20 terms.
// The calls of a built-in also through their compiled form, as a page
// prepared evaluates them, and both with a variadic built-in, whose calls
// are not timed (the rows then show the evaluation's own cost).
// Long texts, in rows whose ratio shows how the time grows with the text:
// one string literal of 128 KB and 1 MB, regular-expression literals
// that do not compile (each one a recorded error) over 20 KB and 40 KB, and
// the scan alone of a quote followed by escaped quotes (no literal ever
// closes) over 20 KB and 40 KB.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "bench/bench_builtins.h"
#include "common/base/zendata.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/page/zencompiled.h"
#include "common/page/zenfuncs.h"
#include "common/page/zenlexer.h"
#include "tools/zeval_session.h"

namespace {

const char kTwentyTerms[] =
    "a + b + a * 2 + b - 1 + a + b + a * 3 + b - 2 + a + b + a * 4 + b - 3 + a + b + a * 5 + b - 4";

// Evaluates the text over and over with the thread's warm lexer.
void Evaluate(benchmark::State& state, const char* text) {
  ZEvalHost host(kBenchFunctions);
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

// Evaluates the compiled form of text over and over.
void EvaluateCompiled(benchmark::State& state, const char* text) {
  ZEvalHost host(kBenchFunctions);
  ZEvalSession session;
  session.Evaluate("a = 3, b = 4, s = 'abcdef'");
  const std::shared_ptr<const ZenCompiled> compiled = ZenCompiled::Compile(text);
  if (!compiled) {
    state.SkipWithError("the expression does not compile");
    return;
  }
  ZenCompiledValue value;
  for (auto _ : state) {
    if (compiled->Evaluate(value) != ZenCompiledOutcome::kValue) state.SkipWithError("the expression failed");
    benchmark::DoNotOptimize(value.stored);
  }
}

void BM_ExprArithmetic(benchmark::State& state) { Evaluate(state, "a + b * 2"); }
void BM_ExprMember(benchmark::State& state) { Evaluate(state, "user.name"); }
void BM_ExprCall(benchmark::State& state) { Evaluate(state, "substr(s, 1, 3)"); }
void BM_ExprTwentyTerms(benchmark::State& state) { Evaluate(state, kTwentyTerms); }
void BM_CompiledCall(benchmark::State& state) { EvaluateCompiled(state, "substr(s, 1, 3)"); }
void BM_ExprUntimedCall(benchmark::State& state) { Evaluate(state, "mid(s, 1, 3)"); }
void BM_CompiledUntimedCall(benchmark::State& state) { EvaluateCompiled(state, "mid(s, 1, 3)"); }
void BM_ExprUntimedCallInSum(benchmark::State& state) { Evaluate(state, "mid(s, a - 2, b - 1) + mid(s, 0, 1)"); }
void BM_CompiledUntimedCallInSum(benchmark::State& state) {
  EvaluateCompiled(state, "mid(s, a - 2, b - 1) + mid(s, 0, 1)");
}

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

// Evaluates text (expected to fail when failing) with the thread's warm
// lexer; the bytes processed are the text's.
void EvaluateLong(benchmark::State& state, const std::string& text, bool failing) {
  ZEvalHost host(kBenchFunctions);
  ZEvalSession session;
  GThread* thread = GThread::Current(true);
  ZenLexer* lexer = thread->GetLexer();
  for (auto _ : state) {
    lexer->Evaluate(text.c_str());
    benchmark::DoNotOptimize(lexer->GetError());
  }
  if (static_cast<bool>(lexer->GetError()) != failing) state.SkipWithError("unexpected outcome");
  thread->ReleaseLexer(lexer);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ExprLongString(benchmark::State& state) {
  std::string text(static_cast<size_t>(state.range(0)) + 2, 's');
  text.front() = '\'';
  text.back() = '\'';
  EvaluateLong(state, text, false);
}

void BM_ExprBadRegexps(benchmark::State& state) {
  std::string text = "~/(/";
  while (text.size() < static_cast<size_t>(state.range(0))) text += ",~/(/";
  EvaluateLong(state, text, true);
}

// Scans a quote followed by "a\~po\" again and again, as far as the
// argument, to its end (an evaluation would stop at the first parse error).
void BM_ScanEscapedQuotes(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += "\"a\\~po\\";
  ZenLexer lexer(text.c_str());
  ZenItem value;
  for (auto _ : state) {
    lexer.Reset();
    while (lexer.Scan(value) != 0) {
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_ExprArithmetic);
BENCHMARK(BM_CppArithmetic);
BENCHMARK(BM_ExprMember);
BENCHMARK(BM_CppMember);
BENCHMARK(BM_ExprCall);
BENCHMARK(BM_CompiledCall);
BENCHMARK(BM_CppCall);
BENCHMARK(BM_ExprUntimedCall);
BENCHMARK(BM_CompiledUntimedCall);
BENCHMARK(BM_ExprUntimedCallInSum);
BENCHMARK(BM_CompiledUntimedCallInSum);
BENCHMARK(BM_ExprTwentyTerms);
BENCHMARK(BM_CppTwentyTerms);
BENCHMARK(BM_ExprLongString)->Arg(128 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExprBadRegexps)->Arg(20 << 10)->Arg(40 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanEscapedQuotes)->Arg(20 << 10)->Arg(40 << 10)->Unit(benchmark::kMillisecond);
