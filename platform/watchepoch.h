// The currency of a directory watch as other threads see it: a thread that
// derived something from the watched tree (a path looked up, say) marks the
// moment before it looked, and later asks whether anything in the tree has
// changed since. The answer never depends on when the watch's own thread
// gets to read the kernel's records: a change is queued by the time the
// call that made it returns, so a record still waiting counts as a change,
// and so does one read since the mark.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// Owned jointly by the watch (platform/dirwatch) and the threads that ask;
// it holds the watch's inotify descriptor, so that the descriptor outlives
// every asker.
class WatchEpoch {
 public:
  // Takes the descriptor, closed with the last holder.
  explicit WatchEpoch(int fd);
  ~WatchEpoch();
  WatchEpoch(const WatchEpoch&) = delete;
  WatchEpoch& operator=(const WatchEpoch&) = delete;

  int fd() const { return fd_; }

  // A mark of now, taken before the tree is looked at; 0 (which nothing
  // matches) while the watch's thread is reading records, or once the watch
  // ended or missed a directory of the tree.
  uint64_t Mark() const;
  // Whether nothing in the tree changed since mark: no record is waiting
  // and none was read since.
  bool Unchanged(uint64_t mark) const;

  // The watch's own thread brackets each read of records and the handling
  // of what it read (directories added to the watch among it).
  void BeginRead() { epoch_.fetch_add(1, std::memory_order_seq_cst); }
  void EndRead() { epoch_.fetch_add(1, std::memory_order_seq_cst); }
  // The watch ended, or a directory of the tree could not be watched: no
  // mark is current from now on.
  void End() { complete_.store(false, std::memory_order_seq_cst); }

 private:
  int fd_;
  // Odd while a read is under way; starts even and above 0. Unchanged
  // reads it by a read-modify-write, to order it after its look.
  mutable std::atomic<uint64_t> epoch_{2};
  std::atomic<bool> complete_{true};
};

}  // namespace platform
