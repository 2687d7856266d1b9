// Named events over abstract AF_UNIX stream sockets.
#include "platform/namedevent.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "platform/lasterror.h"
#include "platform/unique_fd.h"
#include "platform/winerror.h"

namespace platform {

namespace {

// Connections that wait to be taken.
constexpr int kBacklog = 16;

// The socket address of a name; false (last error set) when it does not fit.
bool AddressOf(const std::string& name, sockaddr_un* address, socklen_t* length) {
  const char* scope = std::getenv("FENNOR_EVENT_SCOPE");
  const std::string full = (scope ? std::string(scope) : std::string()) + name;
  *address = {};
  address->sun_family = AF_UNIX;
  // The leading zero byte puts the name in the abstract namespace.
  if (full.empty() || full.size() + 1 > sizeof address->sun_path) {
    SetLastError(full.empty() ? ERROR_INVALID_PARAMETER : ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  full.copy(address->sun_path + 1, full.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());
  return true;
}

// The process id of the peer of a connection when it may signal (it runs
// as this process's user or root), else 0.
int PermittedPeer(int connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return 0;
  return peer.uid == 0 || peer.uid == ::getuid() ? static_cast<int>(peer.pid) : 0;
}

}  // namespace

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& name) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!AddressOf(name, &address, &length)) return nullptr;
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno == EADDRINUSE) {
      SetLastError(ERROR_ALREADY_EXISTS);
    } else {
      SetLastErrorFromErrno();
    }
    return nullptr;
  }
  if (::listen(socket.get(), kBacklog) != 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  return std::unique_ptr<NamedEvent>(new NamedEvent(socket.release()));
}

NamedEvent::~NamedEvent() { ::close(fd_); }

bool NamedEvent::Check() {
  bool signalled = false;
  for (;;) {
    const UniqueFd connection(::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (connection.get() < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return signalled;
    }
    if (const int peer = PermittedPeer(connection.get())) {
      signaller_ = peer;
      signalled = true;
    }
  }
}

bool SignalNamedEvent(const std::string& name) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!AddressOf(name, &address, &length)) return false;
  const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // A full backlog means signals wait already.
    if (errno == EAGAIN) return true;
    if (errno == ECONNREFUSED || errno == ENOENT) {
      SetLastError(ERROR_FILE_NOT_FOUND);
    } else {
      SetLastErrorFromErrno();
    }
    return false;
  }
  const char signal = 1;
  // The connection is the signal: its byte need not arrive.
  ::send(socket.get(), &signal, 1, MSG_NOSIGNAL);
  return true;
}

bool ProcessIsAlive(int pid) {
  // A process of another user that may not be signalled runs all the same.
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace platform
