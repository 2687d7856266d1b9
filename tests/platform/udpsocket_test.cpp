// UDP sockets on loopback: datagrams with their senders, the socket error
// numbers of the failures callers tell apart, and dotted addresses.
#include "platform/udpsocket.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

TEST(UdpSocketTest, DatagramsArriveWithTheirSenderAndFailuresSayWhy) {
  auto receiver = platform::UdpSocket::Create();
  auto sender = platform::UdpSocket::Create();
  ASSERT_TRUE(receiver && sender);
  // Port 0 lets the system choose a free port, which LocalPort then tells.
  ASSERT_TRUE(receiver->Bind(kLoopback, 0));
  // Linux accepts every 127.x.x.x address as local; a sender address unlike the receiver's shows
  // that from is really the sender's.
  ASSERT_TRUE(sender->Bind(0x7F000005, 0));
  const platform::UdpAddress to{kLoopback, receiver->LocalPort()};

  // Holds the small datagram of 3 bytes, but not the large one of 20.
  char buffer[8];
  size_t size = 0;
  platform::UdpAddress from;
  // Nothing has been sent yet: the call returns at once with an error instead of waiting.
  EXPECT_FALSE(receiver->ReceiveFrom(buffer, sizeof buffer, &size, &from));
  EXPECT_EQ(platform::WSAEWOULDBLOCK, platform::GetLastError());

  // The length is given so that the zero byte counts; the datagram must arrive whole.
  const std::string small("a\0b", 3);
  const std::string large(20, 'x');
  ASSERT_TRUE(sender->SendTo(small.data(), small.size(), to));
  ASSERT_TRUE(sender->SendTo(large.data(), large.size(), to));
  ASSERT_TRUE(receiver->ReceiveFrom(buffer, sizeof buffer, &size, &from));
  EXPECT_EQ(small, std::string(buffer, size));
  EXPECT_EQ("127.0.0.5:" + std::to_string(sender->LocalPort()), from.Text());
  EXPECT_FALSE(receiver->ReceiveFrom(buffer, sizeof buffer, &size, &from));
  EXPECT_EQ(platform::WSAEMSGSIZE, platform::GetLastError());
  // Though the receive failed, size tells the datagram's full length of 20, not the 8 bytes of the
  // buffer.
  EXPECT_EQ(large.size(), size);

  auto taken = platform::UdpSocket::Create();
  // The receiver still holds this address and port, so the second bind must fail.
  EXPECT_FALSE(taken->Bind(kLoopback, receiver->LocalPort()));
  EXPECT_EQ(platform::WSAEADDRINUSE, platform::GetLastError());
  for (unsigned code : {platform::WSAEWOULDBLOCK, platform::WSAEMSGSIZE, platform::WSAEADDRINUSE}) {
    std::string text;
    EXPECT_TRUE(platform::FindErrorText(code, &text)) << code;
  }
}

TEST(UdpSocketTest, OnlyDottedAddressesAreRead) {
  struct Case {
    const char* text;
    bool valid;
    uint32_t address;
  };
  // Stricter than InetAddr: "10.5" has too few parts here, while InetAddr reads such short forms.
  const Case cases[] = {
      {"127.0.0.5", true, 0x7F000005}, {"255.255.255.255", true, 0xFFFFFFFF}, {"10.5", false, 0},
      {"127.0.0.256", false, 0},       {"localhost", false, 0},              {"", false, 0},
      {" 127.0.0.1", false, 0},
  };
  for (const Case& one : cases) {
    uint32_t address = 0;
    EXPECT_EQ(one.valid, platform::ParseIPv4(one.text, &address)) << one.text;
    // The address is compared only after a successful read.
    if (one.valid) {
      EXPECT_EQ(one.address, address) << one.text;
    }
  }
}

}  // namespace
