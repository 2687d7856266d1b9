// A UDP socket over IPv4 (in place of the system's overlapped datagram
// sockets): non-blocking, owned by its object, and serviced as an I/O
// source, so that its input routine runs on the chosen thread inside that
// thread's alertable waits (platform/iosource).
//
// Failures leave the socket error number (WSAE..., platform/winerror.h) as
// the calling thread's last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/apc.h"
#include "platform/iosource.h"

namespace platform {

// An IPv4 address and port, both in host order.
struct UdpAddress {
  uint32_t address = 0;
  uint16_t port = 0;

  // The address in dotted form ("127.0.0.1").
  std::string AddressText() const;
  // "address:port".
  std::string Text() const;
  bool operator==(const UdpAddress& other) const = default;
};

// Reads a dotted IPv4 address (four decimal parts, nothing else); false for
// any other text.
bool ParseIPv4(const std::string& text, uint32_t* address);

class UdpSocket {
 public:
  // A new non-blocking datagram socket; null with the last error set.
  static std::unique_ptr<UdpSocket> Create();
  ~UdpSocket();

  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds to the port on every local address (0: one the system chooses).
  bool Bind(uint16_t port);
  // Binds to the port on one local address (host order).
  bool Bind(uint32_t address, uint16_t port);
  // The bound port; 0 when unbound or unknown.
  uint16_t LocalPort() const;
  // Sets the kernel's receive buffer size in bytes.
  bool SetReceiveBufferSize(int bytes);

  // Receives one datagram into buffer (size bytes): true with its length
  // and its sender. False with the last error: WSAEWOULDBLOCK when none is
  // waiting, WSAEMSGSIZE (with *received the datagram's whole length and
  // the sender filled in) when it did not fit and was cut, or another
  // socket error.
  bool ReceiveFrom(void* buffer, size_t size, size_t* received, UdpAddress* sender);

  // Sends one datagram to the address; false with the last error.
  bool SendTo(const void* data, size_t size, const UdpAddress& to);

  // Runs handler on thread whenever input is waiting (the handler should
  // read until WSAEWOULDBLOCK). Replaces an earlier handler; false with the
  // last error when the socket cannot be watched.
  bool WatchInput(ApcThread thread, std::function<void()> handler);

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}

  int fd_;
  std::unique_ptr<IoSource> source_;  // goes before the descriptor closes
};

}  // namespace platform
