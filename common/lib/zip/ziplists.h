// What the archive built-ins share: names between the ANSI and the OEM
// code page, the entry checks and errors of the zip family, a reader
// handle closed with its owner, and the two archive procedures that the
// file-area and temporary-file built-ins call: building an archive from a
// list of files, and unpacking an archive into files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/base/zendata.h"
#include "common/lib/zip/ziphandle.h"

class GDateTime;

namespace zip {

// An entry name as the archive holds it (OEM code page) from a page's text
// (ANSI code page), and back.
GStr ZipNameToOem(const GStr& name);
GStr ZipNameFromOem(const GStr& name);

// W022 for a failed writer or reader step: zlibfunc, the result code (1
// for the open failures: the most recent result) and the library's text
// for it.
[[noreturn]] void RaiseZipWriterError(const char* zlibfunc, uint32_t code);
[[noreturn]] void RaiseZipReaderError(const char* zlibfunc, uint32_t code);

// S044: entry number (from 1) of a list has the item name missing or wrong
// ("[sublist]": the entry is not a list).
[[noreturn]] void RaiseZipEntryError(int number, const char* name);

// The entry's "tstamp" as seconds since 1970 (taken as local time), or
// fallback when there is none; S044 when it is there but no datetime.
int64_t ZipEntryTime(const ZenItem& entry, int number, int64_t fallback);

// A reader handle that CloseZipReader ends.
struct ZipReaderCloser {
  void operator()(ZipHandleRecord* handle) const;
};
using UniqueZipReader = std::unique_ptr<ZipHandleRecord, ZipReaderCloser>;

// The checked full path of a file an entry names, as the caller's validator
// gives it (its failure thrown as it made it).
using ZipFileValidator = std::function<GStr(const GStr& file)>;

// Builds the archive at path from the entries ("file", "name", "tstamp");
// a password is used when it is not empty. On failure the archive file is
// deleted and the error thrown on.
void ZipFileList(const GStr& path, const ZenItem& entries, const GStr& password, const ZipFileValidator& validate);

// How the directory procedure places an entry: the target it is written to
// (relative to the base directory, or absolute inside it) and the "file"
// it reports.
struct UnzipTargetRule {
  std::function<GStr(const GStr& name)> target;
  std::function<GStr(const GStr& name, const GStr& target)> reported;
};

// Unpacks the archive at path into files beneath base, with the password
// when one is given; directory entries are not made by themselves. Stops
// with W022 "UnzipItem" when the bytes written pass budget: every file and
// directory the call made is removed again and result is an empty list.
// Otherwise result becomes the list of the entries written.
void UnzipToDirectory(ZenItem& result, const GStr& path, const GStr* password, const GStr& base,
                      const UnzipTargetRule& rule, uint64_t budget);

}  // namespace zip
