// SHA-256 as FIPS 180-2 states it: 64 rounds over 64-byte blocks with a
// rolling 16-word message schedule, padding with 0x80 and zeros to 56 bytes
// modulo 64, then the bit count as a big-endian 64-bit number.
#include "common/base/sha256.h"

#include <cstring>

#include "common/base/byteorder.h"

namespace {

// Computes SHA-256 digests of data that arrives in pieces of any length. Update passes each full
// 64-byte block to Transform, which folds it into the eight chaining words, while count_ and
// buffer_ carry the length and the unfinished block between calls. Digest and HexDigest both pad
// and finish the message, then restart the chain, so each can be asked once per message. A
// computation in progress can be saved with ExportState and continued with ImportState.
constexpr uint32_t kSha256Initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31; with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t BigSigma0(uint32_t x) { return Rotr(x, 2) ^ Rotr(x, 13) ^ Rotr(x, 22); }
inline uint32_t BigSigma1(uint32_t x) { return Rotr(x, 6) ^ Rotr(x, 11) ^ Rotr(x, 25); }
// Unlike the big sigmas, the small ones end in a plain shift, so the bits pushed out are lost
// rather than rotated back in.
inline uint32_t SmallSigma0(uint32_t x) { return Rotr(x, 7) ^ Rotr(x, 18) ^ (x >> 3); }
inline uint32_t SmallSigma1(uint32_t x) { return Rotr(x, 17) ^ Rotr(x, 19) ^ (x >> 10); }
// Takes the bit of y where x has a 1 and that of z where it has a 0: with x = 1, z ^ (y ^ z)
// leaves y. This form saves an operation over the usual one.
inline uint32_t Ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Each result bit is the value that at least two of the inputs share; 1, 0, 1 gives 0 | (1 & 1) =
// 1.
inline uint32_t Maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }

}  // namespace

// One round; the callers rotate the roles of the eight working variables
// instead of moving their values.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, i, w)                      \
  do {                                                                \
    const uint32_t t1 = (h) + BigSigma1(e) + Ch((e), (f), (g)) + kRound[i] + (w); \
    (d) += t1;                                                        \
    (h) = t1 + BigSigma0(a) + Maj((a), (b), (c));                     \
  } while (0)

// The schedule word for round j + n (j >= 16), computed in place in the
// 16-word window.
#define SHA256_NEXT(n) \
  (w[n] += SmallSigma1(w[((n) + 14) & 15]) + w[((n) + 9) & 15] + SmallSigma0(w[((n) + 1) & 15]))

// Clears the buffer and digest areas too, which Finish leaves filled.
void SHA256::Init() {
  ResetChain(state_, kSha256Initial, count_);
  std::memset(buffer_, 0, sizeof buffer_);
  std::memset(digest_, 0, sizeof digest_);
}

void SHA256::Update(const void* data, long length) {
  FeedBlocks(count_, buffer_, data, length, [this](const unsigned char* block) { Transform(block); });
}

// Leaves the message unfinished and returns the object, so that Digest or HexDigest can be chained
// to the call.
SHA256& SHA256::Hash(const void* data, long length) {
  Init();
  Update(data, length);
  return *this;
}

// Pads with the bit count high word first and stores the digest. Only the
// chaining words and the count restart: the digest area keeps the result and
// the buffer area the last block, as the state image shows it.
void SHA256::Finish() {
  unsigned char bits[8];
  // count_[1] is the high word of the bit count. For the 3-byte message "abc" the count is 24, so
  // bits ends in 0x18 after seven zero bytes.
  StoreBE32(bits, count_[1]);
  StoreBE32(bits + 4, count_[0]);
  PadBlocks(count_, buffer_, bits, [this](const unsigned char* block) { Transform(block); });
  for (int i = 0; i < 8; ++i) StoreBE32(digest_ + 4 * i, state_[i]);
  ResetChain(state_, kSha256Initial, count_);
}

// The pointer leads into the object and its bytes change with the next digest. A second call
// without new data gives the digest of the empty message, since the first one restarted the chain.
const unsigned char* SHA256::Digest() {
  Finish();
  return digest_;
}

const char* SHA256::HexDigest() {
  Finish();
  // The text is built in buffer_, which is free because Finish has restarted the count. The next
  // Update may overwrite it, so callers copy it first. The high half of each byte comes first, and
  // digest_ keeps the binary form.
  for (int i = 0; i < 32; ++i) {
    buffer_[2 * i] = static_cast<unsigned char>(kHexDigits[digest_[i] >> 4]);
    buffer_[2 * i + 1] = static_cast<unsigned char>(kHexDigits[digest_[i] & 15]);
  }
  buffer_[64] = 0;
  return reinterpret_cast<const char*>(buffer_);
}

