// What the file-area and temporary-file built-ins share: the two path
// validators, the place a valid path names beneath its base directory, the
// quota accounting of the writers, file times from a datetime, the byte
// range reader, the file-information record and the R codes they raise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/errmsg.h"
#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "platform/beneath.h"

// A path one of the validators accepted: its full text, the directory the
// calls go beneath, held open, with the path relative to it (a file-area
// path: its parent directory and its last part; a temporary name: the
// effective temporary directory and the rest of the name), and the path of
// the file-area root or temporary directory.
struct RfsPlace {
  GStr full;
  std::string base_path;
  std::shared_ptr<const platform::BeneathBase> base;
  std::string relative;
};

// The file-area path validator: the full path, or an empty text with a new
// R001..R005 in error. Never throws for a bad path.
GStr validate_path(GStr path, refptr<GErrMsg>& error);
// The temporary-file validator: the full name, or an empty text with R004
// or R014 in error (R013 is raised when there is no temporary directory).
GStr validate_tmpfile(GStr name, refptr<GErrMsg>& error);

// The file-area validator giving the place: false with the error set.
bool ValidateRfsPlace(const GStr& path, RfsPlace* place, refptr<GErrMsg>& error);
// The validators, with a failure thrown (W001 "error" when a validator gave
// no error).
RfsPlace ValidRfsPlace(const GStr& path);
RfsPlace ValidTmpPlace(const GStr& name);
[[noreturn]] void RaiseValidationError(const refptr<GErrMsg>& error);

// The quota that sets no limit (and keeps no account).
inline constexpr uint32_t kRfsNoLimit = 0xFFFFFFFF;

// The file-area root without a trailing "/" (empty: no file area) and the
// quota.
std::string RfsRoot();
uint32_t RfsQuota();
// R010 when the area is read-only (quota 0).
void CheckRfsWritable();
// The quota check of a writer adding bytes to place (replacing its file
// when !append): the usage the write will leave; R006 when it would pass
// the quota. No check, and the usage unchanged, without a limit.
uint32_t RfsQuotaAfterWrite(const RfsPlace& place, uint64_t bytes, bool append);
// Stores the usage a finished write left (nothing without a limit).
void RfsStoreUsage(uint32_t usage);

// Unix time of a datetime argument read as local time with the offset in
// force at that instant.
int64_t FileTimeOfArg(const ZenItem& value);

// The offset and length arguments of the range readers (offset default 0,
// length default -1: to the end).
struct ByteRange {
  int32_t offset = 0;
  int32_t length = -1;
};
ByteRange ByteRangeOfArgs(const ZenItem& args);

// Reads the byte range of place, handing the bytes to sink in pieces of at
// most piece bytes; for_value checks first that the whole range fits a
// value (W037). R007 naming shown when the file cannot be opened. Returns
// false when the file ended early (the caller raises ShortRead after
// using what it got); the file is closed when this returns.
bool ReadByteRange(const RfsPlace& place, const GStr& shown, ByteRange range, size_t piece, bool for_value,
                   const std::function<void(std::string_view)>& sink);
// W001 "bytes_left == 0": the file was shorter than its length.
[[noreturn]] void RaiseShortRead();

// The hexadecimal MD5 or SHA-256 digest of the byte range (sha256 picks).
GStr DigestOfRange(const RfsPlace& place, const GStr& shown, ByteRange range, bool sha256);

// The file-information record of place in result (undef when it cannot be
// read); utc chooses UTC times.
void SetFileRecord(ZenItem& result, const RfsPlace& place, bool utc);

// Makes result a binary of the byte range of place and traces its length
// on the caller's scope; W001 after the result was set when the file ended
// early.
void ReadRangeInto(ZenItem& result, const RfsPlace& place, const GStr& shown, ByteRange range, GTraceScope& trace);

// Opens place for writing without changing its content (created when
// missing) and sets its modification time to t; R007 naming shown.
void TouchPlace(const RfsPlace& place, const GStr& shown, int64_t t);

// A file size as the records give it: 4294967295 for 4 GB or more.
uint32_t SaturatedFileSize(uint64_t bytes);
// Adds a datetime item of Unix time t (UTC or local) under name.
void AddFileTimeItem(ZenItem& list, const char* name, int64_t t, bool utc);

// R007 for a file that cannot be opened, with the system's text.
[[noreturn]] void RaiseOpenError(const GStr& file, unsigned error);

// The full path of a file the archive writer opens by name, for a valid
// place: R007 naming shown when something is there that the calls beneath
// the base cannot reach (a symbolic link), so that the writer never follows
// it; a missing file is left to the writer.
GStr ZipFileOfPlace(const RfsPlace& place, const GStr& shown);

// R005 naming shown unless place is a regular file reached beneath its
// base: the archive an unzip reads (missing, a directory or a link).
void CheckArchivePlace(const RfsPlace& place, const GStr& shown);

// The bytes of argument i: a binary's bytes, or the text of any other
// value (kept in holder).
std::string_view FileDataOfArg(const ZenItem& args, int i, GStr& holder);
