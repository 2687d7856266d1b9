// The section's file queue: an ordered set of nodes, each holding its
// entry and its links of the index by name (hash chains) and by next-try
// time (per time, a ring through the nodes).
#include "service/queue.h"

#include <cstdint>
#include <utility>

#include "platform/lettercase.h"

// Keeps queue entries in a set ordered by the modification time they were queued with, then name,
// then rank, with a hash index by name and rings by next-try time. Insert places an entry and
// links it into both indexes; Touch reindexes it after its fields change. NextDue moves newly due
// nodes from the rings into due_, which it walks in queue order. DropRemoved unlinks marked nodes
// before freeing them, since the indexes hold plain pointers into the set.
bool FileQueue::NodeLess::operator()(const Node& a, const Node& b) const {
  if (a.queued_mtime != b.queued_mtime) return a.queued_mtime < b.queued_mtime;
  const int names = lettercase::CompareUtf8Names(a.name.view(), b.name.view());
  if (names != 0) return names < 0;
  return a.rank < b.rank;
}

FileQueue::Node* FileQueue::FindName(std::string_view name) const {
  if (name_buckets_.empty()) return nullptr;
  Node* node = name_buckets_[BucketOf(name)];
  while (node && node->name.view() != name) node = node->name_next;
  return node;
}

void FileQueue::LinkName(Node& node) {
  if (FindName(node.name.view())) return;
  // One bucket an entry at most: the table doubles as the queue grows.
  if (entries_.size() > name_buckets_.size()) {
    // Insert puts the node in entries_ before linking it, so the 17th entry finds 16 buckets and
    // grows them to 32. BucketOf masks with the size minus one, so the size must stay a power of
    // two.
    std::vector<Node*> chains = std::move(name_buckets_);
    name_buckets_.assign(chains.empty() ? 16 : chains.size() * 2, nullptr);
    for (Node* chain : chains) {
      while (chain) {
        Node* const next = chain->name_next;
        Node*& first = name_buckets_[BucketOf(chain->name.view())];
        chain->name_next = first;
        first = chain;
        chain = next;
      }
    }
  }
  Node*& first = name_buckets_[BucketOf(node.name.view())];
  node.name_next = first;
  first = &node;
}

void FileQueue::UnlinkName(Node& node) {
  if (name_buckets_.empty()) return;
  // The walk compares addresses, not names, so a node left out of the index because its name was
  // taken unlinks nothing.
  for (Node** at = &name_buckets_[BucketOf(node.name.view())]; *at; at = &(*at)->name_next) {
    if (*at == &node) {
      *at = node.name_next;
      node.name_next = nullptr;
      return;
    }
  }
}

QueuedFile* FileQueue::Find(const GStr& name) { return FindName(name.view()); }

QueuedFile& FileQueue::Insert(QueuedFile entry) {
  Node fresh;
  fresh.queued_mtime = entry.mtime;
  // Ranks count down from UINT64_MAX and differ for each node, so the set never rejects an insert
  // as a duplicate.
  fresh.rank = next_rank_--;
  static_cast<QueuedFile&>(fresh) = std::move(entry);
  Node& node = const_cast<Node&>(*entries_.insert(std::move(fresh)).first);
  LinkName(node);
  Reindex(node);
  return node;
}

FileQueue::Node* FileQueue::NodeOf(const QueuedFile& entry) {
  Node* const found = FindName(entry.name.view());
  return found && static_cast<QueuedFile*>(found) == &entry ? found : nullptr;
}

void FileQueue::Touch(QueuedFile& entry) {
  if (Node* node = NodeOf(entry)) Reindex(*node);
}

// The time to erase comes from the ring's TimeList, because next_try may already hold its new
// value when Touch leads here.
void FileQueue::Unindex(Node& node) {
  if (!node.indexed_active) return;
  TimeLink* const prev = node.prev;
  TimeLink* const next = node.next;
  prev->next = next;
  next->prev = prev;
  // Only the time's own link is left in the ring.
  if (prev == next) by_time_.erase(static_cast<TimeList*>(prev)->time);
  node.prev = node.next = nullptr;
  if (node.in_due) due_.erase(&node);
  node.in_due = false;
  node.indexed_active = false;
  --active_count_;
}

void FileQueue::Reindex(Node& node) {
  Unindex(node);
  if (node.active) {
    node.indexed_active = true;
    const auto [at, made] = by_time_.try_emplace(node.next_try);
    TimeList& list = at->second;
    if (made) {
      list.time = node.next_try;
      list.prev = list.next = &list;
    }
    node.prev = &list;
    node.next = list.next;
    list.next->prev = &node;
    list.next = &node;
    // A later time waits in its ring until NextDue moves due_until_ past it.
    if (node.next_try <= due_until_) {
      due_.insert(&node);
      node.in_due = true;
    }
    ++active_count_;
  }
  if (node.remove && !node.in_removals) {
    node.in_removals = true;
    removals_.push_back(&node);
  }
}

void FileQueue::DropRemoved() {
  for (Node* node : removals_) {
    node->in_removals = false;
    // The mark may have been cleared since the entry was touched; such an entry stays queued.
    if (!node->remove) continue;
    Unindex(*node);
    UnlinkName(*node);
    entries_.erase(entries_.find(*node));
  }
  removals_.clear();
}

QueuedFile* FileQueue::NextDue(int64_t now, const QueuedFile* after) {
  // Entries that became due since the last call join the due entries.
  if (now > due_until_) {
    // With due_until_ at 100 and now at 160, this visits times 101 to 160; Reindex has already put
    // earlier ones in due_.
    for (auto at = by_time_.upper_bound(due_until_); at != by_time_.end() && at->first <= now; ++at) {
      TimeList& list = at->second;
      for (TimeLink* link = list.next; link != &list; link = link->next) {
        Node* const node = static_cast<Node*>(link);
        due_.insert(node);
        node->in_due = true;
      }
    }
    due_until_ = now;
  }
  Node* const previous = after ? NodeOf(*after) : nullptr;
  // Only the order is compared, so the walk resumes correctly even if the previous entry has left
  // due_.
  auto at = previous ? due_.upper_bound(previous) : due_.begin();
  // A clock set back leaves entries here that are not due yet.
  while (at != due_.end() && (*at)->next_try > now) ++at;
  return at == due_.end() ? nullptr : *at;
}

int64_t FileQueue::EarliestTry() const {
  if (by_time_.empty()) return 0;
  if (by_time_.begin()->first != 0) return by_time_.begin()->first;
  // Time 0 means no next try and is skipped: times 0, 50 and 90 give 50.
  const auto later = by_time_.upper_bound(int64_t{0});
  return later == by_time_.end() ? 0 : later->first;
}
