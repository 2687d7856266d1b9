// DNSCache: the engine's one cache of host names and addresses. Request
// threads look a client up with the background flag and take what is known
// at once; the engine's housekeeping resolves the rest (GC) and expires old
// entries. One entry is usually held under two keys, its host name and its
// address text. The entries are bounded: past the limit the least recently
// used one is dropped. Host access lists (hostlist.h) match against its
// entries.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/base/refptr.h"
#include "common/base/zendata.h"
#include "platform/resolver.h"

class GHttpRequest;
class GTraceScope;

// One host: shared through counted pointers and never changed once the
// cache holds it (a lookup works on a copy and replaces it), so holders read
// it without a lock.
class DNSEntry : public RefBase_TS {
 public:
  // The address family values; kFailed marks a failed lookup.
  static constexpr uint8_t kUnknown = 0;
  static constexpr uint8_t kIPv4 = 4;
  static constexpr uint8_t kIPv6 = 6;
  static constexpr uint8_t kFailed = 99;

  // Complete: the name is known and the family is not unknown (a failed
  // lookup is complete until it expires).
  bool IsComplete() const { return name_known && family != kUnknown; }
  // The host name when known and trusted (see name_confirmed), else empty.
  GStr TrustedName() const { return name_known && name_confirmed ? host_name : GStr(); }

  GStr key;  // the trimmed text it was looked up by
  bool name_known = false;
  GStr host_name;
  uint8_t family = kUnknown;
  GStr address;        // the address as the system formats it
  uint32_t ipv4 = 0;   // network byte order; 0 unless IPv4
  int64_t expiry = 0;  // engine clock seconds; 0: never
  // The host name is trusted as the host's own: it was the text looked up,
  // or a reverse lookup gave it and that name's own lookup includes the
  // address. A name that only the reverse lookup claims is shown but never
  // matched by name.
  bool name_confirmed = false;
};

// What the cache asks of the engine around it. The engine's answers come
// from EngineDNSCacheHost; tests give their own.
class DNSCacheHost {
 public:
  virtual ~DNSCacheHost() = default;
  // Whether sockets can be used (GGlobal::InitWinsock).
  virtual bool StartSockets() = 0;
  // Wakes the housekeeping thread for a pass.
  virtual void WakeBackground() = 0;
  // Milliseconds the collection that began at started_ms (clock_ms) has
  // run within its housekeeping pass.
  virtual int64_t RunTime(int64_t started_ms) = 0;
  // The application parameter of the name, null when it is unset or the
  // engine has no parameters; may raise.
  virtual refptr<ZenItem> GetParam(const GStr& name) = 0;
};

// The host that asks the running engine, if any: without one, sockets work,
// nothing is woken, the run time is the collection's own and parameters are
// unset.
DNSCacheHost& EngineDNSCacheHost();

class DNSCache {
 public:
  // The seconds a new entry lives before it is resolved or dropped.
  static constexpr int64_t kNewEntrySeconds = 3600;
  // Lifetimes when the parameters do not say.
  static constexpr int64_t kDefaultPositiveTTL = 86400;
  static constexpr int64_t kDefaultNegativeTTL = 7200;
  // The share of a housekeeping pass that resolving may take.
  static constexpr int64_t kGCBudgetMs = 10000;
  // The next check when nothing expires.
  static constexpr int64_t kIdleCheckSeconds = 60;
  // The entries held when the settings do not say ("dns cache size").
  static constexpr uint32_t kDefaultLimit = 10000;

  // resolver and host must outlive the cache. Starts with the local entry.
  DNSCache(platform::Resolver& resolver, DNSCacheHost& host);
  DNSCache(const DNSCache&) = delete;
  DNSCache& operator=(const DNSCache&) = delete;

  // Empties the cache but for "localhost" = 127.0.0.1 (both keys, no
  // expiry) and clears the next check time.
  void AddLocalEntries();

  // The entries held besides the local one (0: kDefaultLimit). A lower
  // limit drops the least recently used entries at once.
  void SetLimit(uint32_t limit);

