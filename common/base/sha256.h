// SHA256: the engine's own SHA-256 digest (FIPS 180-2), used for key
// derivation from pass phrases and the SHA-256 built-ins. Data is added in
// any number of pieces; finishing yields the digest and starts a fresh
// computation. The working state can be saved to and loaded from a fixed
// 112-byte image so that a computation can travel between calls.
#pragma once

#include <cstdint>

class SHA256 {
 public:
  // Size of the state image: 8 state words, 2 count words, the 64-byte block
  // buffer and 8 further bytes of the buffer area.
  static constexpr int kStateSize = 112;

  SHA256() { Init(); }

  // Starts a new computation: the initial hash values, count 0, buffers
  // cleared.
  void Init();

  // Adds bytes; a negative length means a NUL-terminated text; a length of 0
  // does nothing. Whole 64-byte blocks are processed straight from data.
  void Update(const void* data, long length);

  // Init followed by Update, for one-shot use before Digest or HexDigest.
  SHA256& Hash(const void* data, long length);

  // Finishes: the 32 raw digest bytes, valid until the next finish or the
  // object's end. The state starts a new computation.
  const unsigned char* Digest();

  // Finishes: 64 lower-case hexadecimal characters, NUL-terminated, kept in
  // the block buffer, so valid until the object is finished or fed again or
  // destroyed. The state starts a new computation.
  const char* HexDigest();

  // Writes the working state as kStateSize bytes: the eight chaining words,
  // the bit count (low word, high word), all 32-bit words little-endian,
  // then the first 72 bytes of the buffer area.
  void ExportState(unsigned char* image) const;

  // Loads a working state written by ExportState. Any kStateSize bytes form
  // a usable state.
  void ImportState(const unsigned char* image);

 private:
  void Finish();
  void Transform(const unsigned char* block);

  uint32_t state_[8];
  uint32_t count_[2];  // bits added: low word, high word
  unsigned char buffer_[72];  // block buffer; after HexDigest the text
  unsigned char digest_[32];
};
