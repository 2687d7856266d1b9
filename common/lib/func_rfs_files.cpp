// The "rfs" table's file-area built-ins: write, append, touch, read,
// delete, make and remove directories, list, stat and digests of files
// below the file-area root. Every file call goes beneath the root, so that
// neither a name nor a symbolic link leads outside.
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cachehost.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/funcshost.h"
#include "common/lib/func_rfs.h"
#include "common/lib/libtables.h"
#include "common/lib/zip/ziplists.h"
#include "platform/beneath.h"
#include "platform/clock.h"
#include "platform/lasterror.h"

namespace {

// R016 naming the path as given, with the system's text.
[[noreturn]] void RaiseRfsWriteError(const GStr& path, unsigned error) {
  // Win32ErrorText takes a Windows error number, so callers hand over numbers already converted
  // from errno, as WriteAllToStream does.
  FuncError('R', 16).Param("path", path).Param("description", Win32ErrorText(error)).Raise();
}

// Writes all bytes to a stream and flushes them; 0 or the Windows error
// number.
unsigned WriteAllToStream(std::FILE* file, std::string_view bytes) {
  // The bytes go out as one element of bytes.size(), so any short write returns 0 instead of 1.
  // Empty input skips the call, because fwrite of size 0 also returns 0 and would look like a
  // failure.
  if (!bytes.empty() && std::fwrite(bytes.data(), bytes.size(), 1, file) != 1) return platform::ErrnoToWin32(errno);
  // The stream buffers, so a write error such as a full disk may show up only here; without the
  // flush the caller would report success too early.
  if (std::fflush(file) != 0) return platform::ErrnoToWin32(errno);
  return 0;
}

// Replaces the file at place by a file holding bytes: a new file beside it
// is written, given its time and then renamed over the old one, so that a
// failed write leaves the old content whole.
void ReplaceRfsFile(const RfsPlace& place, const GStr& shown, std::string_view bytes, const int64_t* time) {
  std::string temporary;
  unsigned error = 0;
  // CreateBesideBeneath picks the name and hands it back in temporary; the rename and the cleanup
  // below need it.
  platform::UniqueFd file = platform::CreateBesideBeneath(*place.base, place.relative, &temporary, &error);
  if (file.get() < 0) RaiseOpenError(shown, error);
  error = platform::WriteAllBytes(file.get(), bytes);
  // The time is set through the open descriptor before the rename, so the file never stands under
  // its final name with a wrong time.
  if (error == 0 && time) error = platform::SetOpenFileModificationTime(file.get(), *time);
  // The descriptor is given up before the rename; from here on the new file is reached by name
  // only.
  file = platform::UniqueFd(-1);
  if (error == 0) error = platform::RenameBeneath(*place.base, temporary, place.relative);
  if (error != 0) {
    // Each step above runs only while error is 0, so error still holds the first failure. The
    // temporary file is removed before the raise, because nothing else knows its name.
    platform::DeleteBeneath(*place.base, temporary);
    RaiseRfsWriteError(shown, error);
  }
}

// rfs_write and rfs_append: the quota checked, the bytes written (appended
// or replacing the file), the time set when given, the usage updated.
void rfs_write_or_append(ZenItem& result, ZenItem& args, bool append) {
  const GStr path = FuncArgText(args, 0);
  GTraceScope trace(ThreadTracer(), "rfs_write_or_append", "filename='%.128s'", path.c_str());
  // Set before anything can raise, so every failure below leaves false as the result.
  result.SetBool(false);
  const RfsPlace place = ValidRfsPlace(path);
  CheckRfsWritable();
  GStr holder;
  const std::string_view bytes = FileDataOfArg(args, 1, holder);
  // The check comes before the file is opened, so a write over the quota (R006) changes nothing on
  // disk. The value is only a forecast until RfsStoreUsage stores it after the write.
  const uint32_t usage = RfsQuotaAfterWrite(place, bytes.size(), append);
  int64_t time = 0;
  const bool timed = args.GetCountOrNone() >= 3;
  if (timed) time = FileTimeOfArg(FuncArg(args, 2));
  if (append) {
    unsigned error = 0;
    // "ab" creates a missing file, puts the bytes after the existing content, and writes them
    // without newline translation.
    platform::UniqueFile file = platform::OpenBeneath(*place.base, place.relative, "ab", &error);
    if (!file) RaiseOpenError(path, error);
    error = WriteAllToStream(file.get(), bytes);
    if (error != 0) {
      // The error number was taken before this close, so closing cannot change what is reported.
      file.reset();
      RaiseRfsWriteError(path, error);
    }
    if (timed) platform::SetOpenFileModificationTime(file.get(), time);
  } else {
    // A null time pointer tells ReplaceRfsFile to leave the new file's own time alone.
    ReplaceRfsFile(place, path, bytes, timed ? &time : nullptr);
  }
  // Reached only when neither branch raised, so a failed write leaves the stored usage as it was.
  RfsStoreUsage(usage);
  result.SetBool(true);
}

bool RfsWrite(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "rfs_write", "filename='%.128s'", FuncArgText(args, 0).c_str());
  rfs_write_or_append(result, args, false);
  return true;
}

