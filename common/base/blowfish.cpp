// The engine's chained Blowfish cipher, its two key schedules and the
// password hash built on them.
#include "common/base/blowfish.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/base/byteorder.h"
#include "common/base/codecs.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"

namespace {

// The 24-byte text the password hash enciphers.
constexpr char kHashText[] = "OrpheanBeholderScryDoubt";
// 24 bytes of text make 3 blocks of 8. The record size in BCryptHash follows from this count.
constexpr int kHashBlocks = 3;
constexpr int kHashPasses = 64;

// Raises W023 for a key (or salt) without bytes, which the cyclic key
// schedule cannot use.
[[noreturn]] void ThrowEmptyKey(const char* func) {
  refptr<GErrMsg> message = new GErrMsg('W', 23);
  message->SetParam("func", func);
  throw new GFuncExc(message.get());
}

// Raises W030 for a password-hash cost at or above the refused limit.
[[noreturn]] void ThrowRefusedCost(int cost, int line) {
  refptr<GErrMsg> message = new GErrMsg('W', 30);
  message->SetParam("func", "BCryptHash");
  message->SetParam("file", "blowfish.cpp");
  // The caller passes its own __LINE__, so the message names the place of the check and not this
  // helper.
  message->SetParamInt("line", line);
  message->SetParam("expr", GStr::Printf("cost %d < %d", cost, Blowfish::kRefusedCost));
  throw new GFuncExc(message.get());
}

}  // namespace

Blowfish::Blowfish() : P{}, S{}, chain{0, 0} {}

void Blowfish::InitState() {
  // The table holds the 18 subkeys first and the 1024 S-box words after them. The chaining value
  // is not touched here.
  std::memcpy(P, kBlowfishPiWords, sizeof P);
  std::memcpy(S, kBlowfishPiWords + kSubkeys, sizeof S);
}

void Blowfish::SetKey(const void* key, size_t length) {
  InitState();
  ExpandKey(key, length);
  // ExpandKey encrypts through the chaining value and leaves its last block there, so the reset
  // has to come last. For the same reason SetIV belongs after SetKey, which would wipe it.
  chain[0] = chain[1] = 0;
}

void Blowfish::SetIV(const void* bytes, size_t length) {
  unsigned char block[kBlockSize] = {};
  // Missing bytes stay zero and bytes past the eighth are ignored: 01 02 03 gives left 0x00030201
  // and right 0.
  if (length) std::memcpy(block, bytes, std::min(length, kBlockSize));
  chain[0] = LoadLE32(block);
  chain[1] = LoadLE32(block + 4);
}

uint32_t Blowfish::F(uint32_t x) const {
  return ((S[x >> 24] + S[256 + ((x >> 16) & 255)]) ^ S[512 + ((x >> 8) & 255)]) + S[768 + (x & 255)];
}

void Blowfish::Encipher(uint32_t& left, uint32_t& right) const {
  uint32_t l = left;
  uint32_t r = right;
  // Each pass does two rounds with the halves in exchanged roles, which saves a swap. The loop
  // uses P[0] to P[15], leaving P[16] and P[17] for the crossed assignment at the end.
  for (int i = 0; i < 16; i += 2) {
    l ^= P[i];
    r ^= F(l);
    r ^= P[i + 1];
    l ^= F(r);
  }
  left = r ^ P[17];
  right = l ^ P[16];
}

void Blowfish::Decipher(uint32_t& left, uint32_t& right) const {
  uint32_t l = left;
  uint32_t r = right;
  // The subkeys run backwards, P[17] down to P[2], and P[0] and P[1] close the block, undoing
  // Encipher step by step.
  for (int i = 17; i > 1; i -= 2) {
    l ^= P[i];
    r ^= F(l);
    r ^= P[i - 1];
    l ^= F(r);
  }
  left = r ^ P[0];
  right = l ^ P[1];
}

void Blowfish::EncryptBlock(uint32_t& left, uint32_t& right) {
  left ^= chain[0];
  right ^= chain[1];
  Encipher(left, right);
  chain[0] = left;
  chain[1] = right;
}

void Blowfish::DecryptBlock(uint32_t& left, uint32_t& right) {
  // Decipher overwrites both words, but the ciphertext is still needed as the next chaining value.
  const uint32_t in_left = left;
  const uint32_t in_right = right;
  Decipher(left, right);
  left ^= chain[0];
  right ^= chain[1];
  chain[0] = in_left;
  chain[1] = in_right;
}

size_t Blowfish::Encrypt(const void* source, void* destination, size_t length) {
  const auto* in = static_cast<const unsigned char*>(source);
  auto* out = static_cast<unsigned char*>(destination);
  for (size_t pos = 0; pos < length; pos += kBlockSize) {
    unsigned char block[kBlockSize] = {};
    // Only the bytes left are read: with length 13 the second pass copies 5, keeps 3 zeros and
    // still writes 8, so 16 are returned. A text cut over several calls gives the same ciphertext
    // only if each piece but the last is a multiple of 8 long.
    std::memcpy(block, in + pos, std::min(kBlockSize, length - pos));
    uint32_t left = LoadLE32(block);
    uint32_t right = LoadLE32(block + 4);
    EncryptBlock(left, right);
    StoreLE32(out + pos, left);
    StoreLE32(out + pos + 4, right);
  }
  return PaddedLength(length);
}

