// Test doubles of the DNS cache's surroundings: a resolver that answers from
// a table of names and addresses (address texts are read by the system
// without any lookup; every name not in the table is unknown), and a host
// whose sockets, wake-ups, run time and parameters the test controls.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/exceptions.h"
#include "common/base/errmsg.h"
#include "common/host/dnscache.h"
#include "platform/resolver.h"
#include "platform/winerror.h"

namespace testing_support {

class TableResolver : public platform::Resolver {
 public:
  // The name's addresses, in the order given (address texts).
  void AddName(const std::string& name, const std::vector<std::string>& addresses) {
    std::vector<platform::SocketAddress>& list = names_[name];
    for (const std::string& text : addresses) list.push_back(Numeric(text));
  }
  // The name a reverse lookup of the address text gives.
  void AddReverse(const std::string& address, const std::string& name) { reverse_[address] = name; }

  unsigned GetAddrInfo(std::string_view node, bool numeric_host,
                       std::vector<platform::SocketAddress>* results) override {
    if (numeric_host) return platform::SystemResolver().GetAddrInfo(node, true, results);
    Count(node);
    results->clear();
    const auto found = names_.find(std::string(node));
    if (found == names_.end()) return platform::WSAHOST_NOT_FOUND;
    *results = found->second;
    return 0;
  }

  unsigned GetNameInfo(const platform::SocketAddress& address, std::string* host) override {
    std::string text;
    platform::AddressToString(address, &text);
    Count(text);
    const auto found = reverse_.find(text);
    if (found == reverse_.end()) return platform::WSAHOST_NOT_FOUND;
    *host = found->second;
    return 0;
  }

  // The lookups by name and by address so far.
  int Lookups() const { return lookups_.load(); }
  // Runs before each lookup by name or address with the text looked up
  // (set before the resolver is used).
  std::function<void(std::string_view)> before_lookup;

 private:
  static platform::SocketAddress Numeric(const std::string& text) {
    std::vector<platform::SocketAddress> results;
    platform::SystemResolver().GetAddrInfo(text, true, &results);
    return results.at(0);
  }

  void Count(std::string_view text) {
    ++lookups_;
    if (before_lookup) before_lookup(text);
  }

  std::map<std::string, std::vector<platform::SocketAddress>> names_;
  std::map<std::string, std::string> reverse_;
  std::atomic<int> lookups_{0};
};

class TestDNSHost : public DNSCacheHost {
 public:
  bool StartSockets() override { return sockets.load(); }
  void WakeBackground() override { ++wakes; }
  int64_t RunTime(int64_t) override { return run_time_ms.load(); }
  refptr<ZenItem> GetParam(const GStr& name) override {
    if (params_fail) throw new GFatalExc(new GErrMsg('W', 2), false);
    const auto found = params.find(name.c_str());
    return found == params.end() ? nullptr : found->second;
  }

  std::atomic<bool> sockets{true};
  std::atomic<int> wakes{0};
  std::atomic<int64_t> run_time_ms{0};
  // The parameters (set before the cache is used); params_fail makes every
  // read raise.
  std::map<std::string, refptr<ZenItem>> params;
  bool params_fail = false;
};

}  // namespace testing_support
