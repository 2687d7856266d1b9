// The currency of a directory watch: the kernel's count of waiting records
// and the watch's own count of reads.
#include "platform/watchepoch.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

WatchEpoch::WatchEpoch(int fd) : fd_(fd) {}

WatchEpoch::~WatchEpoch() { ::close(fd_); }

uint64_t WatchEpoch::Mark() const {
  if (!complete_.load(std::memory_order_seq_cst)) return 0;
  const uint64_t epoch = epoch_.load(std::memory_order_seq_cst);
  return epoch % 2 == 0 ? epoch : 0;
}

bool WatchEpoch::Unchanged(uint64_t mark) const {
  if (mark == 0 || !complete_.load(std::memory_order_seq_cst)) return false;
  int waiting = 0;
  if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting != 0) return false;
  // A record taken off the queue before the look above was taken inside a
  // read that had already moved the epoch on; the read-modify-write (which
  // adds nothing) is ordered after the look.
  return epoch_.fetch_add(0, std::memory_order_seq_cst) == mark;
}

}  // namespace platform
