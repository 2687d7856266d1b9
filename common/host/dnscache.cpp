// The engine's cache of host names and addresses.
#include "common/host/dnscache.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/datetime.h"
#include "common/base/exceptions.h"
#include "common/base/strutil.h"
#include "common/base/strutil_escape.h"
#include "common/base/tracer.h"
#include "common/cache/c_param.h"
#include "common/cache/cachehost.h"
#include "common/cache/sysinfo_page.h"
#include "common/host/bgthread.h"
#include "common/host/global.h"
#include "common/request/httpreq.h"
#include "platform/charclass.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// Keeps host names and addresses in one map whose values point into two lists: order_ for entries
// that expire, most recently used first, and kept_ for those with expiry 0. Find looks a text up
// or files a new entry, then resolves it at once or leaves it to the background, where GC resolves
// pending entries and removes expired ones. Resolve queries the network on a copy without the
// lock, and Store files the result under its address and confirmed name. lock_ guards the map, the
// lists, the limit and next_check_.
constexpr char kLocalName[] = "localhost";
constexpr char kLocalAddress[] = "127.0.0.1";

// The page's heading (the application's base URL).
constexpr char kPageHeading[] = "<h1><a href=\"%s/sysinfo\">Sysinfo</a>: DNS Cache</h1>\n";

// The page's columns: label and sort letter, and how the letter orders two
// entries (negative: a first).
struct DNSColumn {
  const char* label;
  char letter;
  int (*compare)(const DNSEntry& a, const DNSEntry& b);
};

