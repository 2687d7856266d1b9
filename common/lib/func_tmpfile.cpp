// The "rfs" table's temporary-file built-ins: scratch files in the engine's
// temporary directory, made under new unique names, appended to, touched,
// read, deleted, inspected, digested and cleaned up when old.
#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "common/base/datetime.h"
#include "common/base/gassert.h"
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
#include "platform/sysinfo.h"

namespace {

// The place of a name MakeUniqueFileName gave: its directory and last part.
RfsPlace PlaceOfUniqueName(const GStr& name) {
  RfsPlace place;
  place.full = name;
  const long slash = name.ReverseFind('/');
  place.base_path = std::string(name.view().substr(0, static_cast<size_t>(slash)));
  place.base = std::make_shared<const platform::BeneathBase>(place.base_path);
  place.relative = std::string(name.view().substr(static_cast<size_t>(slash) + 1));
  return place;
}

// tmpfile_create and tmpfile_append: the data written in one write to a
// new unique file or at the end of a valid temporary name, the time set
// when given; the result is the full name.
void tmpfile_create_or_append(ZenItem& result, ZenItem& args, bool append) {
  ClearResult(result);
  const GStr first = FuncArgText(args, 0);
  RfsPlace place;
  if (append) {
    place = ValidTmpPlace(first);
  } else {
    const long backslash = first.ReverseFind('\\');
    const long cut = backslash >= 0 ? backslash : first.ReverseFind('/');
    place = PlaceOfUniqueName(MakeUniqueFileName(first.Mid(static_cast<size_t>(cut + 1)).c_str()));
  }
  GTraceScope trace(ThreadTracer(), "tmpfile_create_or_append", "filename='%.128s', append=%s",
                    (append ? first : place.full).c_str(), append ? "true" : "false");
  GStr holder;
  const std::string_view bytes = FileDataOfArg(args, 1, holder);
  unsigned error = 0;
  platform::UniqueFile file = platform::OpenBeneath(*place.base, place.relative, append ? "ab" : "wb", &error);
  if (!file) RaiseOpenError(place.full, error);
  if (!bytes.empty() && (std::fwrite(bytes.data(), bytes.size(), 1, file.get()) != 1 || std::fflush(file.get()) != 0)) {
    file.reset();
    ThrowAssertFailure("fwrite( data, size, 1, fp ) == 1", __FILE__, __LINE__);
  }
  if (args.GetCountOrNone() >= 3) platform::SetOpenFileModificationTime(file.get(), FileTimeOfArg(FuncArg(args, 2)));
  file.reset();
  result.SetString(place.full.c_str());
}

bool TmpfileCreate(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "tmpfile_create", "basename='%.128s'", FuncArgText(args, 0).c_str());
  tmpfile_create_or_append(result, args, false);
  return true;
}

bool TmpfileAppend(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "tmpfile_append", "filename='%.128s'", FuncArgText(args, 0).c_str());
  tmpfile_create_or_append(result, args, true);
  return true;
}

bool TmpfileTouch(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "tmpfile_touch", "path='%.128s'", FuncArgText(args, 0).c_str());
  result.SetBool(false);
  const RfsPlace place = ValidTmpPlace(FuncArgText(args, 0));
  const int64_t time = args.GetCountOrNone() >= 2 ? FileTimeOfArg(FuncArg(args, 1)) : platform::NowSeconds();
  TouchPlace(place, place.full, time);
  result.SetBool(true);
  return true;
}

bool TmpfileRead(ZenItem& result, ZenItem& args) {
  const GStr name = FuncArgText(args, 0);
  GTraceScope trace(ThreadTracer(), "tmpfile_read", "filename='%.128s'", name.c_str());
  ClearResult(result);
  const ByteRange range = ByteRangeOfArgs(args);
  ReadRangeInto(result, ValidTmpPlace(name), name, range, trace);
  return true;
}

