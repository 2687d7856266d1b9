// Test inputs for the ZIP writer and its compressor (incompressible bytes,
// text that repeats) and zlib's inflater as the judge of its output.
#pragma once

#include <cstddef>
#include <random>
#include <string>

#include <zlib.h>

namespace testing_support {

// n bytes of a fixed pseudo-random sequence.
inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// n bytes of numbered lines that repeat every 50 lines.
inline std::string RepeatedText(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 50) + " of a page that repeats itself\n";
  s.resize(n);
  return s;
}

// Raw DEFLATE data inflated by zlib; "<invalid>" when zlib rejects it or
// finds it unfinished.
inline std::string InflateRaw(const std::string& data) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return "<invalid>";
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int status = Z_OK;
  while (status == Z_OK) {
    char chunk[65536];
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole ? out : "<invalid>";
}

}  // namespace testing_support
