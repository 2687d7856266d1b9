// The shared part of the file-area and temporary-file built-ins: path
// validation, quota accounting, file times, byte ranges and file records.
#include "common/lib/func_rfs.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/base/datetime.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/md5.h"
#include "common/base/regkey.h"
#include "common/base/sha256.h"
#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/cache/cachehost.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/funcshost.h"
#include "common/page/pagehost.h"
#include "platform/beneath.h"
#include "platform/files.h"
#include "platform/saturate.h"

namespace {

// Whether one of the "/"-separated parts of path is "..".
bool HasDotDotPart(std::string_view path) {
  size_t start = 0;
  // The bound is "<=" so that the part after a final "/" is looked at too, even when empty. "a/.."
  // gives the parts "a" and "..", and is caught, while "a..b" is one part and passes.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// A new R error with its parameters, stored in error.
GStr FailValidation(refptr<GErrMsg>& error, int number, std::initializer_list<std::pair<const char*, GStr>> params) {
  error = new GErrMsg('R', number);
  for (const auto& [name, value] : params) error->SetParam(name, value);
  // The empty text is the failure sign that callers test with IsEmpty; the reason travels in
  // error.
  return GStr();
}

// With one separator left, the later checks for "//", ".." and the directory prefix cover paths
// written with backslashes as well.
GStr SlashesOf(GStr path) {
  for (size_t i = 0; i < path.GetLength(); ++i) {
    if (path[i] == '\\') path.SetAt(i, '/');
  }
  return path;
}

// The effective temporary directory with its final "/", for a name whose
// directory part (when it has one after its first character) is offered as
// the wished directory.
GStr EffectiveTempDir(const GStr& name) {
  const long slash = name.ReverseFind('/');
  const GStr directory = slash > 0 ? GetTempDir(name.Left(static_cast<size_t>(slash)).c_str()) : GetTempDir(nullptr);
  return directory + "/";
}

}  // namespace

// Clamps instead of wrapping, so a size too large for the result does not come out as a small one.
uint32_t SaturatedFileSize(uint64_t bytes) { return bytes > kRfsNoLimit ? kRfsNoLimit : static_cast<uint32_t>(bytes); }

void AddFileTimeItem(ZenItem& list, const char* name, int64_t t, bool utc) {
  GDateTime datetime;
  datetime.SetUnixTime(t, utc);
  ZenItem item;
  item.SetDateTime(datetime);
  list.ListAdd(item, GStr(name), true);
}

namespace {

// validate_path, giving the path's directory held open in *base when the
// path is valid.
GStr ValidatePathBeneath(GStr path, refptr<GErrMsg>& error, std::shared_ptr<const platform::BeneathBase>* base) {
  GTraceScope trace(ThreadTracer(), "validate_path", "path='%.128s'", path.c_str());
  // This has to come before the checks: "a\..\b" has no ".." part until its backslashes are
  // turned.
  path = SlashesOf(path);
  if (path.IsEmpty()) return FailValidation(error, 1, {});
  const std::string root = RfsRoot();
  if (root.empty()) return FailValidation(error, 2, {});
  if (path.Find("//") >= 0 || path.Find(':') >= 0) return FailValidation(error, 3, {{"path", path}});
  if (HasDotDotPart(path.view())) return FailValidation(error, 4, {{"path", path}});
  // One leading "/" is optional: "/docs/a.txt" and "docs/a.txt" both become "docs/a.txt" under the
  // root. A second one was refused above as "//".
  const std::string_view inside = path.view().substr(path[0] == '/' ? 1 : 0);
  const size_t slash = inside.find_last_of('/');
  const std::string directory(slash == std::string_view::npos ? std::string_view() : inside.substr(0, slash));
  // The root is opened first and the directory then relative to it. The last part of the path is
  // not opened, so a file that does not exist yet is still valid.
  auto opened = std::make_shared<const platform::BeneathBase>(root);
  if (!directory.empty() && opened->Error() == 0) {
    opened = std::make_shared<const platform::BeneathBase>(*opened, directory);
  }
  if (opened->Error() != 0) {
    // Names the directory that could not be opened, not the file asked for.
    return FailValidation(error, 5, {{"path", GStr(directory.empty() ? root : root + "/" + directory)}});
  }
  GStr full(root + "/" + std::string(inside));
  trace.Printf("OK -- full_path='%.256s'", full.c_str());
  // Handed over on success only; after a failure the caller's base is as it was.
  if (base) *base = std::move(opened);
  return full;
}

}  // namespace

GStr validate_path(GStr path, refptr<GErrMsg>& error) { return ValidatePathBeneath(path, error, nullptr); }

namespace {

// validate_tmpfile, giving the effective temporary directory (with its
// final "/") in *directory.
GStr ValidateTmpfileIn(GStr name, refptr<GErrMsg>& error, GStr* directory) {
  GTraceScope trace(ThreadTracer(), "validate_tmpfile", "tmpfile='%.128s'", name.c_str());
  name = SlashesOf(name);
  *directory = EffectiveTempDir(name);
  // A bare name is placed in the temporary directory; a name with any "/" must already start with
  // that directory.
  if (name.Find('/') < 0) name = *directory + name;
  // The directory's final "/" takes part in the comparison, so with "/tmp/" a name such as
  // "/tmp2/x" does not match.
  if (!name.view().starts_with(directory->view())) {
    return FailValidation(error, 14, {{"tmpfile", name}, {"tmpdir", *directory}});
  }
  // The prefix test alone is not enough: "/tmp/../x" starts with "/tmp/" and still leads out of
  // it.
  if (HasDotDotPart(name.view())) return FailValidation(error, 4, {{"path", name}});
  return name;
}

}  // namespace

GStr validate_tmpfile(GStr name, refptr<GErrMsg>& error) {
  GStr directory;
  return ValidateTmpfileIn(name, error, &directory);
}

// Does not return. It needs an error set by a failed validation, and throws a pointer, so handlers
// must catch the exception as one.
void RaiseValidationError(const refptr<GErrMsg>& error) {
  if (!error) ThrowAssertFailure("error", __FILE__, __LINE__);
  throw new GFuncExc(error.get());
}

// Splits a valid path for access through the held directory. With the root "/data", "docs/a.txt"
// gives base_path "/data", base open on "/data/docs" and relative "a.txt". base_path stays the
// root because the quota is counted over the whole area.
bool ValidateRfsPlace(const GStr& path, RfsPlace* place, refptr<GErrMsg>& error) {
  place->full = ValidatePathBeneath(path, error, &place->base);
  if (place->full.IsEmpty()) return false;
  place->base_path = RfsRoot();
  const std::string_view inside = place->full.view().substr(place->base_path.size() + 1);
  const size_t slash = inside.find_last_of('/');
  place->relative = std::string(slash == std::string_view::npos ? inside : inside.substr(slash + 1));
  return true;
}

RfsPlace ValidRfsPlace(const GStr& path) {
  refptr<GErrMsg> error;
  RfsPlace place;
  if (!ValidateRfsPlace(path, &place, error)) RaiseValidationError(error);
  return place;
}

// Unlike a place in the file area, base is the temporary directory itself, so relative keeps any
// subdirectories: "sub/a.txt" stays whole.
RfsPlace ValidTmpPlace(const GStr& name) {
  refptr<GErrMsg> error;
  RfsPlace place;
  GStr directory;
  place.full = ValidateTmpfileIn(name, error, &directory);
  if (place.full.IsEmpty()) RaiseValidationError(error);
  // Drops the final "/" that the effective directory carries.
  place.base_path = std::string(directory.view().substr(0, directory.GetLength() - 1));
  place.base = std::make_shared<const platform::BeneathBase>(place.base_path);
  place.relative = std::string(place.full.view().substr(directory.GetLength()));
  return place;
}

std::string RfsRoot() {
  const GPageHost* host = GPageHost::Get();
  // Without a host the root is empty, which path validation reports as error 2.
  std::string root = host ? platform::NativePath(host->GetRFSDir().view()) : std::string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

uint32_t RfsQuota() {
  const GFuncsHost* host = GFuncsHost::Get();
  // No host counts as quota 0, which CheckRfsWritable refuses as not writable.
  return host ? host->GetRFSQuota() : 0;
}

void CheckRfsWritable() {
  if (RfsQuota() == 0) FuncError('R', 10).Raise();
}

// Gives the usage to expect once bytes are written, or raises error 6 when that exceeds the quota.
// It stores no such total itself; that is the job of RfsStoreUsage.
uint32_t RfsQuotaAfterWrite(const RfsPlace& place, uint64_t bytes, bool append) {
  const uint32_t quota = RfsQuota();
  GFuncsHost* host = GFuncsHost::Get();
  // The 0 is no real count; RfsStoreUsage ignores it under the same conditions.
  if (quota == kRfsNoLimit || !host) return 0;
  uint32_t usage = host->GetRFSUsage();
  // Counting the directory is costly, so the remembered usage serves until it is 0 or seems to
  // break the quota. Only then are the files counted again, since some may have gone meanwhile.
  if (usage == 0 || usage + bytes > quota) {
    usage = DirectorySize(place.base_path.c_str());
    host->SetRFSUsage(usage);
  }
  uint32_t after = SaturatedFileSize(usage + bytes);
  // Overwriting gives back the old file's size. With quota 1000, usage 900, 200 new bytes and an
  // old file of 150, the result is 1100 - 150 = 950, which fits.
  if (!append) {
    platform::BeneathFacts facts;
    if (platform::StatBeneath(*place.base, place.relative, &facts) == 0 && facts.kind == platform::FileKind::kRegular) {
      const uint32_t old_size = SaturatedFileSize(facts.size);
      // The guard keeps the unsigned subtraction from wrapping when the remembered usage is too
      // low.
      if (after >= old_size) after -= old_size;
    }
  }
  if (after > quota) {
    FuncError('R', 6).ParamInt("used", static_cast<long>(after)).ParamInt("quota", static_cast<long>(quota)).Raise();
  }
  return after;
}

void RfsStoreUsage(uint32_t usage) {
  GFuncsHost* host = GFuncsHost::Get();
  if (host && RfsQuota() != kRfsNoLimit) host->SetRFSUsage(usage);
}

int64_t FileTimeOfArg(const ZenItem& value) {
  const ZenItemData* data = value.GetData();
  const GDateTime* datetime = data ? data->GetDateTime() : nullptr;
  // A value without a date-time gives 0, the same as the start of 1970.
  return datetime ? datetime->ToUnixTime(true) : 0;
}

ByteRange ByteRangeOfArgs(const ZenItem& args) {
  ByteRange range;
  const int count = args.GetCountOrNone();
  // Arguments that are not given leave the range's defaults in place.
  if (count >= 2) range.offset = platform::SaturateToInt32(FuncArgNumber(args, 1));
  if (count >= 3) range.length = platform::SaturateToInt32(FuncArgNumber(args, 2));
  return range;
}

void RaiseOpenError(const GStr& file, unsigned error) {
  FuncError('R', 7).Param("file", file).Param("description", Win32ErrorText(error)).Raise();
}

// Feeds the range to sink in pieces of at most piece bytes and tells whether all of it was read. A
// 100-byte file with offset 30 and length 50 leaves 70, cut to 50. With offset 120 the length is
// -20, raised to 0: sink is not called and the result is true. A negative range.length means up to
// the end of the file.
bool ReadByteRange(const RfsPlace& place, const GStr& shown, ByteRange range, size_t piece, bool for_value,
                   const std::function<void(std::string_view)>& sink) {
  platform::BeneathReader file(*place.base, place.relative);
  if (file.Error() != 0) RaiseOpenError(shown, file.Error());
  int64_t length = file.Length();
  if (length < 0) ThrowAssertFailure("len != -1L", __FILE__, __LINE__);
  if (range.offset > 0) {
    file.Seek(range.offset);
    length -= range.offset;
  }
  if (range.length >= 0 && length > range.length) length = range.length;
  if (length < 0) length = 0;
  // Checked before reading, so a value that is too large fails before its bytes are gathered.
  if (for_value) CheckValueBytes(static_cast<double>(length));
  // The extra byte keeps the buffer from being empty for an empty range, and a small range does
  // not take a whole piece of memory.
  std::vector<char> buffer(std::min<size_t>(piece, static_cast<size_t>(length) + 1));
  int64_t left = length;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
    const long got = file.Read(buffer.data(), want);
    // The file can end early, for instance when it is shortened after its length was taken; left
    // then stays above 0 and the caller sees false.
    if (got <= 0) break;
    sink(std::string_view(buffer.data(), static_cast<size_t>(got)));
    left -= got;
  }
  return left == 0;
}

void RaiseShortRead() { ThrowAssertFailure("bytes_left == 0", __FILE__, __LINE__); }

GStr DigestOfRange(const RfsPlace& place, const GStr& shown, ByteRange range, bool sha256) {
  constexpr size_t kDigestPiece = 4096;
  GMD5 md5;
  SHA256 sha;
  // The bytes pass through in small pieces and are never held together, so the limit on value
  // sizes is not applied.
  const bool whole = ReadByteRange(place, shown, range, kDigestPiece, false, [&](std::string_view bytes) {
    if (sha256) {
      sha.Update(bytes.data(), static_cast<long>(bytes.size()));
    } else {
      md5.Update(bytes.data(), static_cast<long>(bytes.size()));
    }
  });
  // A digest of only part of the range must not be given out as the result.
  if (!whole) RaiseShortRead();
  return GStr(sha256 ? sha.HexDigest() : md5.HexDigest());
}

void ReadRangeInto(ZenItem& result, const RfsPlace& place, const GStr& shown, ByteRange range, GTraceScope& trace) {
  constexpr size_t kReadPiece = size_t{1} << 20;
  ResultBytes bytes;
  const bool whole =
      ReadByteRange(place, shown, range, kReadPiece, true, [&](std::string_view piece) { bytes.Append(piece); });
  // The bytes that were read are put in the result before a short read is raised.
  bytes.SetBinary(result);
  trace.Printf("Read %ld bytes", static_cast<long>(bytes.Size()));
  if (!whole) RaiseShortRead();
}

void SetFileRecord(ZenItem& result, const RfsPlace& place, bool utc) {
  platform::BeneathFacts facts;
  // When the facts cannot be had, the result is left untouched and no error is raised.
  if (platform::StatBeneath(*place.base, place.relative, &facts) != 0) return;
  result.SetList();
  const bool directory = facts.kind == platform::FileKind::kDirectory;
  result.ListAdd(*ZenItem::String(directory ? "dir" : "file"), GStr("type"), true);
  if (!directory) {
    result.ListAdd(*ZenItem::Number(SaturatedFileSize(facts.size), 0), GStr("size"), true);
    const long dot = place.full.ReverseFind('.');
    if (dot >= 0) {
      // The key is the extension with its dot, such as ".txt"; content_type is left out when the
      // registry has none for it.
      GRegKey key(platform::HKEY_CLASSES_ROOT, place.full.Mid(static_cast<size_t>(dot)), false);
      if (const char* type = key.GetString("Content Type", nullptr)) {
        result.ListAdd(*ZenItem::String(type), GStr("content_type"), true);
      }
    }
  }
  // A creation time of 0 means there is none, and the modification time stands in.
  AddFileTimeItem(result, "ctime", facts.btime != 0 ? facts.btime : facts.mtime, utc);
  AddFileTimeItem(result, "mtime", facts.mtime, utc);
  AddFileTimeItem(result, "atime", facts.atime, utc);
}

void TouchPlace(const RfsPlace& place, const GStr& shown, int64_t t) {
  unsigned error = 0;
  // Append mode creates a missing file and keeps the contents of an existing one. The time is then
  // set through the open file, not by its path.
  platform::UniqueFile file = platform::OpenBeneath(*place.base, place.relative, "ab", &error);
  if (!file) RaiseOpenError(shown, error);
  platform::SetOpenFileModificationTime(file.get(), t);
}

GStr ZipFileOfPlace(const RfsPlace& place, const GStr& shown) {
  platform::BeneathFacts facts;
  const unsigned error = platform::StatBeneath(*place.base, place.relative, &facts);
  // A missing file is accepted, and its path is returned. Only a path that exists but cannot be
  // reached beneath the base is an error.
  if (error != 0 && platform::PathExists(place.full.c_str())) RaiseOpenError(shown, error);
  return place.full;
}

void CheckArchivePlace(const RfsPlace& place, const GStr& shown) {
  platform::BeneathFacts facts;
  // Unlike ZipFileOfPlace, this demands that the file exists and is a regular one, not a
  // directory.
  if (platform::StatBeneath(*place.base, place.relative, &facts) != 0 || facts.kind != platform::FileKind::kRegular) {
    FuncError('R', 5).Param("path", shown).Raise();
  }
}

// The view points into the argument or into holder, so both must outlive it. Binary data is viewed
// directly with its own length, and holder is filled only for other types.
std::string_view FileDataOfArg(const ZenItem& args, int i, GStr& holder) {
  const ZenItem& value = FuncArg(args, i);
  if (value.Type() == ZEN_BINARY) {
    return std::string_view(value.GetBinaryData(), static_cast<size_t>(value.GetBinaryLength()));
  }
  holder = FuncArgText(args, i);
  return holder.view();
}
