// Reading and writing the UDP device protocol's datagrams and send files.
#include "service/udpdatagram.h"

#include <charconv>

// The payload is a view into data and is not copied, so the buffer must outlive its use. A
// datagram of just the header gives an empty payload.
bool parse_udp_datagram(const char* data, size_t size, UdpDatagram* datagram) {
  if (!data || size < kUdpHeaderSize) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  datagram->device = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  datagram->sequence[0] = bytes[2];
  datagram->sequence[1] = bytes[3];
  datagram->type = data[4];
  datagram->payload = std::string_view(data + kUdpHeaderSize, size - kUdpHeaderSize);
  return true;
}

// Builds the layout that parse_udp_datagram reads: device high byte first, two sequence bytes,
// type, payload.
std::string make_udp_datagram(uint16_t device, const uint8_t sequence[2], char type, std::string_view payload) {
  std::string bytes;
  bytes.reserve(kUdpHeaderSize + payload.size());
  bytes += static_cast<char>(device >> 8);
  bytes += static_cast<char>(device & 0xFF);
  bytes += static_cast<char>(sequence[0]);
  bytes += static_cast<char>(sequence[1]);
  bytes += type;
  bytes += payload;
  return bytes;
}

// Low byte first, unlike the device number: 0x1234 becomes 34 12.
void udp_sequence_bytes(uint16_t sequence, uint8_t bytes[2]) {
  bytes[0] = static_cast<uint8_t>(sequence & 0xFF);
  bytes[1] = static_cast<uint8_t>(sequence >> 8);
}

uint16_t udp_sequence_of(const uint8_t bytes[2]) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

// The payload is a view into file, while the first row is a copy. A row counts only when a newline
// ends it.
UdpFileRows split_udp_file(std::string_view file) {
  UdpFileRows rows;
  const size_t first_end = file.find('\n');
  if (first_end == std::string_view::npos) return rows;
  rows.has_first_row = true;
  std::string_view first = file.substr(0, first_end);
  const size_t last = first.find_last_not_of(" \t\r\n");
  rows.first_row = std::string(first.substr(0, last == std::string_view::npos ? 0 : last + 1));

  // Skips blank lines between the rows. The type is the first character of the second row.
  const size_t second_start = file.find_first_not_of("\r\n", first_end);
  if (second_start == std::string_view::npos) return rows;
  const size_t second_end = file.find('\n', second_start);
  if (second_end == std::string_view::npos) return rows;
  rows.has_second_row = true;
  rows.type = file[second_start];
  // Line breaks at the start of the payload are dropped, and the rest is kept as it is.
  const size_t payload_start = file.find_first_not_of("\r\n", second_end);
  rows.payload = payload_start == std::string_view::npos ? std::string_view() : file.substr(payload_start);
  return rows;
}

// Returns false only without a colon. A port that is unusable still returns true, with the port
// set to 0.
bool split_udp_destination(std::string_view text, std::string* address, int* port) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  *address = std::string(text.substr(0, colon));
  const std::string_view digits = text.substr(colon + 1);
  int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The number must fill the text to its end, so "80x" and an empty text give port 0, as do "-5"
  // and "70000".
  const bool whole = error == std::errc() && end == digits.data() + digits.size();
  *port = whole && value > 0 && value <= 0xFFFF ? value : 0;
  return true;
}
