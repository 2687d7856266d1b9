// The UDP device protocol of a section: the listener that receives,
// acknowledges and stores the devices' datagrams and keeps track of the
// devices, and the sending of files to devices through it.
#include <charconv>
#include <chrono>
#include <string>
#include <thread>

#include "common/base/datetime.h"
#include "common/base/strutil_escape.h"
#include "common/base/sysutil.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "service/config.h"
#include "service/sendfile.h"
#include "service/svclog.h"
#include "service/udpdatagram.h"

namespace {

// A device silent for longer than this (seconds) is no longer active.
constexpr int64_t kDeviceLifetimeSeconds = 600;
// The most datagrams read in one run of the receive routine.
constexpr int kDatagramsPerRun = 64;
// The pause after storing a file, so that the next one gets another name.
constexpr auto kStorePause = std::chrono::milliseconds(2);
// How many later milliseconds are tried for a file name that is taken.
constexpr int kNameTries = 1000;
constexpr const char kStampPicture[] = "CCYYMMDD_hhmmss_fff";

// The process's sequence counter: it numbers identification requests and
// the files sent, and wraps.
uint16_t g_udp_sequence = 16705;

uint16_t NextSequence() { return g_udp_sequence++; }

// "udp_<local time CCYYMMDD_hhmmss_fff>.txt" of an instant in milliseconds.
GStr UdpFileName(int64_t ms) {
  GDateTime stamp;
  stamp.SetUnixTime(ms / 1000, false);
  stamp.SetMicroseconds(static_cast<int32_t>(ms % 1000) * 1000);
  return "udp_" + stamp.Format(kStampPicture, 3) + ".txt";
}

// The bytes as a file written in text mode holds them: each line feed
// written as carriage return and line feed.
std::string TextModeBytes(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  return bytes;
}

}  // namespace

void Section::OpenUdpListener() {
  udp_socket_ = platform::UdpSocket::Create();
  if (!udp_socket_) {
    throw GStr::Printf("Cannot create listening socket: %s", Win32ErrorText(platform::GetLastError()).c_str());
  }
  // No address reuse: a second bind of the port, by any user, must fail,
  // or another process could receive the devices' datagrams.
  if (listen_port > 0xFFFF || !udp_socket_->Bind(static_cast<uint16_t>(listen_port))) {
    const unsigned error = listen_port > 0xFFFF ? platform::WSAEINVAL : platform::GetLastError();
    udp_socket_.reset();
    throw GStr::Printf("Cannot bind listening socket to port %d: %s", listen_port, Win32ErrorText(error).c_str());
  }
  log_message(kLogDetails, "In %s: Listening for UDP packets on port %d", name.c_str(), listen_port);
  udp_buffer_.assign(kUdpBufferSize, 0);
  platform::ApcThread thread = platform::ApcQueue::Current();
  if (!thread || !udp_socket_->WatchInput(std::move(thread), [this] { ReceiveUdpPackets(); })) {
    const unsigned error = platform::GetLastError();
    udp_socket_.reset();
    throw GStr::Printf("Cannot create listening socket: %s", Win32ErrorText(error).c_str());
  }
}

void Section::ReceiveUdpPackets() {
  for (int run = 0; run < kDatagramsPerRun && udp_socket_; ++run) {
    size_t size = 0;
    udp_sender_ = platform::UdpAddress();
    if (udp_socket_->ReceiveFrom(udp_buffer_.data(), udp_buffer_.size(), &size, &udp_sender_)) {
      OnUdpPacket(0, size);
      continue;
    }
    const unsigned error = platform::GetLastError();
    if (error == platform::WSAEWOULDBLOCK) return;
    if (error == platform::WSAEMSGSIZE) {
      OnUdpPacket(error, size);
      continue;
    }
    // The socket stays watched: the next datagram runs this again.
    log_message(kLogMain, "In %s: Socket recv error: %s", name.c_str(), Win32ErrorText(error).c_str());
    return;
  }
}

