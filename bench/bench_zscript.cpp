// zscript blocks beside the same JavaScript in a bare Duktape heap, the
// peer of a page author who embeds Duktape directly: the same amalgamation,
// a heap made per run, no script site, no bridge and no limits. Both sides
// are timed by the CPU time of this thread, in alternated samples, and each
// row reports the medians and the bare side's time over the engine's (1 or
// more: the engine is as fast). Rows: a block of 10^6 arithmetic and string
// steps; 1,000 blocks writing one text each beside 1,000 bare heaps calling
// a native function that appends to a buffer; and Request.GetVariable
// calls beside a native function returning the same value (calls per
// second of each side).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/compare_sides.h"
#include "common/com/scripthost.h"
#include "duktape.h"
#include "tests/page/page_runner.h"

namespace {

using bench_support::Sample;
using bench_support::ThreadCpuSeconds;

constexpr char kStepsScript[] =
    "var s = 0, t = '';"
    "for (var i = 0; i < 1000000; i++) {"
    "  s = (s + i * 3) % 1000003;"
    "  if (i % 1000 == 0) t += String.fromCharCode(65 + i % 26);"
    "}"
    "write(s + ':' + t.length);";

constexpr int kBlocks = 1000;
constexpr int kGetCalls = 100000;

// The bare side's output buffer and its native functions.
std::string g_bare_output;

duk_ret_t BareWrite(duk_context* ctx) {
  g_bare_output += duk_safe_to_string(ctx, 0);
  return 0;
}

duk_ret_t BareGetVariable(duk_context* ctx) {
  duk_push_number(ctx, 7);
  return 1;
}

// Runs script in a new bare heap with write() and getv() as globals.
void RunBare(const char* script) {
  duk_context* ctx = duk_create_heap_default();
  duk_push_c_function(ctx, BareWrite, 1);
  duk_put_global_string(ctx, "write");
  duk_push_c_function(ctx, BareGetVariable, 1);
  duk_put_global_string(ctx, "getv");
  if (duk_peval_string(ctx, script) != 0) g_bare_output = std::string("error: ") + duk_safe_to_string(ctx, -1);
  duk_destroy_heap(ctx);
}

std::string Block(const std::string& script) {
  return "<zscript language=\"JScript\">var write = function (x) { Request.WriteText(String(x)); };" + script +
         "</zscript>";
}

// The row beside the bare heap (named "bare", items units of work a
// sample); it fails when the sides wrote different texts.
template <class Engine, class Bare>
void CompareWithBare(benchmark::State& state, Engine engine, Bare bare, double items) {
  bench_support::CompareSides(state, bench_support::OtherSide{"bare", items}, engine, bare,
                              [](const Sample& mine, const Sample& theirs) -> std::string {
                                if (mine.text == theirs.text) return "";
                                return "the sides wrote different texts: " + mine.text.substr(0, 80) + " | " +
                                       theirs.text.substr(0, 80);
                              });
}

// The engine's side: one run of the page, its output as the text.
Sample EngineRun(testing_support::PageRunner& runner) {
  const double start = ThreadCpuSeconds();
  const testing_support::PageRun run = runner.Run("/bench.zml");
  const double seconds = ThreadCpuSeconds() - start;
  return Sample{seconds, run.exception ? "error " + run.Outcome() : run.output};
}

void BM_StepsBesideBareDuktape(benchmark::State& state) {
  testing_support::PageRunner runner;
  runner.WriteFile("/bench.zml", Block(kStepsScript));
  CompareWithBare(
      state, [&runner] { return EngineRun(runner); },
      [] {
        g_bare_output.clear();
        const double start = ThreadCpuSeconds();
        RunBare(kStepsScript);
        return Sample{ThreadCpuSeconds() - start, g_bare_output};
      },
      0);
}
BENCHMARK(BM_StepsBesideBareDuktape)->Apply(bench_support::ConfigureRow);

void BM_WritingBlocksBesideBareHeaps(benchmark::State& state) {
  std::string page;
  for (int i = 0; i < kBlocks; ++i) page += "<zscript language=\"JScript\">Request.WriteText('x');</zscript>";
  testing_support::PageRunner runner;
  runner.WriteFile("/bench.zml", page);
  CompareWithBare(
      state, [&runner] { return EngineRun(runner); },
      [] {
        g_bare_output.clear();
        const double start = ThreadCpuSeconds();
        for (int i = 0; i < kBlocks; ++i) RunBare("write('x');");
        return Sample{ThreadCpuSeconds() - start, g_bare_output};
      },
      kBlocks);
}
BENCHMARK(BM_WritingBlocksBesideBareHeaps)->Apply(bench_support::ConfigureRow);

void BM_GetVariableBesideNativeFunction(benchmark::State& state) {
  const std::string loop = "var n = 0; for (var i = 0; i < " + std::to_string(kGetCalls) + "; i++) n += %s; write(n);";
  char engine_script[256];
  char bare_script[256];
  std::snprintf(engine_script, sizeof engine_script, loop.c_str(), "Request.GetVariable('v')");
  std::snprintf(bare_script, sizeof bare_script, loop.c_str(), "getv()");
  testing_support::PageRunner runner;
  runner.WriteFile("/bench.zml", "${v = 7}" + Block(engine_script));
  CompareWithBare(
      state, [&runner] { return EngineRun(runner); },
      [&bare_script] {
        g_bare_output.clear();
        const double start = ThreadCpuSeconds();
        RunBare(bare_script);
        return Sample{ThreadCpuSeconds() - start, g_bare_output};
      },
      kGetCalls);
}
BENCHMARK(BM_GetVariableBesideNativeFunction)->Apply(bench_support::ConfigureRow);

}  // namespace
