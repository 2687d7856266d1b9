// Byte-order helpers: 32-bit loads and stores in a fixed byte order (digests,
// gzip header and trailer), and for the digest classes the 64-bit bit count
// kept as two 32-bit words, the steps they share (restart, block feeding,
// padding) and the hexadecimal digits, lower and upper case.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr char kHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

inline uint32_t LoadLE32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline uint32_t LoadBE32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

inline void StoreLE32(unsigned char* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline void StoreBE32(unsigned char* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// Adds bytes * 8 to the bit count held as count[0] (low) and count[1]
// (high), carrying into the high word.
inline void AddBitCount(uint32_t count[2], size_t bytes) {
  const uint64_t bits = ((static_cast<uint64_t>(count[1]) << 32) | count[0]) + (static_cast<uint64_t>(bytes) << 3);
  count[0] = static_cast<uint32_t>(bits);
  count[1] = static_cast<uint32_t>(bits >> 32);
}

// Restarts a digest: the chaining words from their initial values and a bit
// count of 0. The block buffer is left as it is.
template <size_t N>
void ResetChain(uint32_t (&state)[N], const uint32_t (&initial)[N], uint32_t count[2]) {
  std::memcpy(state, initial, sizeof state);
  count[0] = count[1] = 0;
}

// Adds bytes to a digest's block buffer (at least 64 bytes): counts them into the bit
// count, and hands every full block to transform (the buffer's pending bytes
// first). A negative length means a NUL-terminated text.
template <class Transform>
void FeedBlocks(uint32_t count[2], unsigned char* buffer, const void* data, long length, Transform transform) {
  const auto* input = static_cast<const unsigned char*>(data);
  size_t remaining = length < 0 ? std::strlen(static_cast<const char*>(data)) : static_cast<size_t>(length);
  if (remaining == 0) return;
  const size_t index = (count[0] >> 3) & 63;
  AddBitCount(count, remaining);
  if (index > 0) {
    const size_t room = 64 - index;
    if (remaining < room) {
      std::memcpy(buffer + index, input, remaining);
      return;
    }
    std::memcpy(buffer + index, input, room);
    transform(buffer);
    input += room;
    remaining -= room;
  }
  for (; remaining >= 64; input += 64, remaining -= 64) transform(input);
  std::memcpy(buffer, input, remaining);
}

// Pads a digest's last block as MD5 and SHA-256 both do: 0x80, zeros up to 56
// bytes modulo 64, then the 8 bytes of length (the bit count before padding,
// in the digest's byte order). Hands the one or two blocks to transform; the
// last one stays in the buffer. The bit count itself is not advanced.
template <class Transform>
void PadBlocks(const uint32_t count[2], unsigned char* buffer, const unsigned char length[8], Transform transform) {
  size_t index = (count[0] >> 3) & 63;
  buffer[index++] = 0x80;
  if (index > 56) {
    std::memset(buffer + index, 0, 64 - index);
    transform(buffer);
    index = 0;
  }
  std::memset(buffer + index, 0, 56 - index);
  std::memcpy(buffer + 56, length, 8);
  transform(buffer);
}
