// GMD5: the engine's own MD5 digest (RFC 1321), used for entity tags,
// checksums of files and data, password forms and the MD5 built-ins. Data is
// added in any number of pieces; finishing yields the digest and starts a
// fresh computation. The working state can be saved to and loaded from a
// fixed 88-byte image so that a computation can travel between calls.
#pragma once

#include <cstdint>

class GMD5 {
 public:
  // Size of the state image: 4 state words, 2 count words, 64 buffer bytes.
  static constexpr int kStateSize = 88;

  // A fresh context fed with data; a negative length means the data is a
  // NUL-terminated text. Without data the context is simply fresh.
  explicit GMD5(const void* data = nullptr, long length = 0);

  // Starts a new computation.
  void Init();

  // Adds bytes; a negative length means a NUL-terminated text. Whole 64-byte
  // blocks are processed straight from data; only a partial block is kept.
  void Update(const void* data, long length);

  // Finishes: the 16 raw digest bytes, valid until the next finish or the
  // object's end. The context starts a new computation.
  const unsigned char* Digest();

  // Finishes: 32 lower-case hexadecimal characters, NUL-terminated, valid
  // until the next finish or the object's end. The context starts anew.
  const char* HexDigest();

  // Finishes as HexDigest and compares the result with text without regard
  // to case. The context starts anew.
  bool CompareHex(const char* text);

  // Writes the working state as kStateSize bytes: the four chaining words,
  // the bit count (low word, high word), all 32-bit words little-endian,
  // then the 64-byte block buffer.
  void ExportState(unsigned char* image) const;

  // Loads a working state written by ExportState. Any kStateSize bytes form
  // a usable state.
  void ImportState(const unsigned char* image);

 private:
  void Finish();
  void Transform(const unsigned char* block);

  uint32_t state_[4];
  uint32_t count_[2];  // bits added: low word, high word
  unsigned char buffer_[64];
  unsigned char result_[33];  // raw digest or hexadecimal text
};
