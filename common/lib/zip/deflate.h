// The ZIP writer's own raw-DEFLATE compressor (RFC 1951 data without a zlib
// header or trailer): hash chains with lazy matching at level 5, Huffman
// trees built per block and a per-block choice of stored, fixed-code and
// dynamic-code blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zip {

// Fills a buffer with up to the asked number of bytes; returns how many it
// gave, 0 or -1 at the end of the source.
using DeflateSource = std::function<long(unsigned char* buffer, size_t size)>;
// Takes the bytes of the output buffer; false when they could not be written.
using DeflateSink = std::function<bool(const unsigned char* bytes, size_t size)>;

// Deflater: the compressor's state (window, hash chains, symbol buffers,
// frequency tables, output buffer), made once per archive and reused for
// every entry so that the large tables are allocated once.
class Deflater {
 public:
  Deflater();
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses one entry from source to sink. True with the compressed length
  // in *compressed; false when the sink refused bytes or an internal check
  // failed (then Error() names the check).
  bool Compress(const DeflateSource& source, const DeflateSink& sink, uint64_t* compressed);

  // The text of the failed internal check of the last entry; empty while all
  // is well.
  const std::string& Error() const { return error_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string error_;
};

}  // namespace zip
