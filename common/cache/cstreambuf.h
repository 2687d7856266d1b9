// cstreambuf: the stream buffer over an open application data file. It
// undoes the body's scrambling and, from the version that compresses,
// inflates it (zlib format); written output can be scrambled the same way.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <streambuf>

#include "common/cache/wadkeys.h"

// Scrambling runs a ring of 32 bytes K with an index i over the plain bytes
// p: the stored byte is K[i] XOR p, then K[i] += p and i advances modulo 32.
// Both directions feed the ring the plain byte, so a file written from a
// ring reads back with a ring that starts the same.
//
// Modes are switched only at synchronised positions: switching gives the
// bytes read ahead but not yet consumed back to the file, and the next read
// takes them in the new mode. That is exact while bytes map one to one (no
// inflating); once inflating, nothing can be given back and switching only
// drops what was read ahead.
//
// Reading through the buffer raises C005 for a damaged compressed body; put
// the istream into exceptions(badbit) so that the error reaches the caller.
// The descriptor is not owned.
class cstreambuf : public std::streambuf {
 public:
  // Which flag ScrambleOn sets.
  enum class Direction { kReading, kWriting };

  static constexpr size_t kBufferSize = 8192;

  explicit cstreambuf(int fd);
  // Synchronises (never throws), clears the key material and ends any
  // active zlib stream.
  ~cstreambuf() override;
  cstreambuf(const cstreambuf&) = delete;
  cstreambuf& operator=(const cstreambuf&) = delete;

  // Sets the key material the ring starts from; before ScrambleOn.
  void SetKey(const unsigned char (&material)[kWadKeySize]);
  // Synchronises, starts the ring from the key material and scrambles from
  // here on in the given direction.
  void ScrambleOn(Direction direction);
  // Synchronises and inflates what is read from here on.
  void InflateOn();
  // Synchronises, clears the key material and the scrambling flags and ends
  // any active zlib stream: what follows is read plain.
  void End();

 protected:
  int_type underflow() override;
  int_type overflow(int_type c) override;
  // Writes pending output and gives unconsumed input back; 0, or -1 when
  // the file position cannot be moved back.
  int sync() override;

 private:
  // Reads from the file into the raw buffer after the bytes pending there
  // and unscrambles the new bytes; the count read (0 at the end or on a
  // read error, which ends the data).
  size_t FillRaw();
  // Inflates the raw buffer into the data buffer; the count produced.
  // Raises C005 "zlib error %d" on a damaged stream.
  size_t InflateRaw(bool finish);
  // Scrambles and writes the put area to the file; W017 when it fails.
  void WriteOut();
  // Applies the ring to bytes (decoding, or encoding when scrambling).
  void RunRing(unsigned char* bytes, size_t count, bool encode);
  // sync(), raising W017 naming "_lseek" when the unconsumed input cannot
  // be given back (the next read would take the wrong bytes).
  void Synchronise();
  // Ends the zlib stream when one is active.
  void EndInflate();

  int fd_;
  std::unique_ptr<char[]> raw_;
  size_t raw_count_ = 0;
  std::unique_ptr<char[]> data_;
  unsigned char key_[kWadKeySize] = {};
  bool write_scrambling_ = false;
  bool read_scrambling_ = false;
  bool inflating_ = false;
  unsigned char ring_[kWadKeySize] = {};
  uint16_t ring_index_ = 0;
  z_stream zstream_{};
  bool inflate_ended_ = false;  // the zlib stream reached its end
};
