// A TCP stream socket in place of the system's blocking Winsock sockets:
// connected to one address with a time-out, then sending and receiving
// with a time-out on every wait, so that a peer that stalls never holds
// its caller longer than that.
//
// Failures leave the socket error number (WSAE..., platform/winerror.h) as
// the calling thread's last error; a wait that runs out is WSAETIMEDOUT.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/resolver.h"

namespace platform {

class TcpSocket {
 public:
  // Connects to port on address, waiting at most timeout_ms for the
  // connection (a refusal is seen at once, as the socket's pending error).
  // Null with the last error when no connection came.
  static std::unique_ptr<TcpSocket> Connect(const SocketAddress& address, int port, int timeout_ms);
  // A socket over a descriptor already connected (one end of a socket
  // pair); the object owns it from now on.
  static std::unique_ptr<TcpSocket> Adopt(int fd);
  ~TcpSocket();

  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Sends all size bytes, going on after partial sends; each wait for room
  // may last timeout_ms. A peer that went away is an error, never a
  // signal. False with the last error.
  bool SendAll(const void* data, size_t size, int timeout_ms);
  // Receives at most size bytes, waiting timeout_ms at most for the first:
  // the count, 0 when the peer has ended its sending, -1 with the last
  // error.
  long Receive(void* buffer, size_t size, int timeout_ms);
  // Ends the sending direction; receiving goes on.
  void ShutdownSend();
  // Ends both directions.
  void Shutdown();

 private:
  explicit TcpSocket(int fd) : fd_(fd) {}

  // Waits until the socket is ready for events (poll) or timeout_ms passed;
  // false with the last error.
  bool Wait(short events, int timeout_ms);

  int fd_;
};

}  // namespace platform
