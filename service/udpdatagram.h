// The UDP device protocol's wire forms: a datagram (device id, sequence
// number, type character, payload) and the file that a section sends to a
// device (a first row naming the device, a second row whose first character
// is the datagram type, then the payload).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The type characters of datagrams.
inline constexpr char kUdpAckType = '!';        // a device acknowledges a file
inline constexpr char kUdpNoStoreType = '?';    // acknowledged, nothing stored
inline constexpr char kUdpIdentifyType = 'I';   // a device identifies itself
inline constexpr char kUdpQueryType = 'Q';      // the service asks a device to identify itself

// The shortest datagram, and the receive buffer's size.
inline constexpr size_t kUdpHeaderSize = 5;
inline constexpr size_t kUdpBufferSize = 1600;

// One datagram as it came: the device id (0 = a device without one), the
// two sequence bytes as sent (they are echoed unchanged), the type and the
// payload (a view into the received bytes).
struct UdpDatagram {
  uint16_t device = 0;
  uint8_t sequence[2] = {0, 0};
  char type = 0;
  std::string_view payload;
};

// Reads a datagram of size bytes; false when it is shorter than the header.
// The device id is in network byte order.
bool parse_udp_datagram(const char* data, size_t size, UdpDatagram* datagram);

// The bytes of a datagram: the device id in network byte order, the
// sequence bytes, the type and the payload.
std::string make_udp_datagram(uint16_t device, const uint8_t sequence[2], char type, std::string_view payload);

// A sequence number as the two bytes a datagram carries: the machine's
// (little-endian) order, as the counter is stored; and back.
void udp_sequence_bytes(uint16_t sequence, uint8_t bytes[2]);
uint16_t udp_sequence_of(const uint8_t bytes[2]);

// The rows of a file to send. The first row is the text up to the first
// line feed without trailing blanks, tabs, carriage returns and line feeds;
// the second row starts after the first row's line end (every carriage
// return and line feed skipped) and ends at the next line feed: its first
// character is the type. The payload is what follows that line feed and
// the carriage returns and line feeds after it.
struct UdpFileRows {
  bool has_first_row = false;   // the file holds a line feed
  std::string first_row;
  bool has_second_row = false;  // a second line feed follows the first row
  char type = 0;
  std::string_view payload;     // a view into the file's bytes
};
UdpFileRows split_udp_file(std::string_view file);

// A destination "address:port" split at its first colon: false without a
// colon; the port is 0 when its text is no number from 1 to 65535.
bool split_udp_destination(std::string_view text, std::string* address, int* port);
