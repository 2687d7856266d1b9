// Directory objects from pages on several threads at once, against the
// private OpenLDAP server of tests/fixtures/slapd: threads bind entries
// through the kept connection (whose schema classes the first of them
// reads) while another thread keeps closing the kept connections; each page
// gets the object and the members of the entry it named.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/adsi.h"
#include "tests/ldap_server.h"
#include "tests/page/page_runner.h"

namespace {

constexpr int kLdapStressThreads = 4;
constexpr int kLdapStressRuns = 60;

TEST(LdapPageStress, ThreadsBindEntriesWhileTheKeptConnectionsClose) {
  if (testing_support::LdapPort().empty()) GTEST_SKIP() << "no directory server (FENNOR_LDAP_PORT)";
  testing_support::PageRunner runner;
  platform::SetAdsOptions(platform::AdsOptions{});
  platform::CloseIdleAdsConnections(true);
  const struct {
    const char* dn;
    const char* outcome;
  } rows[] = {
      {"cn=alice,ou=people,dc=example,dc=test", "IADsUser|cn=alice|inetOrgPerson"},
      {"cn=bob,ou=people,dc=example,dc=test", "IADsUser|cn=bob|inetOrgPerson"},
      {"ou=people,dc=example,dc=test", "IADs|ou=people|organizationalUnit"},
      {"cn=carol,ou=people,dc=example,dc=test", "IADsUser|cn=carol|inetOrgPerson"},
      {"ou=devices,dc=example,dc=test", "IADs|ou=devices|organizationalUnit"},
  };
  constexpr int kRows = sizeof rows / sizeof rows[0];
  for (int row = 0; row < kRows; ++row) {
    runner.WriteFile("/entry" + std::to_string(row) + ".zml",
                     "${u = com::adsgetobject('LDAP://127.0.0.1:" + testing_support::LdapPort() + "/" + rows[row].dn +
                         "')}${com::interfacename(u)}|${u.Name}|${u.Class}");
  }
  std::atomic<int> wrong{0};
  std::atomic<int> running{kLdapStressThreads};
  std::latch start(kLdapStressThreads + 1);
  std::vector<std::thread> threads;
  for (int id = 0; id < kLdapStressThreads; ++id) {
    threads.emplace_back([&, id] {
      start.arrive_and_wait();
      for (int run = 0; run < kLdapStressRuns; ++run) {
        const int row = (id + run) % kRows;
        if (runner.Run("/entry" + std::to_string(row) + ".zml").Outcome() != rows[row].outcome) ++wrong;
      }
      --running;
    });
  }
  std::thread closer([&] {
    start.arrive_and_wait();
    while (running > 0) {
      platform::CloseIdleAdsConnections(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (std::thread& thread : threads) thread.join();
  closer.join();
  EXPECT_EQ(wrong.load(), 0);
  platform::CloseIdleAdsConnections(true);
}

}  // namespace
