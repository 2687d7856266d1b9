// Blowfish: the engine's own Blowfish cipher object and its password hash.
//
// The object enciphers in chained mode (each block is combined with the
// previous ciphertext block, as in CBC) and keeps the chaining value between
// calls. A block is 8 bytes read as two little-endian 32-bit words (left =
// bytes 0 to 3). Its key schedule runs every block encryption through the
// chaining value too, so keys, ciphertexts and stored password hashes differ
// from those of the published Blowfish and of other bcrypt implementations;
// stored hashes depend on every detail here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/gstr.h"

class Blowfish {
 public:
  static constexpr int kSubkeys = 18;
  static constexpr int kSBoxWords = 4 * 256;
  static constexpr int kStateWords = kSubkeys + kSBoxWords;
  static constexpr size_t kBlockSize = 8;
  static constexpr size_t kSaltSize = 16;
  // The password hash's cost range in eighths of a doubling. Costs from
  // kRefusedCost on are refused: the engine itself writes at most a cost
  // worth two minutes of hashing (about 170 on current processors), and a
  // stored hash of a higher cost, hostile or damaged, would hold a password
  // check for an hour or more (cost 247 for hours). 200 leaves room for
  // processors eight times faster.
  static constexpr int kMinCost = 32;
  static constexpr int kMaxCost = 255;
  static constexpr int kRefusedCost = 200;

  // Zeroed subkeys and S-boxes, chaining value 0, no hash text.
  Blowfish();

  // Loads the subkeys and S-boxes with their initial values (pi's digits).
  void InitState();

  // InitState, ExpandKey, then the chaining value 0. An empty key raises
  // W023.
  void SetKey(const void* key, size_t length);

  // The chaining value: 0, then the first min(length, 8) bytes (little-endian
  // words, left first).
  void SetIV(const void* bytes, size_t length);

  // One block in place, chained: the block is combined with the chaining
  // value, enciphered, and becomes the new chaining value.
  void EncryptBlock(uint32_t& left, uint32_t& right);
  // The inverse: deciphered, combined with the chaining value, and the input
  // block becomes the new chaining value.
  void DecryptBlock(uint32_t& left, uint32_t& right);

  // Enciphers length bytes into destination (which may be source) and
  // returns PaddedLength(length): the last block is completed with zero
  // bytes, so destination must hold that many.
  size_t Encrypt(const void* source, void* destination, size_t length);

  // Deciphers the whole blocks of length bytes into destination (which may
  // be source); a trailing partial block is neither read nor written.
  // Returns source.
  const void* Decrypt(const void* source, void* destination, size_t length);

  // n rounded up to a multiple of 8.
  static size_t PaddedLength(size_t n) { return (n + kBlockSize - 1) / kBlockSize * kBlockSize; }

  // The key schedule: the subkeys XORed with the key bytes (cyclically, as
  // big-endian words), then all subkeys and S-box words replaced pairwise by
  // successive chained encryptions of a running block starting at zero. An
  // empty key raises W023.
  void ExpandKey(const void* key, size_t length);

  // The salted key schedule of the password hash: as ExpandKey, but two salt
  // words (big-endian, the salt used cyclically 8 bytes at a time, from its
  // start again for the S-boxes) are XORed into the running block before
  // each encryption. An empty key or salt raises W023.
  void ExpandKeySalted(const void* salt, size_t salt_length, const void* key, size_t length);

  // The password hash of the NUL-terminated key with a 16-byte salt: 56
  // Base64 characters of a 42-byte record (0, the cost, the salt, the
  // enciphered "OrpheanBeholderScryDoubt"). The cost is clamped to
  // kMinCost..kMaxCost and gives trunc(2^(cost/8)) rounds; a clamped cost of
  // kRefusedCost or more raises W030 instead of running for hours. The text
  // is also kept as hash_text.
  const GStr& BCryptHash(const char* key, const unsigned char* salt, int cost);

 protected:
  // The 16 rounds on a block, without the chaining value.
  void Encipher(uint32_t& left, uint32_t& right) const;
  void Decipher(uint32_t& left, uint32_t& right) const;
  // The subkeys XORed with the key bytes used cyclically as big-endian words.
  void XorSubkeys(const unsigned char* key, size_t length);

  uint32_t P[kSubkeys];
  uint32_t S[kSBoxWords];  // S0[0..255], S1, S2, S3 one after the other
  uint32_t chain[2];       // left, right
  GStr hash_text;

 private:
  uint32_t F(uint32_t x) const;
};

// The initial subkeys followed by the four S-boxes: the first words of the
// fractional hexadecimal digits of pi.
extern const uint32_t kBlowfishPiWords[Blowfish::kStateWords];
