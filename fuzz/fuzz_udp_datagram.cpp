// Fuzzes the UDP device protocol's readers with device and file input: the
// input is read as a received datagram, which must give back its own bytes
// when written again, and as a file to send to a device, whose rows must
// lie inside it in order; its first row is also read as a destination.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "service/udpdatagram.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  UdpDatagram datagram;
  const bool read = parse_udp_datagram(input.data(), input.size(), &datagram);
  Check(read == (size >= kUdpHeaderSize));
  if (read) {
    Check(make_udp_datagram(datagram.device, datagram.sequence, datagram.type, datagram.payload) == input);
    Check(udp_sequence_of(datagram.sequence) == (data[2] | data[3] << 8));
  }

  const UdpFileRows rows = split_udp_file(input);
  Check(rows.has_first_row == (input.find('\n') != std::string_view::npos));
  Check(!rows.has_second_row || rows.has_first_row);
  if (rows.has_first_row) {
    Check(input.substr(0, rows.first_row.size()) == rows.first_row);
    Check(rows.first_row.find('\n') == std::string::npos);
  }
  if (rows.has_second_row) {
    Check(rows.type != '\r' && rows.type != '\n');
    if (!rows.payload.empty()) {
      Check(rows.payload.data() >= input.data() && rows.payload.data() + rows.payload.size() == input.data() + size);
      Check(rows.payload.front() != '\r' && rows.payload.front() != '\n');
    }
  }

  std::string address;
  int port = -1;
  if (split_udp_destination(rows.first_row, &address, &port)) {
    Check(port >= 0 && port <= 0xFFFF);
    Check(rows.first_row.compare(0, address.size(), address) == 0 && rows.first_row[address.size()] == ':');
  }
  return 0;
}
