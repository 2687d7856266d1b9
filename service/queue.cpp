// The section's file queue: an ordered map with an index by exact name.
#include "service/queue.h"

#include <utility>

bool FileQueue::OrderLess::operator()(const Order& a, const Order& b) const {
  if (a.mtime != b.mtime) return a.mtime < b.mtime;
  return a.name.CompareNoCase(b.name.view()) < 0;
}

QueuedFile* FileQueue::Find(const GStr& name) {
  const auto found = by_name_.find(std::string(name.view()));
  return found == by_name_.end() ? nullptr : &found->second->second;
}

QueuedFile& FileQueue::Insert(QueuedFile entry) {
  Order order{entry.mtime, entry.name};
  // Before the first entry that compares equal.
  const auto place = entries_.lower_bound(order);
  const std::string key(entry.name.view());
  const auto at = entries_.emplace_hint(place, std::move(order), std::move(entry));
  by_name_.emplace(key, at);
  return at->second;
}

void FileQueue::DropRemoved() {
  for (auto at = entries_.begin(); at != entries_.end();) {
    if (!at->second.remove) {
      ++at;
      continue;
    }
    const auto indexed = by_name_.find(std::string(at->second.name.view()));
    if (indexed != by_name_.end() && indexed->second == at) by_name_.erase(indexed);
    at = entries_.erase(at);
  }
}
