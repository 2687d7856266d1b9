// QueuedFile: one file of a section's queue, from its detection until it
// leaves the queue; FileQueue: the queue, in sending order, with an index
// by name so that rescans of large directories stay linear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "common/base/gstr.h"

struct QueuedFile {
  GStr name;                 // relative to the section directory, "/" between subdirectories
  bool active = true;        // waiting to be sent
  bool remove = false;       // dropped at the end of the current queue run
  int attempts = 0;          // sends made so far
  int64_t next_try = 0;      // seconds since 1970; 0 = none
  GStr content_type;         // empty until the first try
  int64_t mtime = 0;         // the file's modification time, seconds since 1970
  GStr temp_file;            // local copy of an FTP source download
  uint32_t udp_sequence = 0; // sequence number of the last datagram sent for the file
  GStr udp_destination;      // "address:port" that datagram went to; only its acknowledgement counts
};

// The files of a section ordered by the modification time they were queued
// with, then by name without regard to case; a new file goes before the
// entries that compare equal. Entries are identified by their exact name
// (names that differ only in case are different files).
class FileQueue {
 private:
  struct Order {
    int64_t mtime;
    GStr name;
  };
  struct OrderLess {
    bool operator()(const Order& a, const Order& b) const;
  };
  using Entries = std::multimap<Order, QueuedFile, OrderLess>;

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
    Value& operator*() const { return at_->second; }
    Value* operator->() const { return &at_->second; }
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
  // Drops the entries marked for removal.
  void DropRemoved();

 private:
  Entries entries_;
  std::unordered_map<std::string, Entries::iterator> by_name_;
};
