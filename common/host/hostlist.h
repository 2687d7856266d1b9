// Host access lists: a text such as "127.0.0.1, !10.0.0.0/8, .example.com"
// names clients by address, network, address prefix, domain suffix or host
// name, each entry allowing or, after "!", denying. GHostList parses the
// text once and matches a client's host (an address or a name) against it
// through the DNS cache. The engine keeps the list of the sysinfo pages.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class DNSCache;
class DNSEntry;

// One entry of a list.
class GHostEntry {
 public:
  // What an entry compares.
  enum Kind : int32_t {
    kInvalid = 0,   // matches nothing
    kHostName = 1,  // the client's trusted host name or the text it was looked up by
    kPrefix = 2,    // the start of the client's address text ("10.1.")
    kNetwork = 3,   // the client's IPv4 address under a mask ("10.0.0.0/8", "ALL", one address)
    kSuffix = 4,    // the end of the client's trusted host name (".example.com")
  };

  // Parses one entry text (surrounding blanks, tabs, CR and LF dropped).
  // Anything that is not a valid entry gives an invalid entry.
  static GHostEntry Parse(std::string_view text);

  // Whether the entry matches the client of entry. A part the entry needs
  // that is not known yet is resolved first, synchronously, through cache;
  // entry is then replaced by the resolved one.
  bool Match(DNSCache& cache, refptr<DNSEntry>& entry) const;

  Kind GetKind() const { return kind_; }
  // The entry as written, "!" included.
  const GStr& GetText() const { return text_; }
  bool IsDeny() const { return deny_; }
  // The compared text: after the "!" and the blanks that follow it.
  std::string_view GetCompared() const { return text_.view().substr(text_.GetLength() - length_); }
  // Network entries: the masked address and the mask, network byte order.
  uint32_t GetAddress() const { return address_; }
  uint32_t GetMask() const { return mask_; }

 private:
  // Reads the "address/mask" form into address_ and mask_; false when
  // either part is malformed.
  bool ParseNetwork(std::string_view rest);

  Kind kind_ = kInvalid;
  GStr text_;
  bool deny_ = false;
  size_t length_ = 0;
  bool every_client_ = false;  // "ALL": IPv4 and IPv6 clients and names without an address
  uint32_t address_ = 0;
  uint32_t mask_ = 0;
};

// A parsed list.
class GHostList {
 public:
  // The match results.
  static constexpr int16_t kAllowed = 1;
  static constexpr int16_t kDenied = -1;
  static constexpr int16_t kNoMatch = 0;

  // Appends the entries of a list text: pieces between "," and ";", leading
  // blanks dropped; a piece equal (without regard to case) to an entry
  // already there is skipped; an empty piece is an invalid entry.
  void Parse(std::string_view list);

  // kAllowed or kDenied by the first entry that matches the host, kNoMatch
  // when none does or the list is empty. The host is looked up in cache
  // with the background flag; an entry that needs more resolves it then.
  int16_t Match(DNSCache& cache, const GStr& host) const;

  // Drops every entry and the normalised text.
  void Clear();

  const std::vector<GHostEntry>& GetEntries() const { return entries_; }
  // The entries as parsed, joined by ", ".
  const GStr& GetText() const { return text_; }

 private:
  std::vector<GHostEntry> entries_;
  GStr text_;
};
