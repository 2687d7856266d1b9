// The archive procedures of the zip family and the checks and errors they
// share with the zip and unzip built-ins.
#include "common/lib/zip/ziplists.h"

#include <vector>

#include "common/base/datetime.h"
#include "common/funcs/funcframe.h"
#include "common/lib/zip/zipreader.h"
#include "common/lib/zip/zipwriter.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace zip {

namespace {

// Builds an archive from a list of files and unpacks one into a directory, turning failed library
// calls and malformed list entries into raised errors. Both procedures hold one handle for the
// whole run and go through the entries in order, converting names between the ANSI and OEM code
// pages on the way. A failed build deletes its archive, while a failed unpacking leaves any
// cleaning up to the reader.
constexpr size_t kZipErrorTextMax = 256;
// The reader sets this bit for other hosts as well, from bit 30 of the external attributes, so one
// test finds the directories.
constexpr uint32_t kZipDirectoryAttribute = 0x10;

// A name from one code page to another through UTF-16.
GStr ConvertZipName(const GStr& name, unsigned from, unsigned to) {
  // A name that either conversion fails on comes back unchanged, so callers get no sign of the
  // failure.
  if (name.IsEmpty()) return name;
  std::vector<char16_t> wide(name.GetLength());
  const size_t units = codepage::MultiByteToWideChar(from, name.c_str(), name.GetLength(), wide.data(), wide.size());
  if (units == 0) return name;
  std::vector<char> bytes(units * 4);
  const size_t length = codepage::WideCharToMultiByte(to, wide.data(), units, bytes.data(), bytes.size());
  return length == 0 ? name : GStr(bytes.data(), length);
}

// Each side passes its own format function because kZipRecent stands for that side's latest
// result: the text then describes that result, while errcode still shows 1.
[[noreturn]] void RaiseZipLibraryError(const char* zlibfunc, uint32_t code, size_t (*format)(uint32_t, char*, size_t)) {
  char text[kZipErrorTextMax];
  format(code, text, sizeof text);
  FuncError('W', 22).Param("zlibfunc", zlibfunc).ParamInt("errcode", static_cast<int32_t>(code)).Param("error", text).Raise();
}

// The entry (a list) at number, or S044 "[sublist]".
refptr<ZenItem> ZipListEntry(const ZenItem& entries, int index) {
  refptr<ZenItem> entry = entries.GetListItem(index);
  // Indexes count from 0 and reported numbers from 1, so a bad entry at index 0 is named as number
  // 1.
  if (!entry || entry->Type() != ZEN_LIST) RaiseZipEntryError(index + 1, "[sublist]");
  return entry;
}

// The named string item of an entry, or S044 naming it; null when it may
// be missing and is.
const GStr* ZipEntryString(const ZenItem& entry, int number, const char* name, bool required) {
  const refptr<ZenItem> item = entry.GetNamedItem(name);
  // Only absence is excused: an optional item that is there but gives no string still raises S044.
  // The pointer returned is good only while the entry keeps the item.
  if (!item && !required) return nullptr;
  const GStr* text = item ? item->GetStringPtr() : nullptr;
  if (!text) RaiseZipEntryError(number, name);
  return text;
}

}  // namespace

GStr ZipNameToOem(const GStr& name) { return ConvertZipName(name, codepage::kAnsi, codepage::kOem); }

GStr ZipNameFromOem(const GStr& name) { return ConvertZipName(name, codepage::kOem, codepage::kAnsi); }

void RaiseZipWriterError(const char* zlibfunc, uint32_t code) { RaiseZipLibraryError(zlibfunc, code, FormatZipResult); }

void RaiseZipReaderError(const char* zlibfunc, uint32_t code) {
  RaiseZipLibraryError(zlibfunc, code, FormatUnzipResult);
}

void RaiseZipEntryError(int number, const char* name) {
  FuncError('S', 44).ParamInt("number", number).Param("name", name).Raise();
}

int64_t ZipEntryTime(const ZenItem& entry, int number, int64_t fallback) {
  const refptr<ZenItem> item = entry.GetNamedItem("tstamp");
  if (!item) return fallback;
  const GDateTime* time = item->GetDateTimePtr();
  if (!time) RaiseZipEntryError(number, "tstamp");
  return time->ToUnixTime(true);
}

void ZipReaderCloser::operator()(ZipHandleRecord* handle) const { CloseZipReader(handle); }

