// Test inputs for the ZIP writer and its compressor (incompressible bytes,
// text that repeats), an archive built byte by byte for the reader, and
// zlib's inflater as the judge of the compressor's output.
#pragma once

#include <cstddef>
#include <cstdint>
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

// A classic archive (no ZIP64) of `entries` stored entries named
// "e<number>.txt", entry i holding the text of its number; the end record
// states `stated` entries in its 16-bit fields, as a writer that lets the
// count wrap past 65,535 does.
inline std::string StoredArchive(uint32_t entries, uint32_t stated) {
  const auto put = [](std::string* bytes, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  std::string local;
  std::string directory;
  for (uint32_t i = 0; i < entries; ++i) {
    const std::string name = "e" + std::to_string(i) + ".txt";
    const std::string data = std::to_string(i);
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                     static_cast<uInt>(data.size())));
    const uint32_t offset = static_cast<uint32_t>(local.size());
    local += "PK\x03\x04";
    put(&local, 10, 2), put(&local, 0, 2), put(&local, 0, 2), put(&local, 0, 2), put(&local, 0x21, 2);
    put(&local, crc, 4), put(&local, static_cast<uint32_t>(data.size()), 4);
    put(&local, static_cast<uint32_t>(data.size()), 4), put(&local, static_cast<uint32_t>(name.size()), 2);
    put(&local, 0, 2);
    local += name + data;
    directory += "PK\x01\x02";
    put(&directory, 10, 2), put(&directory, 10, 2), put(&directory, 0, 2), put(&directory, 0, 2);
    put(&directory, 0, 2), put(&directory, 0x21, 2), put(&directory, crc, 4);
    put(&directory, static_cast<uint32_t>(data.size()), 4), put(&directory, static_cast<uint32_t>(data.size()), 4);
    put(&directory, static_cast<uint32_t>(name.size()), 2), put(&directory, 0, 2), put(&directory, 0, 2);
    put(&directory, 0, 2), put(&directory, 0, 2), put(&directory, 0, 4), put(&directory, offset, 4);
    directory += name;
  }
  std::string archive = local + directory + "PK\x05\x06";
  put(&archive, 0, 4), put(&archive, stated & 0xFFFF, 2), put(&archive, stated & 0xFFFF, 2);
  put(&archive, static_cast<uint32_t>(directory.size()), 4), put(&archive, static_cast<uint32_t>(local.size()), 4);
  put(&archive, 0, 2);
  return archive;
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
