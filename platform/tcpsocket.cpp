// TCP stream sockets over BSD sockets and poll.
#include "platform/tcpsocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace platform {
namespace {

// Runs TCP streams on non-blocking descriptors. SendAll and Receive try the system call first and
// turn to Wait, which polls, when the call would block; Connect uses the same Wait for a handshake
// still in progress. A TcpSocket owns its descriptor, whether opened by Connect or handed to
// Adopt, and closes it when destroyed. Failures are stored as the last error, with errno values
// translated to socket error numbers.
void SetTcpErrorFromErrno(int error) { SetLastError(SocketErrorOfErrno(error)); }

// The native address of address and port; its length, 0 for an unknown
// family.
socklen_t ToNativeAddress(const SocketAddress& address, int port, sockaddr_storage* native) {
  // Clears the fields not set below, such as the IPv6 flow label.
  std::memset(native, 0, sizeof *native);
  if (address.family == kFamilyIPv4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(native);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&v4->sin_addr, address.bytes.data(), 4);
    return sizeof *v4;
  }
  if (address.family == kFamilyIPv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(native);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&v6->sin6_addr, address.bytes.data(), 16);
    v6->sin6_scope_id = address.scope_id;
    return sizeof *v6;
  }
  return 0;
}

}  // namespace

std::unique_ptr<TcpSocket> TcpSocket::Connect(const SocketAddress& address, int port, int timeout_ms) {
  if (port < 0 || port > 65535) {
    SetLastError(WSAEINVAL);
    return nullptr;
  }
  sockaddr_storage native;
  const socklen_t length = ToNativeAddress(address, port, &native);
  if (length == 0) {
    SetLastError(WSAEAFNOSUPPORT);
    return nullptr;
  }
  const int fd = ::socket(native.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    SetTcpErrorFromErrno(errno);
    return nullptr;
  }
  // From here the object owns fd, so every early return closes it.
  std::unique_ptr<TcpSocket> socket(new TcpSocket(fd));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&native), length) == 0) return socket;
  if (errno != EINPROGRESS) {
    SetTcpErrorFromErrno(errno);
    return nullptr;
  }
  if (!socket->Wait(POLLOUT, timeout_ms)) return nullptr;
  // Writable also means refused: the outcome is the socket's pending error.
  int error = 0;
  socklen_t error_length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) error = errno;
  if (error != 0) {
    SetTcpErrorFromErrno(error);
    return nullptr;
  }
  return socket;
}

std::unique_ptr<TcpSocket> TcpSocket::Adopt(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // A blocking descriptor would hold recv or send in the kernel, and the timeouts given to Wait
  // would never apply.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return std::unique_ptr<TcpSocket>(new TcpSocket(fd));
}

TcpSocket::~TcpSocket() { ::close(fd_); }

bool TcpSocket::Wait(short events, int timeout_ms) {
  pollfd ready{fd_, events, 0};
  for (;;) {
    // poll takes a negative timeout as endless, so it becomes 0 here: a single check without
    // waiting.
    const int count = ::poll(&ready, 1, timeout_ms < 0 ? 0 : timeout_ms);
    // An error or hang-up also counts as ready; the caller's next socket call brings out the
    // cause.
    if (count > 0) return true;
    if (count == 0) {
      SetLastError(WSAETIMEDOUT);
      return false;
    }
    if (errno != EINTR) {
      SetTcpErrorFromErrno(errno);
      return false;
    }
  }
}

bool TcpSocket::SendAll(const void* data, size_t size, int timeout_ms) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    // With MSG_NOSIGNAL a connection closed by the peer gives EPIPE instead of a SIGPIPE that
    // could end the process.
    const ssize_t sent = ::send(fd_, next, size, MSG_NOSIGNAL);
    if (sent >= 0) {
      next += sent;
      size -= static_cast<size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      SetTcpErrorFromErrno(errno);
      return false;
    }
    // The timeout bounds each wait, not the whole transfer: with 1000 ms, a slowly reading peer
    // can stretch the call well beyond a second.
    if (!Wait(POLLOUT, timeout_ms)) return false;
  }
  return true;
}

long TcpSocket::Receive(void* buffer, size_t size, int timeout_ms) {
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer, size, 0);
    // For a nonzero size, 0 means the peer has finished sending; timeouts and errors give -1.
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      SetTcpErrorFromErrno(errno);
      return -1;
    }
    if (!Wait(POLLIN, timeout_ms)) return -1;
  }
}

// Receiving still works afterwards, so a reply can be read after the request's end.
void TcpSocket::ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

// The descriptor stays open until the destructor, so its number cannot be reused meanwhile.
void TcpSocket::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace platform
