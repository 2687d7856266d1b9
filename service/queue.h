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
#include <utility>
#include <vector>

#include "common/base/gstr.h"

// The fields are laid out largest first: a queue of a hundred thousand
// files holds as many of them.
struct QueuedFile {
  GStr name;                 // relative to the section directory, "/" between subdirectories
  int64_t next_try = 0;      // seconds since 1970; 0 = none
  GStr content_type;         // empty until the first try
  int64_t mtime = 0;         // the file's modification time, seconds since 1970, when last looked at
  int64_t size = -1;         // its size then; -1 unknown
  int64_t quiet_since_ms = 0;  // clock_ms (monotonic) when the file was last seen changed: its rest starts there
  GStr temp_file;            // local copy of an FTP source download
  GStr udp_destination;      // "address:port" that datagram went to; only its acknowledgement counts
  uint64_t device = 0;       // with inode: which file was last opened to be sent, whatever its name
  uint64_t inode = 0;
  int attempts = 0;          // sends made so far
  uint32_t udp_sequence = 0; // sequence number of the last datagram sent for the file
  int32_t mtime_nsec = 0;    // the nanoseconds of the modification time within its second
  bool active = true;        // waiting to be sent
  bool remove = false;       // dropped at the end of the current queue run
  bool written = false;      // the service wrote the file as it now is (mtime, size): not sent again as it is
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
  // A link of the list of the active entries of one next-try time: the
  // list is a ring through the nodes and the time's TimeList.
  struct TimeLink {
    TimeLink* prev = nullptr;
    TimeLink* next = nullptr;
  };
  struct TimeList : TimeLink {
    int64_t time = 0;
  };
  // An entry and what the queue keeps beside it, in one allocation: its
  // place in the order, the index by time (the ring) and by name (a chain
  // of its hash bucket). The flags fill the padding after the entry.
  struct Node : TimeLink, QueuedFile {
    bool indexed_active = false;  // counted and linked into the ring of indexed_time
    bool in_due = false;          // held in due_
    bool in_removals = false;     // held in removals_
    uint64_t rank = 0;            // later insertions rank lower: a new entry goes before its equals
    int64_t queued_mtime = 0;     // the modification time the entry was queued with
    Node* name_next = nullptr;    // the next node of its name bucket
  };
  // Queue order: the queued modification time, then the name without
  // regard to case, then the rank.
  struct NodeLess {
    bool operator()(const Node& a, const Node& b) const;
  };
  using Entries = std::set<Node, NodeLess>;
  struct DueLess {
    bool operator()(const Node* a, const Node* b) const { return NodeLess()(*a, *b); }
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
    // The order reads only fields of the node beside the entry, so the
    // entry may change in place.
    Value& operator*() const { return const_cast<QueuedFile&>(static_cast<const QueuedFile&>(*at_)); }
    Value* operator->() const { return &**this; }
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
  // The index by exact name: the first node of that name, linking and
  // unlinking a node (a node whose name is taken stays out of the index).
  Node* FindName(std::string_view name) const;
  void LinkName(Node& node);
  void UnlinkName(Node& node);
  size_t BucketOf(std::string_view name) const {
    return std::hash<std::string_view>()(name) & (name_buckets_.size() - 1);
  }
  // Takes the node out of the time index and the count; Reindex then puts
  // it back as its entry now reads.
  void Unindex(Node& node);
  void Reindex(Node& node);

  Entries entries_;
  // Chains of nodes by the hash of their name; a power of two of them.
  std::vector<Node*> name_buckets_;
  uint64_t next_rank_ = UINT64_MAX;
  size_t active_count_ = 0;
  // The active entries by next try (the ring of each time); those due by
  // due_until_ are also in due_, in queue order.
  std::map<int64_t, TimeList> by_time_;
  std::set<Node*, DueLess> due_;
  int64_t due_until_ = INT64_MIN;
  // Entries touched while marked for removal.
  std::vector<Node*> removals_;
};
