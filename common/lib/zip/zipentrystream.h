// ZipEntryStream: the data of one ZIP entry from its raw bytes, which a
// caller's function hands out in pieces: decrypted with the traditional
// PKWARE encryption when the entry is encrypted (the password checked
// against the header's check byte first), inflated for method 8 and
// copied for method 0, and summed into a CRC-32 as it goes.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/lib/zip/zipcrypt.h"

namespace zip {

class ZipEntryStream {
 public:
  // Raw bytes of the entry into a buffer: the count, 0 at their end,
  // negative on a read error.
  using RawReader = std::function<int(unsigned char* buffer, unsigned size)>;

  // What the stream needs to know of its entry.
  struct Entry {
    uint16_t method = 0;
    bool encrypted = false;
    // The byte the decrypted header must end with.
    unsigned char check = 0;
  };

  ZipEntryStream();
  ~ZipEntryStream();
  ZipEntryStream(const ZipEntryStream&) = delete;
  ZipEntryStream& operator=(const ZipEntryStream&) = delete;

  // Starts an entry; a result code: 0, kUnzipPassword for a missing or
  // wrong password, kZipFlateError for a method it cannot read or raw data
  // that cannot be read.
  uint32_t Begin(const Entry& entry, const std::string* password, RawReader reader);

  // Up to size bytes of data into out, *got of them; fewer only at the end
  // of the data. A result code: 0 or kZipFlateError.
  uint32_t Read(unsigned char* out, size_t size, size_t* got);

  // The CRC-32 of the data read so far.
  uint32_t Crc() const { return crc_; }

 private:
  // Fills the input from the raw reader; false on a read error.
  bool Refill();

  RawReader reader_;
  uint16_t method_ = 0;
  std::optional<ZipCryptKeys> keys_;
  std::unique_ptr<unsigned char[]> input_;
  size_t input_at_ = 0;
  size_t input_length_ = 0;
  bool raw_done_ = false;
  bool ended_ = false;
  z_stream inflater_{};
  bool inflating_ = false;
  uint32_t crc_ = 0;
};

}  // namespace zip
