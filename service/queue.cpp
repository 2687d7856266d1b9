// The section's file queue: an ordered map with an index by exact name and
// an index by next-try time (per time, a list through the nodes).
#include "service/queue.h"

#include <cstdint>
#include <utility>

bool FileQueue::OrderLess::operator()(const Order& a, const Order& b) const {
  if (a.mtime != b.mtime) return a.mtime < b.mtime;
  const int names = a.name.CompareNoCase(b.name.view());
  if (names != 0) return names < 0;
  return a.rank < b.rank;
}

QueuedFile* FileQueue::Find(const GStr& name) {
  const auto found = by_name_.find(name.view());
  return found == by_name_.end() ? nullptr : &(*found)->file;
}

QueuedFile& FileQueue::Insert(QueuedFile entry) {
  Order order{entry.mtime, entry.name, next_rank_--};
  const auto at = entries_.emplace(std::move(order), Node{std::move(entry), {}}).first;
  at->second.self = at;
  by_name_.insert(&at->second);
  Reindex(at->second);
  return at->second.file;
}

FileQueue::Node* FileQueue::NodeOf(const QueuedFile& entry) {
  const auto found = by_name_.find(entry.name.view());
  if (found == by_name_.end() || &(*found)->file != &entry) return nullptr;
  return *found;
}

void FileQueue::Touch(QueuedFile& entry) {
  if (Node* node = NodeOf(entry)) Reindex(*node);
}

void FileQueue::Unindex(Node& node) {
  if (!node.indexed_active) return;
  if (node.same_time_next) node.same_time_next->same_time_prev = node.same_time_prev;
  if (node.same_time_prev) {
    node.same_time_prev->same_time_next = node.same_time_next;
  } else if (node.same_time_next) {
    by_time_[node.indexed_time] = node.same_time_next;
  } else {
    by_time_.erase(node.indexed_time);
  }
  node.same_time_prev = node.same_time_next = nullptr;
  if (node.in_due) due_.erase(&node);
  node.in_due = false;
  node.indexed_active = false;
  --active_count_;
}

void FileQueue::Reindex(Node& node) {
  Unindex(node);
  const QueuedFile& file = node.file;
  if (file.active) {
    node.indexed_active = true;
    node.indexed_time = file.next_try;
    Node*& first = by_time_[file.next_try];
    node.same_time_next = first;
    if (first) first->same_time_prev = &node;
    first = &node;
    if (file.next_try <= due_until_) {
      due_.insert(&node);
      node.in_due = true;
    }
    ++active_count_;
  }
  if (file.remove && !node.in_removals) {
    node.in_removals = true;
    removals_.push_back(&node);
  }
}

void FileQueue::DropRemoved() {
  for (Node* node : removals_) {
    node->in_removals = false;
    if (!node->file.remove) continue;
    Unindex(*node);
    const auto indexed = by_name_.find(node->file.name.view());
    if (indexed != by_name_.end() && *indexed == node) by_name_.erase(indexed);
    entries_.erase(node->self);
  }
  removals_.clear();
}

QueuedFile* FileQueue::NextDue(int64_t now, const QueuedFile* after) {
  // Entries that became due since the last call join the due entries.
  if (now > due_until_) {
    for (auto at = by_time_.upper_bound(due_until_); at != by_time_.end() && at->first <= now; ++at) {
      for (Node* node = at->second; node; node = node->same_time_next) {
        due_.insert(node);
        node->in_due = true;
      }
    }
    due_until_ = now;
  }
  Node* const previous = after ? NodeOf(*after) : nullptr;
  auto at = previous ? due_.upper_bound(previous) : due_.begin();
  // A clock set back leaves entries here that are not due yet.
  while (at != due_.end() && (*at)->file.next_try > now) ++at;
  return at == due_.end() ? nullptr : &(*at)->file;
}

int64_t FileQueue::EarliestTry() const {
  if (by_time_.empty()) return 0;
  if (by_time_.begin()->first != 0) return by_time_.begin()->first;
  const auto later = by_time_.upper_bound(int64_t{0});
  return later == by_time_.end() ? 0 : later->first;
}