template <class T>
int Order(const T& a, const T& b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

// An IPv4 address kept in network byte order, as the number it stands for.
uint32_t AddressNumber(uint32_t network_order) {
  unsigned char bytes[4];
  std::memcpy(bytes, &network_order, sizeof bytes);
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// IP compares numbers, because as text an address starting with 10 would sort before one starting
// with 9. TTL compares the stored expiry, so entries without one (0) lead in ascending order.
constexpr DNSColumn kDNSColumns[] = {
    {"Key", 'k', [](const DNSEntry& a, const DNSEntry& b) { return a.key.view().compare(b.key.view()); }},
    {"Hostname", 'h',
     [](const DNSEntry& a, const DNSEntry& b) { return a.host_name.view().compare(b.host_name.view()); }},
    {"IP", 'i', [](const DNSEntry& a, const DNSEntry& b) { return Order(AddressNumber(a.ipv4), AddressNumber(b.ipv4)); }},
    {"TTL", 't', [](const DNSEntry& a, const DNSEntry& b) { return Order(a.expiry, b.expiry); }},
};

// Whether a sorts before b under the sort letters; unknown letters are
// skipped.
bool SortsBefore(const DNSEntry& a, const DNSEntry& b, std::string_view sort) {
  // Each letter decides only the ties left by those before it, and an upper-case letter reverses
  // its column: "iK" sorts by ascending address, then by descending key.
  for (const char letter : sort) {
    const char lower = charclass::IsUpper(letter) ? static_cast<char>(letter - 'A' + 'a') : letter;
    for (const DNSColumn& column : kDNSColumns) {
      if (column.letter != lower) continue;
      const int order = column.compare(a, b);
      if (order != 0) return lower != letter ? order > 0 : order < 0;
    }
  }
  // Full ties give false in both directions, as std::stable_sort requires of its comparison.
  return false;
}

// The time-to-live cell: "-" without expiry, "*expired*" once passed.
GStr TimeToLive(int64_t expiry, int64_t now) {
  if (expiry == 0) return "-";
  // An entry counts as expired in the very second of its expiry, the same boundary Walk uses.
  if (expiry <= now) return "*expired*";
  return FormatDuration(expiry - now);
}

constexpr char kPositiveTTLParam[] = "dns_positive_ttl";
constexpr char kNegativeTTLParam[] = "dns_negative_ttl";

// Asks the running engine; without one the cache works on its own.
class EngineHost : public DNSCacheHost {
 public:
  bool StartSockets() override {
    GGlobal* engine = GGlobal::Instance();
    return !engine || engine->InitWinsock();
  }

  void WakeBackground() override {
    GGlobal* engine = GGlobal::Instance();
    if (BackgroundThread* thread = engine ? engine->GetBackgroundThread(false) : nullptr) thread->Wake();
  }

  // The housekeeping pass's run time; a collection called outside a pass
  // counts its own.
  int64_t RunTime(int64_t started_ms) override {
    const int64_t own = platform::clock_ms() - started_ms;
    GGlobal* engine = GGlobal::Instance();
    BackgroundThread* thread = engine ? engine->GetBackgroundThread(false) : nullptr;
    // The larger value wins, so time the pass spent before the collection counts against the
    // budget too: 200 ms of its own in a pass 9000 ms old gives 9000.
    return thread ? std::max(own, thread->GetRunTime()) : own;
  }

  refptr<ZenItem> GetParam(const GStr& name) override {
    GGlobal* engine = GGlobal::Instance();
    const refptr<GCParam> params = engine ? engine->GetParams() : nullptr;
    const refptr<ParamNode> node = params ? params->Get(name) : nullptr;
    // A missing engine, parameter set or parameter yields null, which ReadTTL answers with its
    // fallback.
    return node ? node->GetValue() : nullptr;
  }
};

}  // namespace

DNSCacheHost& EngineDNSCacheHost() {
  static EngineHost host;
  return host;
}

DNSCache::DNSCache(platform::Resolver& resolver, DNSCacheHost& host) : resolver_(resolver), host_(host) {
  AddLocalEntries();
}

// Serves both the constructor and the flush on the page. The map is emptied together with the
// lists, because its values are iterators into them. Threads that still hold an entry keep it
// through their own reference.
void DNSCache::AddLocalEntries() {
  refptr<DNSEntry> local = new DNSEntry;
  local->key = kLocalName;
  local->name_known = true;
  local->name_confirmed = true;
  local->host_name = kLocalName;
  local->family = DNSEntry::kIPv4;
  local->address = kLocalAddress;
  platform::InetAddr(kLocalAddress, &local->ipv4);
  std::lock_guard<std::mutex> hold(lock_);
  map_.Clear();
  order_.clear();
  kept_.clear();
  // Zero means no check time is set; GC then runs at its next call instead of waiting.
  next_check_ = 0;
  kept_.push_front(local);
  map_.Set(kLocalName, kept_.begin());
  map_.Set(kLocalAddress, kept_.begin());
}

void DNSCache::SetLimit(uint32_t limit) {
  GTraceScope trace(ThreadTracer(), "DNSCache::SetLimit", "limit = %u", limit);
  std::lock_guard<std::mutex> hold(lock_);
  // The limit is thus at least 1, so Trim, which drops from the back, cannot remove an entry just
  // put in front.
  limit_ = limit != 0 ? limit : kDefaultLimit;
  Trim(trace);
}

// With background set the caller gets the entry at once, perhaps still incomplete, and a later GC
// resolves it. Otherwise the call blocks in Resolve until the lookup ends. A hit is returned
// without a look at its expiry, as removing expired entries is the work of Walk.
refptr<DNSEntry> DNSCache::Find(const GStr& text, bool background) {
  const GStr key = text.Trimmed(2);
  GTraceScope trace(ThreadTracer(), "DNSCache::Find", "key = '%s'", key.c_str());
  refptr<DNSEntry> entry;
  bool schedule = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (const Order::iterator* found = map_.Find(key.view())) {
      entry = **found;
      Order& list = ListOf(*found);
      // Moves the entry to the front of its own list; splice keeps iterators valid, so the map
      // needs no update.
      list.splice(list.begin(), list, *found);
      trace.Printf("Found entry in hash (size=%d)", static_cast<int>(map_.Count()));
    } else {
      entry = new DNSEntry;
      entry->key = key;
      FillNewEntry(entry.get());
      order_.push_front(entry);
      map_.Set(key, order_.begin());
      trace.Printf("Adding node '%s' to hash (size=%d)", key.c_str(), static_cast<int>(map_.Count()));
      Trim(trace);
    }
    if (background && !entry->IsComplete()) {
      trace.Printf("Scheduling background lookup");
      // Sets the check time to now, since GC returns early while next_check_ lies in the future.
      next_check_ = platform::NowSeconds();
      schedule = true;
    }
  }
  // Signalled after the lock is released, so the woken thread does not run straight into it.
  if (schedule) host_.WakeBackground();
  if (background || entry->IsComplete()) return entry;
  return Resolve(entry);
}