bool TmpfileDelete(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "tmpfile_delete", "filename='%.128s'", FuncArgText(args, 0).c_str());
  result.SetBool(false);
  const RfsPlace place = ValidTmpPlace(FuncArgText(args, 0));
  result.SetBool(platform::DeleteBeneath(*place.base, place.relative) == 0);
  return true;
}

bool TmpfileStat(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "tmpfile_stat", "path='%.128s'", FuncArgText(args, 0).c_str());
  ClearResult(result);
  SetFileRecord(result, ValidTmpPlace(FuncArgText(args, 0)), args.GetCountOrNone() >= 2 && FuncArgBool(args, 1));
  return true;
}

// tmpfile_zip(entries [, password]): the temporary files the entries name
// packed into a new unique temporary file; its full name.
bool TmpfileZip(ZenItem& result, ZenItem& args) {
  result.SetBool(false);
  const GStr archive = MakeUniqueFileName("zip");
  const GStr password = args.GetCountOrNone() >= 2 ? FuncArgText(args, 1) : GStr();
  zip::ZipFileList(archive, FuncArg(args, 0), password, [](const GStr& file) {
    return ZipFileOfPlace(ValidTmpPlace(file), file);
  });
  result.SetString(archive.c_str());
  return true;
}

// tmpfile_unzip(zipfile [, password]): every file entry of the archive
// written to a new unique temporary file of its own, whatever its name;
// the list of the files written.
bool TmpfileUnzip(ZenItem& result, ZenItem& args) {
  const GStr name = FuncArgText(args, 0);
  GTraceScope trace(ThreadTracer(), "tmpfile_unzip", "zipfile='%.128s'", name.c_str());
  ClearResult(result);
  result.SetList();
  const RfsPlace place = ValidTmpPlace(name);
  CheckArchivePlace(place, name);
  const GStr password = args.GetCountOrNone() >= 2 ? FuncArgText(args, 1) : GStr();
  zip::UnzipTargetRule rule;
  rule.target = [](const GStr&) { return MakeUniqueFileName("unz"); };
  rule.reported = [](const GStr&, const GStr& target) { return target; };
  const GFuncsHost* host = GFuncsHost::Get();
  zip::UnzipToDirectory(result, place.full, args.GetCountOrNone() >= 2 ? &password : nullptr, GetTempDir(nullptr),
                        rule, host ? host->GetUnzipMaxBytes() : GFuncsHost::kDefaultInflateMaxBytes);
  return true;
}

// Whether a cleanup prefix could name anything outside the temporary
// directory itself: a separator or "..". Such a prefix deletes nothing.
bool IsUnsafeCleanupPrefix(std::string_view prefix) {
  return prefix.find_first_of("/\\") != std::string_view::npos || prefix.find("..") != std::string_view::npos;
}

// tmpfile_cleanup([prefix] [, before]): deletes the regular files of the
// engine's user directly in the temporary directory whose names begin with
// the prefix and whose last use (the later of access and modification, as
// access times may not be kept) is before the limit, one day ago by
// default. Links and subdirectories are never touched. The count deleted.
bool TmpfileCleanup(ZenItem& result, ZenItem& args) {
  GStr prefix;
  int64_t limit = platform::NowSeconds() - 86400;
  for (int i = 0; i < args.GetCountOrNone(); ++i) {
    const ZenItem& value = FuncArg(args, i);
    if (value.Type() == ZEN_DATETIME) {
      limit = FileTimeOfArg(value);
    } else {
      prefix = FuncArgText(args, i);
    }
  }
  const GStr directory = GetTempDir(nullptr);
  if (directory.IsEmpty()) FuncError('R', 13).Raise();
  long deleted = 0;
  if (!IsUnsafeCleanupPrefix(prefix.view())) {
    const platform::BeneathBase base{std::string(directory.view())};
    std::vector<platform::BeneathEntry> entries;
    platform::ListBeneath(base, std::string(), &entries);
    const uint32_t user = static_cast<uint32_t>(platform::EffectiveUser());
    for (const platform::BeneathEntry& entry : entries) {
      const platform::BeneathFacts& facts = entry.facts;
      if (facts.kind != platform::FileKind::kRegular || facts.owner != user) continue;
      if (!std::string_view(entry.name).starts_with(prefix.view())) continue;
      if (std::max(facts.atime, facts.mtime) >= limit) continue;
      if (platform::DeleteBeneath(base, entry.name) == 0) ++deleted;
    }
  }
  result.SetNumber(static_cast<double>(deleted), 0);
  return true;
}

