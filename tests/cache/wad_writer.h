// A writer of application data files for tests, fuzz targets and
// benchmarks (the engine itself only reads them): three header lines, the
// version and "@", the body scrambled through cstreambuf (deflated first
// from version 21 on; for version 20 the byte before the end line and the
// end line stay plain), and the checksum. Every part can be set, so that
// damaged files can be made as well.
#pragma once

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/md5.h"
#include "common/cache/cacheobj.h"
#include "common/cache/cstreambuf.h"
#include "common/cache/wadkeys.h"
#include "platform/unique_fd.h"

namespace testing_support {

// One record: its tag and what follows the tag's ":".
struct WadRecord {
  std::string tag;
  std::string bytes;
};

// The record of an object, as its kind writes it.
inline WadRecord RecordOf(const std::string& tag, GCacheObj& obj) {
  std::ostringstream out;
  obj.Write(out);
  return {tag, out.str()};
}

// The parts of a file, each as its bytes.
struct WadFile {
  std::string header = "Fennor test application\nmade by the test writer\nthird line\n";
  int version = 34;
  std::string version_marker = "@";
  std::string version_rest = " test build\n";
  // The information lines of versions above 20, each ended by "\n".
  std::string info = "shop\n2026-03-04 05:06:07\nbuildhost\nbuilder\n3.2.13\n";
  // The object count; empty: the number of records.
  std::string count;
  std::string count_marker = "@";
  std::vector<WadRecord> records;
  char separator = '\n';
  char before_end = '\n';
  std::string end_line = "--WAD::END--\n";
  // With plain_body set, this is the whole body as the reader sees it
  // (after the version's "@" up to the end line) instead of the parts.
  bool plain_body = false;
  std::string body;
};

// The body as the reader sees it, up to and including the last separator.
inline std::string ScrambledPart(const WadFile& wad) {
  std::string body = wad.version_rest;
  if (wad.version > 20) body += wad.info;
  body += wad.count.empty() ? std::to_string(wad.records.size()) : wad.count;
  body += wad.count_marker;
  for (const WadRecord& record : wad.records) {
    body += record.tag + ":" + record.bytes;
    body += wad.separator;
  }
  return body;
}

// The zlib form (RFC 1950) of bytes.
inline std::string Deflated(const std::string& bytes) {
  uLongf length = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(bytes.data()),
                static_cast<uLong>(bytes.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(length);
  return out;
}

// The lower-case MD5 of the checksum salt followed by bytes.
inline std::string WadChecksum(const std::string& bytes) {
  GMD5 md5(kWadChecksumSalt, static_cast<long>(kWadChecksumSaltLength));
  md5.Update(bytes.data(), static_cast<long>(bytes.size()));
  return md5.HexDigest();
}

// An anonymous in-memory file holding bytes, positioned at its start.
inline platform::UniqueFd MemoryFile(const std::string& bytes) {
  platform::UniqueFd fd(::memfd_create("wad", 0));
  if (fd.get() < 0 || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    throw std::runtime_error("memory file failed");
  }
  return fd;
}

// The whole file: its bytes with the checksum at the end.
inline std::string WadBytes(const WadFile& wad) {
  const platform::UniqueFd fd = MemoryFile("");
  {
    cstreambuf buffer(fd.get());
    std::ostream out(&buffer);
    out.exceptions(std::ios::badbit);
    out << wad.header << wad.version << wad.version_marker;
    buffer.SetKey(kWadKeyMaterial);
    buffer.ScrambleOn(cstreambuf::Direction::kWriting);
    const std::string tail = std::string(1, wad.before_end) + wad.end_line;
    if (wad.plain_body) {
      out << (wad.version > 20 ? Deflated(wad.body) : wad.body);
    } else if (wad.version > 20) {
      out << Deflated(ScrambledPart(wad) + tail);
    } else {
      out << ScrambledPart(wad);
      buffer.End();
      out << tail;
    }
  }
  std::string bytes;
  char piece[65536];
  ::lseek(fd.get(), 0, SEEK_SET);
  for (ssize_t got; (got = ::read(fd.get(), piece, sizeof piece)) > 0;) bytes.append(piece, static_cast<size_t>(got));
  return bytes + WadChecksum(bytes);
}

}  // namespace testing_support