void Section::OnUdpPacket(unsigned error, size_t size) {
  const std::string address = udp_sender_.AddressText();
  const int port = udp_sender_.port;
  if (error) {
    log_message(kLogConnectivity, "In %s: Socket callback error: %s", name.c_str(), Win32ErrorText(error).c_str());
    return;
  }
  UdpDatagram datagram;
  if (!parse_udp_datagram(udp_buffer_.data(), size, &datagram)) {
    log_message(kLogWaits, "In %s: Got only %d bytes of UDP data from %s:%d", name.c_str(), static_cast<int>(size),
                address.c_str(), port);
    return;
  }
  log_message(kLogWaits, "In %s: UDP packet from device %u (%s:%d): %s %s", name.c_str(),
              static_cast<unsigned>(datagram.device), address.c_str(), port,
              PrintableLogText(std::string_view(&datagram.type, 1)).c_str(),
              PrintableLogText(datagram.payload).c_str());
  if (datagram.type == kUdpAckType) {
    AcknowledgeUdpFiles(udp_sequence_of(datagram.sequence));
    return;
  }

  // The device hears its acknowledgement only once its data is stored, so
  // that it sends again what could not be kept.
  if (datagram.type != kUdpNoStoreType) {
    const GStr header = datagram.device != 0
                            ? GStr::Printf("%u\n%c\n", static_cast<unsigned>(datagram.device), datagram.type)
                            : GStr::Printf("%s:%d\n%c\n", address.c_str(), port, datagram.type);
    if (!StoreUdpFile(header, datagram.payload)) return;
  }
  ReplyUdp(datagram.device, datagram.sequence, kUdpAckType, "ACK");

  const std::string address_text = udp_sender_.Text();
  std::string key = address_text;
  if (datagram.device != 0) {
    key = std::to_string(datagram.device);
    device_addresses_[key] = address_text;
  }
  if (active_devices_.count(key) || datagram.type == kUdpIdentifyType) {
    const int64_t now = platform::NowSeconds();
    active_devices_[key] = now;
    if (key != address_text) active_devices_[address_text] = now;
    return;
  }
  log_message(kLogFileActions, "In %s: Unidentified UDP device - sending identification request", name.c_str());
  uint8_t sequence[2];
  udp_sequence_bytes(NextSequence(), sequence);
  ReplyUdp(datagram.device, sequence, kUdpQueryType, "Q");
}

bool Section::ReplyUdp(uint16_t device, const uint8_t sequence[2], char type, const char* what) {
  const std::string reply = make_udp_datagram(device, sequence, type, {});
  if (udp_socket_->SendTo(reply.data(), reply.size(), udp_sender_)) return true;
  log_message(kLogMain, "In %s: Socket send %s error: %s", name.c_str(), what,
              Win32ErrorText(platform::GetLastError()).c_str());
  return false;
}

bool Section::StoreUdpFile(const GStr& header, std::string_view payload) {
  // A name that is taken (the clock was set back, or two datagrams came in
  // one millisecond) moves on by a millisecond: no file is overwritten.
  const std::string bytes = TextModeBytes(std::string(header.view()) + std::string(payload));
  const int64_t now_ms = platform::NowMs();
  GStr path;
  unsigned error = platform::ERROR_FILE_EXISTS;
  for (int step = 0; step < kNameTries && error == platform::ERROR_FILE_EXISTS; ++step) {
    path = directory + "/" + UdpFileName(now_ms + step);
    error = platform::WriteNewFile(path.c_str(), bytes);
  }
  if (error == platform::ERROR_SUCCESS) {
    std::this_thread::sleep_for(kStorePause);
    return true;
  }
  log_message(kLogMain, "In %s: cannot store UDP data in '%s': %s", name.c_str(), PrintableLogText(path.view()).c_str(),
              Win32ErrorText(error).c_str());
  return false;
}

