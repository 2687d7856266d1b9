// UDP sockets over BSD sockets.
#include "platform/udpsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace platform {
namespace {

// Wraps one non-blocking IPv4 datagram descriptor, converting between the host order of UdpAddress
// and the network order of the system's structures. Most failing calls end in Fail, which must run
// before anything else changes errno and whose false becomes the caller's result. Input is either
// polled with ReceiveFrom or announced through the source that WatchInput installs.
bool Fail() {
  SetLastError(SocketErrorOfErrno(errno));
  return false;
}

sockaddr_in ToSockaddr(uint32_t address, uint16_t port) {
  sockaddr_in native{};
  native.sin_family = AF_INET;
  native.sin_addr.s_addr = htonl(address);
  native.sin_port = htons(port);
  return native;
}

}  // namespace

std::string UdpAddress::AddressText() const {
  char text[INET_ADDRSTRLEN] = {};
  const in_addr native{htonl(address)};
  ::inet_ntop(AF_INET, &native, text, sizeof text);
  return text;
}

std::string UdpAddress::Text() const { return AddressText() + ":" + std::to_string(port); }

bool ParseIPv4(const std::string& text, uint32_t* address) {
  in_addr native{};
  // The result is 1 only for a well-formed address; otherwise *address stays untouched.
  if (::inet_pton(AF_INET, text.c_str(), &native) != 1) return false;
  *address = ntohl(native.s_addr);
  return true;
}

std::unique_ptr<UdpSocket> UdpSocket::Create() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Fail();
    return nullptr;
  }
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd));
}

UdpSocket::~UdpSocket() {
  // The watch ends while the descriptor is still open, since a closed number can be reused at once
  // by another file.
  source_.reset();
  ::close(fd_);
}

bool UdpSocket::SetReceiveBufferSize(int bytes) {
  return ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 || Fail();
}

bool UdpSocket::Bind(uint16_t port) { return Bind(INADDR_ANY, port); }

bool UdpSocket::Bind(uint32_t address, uint16_t port) {
  const sockaddr_in native = ToSockaddr(address, port);
  return ::bind(fd_, reinterpret_cast<const sockaddr*>(&native), sizeof native) == 0 || Fail();
}

uint16_t UdpSocket::LocalPort() const {
  sockaddr_in native{};
  socklen_t length = sizeof native;
  // Failure gives 0 without setting the last error. After a bind to port 0, this is how to learn
  // the port the system chose.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&native), &length) != 0) return 0;
  return ntohs(native.sin_port);
}

bool UdpSocket::ReceiveFrom(void* buffer, size_t size, size_t* received, UdpAddress* sender) {
  sockaddr_in from{};
  socklen_t length = sizeof from;
  ssize_t got;
  do {
    // MSG_TRUNC makes the call return the datagram's real length: 1500 bytes arriving in a
    // 512-byte buffer give 1500, which the size check below relies on.
    got = ::recvfrom(fd_, buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &length);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Fail();
  *received = static_cast<size_t>(got);
  sender->address = ntohl(from.sin_addr.s_addr);
  sender->port = ntohs(from.sin_port);
  // The cut datagram has already left the queue, so a second call with a larger buffer reads the
  // next one.
  if (*received > size) {
    SetLastError(WSAEMSGSIZE);
    return false;
  }
  return true;
}

bool UdpSocket::SendTo(const void* data, size_t size, const UdpAddress& to) {
  const sockaddr_in native = ToSockaddr(to.address, to.port);
  ssize_t sent;
  do {
    sent = ::sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&native), sizeof native);
  } while (sent < 0 && errno == EINTR);
  // A datagram is sent whole or not at all, so there is no remainder to loop over, and 0 is a
  // valid result for an empty one.
  return sent >= 0 || Fail();
}

bool UdpSocket::WatchInput(ApcThread thread, std::function<void()> handler) {
  // The old source goes first so that two never watch the descriptor together. If the new watch
  // fails, the earlier handler is gone as well.
  source_.reset();
  source_ = IoSource::Watch(fd_, std::move(thread), std::move(handler));
  return source_ != nullptr;
}

}  // namespace platform
