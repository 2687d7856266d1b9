// Fuzzes host access lists: the input is a list text. Every entry's compared
// text must end its text, network addresses must be masked, the normalised
// text must parse into itself, and matching the entries against fixed
// client entries (and the list against a few clients through a cache that
// resolves no name) must give an allowed, denied or no-match answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/host/dnscache.h"
#include "common/host/hostlist.h"
#include "fuzz/fuzz_target.h"
#include "platform/resolver.h"
#include "platform/winerror.h"

namespace {

// Reads address texts; knows no name in either direction.
class NumericOnlyResolver : public platform::Resolver {
 public:
  unsigned GetAddrInfo(std::string_view node, bool numeric_host,
                       std::vector<platform::SocketAddress>* results) override {
    if (numeric_host) return platform::SystemResolver().GetAddrInfo(node, true, results);
    results->clear();
    return platform::WSAHOST_NOT_FOUND;
  }
  unsigned GetNameInfo(const platform::SocketAddress&, std::string*) override { return platform::WSAHOST_NOT_FOUND; }
};

refptr<DNSEntry> Client(const char* key, const char* name, bool confirmed, uint8_t family, const char* address) {
  refptr<DNSEntry> entry = new DNSEntry;
  entry->key = key;
  entry->name_known = true;
  entry->host_name = name;
  entry->name_confirmed = confirmed;
  entry->family = family;
  entry->address = address;
  if (family == DNSEntry::kIPv4) platform::InetAddr(address, &entry->ipv4);
  return entry;
}

const std::vector<refptr<DNSEntry>>& Clients() {
  static const std::vector<refptr<DNSEntry>> clients = {
      Client("10.1.2.3", "www.example.com", true, DNSEntry::kIPv4, "10.1.2.3"),
      Client("10.6.6.6", "www.example.com", false, DNSEntry::kIPv4, "10.6.6.6"),
      Client("2001:db8::5", "six.example.com", true, DNSEntry::kIPv6, "2001:db8::5"),
      Client("nowhere.example", "nowhere.example", true, DNSEntry::kFailed, ""),
  };
  return clients;
}

// The texts of the entries that are not empty, in order.
std::vector<std::string> WrittenEntries(const GHostList& list) {
  std::vector<std::string> texts;
  for (const GHostEntry& entry : list.GetEntries()) {
    if (!entry.GetText().IsEmpty()) texts.emplace_back(entry.GetText().view());
  }
  return texts;
}

bool IsAnswer(int answer) {
  return answer == GHostList::kAllowed || answer == GHostList::kDenied || answer == GHostList::kNoMatch;
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  NumericOnlyResolver resolver;
  DNSCache cache(resolver, EngineDNSCacheHost());
  GHostList list;
  list.Parse(text);
  for (const GHostEntry& entry : list.GetEntries()) {
    const std::string_view whole = entry.GetText().view();
    if (whole.substr(whole.size() - entry.GetCompared().size()) != entry.GetCompared()) std::abort();
    if ((entry.GetAddress() & entry.GetMask()) != entry.GetAddress()) std::abort();
    if (entry.GetKind() != GHostEntry::kNetwork && (entry.GetAddress() != 0 || entry.GetMask() != 0)) std::abort();
    for (const refptr<DNSEntry>& client : Clients()) {
      refptr<DNSEntry> held = client;
      entry.Match(cache, held);
      // Complete clients need no lookup: the entry is not replaced.
      if (held.get() != client.get()) std::abort();
    }
  }
  // The normalised text holds the same entries (an empty first piece, which
  // matches nothing, leaves no trace in it).
  GHostList again;
  again.Parse(list.GetText().view());
  if (again.GetText() != list.GetText() || WrittenEntries(again) != WrittenEntries(list)) std::abort();

  for (const char* host : {"10.1.2.3", "::1", "www.example.com", "127.0.0.1"}) {
    if (!IsAnswer(list.Match(cache, host))) std::abort();
  }
  return 0;
}
