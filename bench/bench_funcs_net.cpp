// The built-ins of names, rates and guarded texts, each timed against what
// it stands for. Beside PHP 8.2: safe_expand of a template of 100
// references against strtr with htmlspecialchars of the same values, and
// _rsa_sign of a 2 KB header block against openssl_sign (SHA-1) of the same
// name and value bytes with the same key (the signatures must be equal).
// In-process, against the service each built-in calls: acl_match of a
// 50-entry list on a cached host against GHostList::Match of the parsed
// list, avgrate against Rates::Update, and idn_encode against libidn's
// conversion of the same name.
//
// Both sides of a row are timed by one clock, the CPU time the work took
// (the calling thread's here, the single-threaded PHP process's there), in
// rounds that alternate the sides; each side's figure is the median of its
// rounds, per call. Counters: engine_us and the other side's time per call
// (php_us or direct_us), its ratio to the engine's (php_over_engine or
// direct_over_engine: above 1 the engine is faster) and the load average.
// Run pinned to one core (taskset -c N) so that both sides share it.
#include <benchmark/benchmark.h>
#include <idna.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/brief.h"
#include "bench/php_side.h"
#include "bench/text_item.h"
#include "common/base/codecs.h"
#include "common/base/cryptcontext.h"
#include "common/base/cryptkey.h"
#include "common/base/zendata.h"
#include "common/host/dnscache.h"
#include "common/host/global.h"
#include "common/host/hostlist.h"
#include "common/request/rates.h"
#include "platform/crypt.h"
#include "tests/page/page_runner.h"
#include "tests/temp_dir.h"
#include "tools/zeval_session.h"

namespace {

using bench_support::TextItem;

// The engine with its DNS cache and rate store, and the general built-ins
// with a scope stack on this thread.
struct NetBench {
  testing_support::PageRunner runner;
  ZEvalHost host;
  ZEvalSession session;

