// Built-ins of values beside PHP 8.2 (the package php8.2-cli): a zrepeat of
// 100,000 passes writing ${length(page::s)}, ${typeof(page::x)} or
// ${defined(y)} (y missing; s and x are texts of the page's scope, which a
// plain name inside the loop does not reach), run as the engine serves a
// page, against the same loop in PHP with strlen, gettype and isset; and
// list2query and query2list of a 10,000-item list (key<i> = "value <i>"),
// evaluated as an expression, against http_build_query and parse_str.
//
// One clock on both sides: CPU time. The engine's is the CPU clock of the
// thread that runs the page or expression; PHP's is its own getrusage (user
// and system) around the same work, PHP being one thread. Both read the
// scheduler's running total of the task; start-up is left out on both sides.
// An iteration is a round: some engine runs, then one PHP process making as
// many runs, so the two sides alternate on the processors the program may
// use (run it under "taskset -c N": PHP inherits the mask; the label names
// the processors and the load). The counters give the medians over all runs
// (engine_ms, php_ms) and engine_speed_over_php, PHP's median over the
// engine's: 1 or more when the engine is at least as fast. The time column
// is the engine's CPU time per run.
//
// Every run's output is checked (the page's whole text, the expression's
// type and size, PHP's size): a built-in that is missing or wrong skips the
// row with the reason instead of giving a fast figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/brief.h"
#include "common/base/errmsg.h"
#include "common/base/zendata.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/page/zenlexer.h"
#include "platform/process.h"
#include "platform/threadtimes.h"
#include "tests/page/page_runner.h"
#include "tests/temp_dir.h"
#include "tools/zeval_session.h"

