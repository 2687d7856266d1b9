// Directory reads beside PHP 8.2: 1,000 entries, each bound with
// ADsGetObject and its "mail" read with Get (in C++, and through a page
// with com::adsgetobject), against PHP's ldap_read and
// ldap_get_entries of the same entries over one kept connection (what a
// page author would otherwise write). Both sides talk to one private
// OpenLDAP server that the benchmark starts (tests/fixtures/slapd) and
// loads with the entries; both are timed by the CPU time the kernel counts
// of the client alone (the engine's thread, the PHP process), the server's
// work being the same for both. A row reports the medians and PHP's time
// over the engine's (above 1 the engine is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/php_beside.h"
#include "platform/adsi.h"
#include "tests/command_output.h"
#include "tests/page/page_runner.h"
#include "tests/temp_dir.h"

namespace {

constexpr int kLdapBenchEntries = 1000;
constexpr char kLdapBenchBase[] = "ou=bench,dc=example,dc=test";

// The private server for the run: started, loaded with the entries and
// stopped with the benchmark.
class BenchDirectory {
 public:
  BenchDirectory() {
    const std::string settings =
        testing_support::CommandOutput("bash " + testing_support::ShellWord(FENNOR_FIXTURES_DIR "/slapd/start") + " 2>/dev/null");
    for (size_t start = 0; start < settings.size();) {
      size_t end = settings.find('\n', start);
      if (end == std::string::npos) end = settings.size();
      const std::string line = settings.substr(start, end - start);
      if (line.rfind("FENNOR_LDAP_PORT=", 0) == 0) port_ = line.substr(17);
      if (line.rfind("FENNOR_LDAP_DIR=", 0) == 0) dir_ = line.substr(16);
      start = end + 1;
    }
    if (port_.empty()) return;
    std::string ldif = "dn: " + std::string(kLdapBenchBase) + "\nobjectClass: organizationalUnit\nou: bench\n\n";
    for (int k = 0; k < kLdapBenchEntries; ++k) {
      const std::string name = "user" + std::to_string(k);
      ldif += "dn: cn=" + name + "," + kLdapBenchBase + "\nobjectClass: inetOrgPerson\ncn: " + name + "\nsn: " +
              name + "\nmail: " + name + "@example.test\n\n";
    }
    const std::string file = folder_ / "entries.ldif";
    testing_support::WriteFile(file, ldif);
    loaded_ = testing_support::CommandOutput("ldapadd -x -H ldap://127.0.0.1:" + port_ +
                                             " -D cn=admin,dc=example,dc=test -w admin-secret -f " +
                                             file + " >/dev/null 2>&1 && echo ok") ==
              "ok\n";
  }
  ~BenchDirectory() {
    platform::CloseIdleAdsConnections(true);
    if (!dir_.empty()) testing_support::CommandOutput("bash " + testing_support::ShellWord(FENNOR_FIXTURES_DIR "/slapd/stop") + " " + dir_);
  }
  bool ready() const { return loaded_; }
  const std::string& port() const { return port_; }

 private:
  testing_support::TempDir folder_{"fennor_bench_ldap_"};
  std::string port_;
  std::string dir_;
  bool loaded_ = false;
};

std::string BenchEntryDn(int k) { return "cn=user" + std::to_string(k) + "," + kLdapBenchBase; }

// One engine sample: every entry bound and its mail read; the mails, one a
// line.
bench_support::Sample ReadEntriesWithAdsi(const std::string& port) {
  std::string mails;
  platform::Bstr mail("mail");
  const double start = bench_support::ThreadCpuSeconds();
  for (int k = 0; k < kLdapBenchEntries; ++k) {
    const std::string path = "LDAP://127.0.0.1:" + port + "/" + BenchEntryDn(k);
    const std::u16string wide(path.begin(), path.end());
    platform::ComPtr<platform::IADs> entry;
    platform::VARIANT value;
    platform::VariantInit(&value);
    if (platform::ADsGetObject(wide.c_str(), platform::IID_IADs, entry.OutVoid()) != platform::kOk ||
        entry->Get(mail.get(), &value) != platform::kOk || value.vt != platform::VT_BSTR) {
      return bench_support::Sample{bench_support::ThreadCpuSeconds() - start, "error"};
    }
    mails += platform::Utf8FromBstr(value.bstrVal) + "\n";
    platform::VariantClear(&value);
  }
  return bench_support::Sample{bench_support::ThreadCpuSeconds() - start, mails};
}

// PHP's side: the entries read over one kept connection, the mails one a
// line in $r.
std::string PhpConnect(const std::string& port) {
  return "$c = ldap_connect('ldap://127.0.0.1:" + port +
         "'); ldap_set_option($c, LDAP_OPT_PROTOCOL_VERSION, 3); ldap_bind($c)";
}
std::string PhpReadEntries() {
  return "$r = ''; for ($i = 0; $i < " + std::to_string(kLdapBenchEntries) +
         "; $i++) { $e = ldap_get_entries($c, ldap_read($c, 'cn=user' . $i . '," + kLdapBenchBase +
         "', '(objectClass=*)')); $r .= $e[0]['mail'][0] . \"\\n\"; }";
}

bool SameMails(const std::string& mine, const std::string& php) { return mine == php; }

void BM_ReadEntriesBesidePhp(benchmark::State& state) {
  bench_support::PrintLoadAverage();
  BenchDirectory directory;
  if (!directory.ready()) {
    state.SkipWithError("the private directory server (slapd, ldap-utils) did not start");
    return;
  }
  const std::string port = directory.port();
  // The engine's connection is bound before the samples, as PHP's is.
  ReadEntriesWithAdsi(port);
  bench_support::CompareSides(
      state, bench_support::Planted([&] { return ReadEntriesWithAdsi(port); }), SameMails, PhpConnect(port), PhpReadEntries(), 1, "$keep[0]");
}
BENCHMARK(BM_ReadEntriesBesidePhp)->Apply(bench_support::ConfigureRow);

// The same reads through a page: com::adsgetobject and Get("mail") in a
// zrepeat, the mails one a line.
void BM_ReadEntriesThroughPagesBesidePhp(benchmark::State& state) {
  bench_support::PrintLoadAverage();
  BenchDirectory directory;
  if (!directory.ready()) {
    state.SkipWithError("the private directory server (slapd, ldap-utils) did not start");
    return;
  }
  testing_support::PageRunner runner;
  runner.WriteFile("/mails.zml", "<zrepeat count='" + std::to_string(kLdapBenchEntries) +
                                     "'>${u = com::adsgetobject('LDAP://127.0.0.1:" + directory.port() +
                                     "/cn=user' + format(iter - 1, 0, 0) + '," + kLdapBenchBase + "')}${u.Get('mail')}\n</zrepeat>");
  // The engine's connection is bound and the page prepared before the
  // samples, as PHP's connection is.
  runner.Run("/mails.zml");
  bench_support::CompareSides(
      state, bench_support::Planted([&] { return bench_support::RunPageSample(runner, "/mails.zml"); }), SameMails,
      PhpConnect(directory.port()), PhpReadEntries(), 1, "$keep[0]");
}
BENCHMARK(BM_ReadEntriesThroughPagesBesidePhp)->Apply(bench_support::ConfigureRow);

}  // namespace
