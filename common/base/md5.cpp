// MD5 as RFC 1321 states it: four rounds of sixteen steps over 64-byte
// blocks, padding with 0x80 and zeros to 56 bytes modulo 64, then the bit
// count as a little-endian 64-bit number.
#include "common/base/md5.h"

#include <cstring>

#include "common/base/byteorder.h"

namespace {

constexpr uint32_t kMd5Initial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// n must stay within 1 to 31, since a shift by 32 is undefined; the steps below use 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The four auxiliary functions, in forms with fewer operations than the
// RFC's but the same results.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Where a bit of z is 1 the result takes x's bit, because y ^ (x ^ y) is x; otherwise it takes
// y's. F selects the same way, with x choosing between y and z.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

}  // namespace

// One step rewrites only a; callers rotate the register names instead of moving values. The sums
// rely on uint32_t wrapping modulo 2^32. a and b are expanded twice, so pass plain variables
// without side effects.
#define MD5_STEP(f, a, b, c, d, x, s, ac) (a) = (b) + Rotl((a) + f((b), (c), (d)) + (x) + (ac), (s))

GMD5::GMD5(const void* data, long length) {
  Init();
  if (data) Update(data, length);
}

void GMD5::Init() {
  // result_ is left alone, which lets Finish restart the context and still leave the digest
  // readable.
  ResetChain(state_, kMd5Initial, count_);
  std::memset(buffer_, 0, sizeof buffer_);
}

void GMD5::Update(const void* data, long length) {
  // count_ and buffer_ carry a partial block from one call to the next: 100 bytes given to a fresh
  // context run Transform once and leave 36 waiting.
  FeedBlocks(count_, buffer_, data, length, [this](const unsigned char* block) { Transform(block); });
}

// Pads with the bit count low word first, stores the digest and clears the
// whole context, block buffer included.
void GMD5::Finish() {
  // The length is encoded before PadBlocks is given count_, so the padding cannot enter the
  // message's own bit count. A message of 3 bytes stores 24 in the low word.
  unsigned char bits[8];
  StoreLE32(bits, count_[0]);
  StoreLE32(bits + 4, count_[1]);
  PadBlocks(count_, buffer_, bits, [this](const unsigned char* block) { Transform(block); });
  // The digest has to be copied out before Init resets state_.
  for (int i = 0; i < 4; ++i) StoreLE32(result_ + 4 * i, state_[i]);
  Init();
}

const unsigned char* GMD5::Digest() {
  // A second call with no Update in between yields the digest of empty input, because Finish has
  // already restarted the context.
  Finish();
  return result_;
}

const char* GMD5::HexDigest() {
  Finish();
  // Expand from the end so each raw byte is read before it is overwritten.
  for (int i = 15; i >= 0; --i) {
    // The copy matters at i = 0, where the first write lands on the very byte being split. A byte
    // 0xd4 becomes 'd' and '4'.
    const unsigned char byte = result_[i];
    result_[2 * i] = static_cast<unsigned char>(kHexDigits[byte >> 4]);
    result_[2 * i + 1] = static_cast<unsigned char>(kHexDigits[byte & 15]);
  }
  result_[32] = 0;
  return reinterpret_cast<const char*>(result_);
}

bool GMD5::CompareHex(const char* text) {
  // Finished ahead of the null check, so the context restarts even when there is no text to
  // compare.
  const char* hex = HexDigest();
  if (!text) return false;
  // Running to index 32 compares the terminators too, so a longer text fails. A shorter one
  // differs at its own NUL, and nothing beyond that is read.
  for (int i = 0; i <= 32; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != hex[i]) return false;
  }
  return true;
}

// The count sits at offsets 16 and 20 and the buffer runs from 24 to 88. result_ is not part of
// the image, so a digest already produced does not travel with it.
void GMD5::ExportState(unsigned char* image) const {
  for (int i = 0; i < 4; ++i) StoreLE32(image + 4 * i, state_[i]);
  StoreLE32(image + 16, count_[0]);
  StoreLE32(image + 20, count_[1]);
  std::memcpy(image + 24, buffer_, sizeof buffer_);
}

// Replaces the whole working state, dropping any data added before; result_ keeps its last digest.
void GMD5::ImportState(const unsigned char* image) {
  for (int i = 0; i < 4; ++i) state_[i] = LoadLE32(image + 4 * i);
  count_[0] = LoadLE32(image + 16);
  count_[1] = LoadLE32(image + 20);
  std::memcpy(buffer_, image + 24, sizeof buffer_);
}

void GMD5::Transform(const unsigned char* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];

  // The register list turns by one place each step, so the a just computed serves as b in the
  // next, and four steps rewrite each register once. Every step depends on the one before, so
  // their order is fixed.
  MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
  MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
  MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
  MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
  MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
  MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
  MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
  MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
  MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
  MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
  MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
  MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
  MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
  MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
  MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
  MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

  // The word index starts at 1 and advances by 5 modulo 16: 1, 6, 11, 0 and so on, which uses each
  // word once.
  MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
  MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
  MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
  MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
  MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
  MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
  MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
  MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
  MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
  MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
  MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
  MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
  MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
  MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
  MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
  MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

  // Here the index starts at 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
  MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
  MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
  MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
  MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
  MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
  MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
  MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
  MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
  MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
  MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
  MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
  MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
  MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
  MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
  MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
  MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

  // Here it starts at 0 and advances by 7 modulo 16: 0, 7, 14, 5.
  MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
  MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
  MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
  MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
  MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
  MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
  MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
  MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
  MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
  MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
  MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
  MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
  MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
  MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
  MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
  MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

  // Adding to the old state instead of replacing it chains this block to those before it and keeps
  // the steps from simply being run backwards.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}