bool RfsAppend(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "rfs_append", "filename='%.128s'", FuncArgText(args, 0).c_str());
  rfs_write_or_append(result, args, true);
  return true;
}

// Without a second argument the time is the current one. The usage is not touched, since
// TouchPlace leaves the content unchanged.
bool RfsTouch(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "rfs_touch", "path='%.128s'", FuncArgText(args, 0).c_str());
  result.SetBool(false);
  const RfsPlace place = ValidRfsPlace(FuncArgText(args, 0));
  CheckRfsWritable();
  const int64_t time = args.GetCountOrNone() >= 2 ? FileTimeOfArg(FuncArg(args, 1)) : platform::NowSeconds();
  TouchPlace(place, place.full, time);
  result.SetBool(true);
  return true;
}

bool RfsRead(ZenItem& result, ZenItem& args) {
  const GStr path = FuncArgText(args, 0);
  GTraceScope trace(ThreadTracer(), "rfs_read", "filename='%.128s'", path.c_str());
  ClearResult(result);
  // With the path alone this gives offset 0 and length -1, the whole file. The range is read
  // before the path is validated.
  const ByteRange range = ByteRangeOfArgs(args);
  ReadRangeInto(result, ValidRfsPlace(path), path, range, trace);
  return true;
}

bool RfsDelete(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "rfs_delete", "filename='%.128s'", FuncArgText(args, 0).c_str());
  result.SetBool(false);
  const RfsPlace place = ValidRfsPlace(FuncArgText(args, 0));
  platform::BeneathFacts facts;
  // The size has to be taken before the delete, since afterwards there is nothing left to measure.
  platform::StatBeneath(*place.base, place.relative, &facts);
  // A failed delete is not raised: the result stays false and the usage is not lowered.
  if (platform::DeleteBeneath(*place.base, place.relative) != 0) return true;
  result.SetBool(true);
  if (GFuncsHost* host = GFuncsHost::Get()) {
    host->LowerRFSUsage(SaturatedFileSize(facts.size));
  }
  return true;
}

// Makes the directory path, its missing parents first; R011 naming shown
// when it cannot be made or a file is in the way.
void MakeRfsDirectory(const GStr& path) {
  refptr<GErrMsg> error;
  RfsPlace place;
  GStr shown = path;
  // R005 is the one code answered by making the parent and trying again; any other failure goes
  // straight to the raise below. With only "a" present, "a/b/c" first calls itself for "a/b",
  // makes that, validates again and then makes "c".
  if (!ValidateRfsPlace(path, &place, error) && error && error->GetCode() == "R005") {
    // The parent is found by searching for "/", so the path is put into native form first.
    shown = GStr(platform::NativePath(path.view()));
    const long cut = shown.ReverseFind('/');
    // Each call passes a shorter text, and a cut at 0 or below means no parent is left to make, so
    // the recursion ends.
    if (cut > 0) MakeRfsDirectory(shown.Left(static_cast<size_t>(cut)));
    // Cleared so that the raise below reports the second validation and not the R005 already dealt
    // with.
    error = nullptr;
    ValidateRfsPlace(path, &place, error);
  }
  // An empty full path is the sign that the last validation failed, whichever of the two it was.
  if (place.full.IsEmpty()) RaiseValidationError(error);
  platform::BeneathFacts facts;
  platform::StatBeneath(*place.base, place.relative, &facts);
  // An existing directory counts as success, so rfs_mkdir can be repeated without an error.
  if (facts.kind == platform::FileKind::kDirectory) return;
  if (facts.kind != platform::FileKind::kMissing) {
    FuncError('R', 11).Param("path", shown).Param("description", "File already exists").Raise();
  }
  const int failure = platform::MakeDirectoryBeneath(*place.base, place.relative);
  if (failure != 0) FuncError('R', 11).Param("path", shown).Param("description", ErrnoText(failure)).Raise();
}