void DNSCache::FillNewEntry(DNSEntry* entry) const {
  // The nonzero expiry makes this an entry of order_; ListOf picks the list by that value.
  entry->expiry = platform::NowSeconds() + kNewEntrySeconds;
  std::vector<platform::SocketAddress> results;
  if (resolver_.GetAddrInfo(entry->key.view(), true, &results) != 0) {
    // Not an address: a host name, the text the caller gave.
    entry->host_name = entry->key;
    entry->name_known = true;
    entry->name_confirmed = true;
    return;
  }
  const platform::SocketAddress& address = results.front();
  entry->family = address.family == platform::kFamilyIPv4 ? DNSEntry::kIPv4 : DNSEntry::kIPv6;
  entry->ipv4 = address.IPv4();
  std::string text;
  entry->address = platform::AddressToString(address, &text) ? GStr(text) : entry->key;
}

// Must be called without lock_: the queries can take long, and the lock is taken here for the
// final Store. Two threads may therefore resolve the same key at once; the later Store replaces
// the earlier result under that key. If sockets cannot be started, the entry comes back unchanged
// and nothing is stored.
refptr<DNSEntry> DNSCache::Resolve(const refptr<DNSEntry>& entry) {
  GTraceScope trace(ThreadTracer(), "DNSCache::Resolve", "entry = '%s'", entry->key.c_str());
  if (entry->IsComplete() || !host_.StartSockets()) return entry;
  // The map's entry stays valid for its holders: the lookup fills a copy.
  refptr<DNSEntry> copy = new DNSEntry(*entry);
  // Stands as the error when the entry has neither a name nor an address family to start from.
  unsigned error = platform::WSANO_DATA;
  // The known half selects the query: a host name is looked up for its address, an address for its
  // name.
  if (copy->name_known) {
    error = LookupAddress(copy.get(), trace);
  } else if (copy->family != DNSEntry::kUnknown) {
    error = LookupName(copy.get(), trace);
  }
  const int64_t now = platform::NowSeconds();
  if (copy->IsComplete()) {
    copy->expiry = now + ReadTTL(kPositiveTTLParam, kDefaultPositiveTTL);
  } else {
    trace.Printf("Lookup failed: %s", platform::ErrorText(error).c_str());
    // A failure is filed like an answer, with its own time to live, so repeated lookups of a dead
    // name do not each query the network.
    copy->name_known = true;
    copy->family = DNSEntry::kFailed;
    copy->expiry = now + ReadTTL(kNegativeTTLParam, kDefaultNegativeTTL);
  }
  std::lock_guard<std::mutex> hold(lock_);
  // The check time can only move earlier here, which keeps a background lookup scheduled meanwhile
  // from being put off; 0 counts as unset, not as the earliest time.
  next_check_ = next_check_ != 0 ? std::min(next_check_, copy->expiry) : copy->expiry;
  Store(copy, trace);
  return copy;
}

// Results are read in order and each usable one overwrites the address before it. Two IPv6
// addresses followed by an IPv4 one give the IPv4 address; without it, the second IPv6 address
// stays. Those that cannot be turned into text are skipped, and if none is left the lookup reports
// no data.
unsigned DNSCache::LookupAddress(DNSEntry* entry, GTraceScope& trace) const {
  std::vector<platform::SocketAddress> results;
  if (const unsigned error = resolver_.GetAddrInfo(entry->host_name.view(), false, &results)) return error;
  // An IPv4 address ends the search; an IPv6 one is kept while it goes on.
  for (const platform::SocketAddress& address : results) {
    std::string text;
    if (!platform::AddressToString(address, &text)) continue;
    entry->address = GStr(text);
    trace.Printf("Found IPv%d address %s", address.family, text.c_str());
    if (address.family == platform::kFamilyIPv4) {
      entry->family = DNSEntry::kIPv4;
      entry->ipv4 = address.IPv4();
      break;
    }
    entry->family = DNSEntry::kIPv6;
  }
  return entry->family != DNSEntry::kUnknown ? 0 : platform::WSANO_DATA;
}

