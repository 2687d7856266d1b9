// Completion routines queued to a thread, and the thread's wake-up.
//
// Each thread that waits or receives completion routines has one ApcQueue:
// a list of routines posted to it by any thread and an eventfd that wakes
// it. Routines run only on the owning thread, inside one of its alertable
// waits (platform/waitable.h); the same eventfd is how waitable objects wake
// a thread that waits for them. The queue also watches descriptors for the
// owning thread itself (WatchInput): its waits poll them beside the eventfd,
// so that their input reaches the thread without a second thread's wake-up.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

class ApcQueue {
 public:
  using Routine = std::function<void()>;

  // The calling thread's queue, made on its first use and ended with the
  // thread. Null (last error set) when no eventfd can be had.
  static std::shared_ptr<ApcQueue> Current();

  ~ApcQueue();

  ApcQueue(const ApcQueue&) = delete;
  ApcQueue& operator=(const ApcQueue&) = delete;

  // Queues routine to run on the owning thread in its next alertable wait
  // and wakes the thread. Once the thread has ended the routine is dropped
  // and false is returned with last error 6 (invalid handle).
  bool Post(Routine routine);

  // Whether routines are queued (watched descriptors with input queue
  // theirs first). Owning thread only.
  bool HasPending();

  // Watches fd (not owned) for input: when it is readable in a wait of the
  // owning thread, routine is queued as if posted and fd is no longer
  // watched until RearmInput. Returns the watch's number (never 0).
  uint64_t WatchInput(int fd, Routine routine);
  // Watches the descriptor again after its routine ran.
  void RearmInput(uint64_t id);
  // Ends the watch; a routine it queued still runs (its owner checks).
  void UnwatchInput(uint64_t id);

  // Runs the queued routines in posting order until the queue is empty
  // (routines they post included); returns how many ran. Owning thread only.
  int RunPending();

  // Wakes the owning thread from Sleep (or makes its next Sleep return).
  void Wake();

  // Blocks until woken or timeout_ms have passed (negative: no limit), then
  // consumes the wake-up. Owning thread only.
  void Sleep(int64_t timeout_ms);

 private:
  // Holds the thread's queue in a thread-local slot; ends it at thread exit.
  friend class ApcThreadSlot;

  explicit ApcQueue(int wake_fd);
  void End();
  // Polls the armed watched descriptors, with take_wake also the wake-up,
  // for up to timeout_ms (negative: no limit); queues the routines of those
  // with input and, with take_wake, consumes the wake-up.
  void PollInputs(int64_t timeout_ms, bool take_wake);

  struct Input {
    uint64_t id;
    int fd;
    bool armed;
    Routine routine;
  };

  const int wake_fd_;
  std::mutex lock_;  // guards routines_, ended_, inputs_ and last_input_
  std::deque<Routine> routines_;
  bool ended_ = false;
  std::vector<Input> inputs_;
  uint64_t last_input_ = 0;
};

// A thread to post completion routines to: its queue, kept alive by whoever
// posts to it.
using ApcThread = std::shared_ptr<ApcQueue>;

}  // namespace platform
