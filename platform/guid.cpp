// Text form of identifiers: 8-4-4-4-12 hexadecimal digits in braces.
#include "platform/guid.h"

#include "platform/sysrandom.h"

namespace platform {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
// The generic failure of the component interfaces.
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);
// Length of "{8-4-4-4-12}".
constexpr size_t kTextLength = 38;

// Value of a hexadecimal digit, or -1.
int HexValue(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes of an identifier in text order: data1 and data2, data3
// big-endian as printed, then data4.
void TextBytes(const Guid& guid, uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(guid.data1 >> (24 - 8 * i));
  bytes[4] = static_cast<uint8_t>(guid.data2 >> 8);
  bytes[5] = static_cast<uint8_t>(guid.data2);
  bytes[6] = static_cast<uint8_t>(guid.data3 >> 8);
  bytes[7] = static_cast<uint8_t>(guid.data3);
  for (int i = 0; i < 8; ++i) bytes[8 + i] = guid.data4[i];
}

// After how many bytes a dash follows.
bool DashAfter(int byte_index) { return byte_index == 3 || byte_index == 5 || byte_index == 7 || byte_index == 9; }

}  // namespace

std::u16string StringFromClsid(const Guid& guid) {
  uint8_t bytes[16];
  TextBytes(guid, bytes);
  std::u16string text;
  text.reserve(kTextLength);
  text += u'{';
  for (int i = 0; i < 16; ++i) {
    text += static_cast<char16_t>(kHexDigits[bytes[i] >> 4]);
    text += static_cast<char16_t>(kHexDigits[bytes[i] & 0xF]);
    if (DashAfter(i)) text += u'-';
  }
  text += u'}';
  return text;
}

HRESULT IidFromString(std::u16string_view text, Guid* guid) {
  if (text.size() != kTextLength || text.front() != u'{' || text.back() != u'}') return kInvalidArgument;
  uint8_t bytes[16];
  size_t pos = 1;
  for (int i = 0; i < 16; ++i) {
    const int high = HexValue(text[pos]);
    const int low = HexValue(text[pos + 1]);
    if (high < 0 || low < 0) return kInvalidArgument;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
    pos += 2;
    if (DashAfter(i)) {
      if (text[pos] != u'-') return kInvalidArgument;
      ++pos;
    }
  }
  Guid parsed;
  parsed.data1 = static_cast<uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  parsed.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  parsed.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) parsed.data4[i] = bytes[8 + i];
  *guid = parsed;
  return kOk;
}

HRESULT CoCreateGuid(Guid* guid) {
  uint8_t bytes[16];
  if (!SystemRandom(bytes, sizeof(bytes))) return kFail;
  // The version (4) and the variant (10xx) of a random identifier.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  *guid = Guid();
  for (int i = 0; i < 4; ++i) guid->data1 = (guid->data1 << 8) | bytes[i];
  guid->data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  guid->data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) guid->data4[i] = bytes[8 + i];
  return kOk;
}

}  // namespace platform
