// The handle of the ZIP library and its result codes: a handle is a record
// {kind, object} that either a writer or a reader owns, and every operation
// answers one of the codes below, whose texts the writer and the reader
// share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zip {

// What a handle holds: kind 2 a writer, kind 1 a reader.
inline constexpr int kZipHandleReader = 1;
inline constexpr int kZipHandleWriter = 2;

// ZipHandleRecord: the handle of an open archive; object is the ZipWriter or
// the reader its kind names.
struct ZipHandleRecord {
  int kind = 0;
  void* object = nullptr;
};
using HZIP = ZipHandleRecord*;

// The object of kind that a handle holds, or null with the result code that
// refuses the handle in *refused (no handle: faulty arguments; the other
// kind: mixing creation and opening).
template <typename Object>
Object* ZipHandleObject(ZipHandleRecord* handle, int kind, uint32_t* refused);

// The result codes.
inline constexpr uint32_t kZipOk = 0;
inline constexpr uint32_t kZipRecent = 1;
inline constexpr uint32_t kZipNoDuplicate = 0x100;
inline constexpr uint32_t kZipNoFile = 0x200;
inline constexpr uint32_t kZipNoAlloc = 0x300;
inline constexpr uint32_t kZipWriteFailed = 0x400;
inline constexpr uint32_t kZipNotFound = 0x500;
inline constexpr uint32_t kZipMore = 0x600;
inline constexpr uint32_t kZipCorrupt = 0x700;
inline constexpr uint32_t kZipReadFailed = 0x800;
inline constexpr uint32_t kZipArgs = 0x10000;
inline constexpr uint32_t kZipNotMemory = 0x20000;
inline constexpr uint32_t kZipMemorySize = 0x30000;
inline constexpr uint32_t kZipPreviousError = 0x40000;
inline constexpr uint32_t kZipEnded = 0x50000;
inline constexpr uint32_t kZipMissize = 0x60000;
inline constexpr uint32_t kZipPartlyUnzipped = 0x70000;
inline constexpr uint32_t kZipMixedKinds = 0x80000;
inline constexpr uint32_t kZipTooManyEntries = 0xA0000;
inline constexpr uint32_t kZipNotInitialised = 0x1000000;
inline constexpr uint32_t kZipSeekUnseekable = 0x2000000;
inline constexpr uint32_t kZipChangedMind = 0x4000000;
inline constexpr uint32_t kZipFlateError = 0x5000000;

// One row of the result texts.
struct ZipResultRow {
  uint32_t code;
  const char* text;
};

inline constexpr ZipResultRow kZipResultRows[] = {
    {kZipOk, "Success"},
    {kZipNoDuplicate, "Culdn't duplicate handle"},
    {kZipNoFile, "Couldn't create/open file"},
    {kZipNoAlloc, "Failed to allocate memory"},
    {kZipWriteFailed, "Error writing to file"},
    {kZipNotFound, "File not found in the zipfile"},
    {kZipMore, "Still more data to unzip"},
    {kZipCorrupt, "Zipfile is corrupt or not a zipfile"},
    {kZipReadFailed, "Error reading file"},
    {kZipArgs, "Caller: faulty arguments"},
    {kZipNotMemory, "Caller: can only get memory of a memory zipfile"},
    {kZipMemorySize, "Caller: not enough space allocated for memory zipfile"},
    {kZipPreviousError, "Caller: there was a previous error"},
    {kZipEnded, "Caller: additions to the zip have already been ended"},
    {kZipMissize, "Zip-bug: the anticipated size turned out wrong"},
    {kZipPartlyUnzipped, "Caller: the file had already been partially unzipped"},
    {kZipMixedKinds, "Caller: mixing creation and opening of zip"},
    {kZipTooManyEntries, "Caller: an archive without ZIP64 holds at most 65535 entries"},
    {kZipNotInitialised, "Zip-bug: internal initialisation not completed"},
    {kZipSeekUnseekable, "Zip-bug: trying to seek the unseekable"},
    {kZipChangedMind, "Zip-bug: tried to change mind, but not allowed"},
    {kZipFlateError, "Zip-bug: an internal error during flation"},
};

// The text of a code (not kZipRecent, which each side resolves to its own
// most recent result first).
inline const char* ZipResultText(uint32_t code) {
  for (const ZipResultRow& row : kZipResultRows)
    if (row.code == code) return row.text;
  return "unknown zip result code";
}

template <typename Object>
Object* ZipHandleObject(ZipHandleRecord* handle, int kind, uint32_t* refused) {
  if (handle == nullptr) {
    *refused = kZipArgs;
    return nullptr;
  }
  if (handle->kind != kind || handle->object == nullptr) {
    *refused = kZipMixedKinds;
    return nullptr;
  }
  return static_cast<Object*>(handle->object);
}

// Copies at most size - 1 characters of text and a terminating zero into
// buffer (when there is one) and returns the text's full length.
inline size_t CopyZipResultText(const char* text, char* buffer, size_t size) {
  const size_t length = std::strlen(text);
  if (buffer != nullptr && size > 0) {
    const size_t n = std::min(length, size - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
  }
  return length;
}

}  // namespace zip