namespace {

constexpr int kPasses = 100000;
constexpr int kListItems = 10000;
// Runs of each side in one round (a loop takes far longer than a list),
// and rounds of a row.
constexpr int kLoopRuns = 2;
constexpr int kListRuns = 10;
constexpr int kRounds = 5;
constexpr char kPhp[] = "/usr/bin/php8.2";

// The PHP program of a row: its preparation, then runs times the timed
// body, then the check (an expression over what the body left) outside the
// timing; each run writes "<cpu seconds> <check>" as a line of the file
// named by the second argument.
std::string PhpProgram(const std::string& prepare, const std::string& body, const std::string& check) {
  return "[$runs, $out] = array_slice($argv, 1);"
         "function cpu_seconds() { $u = getrusage();"
         "  return $u['ru_utime.tv_sec'] + $u['ru_utime.tv_usec'] / 1e6"
         "    + $u['ru_stime.tv_sec'] + $u['ru_stime.tv_usec'] / 1e6; }" +
         prepare +
         "$lines = '';"
         "for ($r = 0; $r < $runs; $r++) { $start = cpu_seconds(); " +
         body + " $spent = cpu_seconds() - $start; $lines .= $spent . ' ' . (" + check +
         ") . \"\\n\"; }"
         "file_put_contents($out, $lines);";
}

// One PHP process making runs runs of program: the CPU seconds of each run
// appended to seconds; false with why when PHP did not run or a check
// differed from expected.
bool RunPhp(const std::string& program, int runs, long expected, std::vector<double>& seconds, std::string& why) {
  const testing_support::TempDir dir("fennor_php_");
  const std::string out = dir / "runs";
  platform::ChildProcess php;
  // parse_str stops at max_input_vars pairs (1000 unless set).
  if (php.Start({kPhp, "-d", "max_input_vars=1000000", "-r", program, "--", std::to_string(runs), out}, {}) != 0 ||
      !php.Wait(120000) ||
      php.ExitCode() != 0) {
    why = "php8.2 (the package php8.2-cli) did not run";
    return false;
  }
  std::ifstream lines(out);
  int made = 0;
  double spent = 0;
  long check = 0;
  for (; lines >> spent >> check; ++made) {
    if (check != expected) {
      why = "PHP's check gave " + std::to_string(check) + ", not " + std::to_string(expected);
      return false;
    }
    seconds.push_back(spent);
  }
  if (made != runs) why = "PHP wrote " + std::to_string(made) + " runs";
  return made == runs;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The first line of a /proc file that starts with prefix, without it.
std::string ProcLine(const char* path, const std::string& prefix) {
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return "?";
}

// "cpus <list> load <1 minute>": where the rounds ran and how busy the
// machine was.
std::string WhereAndLoad() {
  std::string cpus = ProcLine("/proc/self/status", "Cpus_allowed_list:");
  cpus.erase(0, cpus.find_first_not_of(" \t"));
  std::istringstream load(ProcLine("/proc/loadavg", ""));
  std::string one_minute;
  load >> one_minute;
  return "cpus " + cpus + " load " + one_minute;
}

// The engine's side of a row: runs its work once; false with why when the
// work's outcome is not the expected one.
class EngineSide {
 public:
  virtual ~EngineSide() = default;
  virtual bool Run(std::string& why) = 0;
};

// A page of the page runner whose output must be expected.
class PageSide : public EngineSide {
 public:
  PageSide(const std::string& page, testing_support::PageValues variables, std::string expected)
      : expected_(std::move(expected)) {
    input_.variables = std::move(variables);
    runner_.WriteFile("/loop.zml", page);
  }
  bool Run(std::string& why) override {
    const testing_support::PageRun run = runner_.Run("/loop.zml", input_);
    if (run.output == expected_) return true;
    why = "the page gave " + (run.exception ? run.Code() + " " : std::string()) + run.output.substr(0, 200);
    return false;
  }

 private:
  testing_support::PageRunner runner_;
  testing_support::PageInput input_;
  std::string expected_;
};

// An expression evaluated with one variable set; its value must be of
// type and have count (elements of a list, or the "&" of a string plus
// one).
class ExpressionSide : public EngineSide {
 public:
  ExpressionSide(const char* expression, const char* variable, const refptr<ZenItem>& value, int type, int count)
      : expression_(expression), type_(type), count_(count) {
    session_.Top().SetVar(variable, value.get());
  }
  bool Run(std::string& why) override {
    GThread* thread = GThread::Current(true);
    ZenLexer* lexer = thread->GetLexer();
    lexer->Evaluate(expression_);
    const refptr<GErrMsg> error = lexer->GetError();
    const refptr<ZenItem> result = lexer->GetResult();
    thread->ReleaseLexer(lexer);
    if (error) {
      why = std::string("the expression gave ") + error->GetCode().c_str();
      return false;
    }
    const GStr text = result->Type() == ZEN_STRING ? result->GetCStr() : GStr();
    const int count = result->Type() == ZEN_STRING
                          ? static_cast<int>(std::count(text.view().begin(), text.view().end(), '&')) + 1
                          : result->GetCountOrNone();
    if (result->Type() == type_ && count == count_) return true;
    why = std::string("the expression gave a ") + result->TypeName() + " of " + std::to_string(count);
    return false;
  }

 private:
  ZEvalHost host_;
  ZEvalSession session_;
  const char* expression_;
  int type_;
  int count_;
};

// The rounds of a row, runs on each side: the engine's runs and PHP's
// alternate.
void Compare(benchmark::State& state, int runs, EngineSide& engine, const std::string& php_program,
             long php_expected) {
  std::string why;
  if (!engine.Run(why)) {  // the page is parsed, the lexer made
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<double> engine_seconds;
  std::vector<double> php_seconds;
  for (auto _ : state) {
    double round = 0;
    for (int i = 0; i < runs; ++i) {
      const int64_t start = platform::ThreadCpuNanoseconds();
      const bool right = engine.Run(why);
      const double spent = static_cast<double>(platform::ThreadCpuNanoseconds() - start) / 1e9;
      if (!right) {
        state.SkipWithError(why.c_str());
        return;
      }
      engine_seconds.push_back(spent);
      round += spent;
    }
    if (!RunPhp(php_program, runs, php_expected, php_seconds, why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(round / runs);
  }
  const double engine_median = Median(engine_seconds);
  const double php_median = Median(php_seconds);
  state.counters["engine_ms"] = engine_median * 1e3;
  state.counters["php_ms"] = php_median * 1e3;
  state.counters["engine_speed_over_php"] = engine_median > 0 ? php_median / engine_median : 0;
  state.SetLabel(WhereAndLoad());
}

// A zrepeat of kPasses passes writing ${call} against PHP's loop echoing
// php_echo; each pass writes text.
void LoopRow(benchmark::State& state, const char* call, const char* php_echo, const std::string& text) {
  const std::string page = "<zrepeat count='" + std::to_string(kPasses) + "'>${" + call + "}</zrepeat>";
  std::string expected;
  for (int i = 0; i < kPasses; ++i) expected += text;
  PageSide engine(page, {{"s", "hello world"}, {"x", "hello world"}}, expected);
  const std::string php = PhpProgram("$s = 'hello world'; $x = 'hello world';",
                                     "ob_start(); for ($iter = 1; $iter <= " + std::to_string(kPasses) +
                                         "; $iter++) { echo " + php_echo + "; } $o = ob_get_clean();",
                                     "strlen($o)");
  Compare(state, kLoopRuns, engine, php, static_cast<long>(expected.size()));
}

void BM_LoopLength(benchmark::State& state) { LoopRow(state, "length(page::s)", "strlen($s)", "11"); }
BENCHMARK(BM_LoopLength)->UseManualTime()->Iterations(bench_support::Rounds(kRounds))->Unit(benchmark::kMillisecond);

void BM_LoopTypeof(benchmark::State& state) { LoopRow(state, "typeof(page::x)", "gettype($x)", "string"); }
BENCHMARK(BM_LoopTypeof)->UseManualTime()->Iterations(bench_support::Rounds(kRounds))->Unit(benchmark::kMillisecond);

void BM_LoopDefined(benchmark::State& state) {
  LoopRow(state, "defined(y)", "(isset($y) ? 'true' : 'false')", "false");
}
BENCHMARK(BM_LoopDefined)->UseManualTime()->Iterations(bench_support::Rounds(kRounds))->Unit(benchmark::kMillisecond);

// The list of both list rows, in PHP: key<i> => "value <i>".
std::string PhpList() {
  return "$a = []; for ($i = 0; $i < " + std::to_string(kListItems) + "; $i++) { $a[\"key$i\"] = \"value $i\"; }";
}

void BM_ListToQuery(benchmark::State& state) {
  refptr<ZenItem> list = ZenItem::List();
  for (int i = 0; i < kListItems; ++i) {
    list->ListAdd(*ZenItem::String(GStr::Printf("value %d", i)), GStr::Printf("key%d", i), true);
  }
  ExpressionSide engine("list2query(l)", "l", list, ZEN_STRING, kListItems);
  Compare(state, kListRuns, engine, PhpProgram(PhpList(), "$q = http_build_query($a);", "substr_count($q, '&') + 1"),
          kListItems);
}
BENCHMARK(BM_ListToQuery)->UseManualTime()->Iterations(bench_support::Rounds(kRounds))->Unit(benchmark::kMillisecond);

void BM_QueryToList(benchmark::State& state) {
  // The query PHP's http_build_query makes of the same list.
  GStr query;
  for (int i = 0; i < kListItems; ++i) query.AppendFormat("%skey%d=value+%d", i ? "&" : "", i, i);
  ExpressionSide engine("query2list(q)", "q", ZenItem::String(query), ZEN_LIST, kListItems);
  Compare(state, kListRuns, engine,
          PhpProgram(PhpList() + " $q = http_build_query($a);", "parse_str($q, $p);", "count($p)"),
          kListItems);
}
BENCHMARK(BM_QueryToList)->UseManualTime()->Iterations(bench_support::Rounds(kRounds))->Unit(benchmark::kMillisecond);

}  // namespace
