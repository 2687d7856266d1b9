// Host access lists and their entries.
#include "common/host/hostlist.h"

#include <algorithm>
#include <cstring>

#include "common/host/dnscache.h"
#include "platform/charclass.h"
#include "platform/resolver.h"

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
constexpr int kAddressBits = 32;

// The entry text without surrounding blanks, tabs, carriage returns and
// line feeds.
std::string_view TrimEntry(std::string_view text) {
  constexpr char kSurrounding[] = " \t\r\n";
  const size_t first = text.find_first_not_of(kSurrounding);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSurrounding) - first + 1);
}

// A host-order value in network byte order.
uint32_t NetworkOrder(uint32_t host) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(host >> 24), static_cast<uint8_t>(host >> 16),
                            static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
  uint32_t network = 0;
  std::memcpy(&network, bytes, sizeof network);
  return network;
}

// An address of a list, in network byte order: inet_addr's reading, written
// with all four parts. Short forms ("10.1" is 10.0.0.1 to inet_addr) are
// refused, as nobody writing a list means them.
bool ReadListAddress(std::string_view text, uint32_t* address) {
  return std::count(text.begin(), text.end(), '.') == 3 && platform::InetAddr(text, address);
}

// A prefix length: the whole text is one decimal number (white space before
// it and a sign allowed); true and the number, cut to the range 0 to 32.
bool ReadPrefixLength(std::string_view text, int* bits) {
  while (!text.empty() && charclass::IsSpace(text.front())) text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), charclass::IsDigit)) return false;
  int value = 0;
  for (const char digit : text) value = std::min(kAddressBits, value * 10 + (digit - '0'));
  *bits = negative ? 0 : value;
  return true;
}

}  // namespace

GHostEntry GHostEntry::Parse(std::string_view text) {
  GHostEntry entry;
  text = TrimEntry(text);
  entry.text_ = GStr(text);
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '!') {
    entry.deny_ = true;
    rest = charclass::TrimLeftBlanks(rest.substr(1));
  }
  entry.length_ = rest.size();
  if (rest.empty()) return entry;
  uint32_t address = 0;
  if (charclass::EqualsNoCase(rest, "ALL")) {
    entry.kind_ = kNetwork;
    entry.every_client_ = true;
  } else if (rest.back() == '.') {
    entry.kind_ = kPrefix;
  } else if (rest.front() == '.') {
    entry.kind_ = kSuffix;
  } else if (rest.find('/') != std::string_view::npos) {
    if (entry.ParseNetwork(rest)) entry.kind_ = kNetwork;
  } else if (ReadListAddress(rest, &address) && address != kAllOnes) {
    // 255.255.255.255 is inet_addr's failure value: it stays a host name.
    entry.kind_ = kNetwork;
    entry.address_ = address;
    entry.mask_ = kAllOnes;
  } else {
    entry.kind_ = kHostName;
  }
  return entry;
}

bool GHostEntry::ParseNetwork(std::string_view rest) {
  const size_t slash = rest.find('/');
  uint32_t address = 0;
  if (!ReadListAddress(rest.substr(0, slash), &address)) return false;
  const std::string_view mask_text = rest.substr(slash + 1);
  uint32_t mask = 0;
  int bits = 0;
  if (ReadPrefixLength(mask_text, &bits)) {
    mask = bits == 0 ? 0 : NetworkOrder(kAllOnes << (kAddressBits - bits));
  } else if (!ReadListAddress(mask_text, &mask)) {
    return false;
  }
  address_ = address & mask;
  mask_ = mask;
  return true;
}

bool GHostEntry::Match(DNSCache& cache, refptr<DNSEntry>& entry) const {
  const std::string_view compared = GetCompared();
  const auto need_name = [&] {
    if (!entry->name_known) entry = cache.Find(entry->key, false);
  };
  const auto need_address = [&] {
    if (entry->family == DNSEntry::kUnknown) entry = cache.Find(entry->key, false);
  };
  switch (kind_) {
    case kHostName:
      if (charclass::EqualsNoCase(compared, entry->key.view())) return true;
      need_name();
      return entry->name_confirmed && charclass::EqualsNoCase(compared, entry->host_name.view());
    case kPrefix:
      need_address();
      return charclass::StartsWithNoCase(entry->address.view(), compared);
    case kNetwork:
      // Only "ALL" takes clients without an IPv4 address (IPv6 clients,
      // names that did not resolve); an IPv4 network, even of mask 0,
      // never matches them.
      if (every_client_) return true;
      need_address();
      return entry->ipv4 != 0 && (entry->ipv4 & mask_) == address_;
    case kSuffix:
      need_name();
      return entry->name_confirmed && charclass::EndsWithNoCase(entry->host_name.view(), compared);
    case kInvalid:
      break;
  }
  return false;
}

void GHostList::Parse(std::string_view list) {
  size_t start = 0;
  while (true) {
    const size_t end = list.find_first_of(",;", start);
    const std::string_view piece = list.substr(start, end == std::string_view::npos ? end : end - start);
    GHostEntry entry = GHostEntry::Parse(charclass::TrimLeftBlanks(piece));
    const bool duplicate = std::any_of(entries_.begin(), entries_.end(), [&](const GHostEntry& old) {
      return old.GetText().EqualsNoCase(entry.GetText().view());
    });
    if (!duplicate) {
      if (!text_.IsEmpty()) text_ += ", ";
      text_ += entry.GetText();
      entries_.push_back(std::move(entry));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

int16_t GHostList::Match(DNSCache& cache, const GStr& host) const {
  if (entries_.empty()) return kNoMatch;
  refptr<DNSEntry> entry = cache.Find(host, true);
  for (const GHostEntry& candidate : entries_) {
    if (candidate.Match(cache, entry)) return candidate.IsDeny() ? kDenied : kAllowed;
  }
  return kNoMatch;
}

void GHostList::Clear() {
  entries_.clear();
  text_.Empty();
}
