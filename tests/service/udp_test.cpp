// The UDP device protocol over real sockets: a listening section on
// 127.0.0.1 and devices on 127.0.0.5 and 127.0.0.1. The listener's routine
// runs in this (main) thread's alertable waits, as in the main loop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/apc.h"
#include "platform/udpsocket.h"
#include "platform/waitable.h"
#include "service/config.h"
#include "service/sendfile.h"
#include "service/udpdatagram.h"
#include "tests/gstr_print.h"
#include "tests/scoped_clock.h"
#include "tests/service/log_capture.h"
#include "tests/service/udp_device.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::Datagram;
using testing_support::Device;
using testing_support::kDeviceHost;
using testing_support::kLoopback;
using testing_support::WriteFile;

class UdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(in_);
    fs::create_directories(out_);
    // A port that was free a moment ago.
    auto probe = platform::UdpSocket::Create();
    probe->Bind(kLoopback, 0);
    port_ = probe->LocalPort();
    probe.reset();

    auto listener = std::make_unique<Section>("SOFTWARE\\Tolvo Software\\Fennor", "Devices");
    listener->directory = GStr((in_).c_str());
    listener->url = "null";
    listener->listen_port = port_;
    listener->OpenUdpListener();
    listener_ = listener.get();
    active_sections().push_front(std::move(listener));

    auto sender = std::make_unique<Section>("SOFTWARE\\Tolvo Software\\Fennor", "ToDevices");
    sender->directory = GStr((out_).c_str());
    sender->url = "udp://devices";
    sender->udp = true;
    sender->url_host = "devices";
    sender->initial_delay = 0;
    parse_response_rule("100", "retry 300", &sender->rules);
    parse_response_rule("200", "delete", &sender->rules);
    sender_ = sender.get();
    active_sections().push_front(std::move(sender));
  }
  void TearDown() override { free_sections(); }

  // The "udp_" files the listener stored, by name.
  std::vector<std::string> StoredFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(in_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Sends a file of those bytes through the sending section; its status
  // from the log.
  void SendFile(const std::string& name, const std::string& bytes) {
    WriteFile(out_ / name, bytes);
    sender_->QueueFile(GStr(name.c_str()), 1, false);
    sender_->ProcessQueue();
  }
  bool Logged(const std::string& text) const { return log_.Text().find(text) != std::string::npos; }

  // Device 17 identifies itself and is sent a file through the sending
  // section; the datagram it received, and its sequence bytes.
  std::string SendToDevice17(Device& device, const std::string& name, const std::string& bytes, uint8_t* low,
                             uint8_t* high) {
    device.Send(Datagram(17, 1, 1, 'I'), port_);
    EXPECT_EQ(Datagram(17, 1, 1, '!'), device.Receive());
    SendFile(name, bytes);
    const std::string sent = device.Receive();
    if (sent.size() >= 4) {
      *low = static_cast<uint8_t>(sent[2]);
      *high = static_cast<uint8_t>(sent[3]);
    }
    return sent;
  }

  testing_support::LogCapture log_;
  TempDir dir_;
  const fs::path in_ = fs::path(dir_.path()) / "in";
  const fs::path out_ = fs::path(dir_.path()) / "out";
  uint16_t port_ = 0;
  Section* listener_ = nullptr;
  Section* sender_ = nullptr;
};