// The entry holds its address as text, so it is parsed back into a socket address before the
// reverse query. Taking the first result relies on the resolver delivering at least one when it
// returns 0. A name that fails the confirmation is still kept for display, but Store does not file
// it.
unsigned DNSCache::LookupName(DNSEntry* entry, GTraceScope& trace) const {
  std::vector<platform::SocketAddress> results;
  if (const unsigned error = resolver_.GetAddrInfo(entry->address.view(), true, &results)) return error;
  std::string name;
  if (const unsigned error = resolver_.GetNameInfo(results.front(), &name)) return error;
  trace.Printf("Found hostname '%s'", name.c_str());
  entry->host_name = GStr(name);
  entry->name_known = true;
  entry->name_confirmed = ForwardConfirms(*entry, name);
  if (!entry->name_confirmed) trace.Printf("Hostname '%s' does not lead back to %s", name.c_str(), entry->address.c_str());
  return 0;
}

// Whoever runs the reverse zone of an address can claim any name there, so the name is resolved
// again and must list the address among its results. A failed query counts as not confirmed.
bool DNSCache::ForwardConfirms(const DNSEntry& entry, const std::string& name) const {
  std::vector<platform::SocketAddress> results;
  if (resolver_.GetAddrInfo(name, false, &results) != 0) return false;
  return std::any_of(results.begin(), results.end(), [&](const platform::SocketAddress& address) {
    std::string text;
    return platform::AddressToString(address, &text) && entry.address == text;
  });
}

int64_t DNSCache::ReadTTL(const char* name, int64_t fallback) const {
  refptr<ZenItem> value;
  try {
    value = host_.GetParam(name);
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    // A parameter that cannot be evaluated costs just its setting: the lookup result is still
    // stored, with the default time.
    return fallback;
  }
  if (!value || value->Type() == ZEN_UNDEF) return fallback;
  double number = 0;
  if (value->Type() == ZEN_STRING) {
    size_t consumed = 0;
    number = ZenTextNumber(value->GetCStr().view(), &consumed);
    // Text without a leading number is treated like a missing parameter, not as 0.
    if (consumed == 0) return fallback;
  } else {
    number = value->AsDouble();
  }
  // Whole seconds; negatives (and NaN) count as 0, the largest 32-bit
  // count caps.
  constexpr double kMaxSeconds = 2147483647.0;
  // Capping comes before the cast, because converting a double beyond the int64_t range is
  // undefined. 1.9 gives 1, -5 gives 0 and 1e12 gives 2147483647. A result of 0 makes the entry
  // expire at once; it does not mean "keep forever", since the caller adds the current time.
  return number > 0 ? static_cast<int64_t>(std::min(number, kMaxSeconds)) : 0;
}

// Expects lock_ to be held. The old entry loses the key first, then the new one goes to the front
// of its list and is filed under its texts; Trim comes last, when the map and the list agree
// again.
void DNSCache::Store(const refptr<DNSEntry>& entry, GTraceScope& trace) {
  Unfile(entry->key.view());
  Order& list = entry->expiry == 0 ? kept_ : order_;
  list.push_front(entry);
  const Order::iterator place = list.begin();
  if (!entry->address.IsEmpty() && entry->family != DNSEntry::kUnknown) {
    File(entry->address, place);
    trace.Printf("Adding node addr '%s' to hash (size=%d)", entry->address.c_str(), static_cast<int>(map_.Count()));
  }
  // A name only the reverse lookup claims is not filed under that name:
  // a lookup of the name must not find this address.
  if (!entry->host_name.IsEmpty() && entry->name_known && entry->name_confirmed) {
    File(entry->host_name, place);
    trace.Printf("Adding node name '%s' to hash (size=%d)", entry->host_name.c_str(),
                 static_cast<int>(map_.Count()));
  }
  // With neither an address nor a confirmed name filed, no text leads to the entry, and it would
  // sit in the list out of reach.
  DropIfUnfiled(place);
  Trim(trace);
}

// Works only while an entry's expiry stays as it was when listed, one reason why Resolve changes a
// copy.
DNSCache::Order& DNSCache::ListOf(Order::iterator place) { return (*place)->expiry == 0 ? kept_ : order_; }

// The latest entry wins a text. When two host names share one address, the address leads to the
// name stored last, while the other entry stays reachable under its own name.
void DNSCache::File(const GStr& text, Order::iterator place) {
  Order::iterator* found = map_.Find(text.view());
  if (!found) {
    map_.Set(text, place);
    return;
  }
  if (*found == place) return;
  // The map is redirected before the check, as DropIfUnfiled would otherwise still find the text
  // leading to the previous entry.
  const Order::iterator previous = std::exchange(*found, place);
  DropIfUnfiled(previous);
}