bool RfsMkdir(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "rfs_mkdir", "directory='%.128s'", FuncArgText(args, 0).c_str());
  result.SetBool(false);
  // Checked before the path is looked at, because MakeRfsDirectory may create parents while it is
  // still validating.
  CheckRfsWritable();
  MakeRfsDirectory(FuncArgText(args, 0));
  result.SetBool(true);
  return true;
}

bool RfsRmdir(ZenItem& result, ZenItem& args) {
  const GStr path = FuncArgText(args, 0);
  GTraceScope trace(ThreadTracer(), "rfs_rmdir", "directory='%.128s'", path.c_str());
  result.SetBool(false);
  CheckRfsWritable();
  const RfsPlace place = ValidRfsPlace(path);
  const int failure = platform::RemoveDirectoryBeneath(*place.base, place.relative);
  if (failure != 0) FuncError('R', 12).Param("path", path).Param("description", ErrnoText(failure)).Raise();
  result.SetBool(true);
  return true;
}

bool RfsReaddir(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "rfs_readdir", "dir='%.128s'", FuncArgText(args, 0).c_str());
  ClearResult(result);
  const RfsPlace place = ValidRfsPlace(FuncArgText(args, 0));
  std::vector<platform::BeneathEntry> entries;
  if (platform::ListBeneath(*place.base, place.relative, &entries) != 0) {
    const GStr pattern = place.full + (place.full.view().ends_with('/') ? "*" : "/*");
    FuncError('R', 9).Param("dir", pattern).Raise();
  }
  result.SetList();
  for (const platform::BeneathEntry& entry : entries) {
    const platform::BeneathFacts& facts = entry.facts;
    // Anything that is not a directory is listed as "file".
    const bool directory = facts.kind == platform::FileKind::kDirectory;
    ZenItem item;
    item.SetList();
    item.ListAdd(*ZenItem::String(GStr(entry.name)), GStr("name"), true);
    item.ListAdd(*ZenItem::String(directory ? "dir" : "file"), GStr("type"), true);
    item.ListAdd(*ZenItem::Number(SaturatedFileSize(facts.size), 0), GStr("size"), true);
    // A btime of 0 is taken as no creation time, and the modification time stands in for it.
    AddFileTimeItem(item, "ctime", facts.btime != 0 ? facts.btime : facts.mtime, false);
    AddFileTimeItem(item, "mtime", facts.mtime, false);
    AddFileTimeItem(item, "atime", facts.atime, false);
    result.ListAdd(item, GStr(), true);
  }
  return true;
}

bool RfsStat(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "rfs_stat", "path='%.128s'", FuncArgText(args, 0).c_str());
  ClearResult(result);
  refptr<GErrMsg> error;
  RfsPlace place;
  // Unlike the other built-ins, a path that fails validation raises nothing here; the result just
  // stays cleared.
  if (!ValidateRfsPlace(FuncArgText(args, 0), &place, error)) return true;
  SetFileRecord(result, place, args.GetCountOrNone() >= 2 && FuncArgBool(args, 1));
  return true;
}

// rfs_zip(zipfile, entries [, password]): the files of the area that the
// entries name packed into an archive in the area; true.
bool RfsZip(ZenItem& result, ZenItem& args) {
  const GStr path = FuncArgText(args, 0);
  GTraceScope trace(ThreadTracer(), "rfs_zip", "zipfile='%.128s'", path.c_str());
  ClearResult(result);
  result.SetBool(false);
  const RfsPlace place = ValidRfsPlace(path);
  CheckRfsWritable();
  const GStr archive = ZipFileOfPlace(place, path);
  const GStr password = args.GetCountOrNone() >= 3 ? FuncArgText(args, 2) : GStr();
  // Each entry's file goes through the same validation and link check as the archive itself, so an
  // entry cannot name a file outside the area.
  zip::ZipFileList(archive, FuncArg(args, 1), password, [](const GStr& file) {
    return ZipFileOfPlace(ValidRfsPlace(file), file);
  });
  result.SetBool(true);
  return true;
}