// The sequence counter starts at 16705 with the process (each test runs in
// a process of its own).
TEST_F(UdpTest, DatagramsAreAcknowledgedStoredAndDevicesAskedToIdentify) {
  Device device(kDeviceHost);
  // Too short, and too long for the buffer: dropped without an answer;
  // the "?" after them is answered first.
  device.Send(std::string("\x00\x11\x01\x02", 4), port_);
  device.Send(Datagram(17, 1, 2, 'D', std::string(1700, 'x')), port_);
  device.Send(Datagram(17, 3, 4, '?'), port_);
  EXPECT_EQ(Datagram(17, 3, 4, '!'), device.Receive());
  EXPECT_EQ(Datagram(17, 0x41, 0x41, 'Q'), device.Receive());
  EXPECT_TRUE(StoredFiles().empty());
  EXPECT_TRUE(Logged("In Devices: Got only 4 bytes of UDP data from 127.0.0.5:"));
  EXPECT_TRUE(Logged("In Devices: Socket callback error: "));

  // Data of an unknown device: stored in text mode, acknowledged, and the
  // device asked again with the next sequence number.
  device.Send(Datagram(17, 5, 6, 'D', "hello\nworld"), port_);
  EXPECT_EQ(Datagram(17, 5, 6, '!'), device.Receive());
  EXPECT_EQ(Datagram(17, 0x42, 0x41, 'Q'), device.Receive());
  auto files = StoredFiles();
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(0u, files[0].find("udp_"));
  EXPECT_EQ(std::string("udp_CCYYMMDD_hhmmss_fff.txt").size(), files[0].size());
  EXPECT_EQ("17\r\nD\r\nhello\r\nworld", ReadFile(in_ / files[0]));
  // The payload is logged with its control bytes escaped: a device cannot
  // forge a log line.
  EXPECT_TRUE(Logged(": D hello\\x0Aworld"));
  EXPECT_FALSE(Logged("hello\nworld"));

  // "I" registers the device: its later data gets only the acknowledgement.
  device.Send(Datagram(17, 7, 8, 'I', "v1"), port_);
  EXPECT_EQ(Datagram(17, 7, 8, '!'), device.Receive());
  device.Send(Datagram(17, 9, 10, 'D', "more"), port_);
  EXPECT_EQ(Datagram(17, 9, 10, '!'), device.Receive());
  device.Send(Datagram(17, 11, 12, '?'), port_);
  EXPECT_EQ(Datagram(17, 11, 12, '!'), device.Receive());
  EXPECT_EQ(3u, StoredFiles().size());

  // A device without an id is named by its address.
  Device anonymous(kDeviceHost);
  anonymous.Send(Datagram(0, 1, 1, 'I'), port_);
  EXPECT_EQ(Datagram(0, 1, 1, '!'), anonymous.Receive());
  files = StoredFiles();
  const std::string header = anonymous.address().Text() + "\r\nI\r\n";
  const auto found = std::count_if(files.begin(), files.end(), [&](const std::string& name) {
    return ReadFile(in_ / name) == header;
  });
  EXPECT_EQ(1, found);
}

TEST_F(UdpTest, DataIsNeitherLostNorOverwrittenAndUnstoredDataIsNotAcknowledged) {
  // With the clock standing still every datagram falls in the same
  // millisecond, as after the clock was set back over files not sent yet.
  ScopedNow frozen(1700000000123);
  Device device(kDeviceHost);
  const std::vector<std::string> payloads = {"one", "two", "three"};
  uint8_t number = 0;
  for (const std::string& payload : payloads) {
    device.Send(Datagram(0, ++number, 0, 'D', payload), port_);
    EXPECT_EQ(Datagram(0, number, 0, '!'), device.Receive());
    device.Receive();  // the identification request
  }
  std::vector<std::string> contents;
  for (const std::string& name : StoredFiles()) contents.push_back(ReadFile(in_ / name));
  ASSERT_EQ(3u, contents.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(device.address().Text() + "\r\nD\r\n" + payloads[i], contents[i]);
  }

  // A directory that cannot take the file: no acknowledgement, so that the
  // device sends again.
  fs::remove_all(in_);
  device.Send(Datagram(0, 9, 9, 'D', "lost?"), port_);
  device.Send(Datagram(0, 10, 10, '?'), port_);
  EXPECT_EQ(Datagram(0, 10, 10, '!'), device.Receive());
  EXPECT_TRUE(Logged("In Devices: cannot store UDP data in '"));
}

