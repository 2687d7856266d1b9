// Built-ins of values beside PHP 8.2 (the package php8.2-cli): a zrepeat of
// 100,000 passes writing ${length(page::s)}, ${typeof(page::x)} or
// ${defined(y)} (y missing; s and x are texts of the page's scope, which a
// plain name inside the loop does not reach), run as the engine serves a
// page, against the same loop in a PHP closure with strlen, gettype and
// isset; and list2query and query2list of a 10,000-item list (key<i> =
// "value <i>"), evaluated as an expression, against http_build_query and
// parse_str.
//
// The harness is bench/php_beside.h: a kept PHP process, both sides timed
// by their CPU time (the engine's thread, PHP's getrusage) around the work
// alone in alternated samples, medians. Every sample's result is checked
// (the page's whole text against PHP's, the expression's type and size
// against PHP's size): a built-in that is missing or wrong skips the row
// with the reason instead of giving a fast figure. Planted
// (FENNOR_BENCH_PLANT=N), each pass of a loop evaluates N more expressions
// and each expression row evaluates its expression N more times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <utility>

#include "bench/php_beside.h"
#include "common/base/errmsg.h"
#include "common/base/zendata.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/page/zenlexer.h"
#include "tests/page/page_runner.h"
#include "tools/zeval_session.h"

namespace {

constexpr int kValuePasses = 100000;
constexpr int kValueListItems = 10000;
// Runs of each side in one sample (a loop takes far longer than a list).
constexpr int kLoopRuns = 2;
constexpr int kListRuns = 10;

// An expression evaluated with one variable set, as a sample of runs runs:
// its text is the type and size of the last value ("list 10000"; a
// string's size is the count of its "&" plus one), or the error.
class ExpressionSide {
 public:
  ExpressionSide(const char* expression, const char* variable, const refptr<ZenItem>& value)
      : expression_(expression) {
    session_.Top().SetVar(variable, value.get());
  }
  bench_support::Sample Sample(int runs) {
    bench_support::Sample sample;
    const int evaluations = runs * (1 + bench_support::PlantedCosts());
    const double wall = bench_support::WallSeconds();
    const double start = bench_support::ThreadCpuSeconds();
    refptr<ZenItem> result;
    refptr<GErrMsg> error;
    for (int k = 0; k < evaluations && !error; ++k) {
      GThread* thread = GThread::Current(true);
      ZenLexer* lexer = thread->GetLexer();
      lexer->Evaluate(expression_);
      error = lexer->GetError();
      result = lexer->GetResult();
      thread->ReleaseLexer(lexer);
    }
    sample.seconds = (bench_support::ThreadCpuSeconds() - start) / runs;
    sample.wall = (bench_support::WallSeconds() - wall) / runs;
    if (error) {
      sample.text = std::string("the expression gave ") + error->GetCode().c_str();
      return sample;
    }
    const GStr text = result->Type() == ZEN_STRING ? result->GetCStr() : GStr();
    const int count = result->Type() == ZEN_STRING
                          ? static_cast<int>(std::count(text.view().begin(), text.view().end(), '&')) + 1
                          : result->GetCountOrNone();
    sample.text = std::string(result->TypeName()) + " " + std::to_string(count);
    return sample;
  }

