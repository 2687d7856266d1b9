// The request built-ins beside PHP 8.2 doing the same work:
// http_decode_inputvar collecting the 40,000 values of one field of a 1 MB
// form text against parse_str of the same text (its field named "f[]" so
// that PHP keeps every value), and 10,000 sessions made and destroyed by
// session_create and session_destroy (an engine without stored sessions)
// against session_id, session_start and session_destroy with PHP's file
// handler in a temporary directory. The two sides are timed by one clock
// (CPU time) and alternated by php_side.h; the form row's values must be
// PHP's. Run pinned to one core (taskset -c N) so that both sides share
// its caches.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/php_side.h"
#include "common/base/zendata.h"
#include "common/request/requesthost.h"
#include "common/request/session.h"
#include "tests/page/page_runner.h"
#include "tools/zeval_session.h"

namespace {

// The form text, made the same way on both sides: "f[]=<value>&x=1&..."
// with escapes in every value, about 1 MB.
constexpr char kHttpFormPhpInput[] =
    "$form = ''; for ($i = 0; strlen($form) < 1048576; $i++) $form .= 'f[]=a%20b+' . $i . '%41&x=' . $i . '&';";

std::string HttpFormText() {
  std::string form;
  for (int i = 0; form.size() < 1048576; ++i) form += "f[]=a%20b+" + std::to_string(i) + "%41&x=" + std::to_string(i) + "&";
  return form;
}

// The built-in called through the registry of the general tables.
refptr<ZenItem> CallHttpBuiltIn(ZenFuncs& funcs, const char* name, std::initializer_list<refptr<ZenItem>> arguments) {
  ZenItem args;
  args.SetList();
  for (const refptr<ZenItem>& argument : arguments) args.ListAdd(*argument, GStr(), true);
  refptr<ZenItem> result = new ZenItem();
  funcs.Call(name, *result, args);
  return result;
}

// The values of a list joined by line feeds, as PHP's implode writes them.
std::string JoinedValues(const ZenItem& list) {
  std::string joined;
  for (int i = 0; i < list.GetList()->Count(); ++i) {
    if (i > 0) joined += '\n';
    joined += list.GetListItem(i)->GetCStr().c_str();
  }
  return joined;
}

void BM_DecodeInputVarBesideParseStr(benchmark::State& state) {
  ZEvalHost host;
  ZEvalSession evaluation;
  const std::string form = HttpFormText();
  const refptr<ZenItem> text = ZenItem::String(GStr(form.data(), form.size()));
  const refptr<ZenItem> name = ZenItem::String("f[]");
  php_side::CompareWithPhp(
      state, "decode_inputvar",
      std::string(kHttpFormPhpInput) + "$f = function() use ($form) { parse_str($form, $a); return implode(\"\\n\", $a['f']); };",
      [&](int reps) {
        refptr<ZenItem> result;
        for (int k = 0; k < reps; ++k) result = CallHttpBuiltIn(*host.ZenFuncPtr(), "http_decode_inputvar", {text, name});
        return php_side::TextSignature(JoinedValues(*result));
      },
      5, true);
}

constexpr int kHttpSessionPairs = 10000;

void BM_SessionsBesidePhpFileSessions(benchmark::State& state) {
  testing_support::PageRunner runner;  // the engine, without a session table
  ZEvalSession evaluation;
  ZenFuncs& funcs = *runner.Engine().ZenFuncPtr();
  const refptr<ZenItem> login = ZenItem::String("");
  const refptr<ZenItem> timeout = ZenItem::Number(0, 0);
  const refptr<ZenItem> no_cookie = ZenItem::Bool(false);
  GSessionManager& sessions = *GRequestHost::Get()->GetSessionManager();
  php_side::CompareWithPhp(
      state, "sessions",
      "$dir = dirname($out) . '/sessions'; @mkdir($dir);"
      "ini_set('session.save_handler', 'files'); ini_set('session.save_path', $dir);"
      "ini_set('session.use_cookies', '0'); ini_set('session.cache_limiter', '');"
      "$f = function() { for ($i = 0; $i < " +
          std::to_string(kHttpSessionPairs) +
          "; $i++) { session_id(bin2hex(random_bytes(8))); session_start(); session_destroy(); } return 'done'; };",
      [&](int reps) {
        int destroyed = 0;
        for (int k = 0; k < reps; ++k) {
          for (int i = 0; i < kHttpSessionPairs; ++i) {
            const refptr<ZenItem> id = CallHttpBuiltIn(funcs, "session_create", {login, timeout, no_cookie});
            destroyed += CallHttpBuiltIn(funcs, "session_destroy", {id, no_cookie})->AsBool();
          }
          // The housekeeping lets the destroyed sessions go, as PHP's
          // destroy deletes its file.
          sessions.GC(false);
        }
        return std::to_string(destroyed);
      },
      1, false);
}

BENCHMARK(BM_DecodeInputVarBesideParseStr)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionsBesidePhpFileSessions)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