TEST_F(UdpTest, FilesReachActiveDevicesAndOnlyTheirAcknowledgementCompletesThem) {
  Device device(kDeviceHost);
  uint8_t low = 0;
  uint8_t high = 0;
  const std::string sent = SendToDevice17(device, "cmd.txt", "17\r\nX\r\npayload\nline", &low, &high);
  ASSERT_EQ(17u, sent.size());
  ASSERT_EQ(Datagram(17, low, high, 'X', "payload\nline"), sent);
  EXPECT_TRUE(Logged("In ToDevices: sending of 'cmd.txt' returned 100"));
  ASSERT_EQ(1u, sender_->queue.size());

  // The same sequence number from another address changes nothing.
  Device spoofer(kLoopback);
  spoofer.Send(Datagram(17, low, high, '!'), port_);
  spoofer.Send(Datagram(17, 2, 2, '?'), port_);
  EXPECT_EQ(Datagram(17, 2, 2, '!'), spoofer.Receive());
  EXPECT_TRUE(fs::exists(out_ / "cmd.txt"));
  EXPECT_TRUE(Logged("UDP ack for 'cmd.txt' from " + spoofer.address().Text() + " ignored"));

  device.Send(Datagram(17, low, high, '!'), port_);
  device.Send(Datagram(17, 3, 3, '?'), port_);
  EXPECT_EQ(Datagram(17, 3, 3, '!'), device.Receive());
  EXPECT_FALSE(fs::exists(out_ / "cmd.txt"));
  EXPECT_TRUE(Logged("In ToDevices: UDP ack for 'cmd.txt' gives status 200"));

  // A device without an id is reached by its address.
  Device anonymous(kDeviceHost);
  anonymous.Send(Datagram(0, 1, 1, 'I'), port_);
  ASSERT_EQ(Datagram(0, 1, 1, '!'), anonymous.Receive());
  SendFile("to_anonymous.txt", anonymous.address().Text() + "\nT\nhi");
  const uint16_t next = static_cast<uint16_t>((low | high << 8) + 1);
  EXPECT_EQ(Datagram(0, next & 0xFF, next >> 8, 'T', "hi"), anonymous.Receive());
}

// A device that repeats its acknowledgement (a duplicated datagram)
// completes the file once: no rule runs twice.
TEST_F(UdpTest, AnAcknowledgementCountsOnce) {
  Device device(kDeviceHost);
  uint8_t low = 0;
  uint8_t high = 0;
  ASSERT_EQ(12u, SendToDevice17(device, "once.txt", "17\r\nX\r\npayload", &low, &high).size());
  for (int copy = 0; copy < 3; ++copy) device.Send(Datagram(17, low, high, '!'), port_);
  device.Send(Datagram(17, 2, 2, '?'), port_);
  EXPECT_EQ(Datagram(17, 2, 2, '!'), device.Receive());
  EXPECT_FALSE(fs::exists(out_ / "once.txt"));
  EXPECT_EQ(log_.Count("In ToDevices: UDP ack for 'once.txt' gives status 200"), 1) << log_.Text();
  EXPECT_EQ(log_.Count("removing file 'once.txt'"), 1) << log_.Text();
  EXPECT_EQ(log_.Count("removing of file 'once.txt' failed"), 0) << log_.Text();
}

