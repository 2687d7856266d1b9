// QueuedFile: one file of a section's queue, from its detection until it
// leaves the queue; FileQueue: the queue, in sending order, with an index
// by name so that rescans of large directories stay linear, and an index by
// next-try time so that a queue run costs the same with ten entries or a
// hundred thousand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/base/gstr.h"

// The fields are laid out largest first: a queue of a hundred thousand
// files holds as many of them.
struct QueuedFile {
  GStr name;                 // relative to the section directory, "/" between subdirectories
  int64_t next_try = 0;      // seconds since 1970; 0 = none
  GStr content_type;         // empty until the first try
  int64_t mtime = 0;         // the file's modification time, seconds since 1970
  GStr temp_file;            // local copy of an FTP source download
  GStr udp_destination;      // "address:port" that datagram went to; only its acknowledgement counts
  int attempts = 0;          // sends made so far
  uint32_t udp_sequence = 0; // sequence number of the last datagram sent for the file
  bool active = true;        // waiting to be sent
  bool remove = false;       // dropped at the end of the current queue run
};

// The files of a section ordered by the modification time they were queued
// with, then by name without regard to case; a new file goes before the
// entries that compare equal. Entries are identified by their exact name
// (names that differ only in case are different files).
//
// Beside the order the queue keeps which entries are active and when each
// is due. Whoever changes an entry's active, next_try or remove field calls
// Touch(entry) before the queue is asked again (NextDue, EarliestTry,
// HasActive, DropRemoved); the queue then reads the entry anew.
class FileQueue {
 private:
  struct Order {
    int64_t mtime;
    GStr name;
    uint64_t rank;  // later insertions rank lower: a new entry goes before its equals
  };
  struct OrderLess {
    bool operator()(const Order& a, const Order& b) const;
  };
  struct Node;
  using Entries = std::map<Order, Node, OrderLess>;
  // An entry and what the indexes last read of it. The active entries of
  // one next-try time form a list through the nodes themselves, so that the
  // time index costs two pointers an entry.
  struct Node {
    QueuedFile file;
    Entries::iterator self;         // the node's own place in the order
    int64_t indexed_time = 0;       // the next_try it is held under
    Node* same_time_prev = nullptr; // neighbours in the list of that time
    Node* same_time_next = nullptr;
    bool indexed_active = false;    // counted and held in by_time_
    bool in_due = false;            // held in due_
    bool in_removals = false;       // held in removals_
  };
  // The index by exact name: the nodes, found by a name.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>()(name); }
    size_t operator()(const Node* node) const noexcept { return (*this)(node->file.name.view()); }
  };
  struct NameEqual {
    using is_transparent = void;
    bool operator()(const Node* a, const Node* b) const { return a->file.name.view() == b->file.name.view(); }
    bool operator()(std::string_view a, const Node* b) const { return a == b->file.name.view(); }
    bool operator()(const Node* a, std::string_view b) const { return a->file.name.view() == b; }
  };
  struct DueLess {
    bool operator()(const Node* a, const Node* b) const { return OrderLess()(a->self->first, b->self->first); }
  };

 public:
  // Walks the entries in queue order, giving QueuedFile references.
  template <class Base, class Value>
  class Walker {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::remove_const_t<Value>;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    Walker() = default;
    explicit Walker(Base at) : at_(at) {}
    Value& operator*() const { return at_->second.file; }
    Value* operator->() const { return &at_->second.file; }
    Walker& operator++() {
      ++at_;
      return *this;
    }
    Walker operator++(int) {
      Walker before = *this;
      ++at_;
      return before;
    }
    bool operator==(const Walker& other) const { return at_ == other.at_; }
    bool operator!=(const Walker& other) const { return at_ != other.at_; }

   private:
    friend class FileQueue;
    Base at_;
  };
  using iterator = Walker<Entries::iterator, QueuedFile>;
  using const_iterator = Walker<Entries::const_iterator, const QueuedFile>;

  iterator begin() { return iterator(entries_.begin()); }
  iterator end() { return iterator(entries_.end()); }
  const_iterator begin() const { return const_iterator(entries_.begin()); }
  const_iterator end() const { return const_iterator(entries_.end()); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The entry of that exact name, or null.
  QueuedFile* Find(const GStr& name);
  // Inserts the entry at its place in the order; returns it.
  QueuedFile& Insert(QueuedFile entry);
  // Reads the entry's active, next_try and remove fields anew (an entry
  // that is not in the queue is left alone).
  void Touch(QueuedFile& entry);
  // Drops the entries marked for removal.
  void DropRemoved();

  // The first active entry in queue order whose next try is not later
  // than now (seconds), after the entry after when that is given; null
  // when there is none.
  QueuedFile* NextDue(int64_t now, const QueuedFile* after = nullptr);
  // The earliest next try (not 0) of the active entries; 0 when none.
  int64_t EarliestTry() const;
  // Whether some entry is active.
  bool HasActive() const { return active_count_ > 0; }

 private:
  // The node of an entry of this queue (found by its name), or null for an
  // entry that is none of the queue's.
  Node* NodeOf(const QueuedFile& entry);
  // Takes the node out of the time index and the count; Reindex then puts
  // it back as its entry now reads.
  void Unindex(Node& node);
  void Reindex(Node& node);

  Entries entries_;
  std::unordered_set<Node*, NameHash, NameEqual> by_name_;
  uint64_t next_rank_ = UINT64_MAX;
  size_t active_count_ = 0;
  // The active entries by next try (the first node of each time's list);
  // those due by due_until_ are also in due_, in queue order.
  std::map<int64_t, Node*> by_time_;
  std::set<Node*, DueLess> due_;
  int64_t due_until_ = INT64_MIN;
  // Entries touched while marked for removal.
  std::vector<Node*> removals_;
};