  // The built-in name called with the arguments; the result's text.
  std::string Call(const char* name, ZenItem& args) {
    ZenItem result;
    if (!host.ZenFuncPtr()->Call(name, result, args)) std::abort();
    return std::string(result.GetCStr().view());
  }
};

NetBench& Bench() {
  static NetBench* bench = new NetBench;
  return *bench;
}

ZenItem Arguments(const std::vector<refptr<ZenItem>>& values) {
  ZenItem args;
  args.SetList();
  for (const refptr<ZenItem>& value : values) args.ListAdd(*value, GStr(), true);
  return args;
}

// The values of the template rows: markup to escape, no quotes (whose
// entities differ between the two escapers).
std::string TemplateValue(int i) { return "<b>value " + std::to_string(i) + " & co</b>"; }

void BM_SafeExpandBesideStrtr(benchmark::State& state) {
  NetBench& bench = Bench();
  std::string text;
  for (int i = 0; i < 100; ++i) {
    bench.session.Top().SetVar(GStr::Printf("v%d", i), TextItem(TemplateValue(i)).get());
    text += "Item " + std::to_string(i) + ": $[v" + std::to_string(i) + "]\n";
  }
  ZenItem args = Arguments({TextItem(text), TextItem("."), TextItem("html")});
  const std::string php =
      "$tpl = ''; $vals = []; for ($i = 0; $i < 100; $i++) { $vals[$i] = '<b>value ' . $i . ' & co</b>';"
      "  $tpl .= 'Item ' . $i . ': $[v' . $i . \"]\\n\"; }"
      "$f = function() use ($tpl, $vals) { $map = [];"
      "  foreach ($vals as $i => $v) $map['$[v' . $i . ']'] = htmlspecialchars($v);"
      "  return strtr($tpl, $map); };";
  php_side::CompareWithPhp(
      state, "safe_expand", php,
      [&](int reps) {
        std::string last;
        for (int k = 0; k < reps; ++k) last = bench.Call("safe_expand", args);
        return php_side::TextSignature(last);
      },
      2000, true);
}

void BM_RsaSignBesideOpensslSign(benchmark::State& state) {
  NetBench& bench = Bench();
  const testing_support::TempDir dir("fennor_bench_rsa_");
  const refptr<CryptContext> maker = new CryptContext;
  const refptr<CryptKey> key = maker->GenKey(1024, platform::AT_SIGNATURE);
  size_t length = 0;
  const unsigned char* blob = key->Export(platform::PRIVATEKEYBLOB, &length);
  testing_support::WriteFile(dir / "key.blob", std::string(reinterpret_cast<const char*>(blob), length));
  const std::string convert =
      "openssl rsa -inform MSBLOB -in " + dir / "key.blob" + " -out " + dir / "key.pem" + " 2>/dev/null";
  if (std::system(convert.c_str()) != 0) {
    state.SkipWithError("openssl could not convert the key");
    return;
  }
  // 2 KB of headers: 32 lines of a 12-byte name, a colon, a blank and a
  // 48-byte value, ended by CRLF; the signed bytes are names and values.
  std::string headers;
  std::string signed_bytes;
  for (int i = 0; i < 32; ++i) {
    const std::string name = "X-Header-" + std::to_string(100 + i);
    const std::string value(48, static_cast<char>('a' + i % 26));
    headers += name + ": " + value + "\r\n";
    signed_bytes += name + value;
  }
  headers += "\r\nbody\r\n";
  testing_support::WriteFile(dir / "data", signed_bytes);
  ZenItem args = Arguments({TextItem(headers), TextItem(std::string(key->ExportText(true, "").view())), TextItem("")});
  const std::string php = "$key = openssl_pkey_get_private(file_get_contents('" + dir / "key.pem" +
                          "')); $data = file_get_contents('" + dir / "data" +
                          "'); $f = function() use ($key, $data) { openssl_sign($data, $sig, $key, OPENSSL_ALGO_SHA1);"
                          " return $sig; };";
  php_side::CompareWithPhp(
      state, "rsa_sign", php,
      [&](int reps) {
        std::string last;
        for (int k = 0; k < reps; ++k) last = bench.Call("_rsa_sign", args);
        // The signature lines' Base64, decoded and turned big-endian.
        std::string base64;
        for (size_t at = last.find("S01: "); at != std::string::npos; at = last.find("\nS", at + 1)) {
          const size_t start = last.find(": ", at) + 2;
          for (size_t i = start; i < last.size() && last[i] != '\r' && last[i] != '\n'; ++i) base64 += last[i];
        }
        std::string bytes(base64.size(), '\0');
        size_t size = bytes.size();
        Base64Decode(base64, bytes.data(), &size);
        bytes.resize(size);
        return php_side::TextSignature(std::string(bytes.rbegin(), bytes.rend()));
      },
      200, true);
}

void BM_AclMatchBesideHostListMatch(benchmark::State& state) {
  NetBench& bench = Bench();
  std::string list;
  for (int i = 0; i < 49; ++i) list += (i % 2 ? "10." + std::to_string(i) + "." : "!172.16." + std::to_string(i) + ".0/24") + ", ";
  list += "192.168.0.0/16";
  DNSCache& cache = *bench.runner.Engine().GetDNSCache();
  cache.Find("192.168.7.9", true);
  ZenItem args = Arguments({TextItem("192.168.7.9"), TextItem(list)});
  if (bench.Call("acl_match", args) != "true") std::abort();
  GHostList hosts;
  hosts.Parse(list);
  const GStr host("192.168.7.9");
  bench_support::CompareInProcess(
      state, [&] { bench.Call("acl_match", args); },
      [&] {
        if (hosts.Match(cache, host) != GHostList::kAllowed) std::abort();
      },
      20000);
}

void BM_AvgrateBesideRatesUpdate(benchmark::State& state) {
  NetBench& bench = Bench();
  Rates& rates = bench.runner.Engine().GetRates();
  ZenItem args = Arguments({TextItem("bench"), TextItem("calls"), ZenItem::Number(60, 0), ZenItem::Number(1, 0)});
  const GStr context("bench");
  const GStr name("direct");
  bench_support::CompareInProcess(
      state, [&] { bench.Call("avgrate", args); }, [&] { benchmark::DoNotOptimize(rates.Update(context, name, 60, 1, true)); },
      200000);
}

void BM_IdnEncodeBesideLibidn(benchmark::State& state) {
  NetBench& bench = Bench();
  // Page texts are UTF-8, as libidn's input.
  const char utf8[] = "www.b\xc3\xbc" "cher-stra\xc3\x9f" "e.example";
  ZenItem args = Arguments({TextItem(utf8)});
  if (bench.Call("idn_encode", args) != "www.xn--bcher-strasse-wob.example") std::abort();
  bench_support::CompareInProcess(
      state, [&] { bench.Call("idn_encode", args); },
      [&] {
        char* ascii = nullptr;
        if (idna_to_ascii_8z(utf8, &ascii, 0) != IDNA_SUCCESS) std::abort();
        std::free(ascii);
      },
      20000);
}

}  // namespace

BENCHMARK(BM_SafeExpandBesideStrtr)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaSignBesideOpensslSign)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AclMatchBesideHostListMatch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AvgrateBesideRatesUpdate)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdnEncodeBesideLibidn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