TEST_F(UdpTest, MalformedFilesAndSilentDevicesGiveTheirStatus) {
  ScopedNow start(1700000000000);
  Device device(kDeviceHost);
  device.Send(Datagram(17, 1, 1, 'I'), port_);
  ASSERT_EQ(Datagram(17, 1, 1, '!'), device.Receive());

  struct Case {
    const char* file;
    int status;
    const char* log_line;
  };
  const Case cases[] = {
      {"17 X payload", 400, "Invalid format in file for UDP send: no first row"},
      {"18\nX\npayload", 404, "Device 18 is not active!"},
      {"17\nX-without-end", 400, "Invalid format in file for UDP send: missing second row"},
      {"17\n\r\n", 400, "Invalid format in file for UDP send: missing second row"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.file);
    QueuedFile entry;
    entry.name = "f.txt";
    const std::string bytes = one.file;
    EXPECT_EQ(one.status, listener_->SendUdp(entry, bytes.data(), bytes.size()));
    EXPECT_TRUE(Logged(one.log_line));
  }

  // Ten minutes of silence keep the device; a second more and a scan
  // forget it.
  const std::string file = "17\nX\np";
  QueuedFile entry;
  platform::SetNowForTest(1700000000000 + 600 * 1000);
  listener_->Scan(nullptr);
  EXPECT_EQ(kUdpSentStatus, listener_->SendUdp(entry, file.data(), file.size()));
  platform::SetNowForTest(1700000000000 + 601 * 1000);
  listener_->Scan(nullptr);
  EXPECT_EQ(kUdpInactiveStatus, listener_->SendUdp(entry, file.data(), file.size()));
  EXPECT_TRUE(Logged("UDP device 17 no longer active - removing association"));

  // A listener without a socket cannot send.
  Section quiet("SOFTWARE\\Tolvo Software\\Fennor", "Quiet");
  EXPECT_EQ(kUdpBadFileStatus, quiet.SendUdp(entry, file.data(), file.size()));
  EXPECT_TRUE(Logged("UDP sending via section 'Quiet' is not possible - no socket!"));
}

// Another local user must not bind the listening port beside the service,
// even when asking for address reuse: the devices' data would go to it.
// A child running as "nobody" tries 127.0.0.1 and 0.0.0.0; its exit status
// counts the binds that succeeded.
TEST_F(UdpTest, NoOtherUserCanBindTheListeningPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    int bound = 0;
    for (const uint32_t address : {kLoopback, static_cast<uint32_t>(INADDR_ANY)}) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in native{};
      native.sin_family = AF_INET;
      native.sin_addr.s_addr = htonl(address);
      native.sin_port = htons(port_);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&native), sizeof native) == 0) ++bound;
      ::close(fd);
    }
    ::_exit(bound);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "binds of the port that succeeded as nobody";
  EXPECT_TRUE(listener_->IsListening());
}

// A file far larger than memory (sparse) is not read for a UDP device: it
// is answered 413 with a line that says why and, without a rule for 413,
// stays where it is.
TEST_F(UdpTest, AFileLargerThanTheLimitIsAnswered413Unread) {
  WriteFile(out_ / "huge.txt", "");
  fs::resize_file(out_ / "huge.txt", uint64_t{1} << 40);
  sender_->QueueFile("huge.txt", 1, false);
  EXPECT_TRUE(sender_->ProcessQueue());
  EXPECT_TRUE(Logged("In ToDevices: sending of 'huge.txt' returned 413 huge.txt is larger than 64 MB, the most a file "
                     "sent to a UDP device may hold"));
  EXPECT_EQ(fs::file_size(out_ / "huge.txt"), uint64_t{1} << 40);
  EXPECT_FALSE(sender_->HasActiveEntry());
}

TEST_F(UdpTest, APortInUseEndsTheStart) {
  auto holder = platform::UdpSocket::Create();
  ASSERT_TRUE(holder->Bind(0));
  Section second("SOFTWARE\\Tolvo Software\\Fennor", "Second");
  second.listen_port = holder->LocalPort();
  try {
    second.OpenUdpListener();
    FAIL() << "the port was taken";
  } catch (const GStr& error) {
    const GStr expected = GStr::Printf("Cannot bind listening socket to port %d: ", second.listen_port);
    EXPECT_EQ(0, error.Find(expected.c_str()));
  }
  EXPECT_FALSE(second.IsListening());
}

}  // namespace