void SHA256::ExportState(unsigned char* image) const {
  // The image holds the eight chaining words, the low and high count words, then the buffer from
  // offset 40. Its words are little-endian, unlike the big-endian digest. digest_ is not part of
  // it.
  for (int i = 0; i < 8; ++i) StoreLE32(image + 4 * i, state_[i]);
  StoreLE32(image + 32, count_[0]);
  StoreLE32(image + 36, count_[1]);
  std::memcpy(image + 40, buffer_, sizeof buffer_);
}

// Must read exactly the layout that ExportState writes. It replaces the chain, count and pending
// bytes, so Init is not needed before it.
void SHA256::ImportState(const unsigned char* image) {
  for (int i = 0; i < 8; ++i) state_[i] = LoadLE32(image + 4 * i);
  count_[0] = LoadLE32(image + 32);
  count_[1] = LoadLE32(image + 36);
  std::memcpy(buffer_, image + 40, sizeof buffer_);
}

void SHA256::Transform(const unsigned char* block) {
  uint32_t w[16];
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];

  // Message words are big-endian: the bytes 61 62 63 80 load as 0x61626380.
  for (int i = 0; i < 16; ++i) w[i] = LoadBE32(block + 4 * i);
  // Each round writes its new a into the variable named h and its new e into d, so the next line
  // lists the names shifted by one place. After eight rounds every name is back in its own role.
  SHA256_ROUND(a, b, c, d, e, f, g, h, 0, w[0]);
  SHA256_ROUND(h, a, b, c, d, e, f, g, 1, w[1]);
  SHA256_ROUND(g, h, a, b, c, d, e, f, 2, w[2]);
  SHA256_ROUND(f, g, h, a, b, c, d, e, 3, w[3]);
  SHA256_ROUND(e, f, g, h, a, b, c, d, 4, w[4]);
  SHA256_ROUND(d, e, f, g, h, a, b, c, 5, w[5]);
  SHA256_ROUND(c, d, e, f, g, h, a, b, 6, w[6]);
  SHA256_ROUND(b, c, d, e, f, g, h, a, 7, w[7]);
  SHA256_ROUND(a, b, c, d, e, f, g, h, 8, w[8]);
  SHA256_ROUND(h, a, b, c, d, e, f, g, 9, w[9]);
  SHA256_ROUND(g, h, a, b, c, d, e, f, 10, w[10]);
  SHA256_ROUND(f, g, h, a, b, c, d, e, 11, w[11]);
  SHA256_ROUND(e, f, g, h, a, b, c, d, 12, w[12]);
  SHA256_ROUND(d, e, f, g, h, a, b, c, 13, w[13]);
  SHA256_ROUND(c, d, e, f, g, h, a, b, 14, w[14]);
  SHA256_ROUND(b, c, d, e, f, g, h, a, 15, w[15]);

  // Entry n is overwritten with the word for round j + n, so the rounds must run in ascending
  // order. Round 16 builds w[0] from words 0, 1, 9 and 14; round 31 builds w[15] from words 15,
  // 16, 24 and 29, three of which this same pass has just written. SHA256_NEXT changes the window,
  // so SHA256_ROUND may use its w argument only once.
  for (int j = 16; j < 64; j += 16) {
    SHA256_ROUND(a, b, c, d, e, f, g, h, j + 0, SHA256_NEXT(0));
    SHA256_ROUND(h, a, b, c, d, e, f, g, j + 1, SHA256_NEXT(1));
    SHA256_ROUND(g, h, a, b, c, d, e, f, j + 2, SHA256_NEXT(2));
    SHA256_ROUND(f, g, h, a, b, c, d, e, j + 3, SHA256_NEXT(3));
    SHA256_ROUND(e, f, g, h, a, b, c, d, j + 4, SHA256_NEXT(4));
    SHA256_ROUND(d, e, f, g, h, a, b, c, j + 5, SHA256_NEXT(5));
    SHA256_ROUND(c, d, e, f, g, h, a, b, j + 6, SHA256_NEXT(6));
    SHA256_ROUND(b, c, d, e, f, g, h, a, j + 7, SHA256_NEXT(7));
    SHA256_ROUND(a, b, c, d, e, f, g, h, j + 8, SHA256_NEXT(8));
    SHA256_ROUND(h, a, b, c, d, e, f, g, j + 9, SHA256_NEXT(9));
    SHA256_ROUND(g, h, a, b, c, d, e, f, j + 10, SHA256_NEXT(10));
    SHA256_ROUND(f, g, h, a, b, c, d, e, j + 11, SHA256_NEXT(11));
    SHA256_ROUND(e, f, g, h, a, b, c, d, j + 12, SHA256_NEXT(12));
    SHA256_ROUND(d, e, f, g, h, a, b, c, j + 13, SHA256_NEXT(13));
    SHA256_ROUND(c, d, e, f, g, h, a, b, j + 14, SHA256_NEXT(14));
    SHA256_ROUND(b, c, d, e, f, g, h, a, j + 15, SHA256_NEXT(15));
  }

  // 64 rounds are a multiple of eight, so the names match the state words again. The sums wrap
  // modulo 2^32, as the algorithm requires.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}
