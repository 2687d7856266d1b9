// Per-thread completion-routine queues over an eventfd.
#include "platform/apc.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <utility>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace platform {

// The thread-local owner of a thread's queue. Its destructor runs at thread
// exit: routines still queued are dropped and later posts fail.
class ApcThreadSlot {
 public:
  ~ApcThreadSlot() {
    if (queue_) queue_->End();
  }

  std::shared_ptr<ApcQueue> Get() {
    if (queue_) return queue_;
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
      SetLastErrorFromErrno();
      return nullptr;
    }
    queue_.reset(new ApcQueue(fd));
    return queue_;
  }

 private:
  std::shared_ptr<ApcQueue> queue_;
};

namespace {

thread_local ApcThreadSlot t_apc_slot;

}  // namespace

std::shared_ptr<ApcQueue> ApcQueue::Current() { return t_apc_slot.Get(); }

ApcQueue::ApcQueue(int wake_fd) : wake_fd_(wake_fd) {}

ApcQueue::~ApcQueue() { ::close(wake_fd_); }

bool ApcQueue::Post(Routine routine) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (ended_) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    routines_.push_back(std::move(routine));
  }
  Wake();
  return true;
}

bool ApcQueue::HasPending() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!routines_.empty() || inputs_.empty()) return !routines_.empty();
  }
  // The wake-up stays for the next Sleep: it may announce an object that
  // was signalled after the waiter last tried it.
  PollInputs(0, false);
  std::lock_guard<std::mutex> hold(lock_);
  return !routines_.empty();
}

uint64_t ApcQueue::WatchInput(int fd, Routine routine) {
  std::lock_guard<std::mutex> hold(lock_);
  inputs_.push_back({++last_input_, fd, true, std::move(routine)});
  return last_input_;
}

void ApcQueue::RearmInput(uint64_t id) {
  std::lock_guard<std::mutex> hold(lock_);
  for (Input& input : inputs_) {
    if (input.id == id) input.armed = true;
  }
}

void ApcQueue::UnwatchInput(uint64_t id) {
  std::lock_guard<std::mutex> hold(lock_);
  std::erase_if(inputs_, [id](const Input& input) { return input.id == id; });
}

void ApcQueue::PollInputs(int64_t timeout_ms, bool take_wake) {
  // A wake-up that is not to be taken is polled as a descriptor no one
  // watches (a negative one), which poll skips.
  std::vector<pollfd> watch{{take_wake ? wake_fd_ : -1, POLLIN, 0}};
  std::vector<uint64_t> ids;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const Input& input : inputs_) {
      if (!input.armed) continue;
      watch.push_back({input.fd, POLLIN, 0});
      ids.push_back(input.id);
    }
  }
  const int limit = timeout_ms < 0 ? -1 : static_cast<int>(timeout_ms > INT_MAX ? INT_MAX : timeout_ms);
  if (::poll(watch.data(), watch.size(), limit) <= 0) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (size_t i = 1; i < watch.size(); ++i) {
      if (!watch[i].revents) continue;
      for (Input& input : inputs_) {
        if (input.id != ids[i - 1] || !input.armed) continue;
        input.armed = false;
        routines_.push_back(input.routine);
      }
    }
  }
  if (watch[0].revents) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
  }
}

int ApcQueue::RunPending() {
  int ran = 0;
  for (;;) {
    Routine routine;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (routines_.empty()) return ran;
      routine = std::move(routines_.front());
      routines_.pop_front();
    }
    routine();
    ++ran;
  }
}

void ApcQueue::Wake() {
  const uint64_t one = 1;
  // A full counter (never reached in practice) still leaves the fd readable.
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

void ApcQueue::Sleep(int64_t timeout_ms) { PollInputs(timeout_ms, true); }

void ApcQueue::End() {
  std::deque<Routine> dropped;
  std::vector<Input> unwatched;
  std::lock_guard<std::mutex> hold(lock_);
  ended_ = true;
  dropped.swap(routines_);
  unwatched.swap(inputs_);
}

}  // namespace platform
