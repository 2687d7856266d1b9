// Reading ZIP archives from a file or from memory: a handle made by OpenZip
// or OpenZipMemory describes the archive and its entries (GetZipItem) and
// unpacks an entry into a file beneath its base directory (UnzipItem) or
// into a caller's buffer piece by piece (UnzipItemMemory). Every operation
// answers a result code of ziphandle.h, or one of the reader's own below,
// and records it as the calling thread's last reader result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/lib/zip/ziphandle.h"

namespace zip {

// The reader's own result codes; the negative ones are those of the unzip
// interface, passed through.
inline constexpr uint32_t kUnzipPassword = 0x1000;
inline constexpr uint32_t kUnzipBudget = 0x90000;
inline constexpr uint32_t kUnzipEndOfList = static_cast<uint32_t>(-100);
inline constexpr uint32_t kUnzipParam = static_cast<uint32_t>(-102);
inline constexpr uint32_t kUnzipBadZip = static_cast<uint32_t>(-103);
inline constexpr uint32_t kUnzipInternal = static_cast<uint32_t>(-104);
inline constexpr uint32_t kUnzipCrc = static_cast<uint32_t>(-105);
inline constexpr uint32_t kUnzipBadPassword = static_cast<uint32_t>(-106);

// The longest entry name kept (longer ones are cut), without its zero.
inline constexpr size_t kZipEntryNameMax = 259;

// ZipEntry: what GetZipItem tells of the archive (index -1: the number of
// entries in index) or of one entry. Times are Windows file times (100 ns
// since 1601, UTC); attributes are the Windows bits (1 read-only, 2 hidden,
// 4 system, 16 directory, 32 archive).
struct ZipEntry {
  int32_t index = 0;
  char name[kZipEntryNameMax + 1] = {};
  uint32_t attributes = 0;
  uint64_t access_time = 0;
  uint64_t creation_time = 0;
  uint64_t write_time = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
};

// Opens an archive file, or length bytes of memory (which must outlive the
// handle), with an optional password. Null with the last result 512 when
// the archive cannot be opened or its directory cannot be read.
HZIP OpenZip(const std::string& path, const char* password);
HZIP OpenZipMemory(const void* bytes, size_t length, const char* password);

// Describes the archive (index -1) or entry index.
uint32_t GetZipItem(HZIP handle, int index, ZipEntry* entry);

// The directory that relative targets of UnzipItem lie in; at open the
// current directory.
uint32_t SetUnzipBaseDir(HZIP handle, const std::string& directory);

// The most bytes that UnzipItem may write into files over the handle's
// life; past it every file and directory the handle's UnzipItem calls
// made is removed (the entry being written among them) and the result is
// kUnzipBudget. Without a call there is no limit.
uint32_t SetUnzipByteBudget(HZIP handle, uint64_t bytes);

// Writes entry index to the target file (a directory entry: makes the
// directory), relative to the base directory. Every directory and file is
// made beneath the base directory, never through a symbolic link; an
// absolute target must lie inside it.
uint32_t UnzipItem(HZIP handle, int index, const std::string& target);

// Reads the next up to size bytes of entry index into buffer: kZipMore
// while more remain, 0 once the entry's stated size has been read whole
// (kUnzipCrc when the data end before it or fail their CRC; for an
// encrypted entry such data, or data that do not inflate, are
// kUnzipPassword: the mark of a wrong password).
uint32_t UnzipItemMemory(HZIP handle, int index, void* buffer, size_t size);

// Closes an open entry, the archive and an owned file, and frees the handle.
uint32_t CloseZipReader(HZIP handle);

// The text of a result code (kZipRecent: of the calling thread's last
// reader result), as FormatZipResult copies it.
size_t FormatUnzipResult(uint32_t code, char* buffer, size_t size);

}  // namespace zip