const void* Blowfish::Decrypt(const void* source, void* destination, size_t length) {
  const auto* in = static_cast<const unsigned char*>(source);
  auto* out = static_cast<unsigned char*>(destination);
  for (size_t pos = 0; pos + kBlockSize <= length; pos += kBlockSize) {
    uint32_t left = LoadLE32(in + pos);
    uint32_t right = LoadLE32(in + pos + 4);
    DecryptBlock(left, right);
    StoreLE32(out + pos, left);
    StoreLE32(out + pos + 4, right);
  }
  return source;
}

void Blowfish::XorSubkeys(const unsigned char* key, size_t length) {
  size_t index = 0;
  // The key position runs on from word to word, so "abc" gives "abca", then "bcab". The 18 words
  // take 72 bytes, and later key bytes have no effect. Callers must rule out length 0 first.
  for (uint32_t& subkey : P) {
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
      word = (word << 8) | key[index];
      index = (index + 1) % length;
    }
    subkey ^= word;
  }
}

void Blowfish::ExpandKey(const void* key, size_t length) {
  if (length == 0) ThrowEmptyKey("Blowfish::ExpandKey");
  XorSubkeys(static_cast<const unsigned char*>(key), length);
  uint32_t left = 0;
  uint32_t right = 0;
  // Each pair is stored before the next encryption, which already works with it, so the order of
  // the loops and the pairwise steps shape the result. One schedule costs 9 + 512 = 521 block
  // encryptions.
  for (int i = 0; i < kSubkeys; i += 2) {
    EncryptBlock(left, right);
    P[i] = left;
    P[i + 1] = right;
  }
  for (int i = 0; i < kSBoxWords; i += 2) {
    EncryptBlock(left, right);
    S[i] = left;
    S[i + 1] = right;
  }
}

void Blowfish::ExpandKeySalted(const void* salt, size_t salt_length, const void* key, size_t length) {
  if (length == 0 || salt_length == 0) ThrowEmptyKey("Blowfish::ExpandKeySalted");
  XorSubkeys(static_cast<const unsigned char*>(key), length);
  const auto* salt_bytes = static_cast<const unsigned char*>(salt);
  // The salt's big-endian word at a position, its bytes taken cyclically.
  auto salt_word = [&](size_t position) {
    uint32_t word = 0;
    for (size_t i = 0; i < 4; ++i) word = (word << 8) | salt_bytes[(position + i) % salt_length];
    return word;
  };
  uint32_t left = 0;
  uint32_t right = 0;
  // Two salt words into the running block, one chained encryption, the
  // result into the next two words of table; the salt restarts per table.
  auto fill = [&](uint32_t* table, int words) {
    // P takes 9 steps, so with a 16-byte salt a position carried over would start the S-boxes at
    // salt byte 8 instead of 0.
    size_t position = 0;
    for (int i = 0; i < words; i += 2) {
      left ^= salt_word(position);
      right ^= salt_word(position + 4);
      EncryptBlock(left, right);
      table[i] = left;
      table[i + 1] = right;
      position = (position + kBlockSize) % salt_length;
    }
  };
  // The running block carries over from P to S, and the S-boxes are filled with the finished
  // subkeys.
  fill(P, kSubkeys);
  fill(S, kSBoxWords);
}

const GStr& Blowfish::BCryptHash(const char* key, const unsigned char* salt, int cost) {
  cost = std::clamp(cost, kMinCost, kMaxCost);
  // The check follows the clamp, so a cost of 300 is reported as 255.
  if (cost >= kRefusedCost) ThrowRefusedCost(cost, __LINE__);
  // Cost 40 gives 2^5 = 32 rounds, and cost 44 gives 2^5.5, cut to 45.
  const auto rounds = static_cast<uint64_t>(std::exp2(cost / 8.0));
  // An empty key is used as its terminating NUL.
  const size_t key_length = std::max<size_t>(std::strlen(key), 1);

  InitState();
  ExpandKeySalted(salt, kSaltSize, key, key_length);
  for (uint64_t round = 0; round < rounds; ++round) {
    // Key first, then salt: the other order would give different hashes. Each round runs two full
    // schedules.
    ExpandKey(key, key_length);
    ExpandKey(salt, kSaltSize);
  }

  uint32_t words[2 * kHashBlocks];
  for (int i = 0; i < 2 * kHashBlocks; ++i) words[i] = LoadLE32(reinterpret_cast<const unsigned char*>(kHashText) + 4 * i);
  for (int pass = 0; pass < kHashPasses; ++pass) {
    // The chaining value runs on from the key schedule through all blocks and passes, so each
    // block depends on those before it.
    for (int block = 0; block < kHashBlocks; ++block) EncryptBlock(words[2 * block], words[2 * block + 1]);
  }

  unsigned char record[2 + kSaltSize + 4 * 2 * kHashBlocks];
  record[0] = 0;
  // The clamped cost is stored, which fits a byte. With the salt after it, the record carries what
  // is needed to compute the hash again from a password.
  record[1] = static_cast<unsigned char>(cost);
  std::memcpy(record + 2, salt, kSaltSize);
  for (int i = 0; i < 2 * kHashBlocks; ++i) StoreLE32(record + 2 + kSaltSize + 4 * i, words[i]);
  hash_text = Base64Encode(record, sizeof record, false);
  // The reference is to the member, so the next call on this object replaces the text.
  return hash_text;
}