  // The entry of text (white space at both ends removed), made when new:
  // a numeric text gets its family and address at once, any other text is
  // a host name. Either way the entry becomes the most recently used one,
  // and a new entry past the limit drops the least recently used. With
  // background an incomplete entry is returned as it is and the
  // housekeeping thread is woken to resolve it; without, it is resolved now
  // (the caller waits for the network).
  refptr<DNSEntry> Find(const GStr& text, bool background);

  // Resolves an incomplete entry: a name gets its address (IPv4 preferred),
  // an address its name. Returns the new entry, which replaces the map's
  // nodes of its key, address and (trusted) name; a complete entry comes
  // back unchanged. A failed lookup gives a failed entry for the negative
  // lifetime; nothing is thrown.
  refptr<DNSEntry> Resolve(const refptr<DNSEntry>& entry);

  // Housekeeping: from the next check time on, drops expired entries and
  // resolves pending ones until the pass has run kGCBudgetMs. Each walk
  // over the entries gathers every pending one, so a pass costs time in
  // proportion to the entries held.
  void GC();

  // The sysinfo page "Sysinfo: DNS Cache": with "input::flush" true the
  // cache is emptied to its local entry first; one row per entry, sorted
  // by up to four letters of "input::sort" ("k" when empty): k key, h host
  // name, i IPv4 address as a number, t expiry; the upper-case letter
  // reverses its order.
  void Display(GHttpRequest& request);

  // The time of the next check (engine clock seconds; 0: none).
  int64_t GetNextCheck() const;
  // The number of keys held.
  size_t GetCount() const;
  // The number of entries held, the local one included (each once,
  // whatever its keys).
  size_t GetEntryCount() const;

 private:
  // The entries in order of use, the most recent first; the map's keys
  // point into it. Each entry is held once, however many keys it has.
  using Order = std::list<refptr<DNSEntry>>;

  // Fills a new entry for the trimmed key.
  void FillNewEntry(DNSEntry* entry) const;
  // The lookups of Resolve on the copy; 0 or the socket error number.
  unsigned LookupAddress(DNSEntry* entry, GTraceScope& trace) const;
  unsigned LookupName(DNSEntry* entry, GTraceScope& trace) const;
  // Whether the name's own lookup includes the entry's address.
  bool ForwardConfirms(const DNSEntry& entry, const std::string& name) const;
  // A lifetime parameter read as a number (negatives count as 0), else
  // fallback.
  int64_t ReadTTL(const char* name, int64_t fallback) const;
  // Puts the resolved entry in place of the pending one as the most
  // recently used (under lock_).
  void Store(const refptr<DNSEntry>& entry, GTraceScope& trace);
  // The following run under lock_.
  // The list that holds the entry at place: kept_ for the local entry
  // (no expiry), order_ for the others.
  Order& ListOf(Order::iterator place);
  // Files the entry at place under text; an entry that loses its last key
  // to it is dropped.
  void File(const GStr& text, Order::iterator place);
  // Takes text out of the map; an entry left without keys is dropped.
  void Unfile(std::string_view text);
  // Drops the entry at place when no key leads to it any more.
  void DropIfUnfiled(Order::iterator place);
  // Removes the keys that lead to the entry at place; returns how many.
  int RemoveKeys(Order::iterator place, GTraceScope* trace);
  // Drops the least recently used entries above the limit.
  void Trim(GTraceScope& trace);
  // Whether the map still files entry under its own key.
  bool Holds(const refptr<DNSEntry>& entry) const;
  // One walk of GC: drops the expired entries, gathers the pending ones in
  // *pending and returns the earliest expiry of the others (0: none).
  int64_t Walk(int64_t now, int* expired, std::vector<refptr<DNSEntry>>* pending, GTraceScope& trace);

  platform::Resolver& resolver_;
  DNSCacheHost& host_;
  mutable std::mutex lock_;  // guards the members below
  StringHashMap<Order::iterator> map_;
  Order order_;
  Order kept_;
  uint32_t limit_ = kDefaultLimit;
  int64_t next_check_ = 0;
};