 private:
  ZEvalHost host_;
  ZEvalSession session_;
  const char* expression_;
};

// A zrepeat of kValuePasses passes writing ${call} against PHP's loop echoing
// php_echo; both outputs must be the same.
void LoopRow(benchmark::State& state, const char* call, const char* php_echo) {
  testing_support::PageRunner runner;
  runner.WriteFile("/loop.zml", "<zrepeat count='" + std::to_string(kValuePasses) + "'>" +
                                    bench_support::Repeated("${''}", bench_support::PlantedCosts()) + "${" + call +
                                    "}</zrepeat>");
  testing_support::PageInput input;
  input.variables = {{"s", "hello world"}, {"x", "hello world"}};
  runner.Run("/loop.zml", input);
  const auto engine = [&] {
    bench_support::Sample sample;
    const double wall = bench_support::WallSeconds();
    const double start = bench_support::ThreadCpuSeconds();
    for (int k = 0; k < kLoopRuns; ++k) {
      testing_support::PageRun run = runner.Run("/loop.zml", input);
      sample.text = run.exception ? "the page gave " + run.Code() : std::move(run.output);
    }
    sample.seconds = (bench_support::ThreadCpuSeconds() - start) / kLoopRuns;
    sample.wall = (bench_support::WallSeconds() - wall) / kLoopRuns;
    return sample;
  };
  bench_support::CompareSides(
      state, engine, [](const std::string& mine, const std::string& php) { return mine == php; },
      std::string("$s = 'hello world'; $x = 'hello world'; $f = function () use ($s, $x) { ob_start(); "
                  "for ($iter = 1; $iter <= ") +
          std::to_string(kValuePasses) + "; $iter++) { echo " + php_echo + "; } return ob_get_clean(); }",
      "$r = $f();", kLoopRuns, "$r");
}

void BM_LoopLength(benchmark::State& state) { LoopRow(state, "length(page::s)", "strlen($s)"); }
BENCHMARK(BM_LoopLength)->Apply(bench_support::ConfigureRow);

void BM_LoopTypeof(benchmark::State& state) { LoopRow(state, "typeof(page::x)", "gettype($x)"); }
BENCHMARK(BM_LoopTypeof)->Apply(bench_support::ConfigureRow);

void BM_LoopDefined(benchmark::State& state) { LoopRow(state, "defined(y)", "(isset($y) ? 'true' : 'false')"); }
BENCHMARK(BM_LoopDefined)->Apply(bench_support::ConfigureRow);

// The list of both list rows, in PHP: key<i> => "value <i>".
std::string PhpList() {
  return "$a = []; for ($i = 0; $i < " + std::to_string(kValueListItems) + "; $i++) { $a[\"key$i\"] = \"value $i\"; }";
}

// An expression row: the engine's expression beside PHP's statement, whose
// size (php_size, over $r) must be the value's, of the type named.
void ExpressionRow(benchmark::State& state, ExpressionSide& engine, const char* type, const std::string& php_setup,
                   const char* php_statement, const char* php_size) {
  bench_support::CompareSides(
      state, [&engine] { return engine.Sample(kListRuns); },
      [type](const std::string& mine, const std::string& php) { return mine == std::string(type) + " " + php; },
      php_setup, php_statement, kListRuns, php_size);
}

void BM_ListToQueryBesidePhp(benchmark::State& state) {
  refptr<ZenItem> list = ZenItem::List();
  for (int i = 0; i < kValueListItems; ++i) {
    list->ListAdd(*ZenItem::String(GStr::Printf("value %d", i)), GStr::Printf("key%d", i), true);
  }
  ExpressionSide engine("list2query(l)", "l", list);
  ExpressionRow(state, engine, "string", PhpList(), "$r = http_build_query($a);", "substr_count($r, '&') + 1");
}
BENCHMARK(BM_ListToQueryBesidePhp)->Apply(bench_support::ConfigureRow);

void BM_QueryToListBesidePhp(benchmark::State& state) {
  // The query PHP's http_build_query makes of the same list.
  GStr query;
  for (int i = 0; i < kValueListItems; ++i) query.AppendFormat("%skey%d=value+%d", i ? "&" : "", i, i);
  ExpressionSide engine("query2list(q)", "q", ZenItem::String(query));
  ExpressionRow(state, engine, "list", PhpList() + " $q = http_build_query($a);", "parse_str($q, $r);",
                "count($r)");
}
BENCHMARK(BM_QueryToListBesidePhp)->Apply(bench_support::ConfigureRow);

}  // namespace
