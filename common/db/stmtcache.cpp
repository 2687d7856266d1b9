// The prepared statements of a connection, kept by SQL text with
// least-recently-used eviction.
#include "common/db/stmtcache.h"

#include <sqlext.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "platform/odbccalls.h"

namespace {

// Frees a statement handle; a failure leaves nothing to do.
void FreeCachedStatement(SQLHSTMT handle) { platform::odbc::SQLFreeStmt(handle, SQL_DROP); }

}  // namespace

GDBStmtCache::~GDBStmtCache() { Clear(); }

SQLHSTMT GDBStmtCache::Take(const GStr& sql) {
  const auto found = index_.find(std::string(sql.view()));
  if (found == index_.end()) return SQL_NULL_HSTMT;
  // Copied out first, because erasing the list node destroys it; found must outlive that erase, as
  // it supplies the node's position.
  const SQLHSTMT handle = found->second->second;
  entries_.erase(found->second);
  index_.erase(found);
  ++reuses_;
  return handle;
}

void GDBStmtCache::Put(const GStr& sql, SQLHSTMT handle) {
  std::string text(sql.view());
  // When two handles for one text are out at once, the first put back stays and the second ends
  // here.
  if (index_.count(text) != 0) {
    FreeCachedStatement(handle);
    return;
  }
  entries_.emplace_front(text, handle);
  index_.emplace(std::move(text), entries_.begin());
  Trim();
}

bool GDBStmtCache::Remember(const GStr& sql) {
  // Only the hash is kept, so two texts that share one count as the same text.
  const size_t hash = std::hash<std::string_view>()(sql.view());
  const auto found = seen_index_.find(hash);
  if (found != seen_index_.end()) {
    // Splicing moves the node without invalidating the iterator that seen_index_ holds.
    seen_.splice(seen_.begin(), seen_, found->second);
    return true;
  }
  seen_.push_front(hash);
  seen_index_.emplace(hash, seen_.begin());
  Trim();
  return false;
}

void GDBStmtCache::Clear() {
  for (const Entry& entry : entries_) FreeCachedStatement(entry.second);
  entries_.clear();
  index_.clear();
}

void GDBStmtCache::SetCapacity(size_t capacity) {
  // With a capacity of 0, Trim would free a handle as soon as Put had added it.
  capacity_ = std::max<size_t>(capacity, 1);
  Trim();
}

void GDBStmtCache::Trim() {
  while (entries_.size() > capacity_) {
    FreeCachedStatement(entries_.back().second);
    // The index entry goes first: its key is read from the list entry that pop_back destroys.
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  while (seen_.size() > capacity_) {
    seen_index_.erase(seen_.back());
    seen_.pop_back();
  }
}