void DNSCache::Unfile(std::string_view text) {
  const Order::iterator* found = map_.Find(text);
  if (!found) return;
  // Copied out first, because found points into the map and ends with the removal.
  const Order::iterator previous = *found;
  map_.Remove(text);
  DropIfUnfiled(previous);
}

// Keeps the rule that a listed entry is reachable through at least one of its texts. The erase may
// free the entry, so callers must not use place afterwards.
void DNSCache::DropIfUnfiled(Order::iterator place) {
  const DNSEntry& entry = **place;
  for (const GStr* text : {&entry.key, &entry.address, &entry.host_name}) {
    const Order::iterator* found = map_.Find(text->view());
    if (found && *found == place) return;
  }
  ListOf(place).erase(place);
}

// Removes the texts that still lead to this entry and leaves those another entry has taken over.
// The list node stays for the caller to erase. The result counts map keys, and equal texts count
// once: an entry whose key is also its host name and which has an address gives 2.
int DNSCache::RemoveKeys(Order::iterator place, GTraceScope* trace) {
  // Copies: the texts belong to the entry, which the last removal may free.
  const refptr<DNSEntry> entry = *place;
  int removed = 0;
  for (const GStr* text : {&entry->key, &entry->address, &entry->host_name}) {
    const Order::iterator* found = map_.Find(text->view());
    if (!found || *found != place) continue;
    map_.Remove(text->view());
    ++removed;
    if (trace) trace->Printf("Expiring node '%s' from hash (size=%d)", text->c_str(), static_cast<int>(map_.Count()));
  }
  return removed;
}

void DNSCache::Trim(GTraceScope& trace) {
  // The limit counts entries of order_, not map keys; kept_ is exempt.
  while (order_.size() > limit_) {
    const Order::iterator last = std::prev(order_.end());
    trace.Printf("Dropping least recently used node '%s' (size=%d)", (*last)->key.c_str(),
                 static_cast<int>(map_.Count()));
    RemoveKeys(last, nullptr);
    order_.erase(last);
  }
}

// Compares the object, not just the key, so an entry that Resolve replaced with its copy no longer
// counts as held.
bool DNSCache::Holds(const refptr<DNSEntry>& entry) const {
  const Order::iterator* found = map_.Find(entry->key.view());
  return found && (*found)->get() == entry.get();
}

// Alternates between a walk under the lock and lookups without it, until a walk finds nothing
// pending or the time budget is spent. Requests can thus use the cache while the network is slow.
void DNSCache::GC() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (platform::NowSeconds() < next_check_) return;
  }
  GTraceScope trace(ThreadTracer(), "DNSCache::GC");
  const int64_t started = platform::clock_ms();
  int expired = 0;
  std::vector<refptr<DNSEntry>> pending;
  // Each walk gathers the entries pending at its time; the next one sees
  // those that requests added meanwhile, or finds none and ends.
  while (host_.RunTime(started) <= kGCBudgetMs) {
    pending.clear();
    {
      std::lock_guard<std::mutex> hold(lock_);
      trace.Printf("Starting GC run on hash (size=%d)", static_cast<int>(map_.Count()));
      const int64_t now = platform::NowSeconds();
      const int64_t earliest = Walk(now, &expired, &pending, trace);
      if (pending.empty()) {
        // The next run is due when the first finished entry expires, or after a fixed pause when
        // none is left.
        next_check_ = earliest != 0 ? earliest : now + kIdleCheckSeconds;
        trace.Printf("Expired %d cached DNS entries", expired);
        return;
      }
    }
    for (const refptr<DNSEntry>& entry : pending) {
      // Leaving here skips the update of next_check_ above, so a check time already set and
      // reached stays due and the next call takes up the rest.
      if (host_.RunTime(started) > kGCBudgetMs) return;
      {
        // An entry dropped or replaced since the walk needs no lookup.
        std::lock_guard<std::mutex> hold(lock_);
        if (!Holds(entry)) continue;
      }
      // Sockets that cannot be used leave the entry pending for a later pass.
      if (!Resolve(entry)->IsComplete()) return;
    }
  }
}