// The most bytes rfs_unzip may write: the room the quota leaves over a
// fresh count of the area (stored as its usage), or "unzip max bytes"
// without a limit.
uint64_t RfsUnzipBudget(uint32_t* usage) {
  GFuncsHost* host = GFuncsHost::Get();
  const uint32_t quota = RfsQuota();
  *usage = 0;
  if (quota == kRfsNoLimit || !host) return host ? host->GetUnzipMaxBytes() : GFuncsHost::kDefaultInflateMaxBytes;
  *usage = DirectorySize(RfsRoot().c_str());
  host->SetRFSUsage(*usage);
  // The comparison keeps the unsigned subtraction from wrapping: quota 1000 and usage 300 leave
  // 700, while usage 1200 gives 0 and not 4294967096.
  return quota > *usage ? quota - *usage : 0;
}

// Adds the bytes an unzip wrote (the sizes of the entries in result) to
// the usage it counted, when the quota has a limit.
void AddUnzippedUsage(const ZenItem& result, uint32_t usage) {
  GFuncsHost* host = GFuncsHost::Get();
  if (!host || RfsQuota() == kRfsNoLimit) return;
  // Summed in 64 bits and capped only when stored, so large archives cannot wrap the 32-bit usage
  // round to a small number.
  uint64_t total = usage;
  // A negative count, from a result that is not a list, is treated as no entries.
  for (int i = 0; i < std::max(result.GetCountOrNone(), 0); ++i) {
    const refptr<ZenItem> entry = result.GetListItem(i);
    const refptr<ZenItem> size = entry ? entry->GetNamedItem("uncompressed_size") : nullptr;
    if (size) total += static_cast<uint64_t>(size->AsDouble());
  }
  host->SetRFSUsage(SaturatedFileSize(total));
}

// rfs_unzip(zipfile, dir [, password]): the archive's files written below
// the directory dir of the area, within the quota's room; the list of the
// files written.
bool RfsUnzip(ZenItem& result, ZenItem& args) {
  const GStr path = FuncArgText(args, 0);
  const GStr dir = FuncArgText(args, 1);
  GTraceScope trace(ThreadTracer(), "rfs_unzip", "zipfile='%.128s'", path.c_str());
  ClearResult(result);
  // Made a list before the unzip, because AddUnzippedUsage reads the written entries from it even
  // after a failure.
  result.SetList();
  const RfsPlace archive = ValidRfsPlace(path);
  CheckArchivePlace(archive, path);
  platform::BeneathFacts facts;
  refptr<GErrMsg> error;
  RfsPlace target;
  // A path that fails validation, a missing target and a target that is not a directory all raise
  // the same R009.
  if (!ValidateRfsPlace(dir, &target, error) || platform::StatBeneath(*target.base, target.relative, &facts) != 0 ||
      facts.kind != platform::FileKind::kDirectory) {
    FuncError('R', 9).Param("dir", dir).Raise();
  }
  CheckRfsWritable();
  const GStr password = args.GetCountOrNone() >= 3 ? FuncArgText(args, 2) : GStr();
  zip::UnzipTargetRule rule;
  rule.target = [](const GStr& name) { return name; };
  // The reported name is built from dir as the caller gave it: dir "docs" and entry "a.txt" give
  // "docs\a.txt".
  rule.reported = [&dir](const GStr& name, const GStr&) { return dir + "\\" + name; };
  uint32_t usage = 0;
  // Counts the area before anything is written; AddUnzippedUsage later adds the new sizes to this
  // count, so the two calls must stay on either side of the unzip.
  const uint64_t budget = RfsUnzipBudget(&usage);
  try {
    // A null password means none was given, which stays distinct from an empty one passed as the
    // third argument.
    zip::UnzipToDirectory(result, archive.full, args.GetCountOrNone() >= 3 ? &password : nullptr, target.full, rule,
                          budget);
  } catch (...) {
    // Files written before the failure still take up room, so they are counted before the same
    // exception goes on.
    AddUnzippedUsage(result, usage);
    throw;
  }
  AddUnzippedUsage(result, usage);
  return true;
}

