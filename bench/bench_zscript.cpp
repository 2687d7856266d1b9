// The JavaScript engine beside bare Duktape: the same amalgamation, a bare
// heap made per run with a native function where the engine has its named
// object, and the engine driven directly through IActiveScript with a
// trivial site, under a time and a heap limit. Each row times both sides by
// the process's CPU time in alternated samples and reports the medians and
// their ratio (engine / bare): 10^6 arithmetic and string steps in one run;
// 1,000 runs that write one text each; 100,000 calls of a function that
// returns a value (calls per second).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "duktape.h"
#include "platform/activescript.h"
#include "platform/com_variant.h"
#include "tests/com/quiet_script_site.h"

namespace {

// 10^6 steps of arithmetic and string work.
constexpr const char* kStepsScript =
    "var sum = 0, text = '';"
    "for (var i = 0; i < 1000000; i++) {"
    "  sum = (sum + i * 3) % 1000003;"
    "  if ((i & 255) == 0) text = (text + String.fromCharCode(97 + sum % 26)).slice(-64);"
    "}";
constexpr int kWriteRuns = 1000;
constexpr int kValueCalls = 100000;

double ProcessCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs the two sides one after the other, samples times, and reports the
// median CPU time of each (milliseconds) and engine / bare.
void Alternate(benchmark::State& state, int samples, const std::function<void()>& bare,
               const std::function<void()>& engine) {
  std::vector<double> bare_ns;
  std::vector<double> engine_ns;
  for (auto _ : state) {
    for (int i = 0; i < samples; ++i) {
      double began = ProcessCpuNs();
      bare();
      bare_ns.push_back(ProcessCpuNs() - began);
      began = ProcessCpuNs();
      engine();
      engine_ns.push_back(ProcessCpuNs() - began);
    }
  }
  const double bare_median = Median(bare_ns);
  const double engine_median = Median(engine_ns);
  state.counters["bare_ms"] = bare_median / 1e6;
  state.counters["engine_ms"] = engine_median / 1e6;
  state.counters["engine_per_bare"] = engine_median / bare_median;
}

// The engine's named object "Host": Write(text) appends to a buffer,
// Value() returns one text.
class BenchHost final : public platform::DispatchWithoutTypeInfo {
 public:
  platform::HRESULT QueryInterface(const platform::Guid& iid, void** object) override {
    return platform::AnswerInterface(this, iid, {&platform::IID_IDispatch}, object);
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  platform::HRESULT GetIDsOfNames(const platform::Guid&, char16_t** names, uint32_t, platform::LCID,
                                  platform::DISPID* ids) override {
    *ids = names[0][0] == u'W' ? 1 : 2;
    return platform::kOk;
  }
  platform::HRESULT Invoke(platform::DISPID member, const platform::Guid&, platform::LCID, uint16_t flags,
                           platform::DISPPARAMS* params, platform::VARIANT* result, platform::EXCEPINFO*,
                           uint32_t*) override {
    if (!(flags & platform::DISPATCH_METHOD)) return platform::Hr(platform::DISP_E_MEMBERNOTFOUND);
    if (member == 1) {
      if (params->cArgs == 1 && params->rgvarg[0].vt == platform::VT_BSTR) {
        output += platform::Utf8FromBstr(params->rgvarg[0].bstrVal);
      }
      return platform::kOk;
    }
    result->vt = platform::VT_BSTR;
    result->bstrVal = platform::SysAllocString(u"the value");
    return platform::kOk;
  }

  std::string output;
};

// One engine run of the script: made, given the site and "Host", limited
// (a minute, 64 MB), started, closed.
void RunEngine(comtest::QuietScriptSite* site, const char* script) {
  platform::ComPtr<platform::IActiveScript> engine;
  platform::ComPtr<platform::IActiveScriptParse> parse;
  platform::ComPtr<platform::IActiveScriptLimits> limiter;
  platform::CreateJScriptEngine(platform::IID_IActiveScript, engine.OutVoid());
  engine->QueryInterface(platform::IID_IActiveScriptParse, parse.OutVoid());
  engine->QueryInterface(platform::IID_IActiveScriptLimits, limiter.OutVoid());
  platform::ScriptLimits limits;
  limits.time_ms = 60000;
  limits.heap_bytes = 64u << 20;
  limiter->SetLimits(limits);
  engine->SetScriptSite(site);
  parse->InitNew();
  engine->AddNamedItem(u"Host", platform::SCRIPTITEM_ISVISIBLE);
  const platform::Bstr code(script);
  parse->ParseScriptText(code.get(), nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr);
  engine->SetScriptState(platform::SCRIPTSTATE_STARTED);
  engine->Close();
}

// The bare side's native functions: write(text) appends to the buffer in
// the heap's user data; value() returns one text.
duk_ret_t BareWrite(duk_context* ctx) {
  duk_push_global_stash(ctx);
  duk_get_prop_string(ctx, -1, "out");
  auto* output = static_cast<std::string*>(duk_get_pointer(ctx, -1));
  output->append(duk_safe_to_string(ctx, 0));
  return 0;
}

duk_ret_t BareValue(duk_context* ctx) {
  duk_push_string(ctx, "the value");
  return 1;
}

// One bare run: a default heap with write and value, the script, the end.
void RunBare(std::string* output, const char* script) {
  duk_context* ctx = duk_create_heap_default();
  duk_push_global_stash(ctx);
  duk_push_pointer(ctx, output);
  duk_put_prop_string(ctx, -2, "out");
  duk_pop(ctx);
  duk_push_c_function(ctx, &BareWrite, 1);
  duk_put_global_string(ctx, "write");
  duk_push_c_function(ctx, &BareValue, 0);
  duk_put_global_string(ctx, "value");
  if (duk_peval_string(ctx, script) != 0) std::abort();
  duk_destroy_heap(ctx);
}

void BM_ArithmeticAndStringSteps(benchmark::State& state) {
  BenchHost host;
  comtest::QuietScriptSite site(&host);
  Alternate(state, 9, [] {
    std::string output;
    RunBare(&output, kStepsScript);
  }, [&site] { RunEngine(&site, kStepsScript); });
  if (site.errors) state.SkipWithError("the script failed in the engine");
}
BENCHMARK(BM_ArithmeticAndStringSteps)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RunsWritingOneText(benchmark::State& state) {
  BenchHost host;
  comtest::QuietScriptSite site(&host);
  std::string output;
  Alternate(state, 9, [&output] {
    for (int i = 0; i < kWriteRuns; ++i) RunBare(&output, "write('x');");
  }, [&site] {
    for (int i = 0; i < kWriteRuns; ++i) RunEngine(&site, "Host.Write('x');");
  });
  if (site.errors || host.output.size() != output.size()) state.SkipWithError("the outputs differ");
}
BENCHMARK(BM_RunsWritingOneText)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ValueCalls(benchmark::State& state) {
  BenchHost host;
  comtest::QuietScriptSite site(&host);
  const std::string loop = "var got; for (var i = 0; i < " + std::to_string(kValueCalls) + "; i++) got = ";
  const std::string bare_script = loop + "value();";
  const std::string engine_script = loop + "Host.Value();";
  Alternate(state, 9, [&bare_script] {
    std::string output;
    RunBare(&output, bare_script.c_str());
  }, [&site, &engine_script] { RunEngine(&site, engine_script.c_str()); });
  state.counters["engine_calls_per_s"] = kValueCalls / (state.counters["engine_ms"] / 1e3);
  state.counters["bare_calls_per_s"] = kValueCalls / (state.counters["bare_ms"] / 1e3);
  if (site.errors) state.SkipWithError("the script failed in the engine");
}
BENCHMARK(BM_ValueCalls)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
