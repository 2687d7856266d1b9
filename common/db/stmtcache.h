// GDBStmtCache: the prepared statements one connection keeps for reuse,
// found by their SQL text.
#pragma once

#include <sql.h>

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

#include "common/base/gstr.h"

// Statement handles prepared on one connection, each with the SQL text it
// was prepared with. A statement that runs a text again takes the handle
// out (the handle belongs to it while it runs) and gives it back when it is
// done, which spares the driver a new prepare (on a server, a round trip
// and a plan). Beyond the capacity, the least recently given back handle is
// freed. The cache is used by the one thread that holds the connection.
class GDBStmtCache {
 public:
  static constexpr size_t kDefaultCapacity = 32;

  GDBStmtCache() = default;
  // Frees every handle kept.
  ~GDBStmtCache();
  GDBStmtCache(const GDBStmtCache&) = delete;
  GDBStmtCache& operator=(const GDBStmtCache&) = delete;

  // The handle prepared with the text, taken out of the cache; null when
  // none is kept.
  SQLHSTMT Take(const GStr& sql);
  // Keeps a handle prepared with the text (its cursor closed, its
  // parameters unbound). A handle already kept for the text stays and the
  // one given is freed.
  void Put(const GStr& sql, SQLHSTMT handle);
  // Notes that the text is run; whether it was noted before among the
  // last texts, as many as the capacity. A text run once is not worth a
  // prepare: a server runs it in one round trip without keeping it, where
  // a prepare costs a round trip and dropping the statement another. Only
  // a text that comes back within as many texts as the cache keeps is
  // still kept when it comes back again.
  bool Remember(const GStr& sql);
  // Frees every handle kept (their connection is reset, closed or broken).
  void Clear();
  // Sets how many handles are kept; the least recently used beyond it are
  // freed. At least one is kept.
  void SetCapacity(size_t capacity);
  size_t GetSize() const { return entries_.size(); }
  size_t GetCapacity() const { return capacity_; }
  // How often Take found a kept handle.
  size_t GetReuseCount() const { return reuses_; }

 private:
  using Entry = std::pair<std::string, SQLHSTMT>;
  // Frees the least recently used handles, and forgets the least recently
  // noted texts, beyond the capacity.
  void Trim();

  size_t capacity_ = kDefaultCapacity;
  size_t reuses_ = 0;
  // The most recently given back first.
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  // The hashes of the texts noted by Remember, the most recent first.
  std::list<size_t> seen_;
  std::unordered_map<size_t, std::list<size_t>::iterator> seen_index_;
};
