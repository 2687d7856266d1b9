// The I/O sources: watched by their own thread's waits, or by a poller
// thread over epoll.
#include "platform/iosource.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/lasterror.h"

namespace platform {

struct IoSource::State {
  int fd = -1;
  uint64_t id = 0;
  ApcThread thread;
  Handler handler;
  std::atomic<bool> live{true};
  uint64_t input = 0;  // the watch of the thread's own waits, 0 when the poller watches
};

namespace {

// The one epoll set and the thread that waits on it. Sources are found by
// id, so an event that races with a removal finds nothing.
class Poller {
 public:
  static Poller& Instance() {
    static Poller poller;
    return poller;
  }

  bool Add(const std::shared_ptr<IoSource::State>& state) {
    if (epoll_fd_ < 0) {
      SetLastError(startup_error_);
      return false;
    }
    std::lock_guard<std::mutex> hold(lock_);
    state->id = ++last_id_;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = state->id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, state->fd, &event) != 0) {
      SetLastErrorFromErrno();
      return false;
    }
    sources_[state->id] = state;
    return true;
  }

  // Watches the source again after its handler ran.
  void Rearm(const IoSource::State& state) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = state.id;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, state.fd, &event);
  }

  void Remove(IoSource::State& state) {
    std::lock_guard<std::mutex> hold(lock_);
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, state.fd, nullptr);
    sources_.erase(state.id);
  }

 private:
  Poller() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ < 0 || stop_fd_ < 0) {
      startup_error_ = ErrnoToWin32(errno);
      Close();
      return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &event);
    thread_ = std::thread([this] { Run(); });
  }

  ~Poller() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      if (::write(stop_fd_, &one, sizeof one) == sizeof one) thread_.join();
      else thread_.detach();
    }
    Close();
  }

  void Close() {
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    epoll_fd_ = stop_fd_ = -1;
  }

  void Run() {
    epoll_event events[16];
    for (;;) {
      const int count = ::epoll_wait(epoll_fd_, events, 16, -1);
      if (count < 0 && errno != EINTR) return;
      for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == 0) return;
        Dispatch(events[i].data.u64);
      }
    }
  }

  // Posts the handler of a ready source to its thread.
  void Dispatch(uint64_t id) {
    std::shared_ptr<IoSource::State> state;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto found = sources_.find(id);
      if (found == sources_.end()) return;
      state = found->second.lock();
    }
    if (!state) return;
    state->thread->Post([state] {
      if (!state->live) return;
      state->handler();
      if (state->live) Instance().Rearm(*state);
    });
  }

  int epoll_fd_ = -1;
  int stop_fd_ = -1;
  unsigned startup_error_ = 0;
  std::thread thread_;
  std::mutex lock_;
  uint64_t last_id_ = 0;
  std::unordered_map<uint64_t, std::weak_ptr<IoSource::State>> sources_;
};

}  // namespace

std::unique_ptr<IoSource> IoSource::Watch(int fd, ApcThread thread, Handler handler) {
  auto state = std::make_shared<State>();
  state->fd = fd;
  state->thread = std::move(thread);
  state->handler = std::move(handler);
  if (state->thread && state->thread == ApcQueue::Current()) {
    // The routine holds the state weakly: the queue that holds the routine
    // is the one the state holds.
    const std::weak_ptr<State> weak = state;
    state->input = state->thread->WatchInput(fd, [weak] {
      const std::shared_ptr<State> held = weak.lock();
      if (!held || !held->live) return;
      held->handler();
      if (held->live) held->thread->RearmInput(held->input);
    });
  } else if (!Poller::Instance().Add(state)) {
    return nullptr;
  }
  return std::unique_ptr<IoSource>(new IoSource(std::move(state)));
}

IoSource::~IoSource() {
  state_->live = false;
  if (state_->input) {
    state_->thread->UnwatchInput(state_->input);
  } else {
    Poller::Instance().Remove(*state_);
  }
}

}  // namespace platform
