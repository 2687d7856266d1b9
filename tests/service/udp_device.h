// Test helper: a field device on a loopback address that sends and
// receives datagrams of the UDP device protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/udpsocket.h"
#include "platform/waitable.h"
#include "service/udpdatagram.h"

namespace testing_support {

inline constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
inline constexpr uint32_t kDeviceHost = 0x7F000005;  // 127.0.0.5

// A datagram of the protocol: device id, sequence bytes, type, payload.
inline std::string Datagram(uint16_t device, uint8_t first, uint8_t second, char type,
                            const std::string& payload = "") {
  const uint8_t sequence[2] = {first, second};
  return make_udp_datagram(device, sequence, type, payload);
}

// A device: a socket on one loopback address.
class Device {
 public:
  explicit Device(uint32_t host) : socket_(platform::UdpSocket::Create()) {
    socket_->Bind(host, 0);
    address_ = {host, socket_->LocalPort()};
  }
  void Send(const std::string& bytes, uint16_t port) {
    ASSERT_TRUE(socket_->SendTo(bytes.data(), bytes.size(), {kLoopback, port}));
  }
  // The next datagram that reached the device, or "" when none did within
  // half a minute (room for a busy machine: it returns as soon as one
  // comes); the calling thread's completion routines (a listener of this
  // process) run meanwhile.
  std::string Receive() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<char> buffer(2048);
    while (std::chrono::steady_clock::now() < deadline) {
      size_t size = 0;
      platform::UdpAddress from;
      if (socket_->ReceiveFrom(buffer.data(), buffer.size(), &size, &from)) return std::string(buffer.data(), size);
      platform::WaitForSingleObjectEx(idle_.get(), 5, true);
    }
    return "";
  }
  const platform::UdpAddress& address() const { return address_; }

 private:
  std::unique_ptr<platform::UdpSocket> socket_;
  platform::UdpAddress address_;
  platform::UniqueWaitable idle_{platform::CreateEvent(true, false)};
};

}  // namespace testing_support
