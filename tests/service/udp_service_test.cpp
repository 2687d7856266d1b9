// The UDP device protocol end to end: the built program, run interactively
// with a registry file, listens on the port of its section, stores and
// acknowledges what a device on 127.0.0.5 sends, and sends the files of
// another section to that device; a port that is taken ends the start.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/reg_lines.h"
#include "tests/service/program.h"
#include "tests/service/udp_device.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Datagram;
using testing_support::Device;
using testing_support::Dword;
using testing_support::Program;
using testing_support::TempDir;
using testing_support::Text;
using testing_support::WriteFile;

// Drives the built program from outside, through its registry file, UDP port, folders and printed
// output. The fixture picks a port and Start launches the program on it; the first test then
// follows one datagram in and one file out, waiting for an output line before steps that depend on
// the program's progress. This limit, in milliseconds, bounds each of those waits.
constexpr int kUdpWaitMs = 20000;

class UdpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"in", "out", "run"}) fs::create_directories(dir_ / folder);
    // Binding port 0 lets the system choose a free port. The probe closes when SetUp returns,
    // which frees the number for the program or for a test that wants to occupy it first.
    auto probe = platform::UdpSocket::Create();
    probe->Bind(testing_support::kLoopback, 0);
    port_ = probe->LocalPort();
  }

  // Runs the service with the listening section "Devices" and the section
  // "ToDevices" that sends through it.
  void Start() {
    const std::string registry = dir_ / "udp.reg";
    WriteFile(registry, std::string(testing_support::kHeader) + testing_support::kServiceKey + Dword("Loglevel", 5) +
                            "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor\\Devices]\n" +
                            Text("Directory", dir_ / "in") + Text("URL", "null") + Dword("ListenPort", port_) +
                            "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor\\ToDevices]\n" +
                            Text("Directory", dir_ / "out") + Text("URL", "udp://Devices") +
                            Dword("InitialDelay", 0) + Text("Response100", "retry 300") +
                            Text("Response200", "delete"));
    program_ = std::make_unique<Program>(dir_.path() + "/run", std::vector<std::string>{FENNOR_BINARY, "interactive"},
                                         std::map<std::string, std::string>{{"FENNOR_REGISTRY", registry}},
                                         dir_ / "run");
    // A failed ASSERT here leaves only Start, not the test that called it.
    ASSERT_TRUE(program_->started());
  }

  TempDir dir_{"fennor_udp_"};
  uint16_t port_ = 0;
  // Declared after dir_, so it is destroyed before the folder the program works in.
  std::unique_ptr<Program> program_;
};

TEST_F(UdpServiceTest, TheServiceStoresWhatDevicesSendAndSendsThemFiles) {
  Start();
  // A datagram sent before the socket is bound would be lost, since UDP does not repeat it.
  ASSERT_TRUE(
      program_->WaitForOutput("In Devices: Listening for UDP packets on port " + std::to_string(port_), kUdpWaitMs))
      << program_->Out();
  Device device(testing_support::kDeviceHost);
  device.Send(Datagram(17, 1, 2, 'I', "hello\n"), port_);
  ASSERT_EQ(Datagram(17, 1, 2, '!'), device.Receive()) << program_->Out();
  std::vector<fs::path> stored;
  for (const auto& entry : fs::directory_iterator(dir_ / "in")) stored.push_back(entry.path());
  ASSERT_EQ(1u, stored.size());
  EXPECT_EQ("17\r\nI\r\nhello\r\n", testing_support::ReadFile(stored[0]));

  // First row the device id, second the type, the rest the payload.
  WriteFile(dir_ / "out/cmd.txt", "17\nX\ngo");
  const std::string sent = device.Receive();
  // Two id bytes, two sequence bytes, the type and "go" make 7. An empty result from a timeout
  // stops here, before sent[2] and sent[3] are read.
  ASSERT_EQ(7u, sent.size()) << program_->Out();
  EXPECT_EQ(Datagram(17, static_cast<uint8_t>(sent[2]), static_cast<uint8_t>(sent[3]), 'X', "go"), sent);
  ASSERT_TRUE(program_->WaitForOutput("In ToDevices: sending of 'cmd.txt' returned 100", kUdpWaitMs))
      << program_->Out();
  // The acknowledgement must repeat the sequence bytes the service chose, which match it to the
  // file.
  device.Send(Datagram(17, static_cast<uint8_t>(sent[2]), static_cast<uint8_t>(sent[3]), '!'), port_);
  ASSERT_TRUE(program_->WaitForOutput("UDP ack for 'cmd.txt' gives status 200", kUdpWaitMs)) << program_->Out();
  EXPECT_TRUE(program_->WaitForOutput("In ToDevices: removing file 'cmd.txt'", kUdpWaitMs)) << program_->Out();
  EXPECT_FALSE(fs::exists(dir_ / "out/cmd.txt"));
}

TEST_F(UdpServiceTest, APortThatIsTakenEndsTheStart) {
  // The holder must live until the program has ended, or the port would be free again.
  auto holder = platform::UdpSocket::Create();
  ASSERT_TRUE(holder->Bind(port_));
  Start();
  ASSERT_TRUE(program_->Wait(kUdpWaitMs));
  EXPECT_EQ(1, program_->exit_code());
  EXPECT_NE(std::string::npos,
            program_->Err().find("Cannot bind listening socket to port " + std::to_string(port_) + ": "))
      << program_->Err();
}

}  // namespace