void ZipFileList(const GStr& path, const ZenItem& entries, const GStr& password, const ZipFileValidator& validate) {
  HZIP handle = CreateZip(path.c_str(), password.IsEmpty() ? nullptr : password.c_str());
  // Raised before the try block, so a failed creation neither closes a handle nor deletes what
  // lies at path.
  if (!handle) RaiseZipWriterError("CreateZip", kZipRecent);
  try {
    // A negative count is taken as 0, which gives an archive without entries.
    const int count = std::max(entries.GetCountOrNone(), 0);
    for (int i = 0; i < count; ++i) {
      const refptr<ZenItem> entry = ZipListEntry(entries, i);
      const GStr* file = ZipEntryString(*entry, i + 1, "file", true);
      const GStr full = validate(*file);
      const GStr* name = ZipEntryString(*entry, i + 1, "name", false);
      const int64_t time = ZipEntryTime(*entry, i + 1, 0);
      GStr entry_name;
      if (name) {
        entry_name = *name;
      } else {
        // Without a "name" the entry gets the last part of the validated path, after either
        // separator: "a\b/c.txt" gives "c.txt".
        const char* last = full.c_str();
        for (const char* p = full.c_str(); *p; ++p)
          if (*p == '\\' || *p == '/') last = p + 1;
        entry_name = last;
      }
      const uint32_t added = ZipAdd(handle, ZipNameToOem(entry_name).c_str(), full.c_str(), time);
      if (added != kZipOk) RaiseZipWriterError("ZipAdd", added);
    }
  } catch (...) {
    // The result of this close is dropped, so that the exception already under way is the one the
    // caller sees.
    CloseZipWriter(handle);
    platform::DeleteFile(path.c_str());
    throw;
  }
  // Stands outside the try block because a raise from inside it would reach the catch and close
  // the same handle a second time.
  const uint32_t closed = CloseZipWriter(handle);
  if (closed != kZipOk) {
    platform::DeleteFile(path.c_str());
    RaiseZipWriterError("CloseZip", closed);
  }
}

void UnzipToDirectory(ZenItem& result, const GStr& path, const GStr* password, const GStr& base,
                      const UnzipTargetRule& rule, uint64_t budget) {
  // A null password means none was given; an empty one is still handed to the reader as a
  // password, unlike in ZipFileList.
  const UniqueZipReader handle(OpenZip(path.c_str(), password ? password->c_str() : nullptr));
  if (!handle) RaiseZipReaderError("OpenZip", kZipRecent);
  ZipEntry all;
  // Index -1 asks for the archive as a whole: all.index is then the number of entries, the bound
  // of the loop below.
  if (const uint32_t got = GetZipItem(handle.get(), -1, &all); got != kZipOk) RaiseZipReaderError("GetZipItem", got);
  result.SetList();
  SetUnzipBaseDir(handle.get(), base.c_str());
  // The budget covers the whole handle, not each entry: with 1000 bytes allowed, two files of 600
  // fail on the second, at 1200.
  SetUnzipByteBudget(handle.get(), budget);
  for (int i = 0; i < all.index; ++i) {
    ZipEntry entry;
    if (const uint32_t got = GetZipItem(handle.get(), i, &entry); got != kZipOk) RaiseZipReaderError("GetZipItem", got);
    // UnzipItem makes the parent directories a file needs, so skipping these records loses only
    // directories that no file lies in.
    if (entry.attributes & kZipDirectoryAttribute) continue;
    const GStr name = ZipNameFromOem(entry.name);
    // The rule sees the name after the reader has stripped drive parts, leading separators and
    // ".." steps; UnzipItem refuses an absolute target outside base.
    const GStr target = rule.target(name);
    if (const uint32_t written = UnzipItem(handle.get(), i, target.c_str()); written != kZipOk) {
      // The reader removed the files of the listed entries.
      if (written == kUnzipBudget) result.SetList();
      // After other failures result keeps the entries already listed, and their files stay on
      // disk.
      RaiseZipReaderError("UnzipItem", written);
    }
    const refptr<ZenItem> item = ZenItem::List();
    item->ListAdd(*ZenItem::String(rule.reported(name, target)), "file", true);
    item->ListAdd(*ZenItem::String(name), "name", true);
    refptr<ZenItem> time = new ZenItem;
    GDateTime written;
    written.SetFileTime(entry.write_time, false);
    time->SetDateTime(written);
    item->ListAdd(*time, "tstamp", true);
    item->ListAdd(*ZenItem::Number(entry.compressed_size, 0), "compressed_size", true);
    item->ListAdd(*ZenItem::Number(entry.uncompressed_size, 0), "uncompressed_size", true);
    result.ListAdd(*item, GStr(), true);
  }
}

}  // namespace zip