// One pass over order_ under the caller's lock. At time 1000, an entry expiring at 990 is removed,
// an incomplete one goes to pending, and finished ones expiring at 1500 and 1300 give the result
// 1300; 0 means there was no finished entry.
int64_t DNSCache::Walk(int64_t now, int* expired, std::vector<refptr<DNSEntry>>* pending, GTraceScope& trace) {
  int64_t earliest = 0;
  for (Order::iterator place = order_.begin(); place != order_.end();) {
    const DNSEntry& entry = **place;
    if (entry.expiry <= now) {
      *expired += RemoveKeys(place, &trace);
      // The erase supplies the next position, which is why the loop header has no increment.
      place = order_.erase(place);
      continue;
    }
    if (!entry.IsComplete()) {
      pending->push_back(*place);
    } else if (earliest == 0 || entry.expiry < earliest) {
      earliest = entry.expiry;
    }
    ++place;
  }
  return earliest;
}

int64_t DNSCache::GetNextCheck() const {
  std::lock_guard<std::mutex> hold(lock_);
  return next_check_;
}

// Counts texts, not entries: a fresh cache gives 2 here for its local entry, while GetEntryCount
// gives 1.
size_t DNSCache::GetCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return map_.Count();
}

size_t DNSCache::GetEntryCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return order_.size() + kept_.size();
}

void DNSCache::Display(GHttpRequest& request) {
  GTraceScope trace(ThreadTracer(), "DNSCache::Display");
  const refptr<ZenItem> flush = request.Variables().FindVariable("input::flush");
  // Done before the lock is taken below, because AddLocalEntries locks the same mutex itself.
  if (flush && flush->GetCStr().EqualsNoCase("true")) AddLocalEntries();
  const refptr<ZenItem> sort_item = request.Variables().FindVariable("input::sort");
  GStr sort = sort_item ? sort_item->GetCStr().Left(4) : GStr();
  if (sort.IsEmpty()) sort = "k";
  // The sort text goes back into the column links, where it must stay text.
  GStr link_sort = sort;
  UrlEncode(link_sort);
  std::vector<refptr<DNSEntry>> entries;
  request.HttpOK("200 OK", "Content-Type: text/html");
  GStr page = GStr("<html><head><title>Sysinfo: DNS Cache</title>\n") + kSysinfoStyle +
              GStr::Printf(kPageHeading, HtmlEscapeText(request.GetScriptName()).c_str());
  {
    std::lock_guard<std::mutex> hold(lock_);
    page.AppendFormat("  Hash has %d entries in %d buckets.\n", static_cast<int>(map_.Count()),
                      static_cast<int>(map_.BucketCount()));
    page.AppendFormat("(<a href=\"%s?flush=true\">Flush cache now!</a>)<br>\n",
                      HtmlEscapeText(request.GetURL(false)).c_str());
    if (next_check_ != 0) {
      page.AppendFormat("Next expire at %s<br>\n", GTime(next_check_).Format("%Y-%m-%d %H:%M:%S").c_str());
    }
    // Each entry once: under the key it was looked up by.
    map_.ForEach([&](const GStr& key, const Order::iterator& place) {
      // An entry is filed under up to three texts, so the other keys are passed over. The
      // references gathered here let sorting and output run after the lock is released.
      if (key == (*place)->key) entries.push_back(*place);
    });
  }
  std::stable_sort(entries.begin(), entries.end(), [&sort](const refptr<DNSEntry>& a, const refptr<DNSEntry>& b) {
    return SortsBefore(*a, *b, sort.view());
  });
  page += "<br><table cellspacing=\"0\" cellpadding=\"2\">\n<tr>";
  for (const DNSColumn& column : kDNSColumns) {
    page += "<th>" + MakeSortLink(column.label, column.letter, link_sort.c_str(), "") + "</th>";
  }
  page += "</tr>\n";
  const int64_t now = platform::NowSeconds();
  for (const refptr<DNSEntry>& entry : entries) {
    page.AppendFormat("<tr><td>%s</td><td>%s</td><td>%s</td><td align=\"right\">%s</td></tr>\n",
                      HtmlEscapeText(entry->key).c_str(), HtmlEscapeText(entry->host_name).c_str(),
                      HtmlEscapeText(entry->address).c_str(), TimeToLive(entry->expiry, now).c_str());
  }
  page += "</table>\n<br>\n<hr></body></html>\n";
  request.WriteText(page);
}