bool TmpfileSha256Hash(ZenItem& result, ZenItem& args) {
  const GStr name = FuncArgText(args, 0);
  GTraceScope trace(ThreadTracer(), "tmpfile_sha256_hash", "filename='%.128s'", name.c_str());
  ClearResult(result);
  const ByteRange range = ByteRangeOfArgs(args);
  result.SetString(DigestOfRange(ValidTmpPlace(name), name, range, true).c_str());
  return true;
}

}  // namespace

const FuncTableRow kTmpfileFunctions[] = {
    {"tmpfile_create", TmpfileCreate, 2, {ZEN_STRING, ZEN_STRING}},
    {"tmpfile_create", TmpfileCreate, 2, {ZEN_STRING, ZEN_BINARY}},
    {"tmpfile_create", TmpfileCreate, 3, {ZEN_STRING, ZEN_STRING, ZEN_DATETIME}},
    {"tmpfile_create", TmpfileCreate, 3, {ZEN_STRING, ZEN_BINARY, ZEN_DATETIME}},
    {"tmpfile_append", TmpfileAppend, 2, {ZEN_STRING, ZEN_STRING}},
    {"tmpfile_append", TmpfileAppend, 2, {ZEN_STRING, ZEN_BINARY}},
    {"tmpfile_append", TmpfileAppend, 3, {ZEN_STRING, ZEN_STRING, ZEN_DATETIME}},
    {"tmpfile_append", TmpfileAppend, 3, {ZEN_STRING, ZEN_BINARY, ZEN_DATETIME}},
    {"tmpfile_touch", TmpfileTouch, 1, {ZEN_STRING}},
    {"tmpfile_touch", TmpfileTouch, 2, {ZEN_STRING, ZEN_DATETIME}},
    {"tmpfile_read", TmpfileRead, 1, {ZEN_STRING}},
    {"tmpfile_read", TmpfileRead, 2, {ZEN_STRING, ZEN_NUMBER}},
    {"tmpfile_read", TmpfileRead, 3, {ZEN_STRING, ZEN_NUMBER, ZEN_NUMBER}},
    {"tmpfile_delete", TmpfileDelete, 1, {ZEN_STRING}},
    {"tmpfile_stat", TmpfileStat, 1, {ZEN_STRING}},
    {"tmpfile_stat", TmpfileStat, 2, {ZEN_STRING, ZEN_BOOL}},
    {"tmpfile_zip", TmpfileZip, 1, {ZEN_LIST}},
    {"tmpfile_zip", TmpfileZip, 2, {ZEN_LIST, ZEN_STRING}},
    {"tmpfile_unzip", TmpfileUnzip, 1, {ZEN_STRING}},
    {"tmpfile_unzip", TmpfileUnzip, 2, {ZEN_STRING, ZEN_STRING}},
    {"tmpfile_cleanup", TmpfileCleanup, 0, {}},
    {"tmpfile_cleanup", TmpfileCleanup, 1, {ZEN_STRING}},
    {"tmpfile_cleanup", TmpfileCleanup, 1, {ZEN_DATETIME}},
    {"tmpfile_cleanup", TmpfileCleanup, 2, {ZEN_STRING, ZEN_DATETIME}},
    {"tmpfile_sha256_hash", TmpfileSha256Hash, 1, {ZEN_STRING}},
    {"tmpfile_sha256_hash", TmpfileSha256Hash, 2, {ZEN_STRING, ZEN_NUMBER}},
    {"tmpfile_sha256_hash", TmpfileSha256Hash, 3, {ZEN_STRING, ZEN_NUMBER, ZEN_NUMBER}},
    {nullptr, nullptr, 0, {}},
};