void Section::AcknowledgeUdpFiles(uint16_t sequence) {
  const GStr sender(udp_sender_.Text());
  for (const auto& section : active_sections()) {
    for (QueuedFile& entry : section->queue) {
      if (entry.udp_sequence != sequence || entry.udp_destination.IsEmpty()) continue;
      if (entry.udp_destination != sender) {
        log_message(kLogFileActions, "In %s: UDP ack for '%s' from %s ignored: it was sent to %s", name.c_str(),
                    PrintableLogText(entry.name.view()).c_str(), sender.c_str(), entry.udp_destination.c_str());
        continue;
      }
      log_message(kLogFileActions, "In %s: UDP ack for '%s' gives status 200", section->name.c_str(),
                  PrintableLogText(entry.name.view()).c_str());
      entry.udp_destination.Empty();
      section->ApplyResponse(entry, kSentStatus, nullptr);
    }
  }
}

void Section::ExpireUdpDevices() {
  const int64_t now = platform::NowSeconds();
  for (auto device = active_devices_.begin(); device != active_devices_.end();) {
    if (now - device->second <= kDeviceLifetimeSeconds) {
      ++device;
      continue;
    }
    log_message(kLogWaits, "UDP device %s no longer active - removing association", device->first.c_str());
    device_addresses_.erase(device->first);
    device = active_devices_.erase(device);
  }
}

int Section::SendUdp(QueuedFile& entry, const char* data, size_t length) {
  if (entry.udp_sequence == 0) entry.udp_sequence = NextSequence();
  if (!udp_socket_) {
    log_message(kLogConnectivity, "UDP sending via section '%s' is not possible - no socket!", name.c_str());
    return kUdpBadFileStatus;
  }
  log_message(kLogFinest, "Contents of UDP file to send (len=%d):\n%.*s", static_cast<int>(length),
              static_cast<int>(length), data);
  const UdpFileRows rows = split_udp_file(std::string_view(data, length));
  if (!rows.has_first_row) {
    log_message(kLogConnectivity, "Invalid format in file for UDP send: no first row");
    return kUdpBadFileStatus;
  }
  if (!active_devices_.count(rows.first_row)) {
    log_message(kLogConnectivity, "Device %s is not active!", rows.first_row.c_str());
    return kUdpInactiveStatus;
  }
  uint16_t device = 0;
  std::string address;
  int port = 0;
  const auto mapped = device_addresses_.find(rows.first_row);
  if (mapped != device_addresses_.end()) {
    unsigned long number = 0;
    std::from_chars(rows.first_row.data(), rows.first_row.data() + rows.first_row.size(), number);
    device = static_cast<uint16_t>(number);
    log_message(kLogFinest, "Device %s maps to destination %s", rows.first_row.c_str(), mapped->second.c_str());
    if (!split_udp_destination(mapped->second, &address, &port)) address = mapped->second;
  } else if (!split_udp_destination(rows.first_row, &address, &port)) {
    log_message(kLogConnectivity, "Invalid format in file for UDP send: missing colon");
    return kUdpBadFileStatus;
  }
  platform::UdpAddress destination;
  if (!platform::ParseIPv4(address, &destination.address) || port == 0) {
    log_message(kLogConnectivity, "Invalid UDP address - don't know where to send!");
    return kUdpBadFileStatus;
  }
  destination.port = static_cast<uint16_t>(port);
  if (!rows.has_second_row) {
    log_message(kLogConnectivity, "Invalid format in file for UDP send: missing second row");
    return kUdpBadFileStatus;
  }
  log_message(kLogDetails, "Sending UDP packet to device %u (%s:%d), paylen=%d", static_cast<unsigned>(device),
              address.c_str(), port, static_cast<int>(rows.payload.size()));
  uint8_t sequence[2];
  udp_sequence_bytes(static_cast<uint16_t>(entry.udp_sequence), sequence);
  const std::string datagram = make_udp_datagram(device, sequence, rows.type, rows.payload);
  if (!udp_socket_->SendTo(datagram.data(), datagram.size(), destination)) {
    const unsigned error = platform::GetLastError();
    log_message(kLogMain, "Socket send error %d: %s", static_cast<int>(error), Win32ErrorText(error).c_str());
    return kUdpSendFailedStatus;
  }
  entry.udp_destination = GStr(destination.Text());
  return kUdpSentStatus;
}