// Shared by both digest built-ins: name is only the trace label, sha256 picks the algorithm, and
// the range arguments work as in rfs_read.
void RfsDigest(ZenItem& result, ZenItem& args, const char* name, bool sha256) {
  const GStr path = FuncArgText(args, 0);
  GTraceScope trace(ThreadTracer(), name, "filename='%.128s'", path.c_str());
  ClearResult(result);
  const ByteRange range = ByteRangeOfArgs(args);
  result.SetString(DigestOfRange(ValidRfsPlace(path), path, range, sha256).c_str());
}

bool RfsMd5Hash(ZenItem& result, ZenItem& args) {
  RfsDigest(result, args, "rfs_md5_hash", false);
  return true;
}

bool RfsSha256Hash(ZenItem& result, ZenItem& args) {
  RfsDigest(result, args, "rfs_sha256_hash", true);
  return true;
}

}  // namespace

// One row per accepted argument list, so a name repeats for each count and type it takes. The
// handlers detect optional arguments by count alone and rely on these types, so a new form needs
// both a row here and a check in its handler. The null row marks the end and must stay last.
const FuncTableRow kRfsFunctions[] = {
    {"rfs_write", RfsWrite, 2, {ZEN_STRING, ZEN_STRING}},
    {"rfs_write", RfsWrite, 2, {ZEN_STRING, ZEN_BINARY}},
    {"rfs_write", RfsWrite, 3, {ZEN_STRING, ZEN_STRING, ZEN_DATETIME}},
    {"rfs_write", RfsWrite, 3, {ZEN_STRING, ZEN_BINARY, ZEN_DATETIME}},
    {"rfs_append", RfsAppend, 2, {ZEN_STRING, ZEN_STRING}},
    {"rfs_append", RfsAppend, 2, {ZEN_STRING, ZEN_BINARY}},
    {"rfs_append", RfsAppend, 3, {ZEN_STRING, ZEN_STRING, ZEN_DATETIME}},
    {"rfs_append", RfsAppend, 3, {ZEN_STRING, ZEN_BINARY, ZEN_DATETIME}},
    {"rfs_touch", RfsTouch, 1, {ZEN_STRING}},
    {"rfs_touch", RfsTouch, 2, {ZEN_STRING, ZEN_DATETIME}},
    {"rfs_read", RfsRead, 1, {ZEN_STRING}},
    {"rfs_read", RfsRead, 2, {ZEN_STRING, ZEN_NUMBER}},
    {"rfs_read", RfsRead, 3, {ZEN_STRING, ZEN_NUMBER, ZEN_NUMBER}},
    {"rfs_delete", RfsDelete, 1, {ZEN_STRING}},
    {"rfs_mkdir", RfsMkdir, 1, {ZEN_STRING}},
    {"rfs_rmdir", RfsRmdir, 1, {ZEN_STRING}},
    {"rfs_readdir", RfsReaddir, 1, {ZEN_STRING}},
    {"rfs_stat", RfsStat, 1, {ZEN_STRING}},
    {"rfs_stat", RfsStat, 2, {ZEN_STRING, ZEN_BOOL}},
    {"rfs_zip", RfsZip, 2, {ZEN_STRING, ZEN_LIST}},
    {"rfs_zip", RfsZip, 3, {ZEN_STRING, ZEN_LIST, ZEN_STRING}},
    {"rfs_unzip", RfsUnzip, 2, {ZEN_STRING, ZEN_STRING}},
    {"rfs_unzip", RfsUnzip, 3, {ZEN_STRING, ZEN_STRING, ZEN_STRING}},
    {"rfs_md5_hash", RfsMd5Hash, 1, {ZEN_STRING}},
    {"rfs_md5_hash", RfsMd5Hash, 2, {ZEN_STRING, ZEN_NUMBER}},
    {"rfs_md5_hash", RfsMd5Hash, 3, {ZEN_STRING, ZEN_NUMBER, ZEN_NUMBER}},
    {"rfs_sha256_hash", RfsSha256Hash, 1, {ZEN_STRING}},
    {"rfs_sha256_hash", RfsSha256Hash, 2, {ZEN_STRING, ZEN_NUMBER}},
    {"rfs_sha256_hash", RfsSha256Hash, 3, {ZEN_STRING, ZEN_NUMBER, ZEN_NUMBER}},
    {nullptr, nullptr, 0, {}},
};
