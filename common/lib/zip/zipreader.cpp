// The ZIP reader: the unzip interface of zlib walks the central directory
// and inflates the entries over I/O functions of our own that read an open
// file or a block of memory; this file adds the handle, the entry record
// with its sanitised name, attributes and times, the password check, the
// exact-size rule and the targets beneath the base directory.
#include "common/lib/zip/zipreader.h"

#include <unzip.h>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "common/base/datetime.h"
#include "common/lib/zip/zipentrystream.h"
#include "platform/beneath.h"
#include "platform/files.h"

namespace zip {

namespace {

constexpr size_t kUnzipPieceSize = 16384;
constexpr size_t kZipEmptyArchiveSize = 22;
// The end record (22 bytes) and the longest comment after it.
constexpr size_t kZipEndRecordReach = kZipEmptyArchiveSize + 0xFFFF;
// A central directory record: its fixed part, before name, extra field and
// comment.
constexpr uint64_t kZipDirectoryRecordSize = 46;
constexpr uint64_t kUnzipFileTimeEpoch = 11644473600ULL;
constexpr uint64_t kUnzipFileTimeUnits = 10000000ULL;

// The reader's texts beside the shared ones.
constexpr ZipResultRow kUnzipResultRows[] = {
    {kUnzipPassword, "Correct password required"},
    {kUnzipBudget, "Caller: the unpacked data exceed the allowed size"},
    {kUnzipEndOfList, "No more files in the zipfile"},
    {kUnzipParam, "Invalid parameter in call"},
    {kUnzipBadZip, "Zipfile is corrupted - unable to read"},
    {kUnzipInternal, "Internal error"},
    {kUnzipCrc, "CRC error in zipfile"},
    {kUnzipBadPassword, "Correct password required"},
};

// The Windows attribute bits of an entry.
constexpr uint32_t kUnzipReadOnly = 0x01;
constexpr uint32_t kUnzipHidden = 0x02;
constexpr uint32_t kUnzipSystem = 0x04;
constexpr uint32_t kUnzipDirectory = 0x10;
constexpr uint32_t kUnzipArchive = 0x20;

// Hosts whose external attributes are the DOS bits: MS-DOS, Macintosh,
// NTFS and VFAT.
constexpr unsigned kUnzipDosHosts[] = {0, 7, 11, 14};

thread_local uint32_t zip_reader_last_result = kZipOk;

uint32_t RecordUnzipResult(uint32_t result) {
  zip_reader_last_result = result;
  return result;
}

// Where the archive's bytes come from: an open file the reader owns or a
// block of memory, read at a position of its own.
struct UnzipSource {
  platform::UniqueFile file;
  const unsigned char* memory = nullptr;
  uint64_t length = 0;
  uint64_t position = 0;
  bool failed = false;

  // Up to size bytes from offset, without moving the position.
  size_t ReadAt(uint64_t offset, void* buffer, size_t size) {
    if (offset >= length) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, length - offset));
    if (!file) {
      std::memcpy(buffer, memory + offset, n);
      return n;
    }
    if (platform::SeekFile(file.get(), static_cast<int64_t>(offset)) != 0) return 0;
    return std::fread(buffer, 1, n, file.get());
  }
};

// The I/O functions the unzip interface calls, over an UnzipSource.
voidpf ZCALLBACK UnzipSourceOpen(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK UnzipSourceRead(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* source = static_cast<UnzipSource*>(stream);
  const size_t n = source->ReadAt(source->position, buffer, size);
  source->position += n;
  return static_cast<uLong>(n);
}

uLong ZCALLBACK UnzipSourceWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK UnzipSourceTell(voidpf, voidpf stream) { return static_cast<UnzipSource*>(stream)->position; }

long ZCALLBACK UnzipSourceSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* source = static_cast<UnzipSource*>(stream);
  uint64_t base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = source->position;
  if (origin == ZLIB_FILEFUNC_SEEK_END) base = source->length;
  const uint64_t target = base + offset;
  if (target > source->length || target < base) return -1;
  source->position = target;
  return 0;
}

int ZCALLBACK UnzipSourceClose(voidpf, voidpf) { return 0; }

int ZCALLBACK UnzipSourceError(voidpf, voidpf stream) { return static_cast<UnzipSource*>(stream)->failed ? 1 : 0; }

// An entry name as it may be used: repeatedly a leading drive part and
// leading separators are dropped, and everything up to the last ".." part.
void SanitiseEntryName(char* name) {
  std::string_view rest(name);
  for (bool changed = true; changed;) {
    changed = false;
    for (;;) {
      if (rest.size() >= 2 && rest[1] == ':') {
        rest.remove_prefix(2);
      } else if (!rest.empty() && (rest[0] == '\\' || rest[0] == '/')) {
        rest.remove_prefix(1);
      } else {
        break;
      }
      changed = true;
    }
    for (;;) {
      size_t cut = std::string_view::npos;
      for (const char* part : {"\\..\\", "\\../", "/../", "/..\\"}) {
        const size_t at = rest.rfind(part);
        if (at != std::string_view::npos && (cut == std::string_view::npos || at + 4 > cut)) cut = at + 4;
      }
      if (cut == std::string_view::npos && rest.size() >= 3 && rest.substr(0, 2) == ".." &&
          (rest[2] == '\\' || rest[2] == '/'))
        cut = 3;
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut);
      changed = true;
    }
  }
  std::memmove(name, rest.data(), rest.size());
  name[rest.size()] = '\0';
}

// The Windows attributes of an entry from its external attributes and the
// host byte of the version that made it.
uint32_t EntryAttributes(uint32_t external, unsigned host) {
  if (std::find(std::begin(kUnzipDosHosts), std::end(kUnzipDosHosts), host) != std::end(kUnzipDosHosts)) {
    return external & (kUnzipReadOnly | kUnzipHidden | kUnzipSystem | kUnzipDirectory | kUnzipArchive);
  }
  uint32_t attributes = kUnzipArchive;
  if (external & (1u << 30)) attributes |= kUnzipDirectory;
  if (!(external & (1u << 23))) attributes |= kUnzipReadOnly;
  return attributes;
}

// The Windows file time of a DOS date and time taken as local time (0 for
// a date that is none).
uint64_t EntryFileTime(uint32_t dos) {
  TimestampRecord record{};
  record.year = static_cast<int16_t>(((dos >> 25) & 0x7F) + 1980);
  record.month = static_cast<uint16_t>((dos >> 21) & 0x0F);
  record.day = static_cast<uint16_t>((dos >> 16) & 0x1F);
  record.hour = static_cast<uint16_t>((dos >> 11) & 0x1F);
  record.minute = static_cast<uint16_t>((dos >> 5) & 0x3F);
  record.second = static_cast<uint16_t>((dos & 0x1F) * 2);
  GDateTime local;
  local.SetTimestamp(record, 0);
  if (!local.HasDate()) return 0;
  const int64_t t = local.ToUnixTime(true);
  return t < 0 ? 0 : (static_cast<uint64_t>(t) + kUnzipFileTimeEpoch) * kUnzipFileTimeUnits;
}

// A path with every '\' read as '/'.
std::string SlashedPath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

bool IsAbsoluteTarget(const std::string& target) {
  return (!target.empty() && (target[0] == '\\' || target[0] == '/')) || (target.size() > 1 && target[1] == ':');
}

// ZipReader: one open archive, owned by its handle.
class ZipReader {
 public:
  // Opens the archive over the source; false when its directory cannot be
  // read.
  bool Open(std::unique_ptr<UnzipSource> source, const char* password) {
    source_ = std::move(source);
    if (password != nullptr) password_ = password;
    has_password_ = password != nullptr;
    zlib_filefunc64_def functions{};
    functions.zopen64_file = UnzipSourceOpen;
    functions.zread_file = UnzipSourceRead;
    functions.zwrite_file = UnzipSourceWrite;
    functions.ztell64_file = UnzipSourceTell;
    functions.zseek64_file = UnzipSourceSeek;
    functions.zclose_file = UnzipSourceClose;
    functions.zerror_file = UnzipSourceError;
    functions.opaque = source_.get();
    EndViewAtEndRecord();
    archive_ = unzOpen2_64("", &functions);
    if (archive_ == nullptr) return IsEmptyArchive();
    unz_global_info64 info{};
    if (unzGetGlobalInfo64(archive_, &info) != UNZ_OK || !ReadDirectory(info.number_entry)) return false;
    base_ = platform::CurrentDirectory();
    if (base_.empty() || (base_.back() != '/' && base_.back() != '\\')) base_ += '\\';
    return true;
  }

  // The unzip interface looks for the end record in the last 65,535 bytes
  // only, but a comment of up to 65,535 bytes may follow the 22-byte
  // record. The record is looked for in the whole reach, the last one
  // found counting, and the source then ends with it.
  void EndViewAtEndRecord() {
    const uint64_t reach = std::min<uint64_t>(source_->length, kZipEndRecordReach);
    std::vector<unsigned char> tail(static_cast<size_t>(reach));
    const uint64_t start = source_->length - reach;
    if (source_->ReadAt(start, tail.data(), tail.size()) != tail.size()) return;
    static constexpr unsigned char kEndSignature[] = {'P', 'K', 5, 6};
    for (size_t at = tail.size() >= kZipEmptyArchiveSize ? tail.size() - kZipEmptyArchiveSize + 1 : 0; at-- > 0;) {
      if (std::memcmp(tail.data() + at, kEndSignature, sizeof kEndSignature) == 0) {
        source_->length = start + at + kZipEmptyArchiveSize;
        return;
      }
    }
  }

  // Walks the central directory record by record from the first, keeping
  // where each lies so that an entry is reached directly. The end record
  // counts the entries in 16 bits, which wrap past 65,535: the records
  // decide how many there are, and the stated count must agree with them
  // in its 16 bits; false when it does not (a record that does not read
  // ends the walk).
  bool ReadDirectory(uint64_t stated) {
    int moved = unzGoToFirstFile(archive_);
    while (moved == UNZ_OK && offsets_.size() < 0x7FFFFFFF) {
      unz64_file_pos here{};
      unz_file_info64 info{};
      if (unzGetFilePos64(archive_, &here) != UNZ_OK ||
          unzGetCurrentFileInfo64(archive_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
        return false;
      }
      offsets_.push_back(here.pos_in_zip_directory);
      const unz64_file_pos next{here.pos_in_zip_directory + kZipDirectoryRecordSize + info.size_filename +
                                    info.size_file_extra + info.size_file_comment,
                                offsets_.size()};
      moved = unzGoToFilePos64(archive_, &next);
    }
    if ((offsets_.size() & 0xFFFF) != (stated & 0xFFFF)) return false;
    count_ = static_cast<int32_t>(offsets_.size());
    current_ = -1;
    return true;
  }

  // An archive that is its end record alone, with no entries: the unzip
  // interface never looks for the record at the archive's first byte.
  bool IsEmptyArchive() {
    static constexpr unsigned char kEmpty[] = {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0};
    unsigned char record[kZipEmptyArchiveSize];
    if (source_->length != sizeof record || source_->ReadAt(0, record, sizeof record) != sizeof record) return false;
    if (std::memcmp(record, kEmpty, sizeof kEmpty) != 0) return false;
    count_ = 0;
    base_ = platform::CurrentDirectory() + "/";
    return true;
  }

  ~ZipReader() {
    CloseEntry();
    if (archive_ != nullptr) unzClose(archive_);
  }

  uint32_t GetItem(int index, ZipEntry* entry) {
    entry->index = 0;
    entry->name[0] = '\0';
    entry->uncompressed_size = 0;
    if (index < -1 || index >= count_) return kZipArgs;
    CloseEntry();
    if (index == -1) {
      *entry = ZipEntry{};
      entry->index = count_;
      return kZipOk;
    }
    if (index == last_index_) {
      *entry = last_entry_;
      return kZipOk;
    }
    return ReadRecord(index, entry);
  }

  uint32_t SetBaseDir(const std::string& directory) {
    base_ = directory.substr(0, kZipEntryNameMax);
    if (base_.empty() || (base_.back() != '/' && base_.back() != '\\')) base_ += '\\';
    return kZipOk;
  }

  void SetBudget(uint64_t bytes) { budget_ = bytes; }

  uint32_t Unzip(int index, const std::string& target) {
    CloseEntry();
    if (index < 0 || index >= count_) return kZipArgs;
    ZipEntry entry;
    if (const uint32_t read = ReadRecord(index, &entry); read != kZipOk) return read;
    std::string relative;
    if (!RelativeTarget(target, &relative)) return kZipNoFile;
    unsigned error = 0;
    const std::string base = SlashedPath(base_);
    const platform::UniqueFd root = platform::OpenDirectoryBeneathRoot(base, &error);
    if (root.get() < 0) return kZipNoFile;
    std::vector<std::string> directories;
    const auto keep_directories = [&] {
      for (std::string& directory : directories) made_.push_back({base, std::move(directory), true});
    };
    if (entry.attributes & kUnzipDirectory) {
      const unsigned made = platform::CreateDirectoriesBeneath(root.get(), relative, &directories);
      keep_directories();
      return made == 0 ? kZipOk : kZipNoFile;
    }

    const size_t slash = relative.rfind('/');
    const unsigned made = slash == std::string::npos
                              ? 0
                              : platform::CreateDirectoriesBeneath(root.get(), relative.substr(0, slash), &directories);
    keep_directories();
    if (made != 0) return kZipNoFile;
    platform::UniqueFile out = platform::CreateFileBeneath(root.get(), relative, &error);
    if (!out) return kZipNoFile;
    made_.push_back({base, relative, false});
    const uint32_t result = WriteEntry(index, out.get());
    if (result == kZipOk) platform::SetOpenFileTime(out.get(), FileTimeToUnix(entry.write_time));
    if (std::fclose(out.release()) != 0 && result == kZipOk) return kZipWriteFailed;
    if (result == kUnzipBudget) RemoveWhatWasMade();
    return result;
  }

  uint32_t UnzipMemory(int index, void* buffer, size_t size) {
    if (index != open_index_) {
      CloseEntry();
      if (index < 0 || index >= count_) return kZipArgs;
      if (const uint32_t opened = OpenEntry(index); opened != kZipOk) return opened;
    }
    auto* to = static_cast<unsigned char*>(buffer);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, entry_size_ - entry_read_));
    size_t got = 0;
    const uint32_t read = stream_.Read(to, want, &got);
    entry_read_ += got;
    if (read != kZipOk) {
      CloseEntry();
      return DataFailure(read);
    }
    if (got < want) {
      // The data ended before the size the entry states.
      CloseEntry();
      return DataFailure(kUnzipCrc);
    }
    if (entry_read_ < entry_size_) return kZipMore;
    return FinishEntry();
  }

 private:
  // Positions the archive on entry index, at its directory record.
  uint32_t GoTo(int index) {
    if (current_ == index) return kZipOk;
    const unz64_file_pos position{offsets_[static_cast<size_t>(index)], static_cast<ZPOS64_T>(index)};
    const int result = unzGoToFilePos64(archive_, &position);
    current_ = result == UNZ_OK ? index : -1;
    return result == UNZ_OK ? kZipOk : static_cast<uint32_t>(result);
  }

  // Reads the record of entry index and keeps it as the last one given.
  uint32_t ReadRecord(int index, ZipEntry* entry) {
    if (const uint32_t moved = GoTo(index); moved != kZipOk) return moved;
    unz_file_info64 info{};
    ZipEntry record;
    const int read = unzGetCurrentFileInfo64(archive_, &info, record.name, kZipEntryNameMax, nullptr, 0, nullptr, 0);
    if (read != UNZ_OK) return static_cast<uint32_t>(read);
    record.name[kZipEntryNameMax] = '\0';
    // The local header must agree with the directory, and its extra field
    // must lie inside the archive.
    if (unzOpenCurrentFile2(archive_, nullptr, nullptr, 1) != UNZ_OK) return kZipCorrupt;
    const int extra = unzGetLocalExtrafield(archive_, nullptr, 0);
    bool extra_ok = extra >= 0;
    if (extra > 0) {
      std::vector<char> bytes(static_cast<size_t>(extra));
      extra_ok = unzGetLocalExtrafield(archive_, bytes.data(), static_cast<unsigned>(extra)) == extra;
    }
    unzCloseCurrentFile(archive_);
    if (!extra_ok) return kZipReadFailed;

    SanitiseEntryName(record.name);
    record.index = index;
    record.attributes = EntryAttributes(static_cast<uint32_t>(info.external_fa), (info.version >> 8) & 0xFF);
    record.write_time = EntryFileTime(static_cast<uint32_t>(info.dosDate));
    record.access_time = record.creation_time = record.write_time;
    record.compressed_size = static_cast<uint32_t>(info.compressed_size);
    record.uncompressed_size = static_cast<uint32_t>(info.uncompressed_size);
    dos_date_ = static_cast<uint32_t>(info.dosDate);
    crc_ = static_cast<uint32_t>(info.crc);
    flags_ = static_cast<uint32_t>(info.flag);
    method_ = static_cast<uint16_t>(info.compression_method);
    last_index_ = index;
    last_entry_ = record;
    *entry = record;
    return kZipOk;
  }

  // Opens entry index for reading with the password; a wrong or missing
  // password on an encrypted entry is kUnzipPassword. The raw data come
  // from the unzip interface; decrypting and inflating are the stream's.
  uint32_t OpenEntry(int index) {
    ZipEntry entry;
    if (const uint32_t read = ReadRecord(index, &entry); read != kZipOk) return read;
    if (unzOpenCurrentFile2(archive_, nullptr, nullptr, 1) != UNZ_OK) return kZipCorrupt;
    open_index_ = index;
    entry_size_ = entry.uncompressed_size;
    entry_read_ = 0;
    ZipEntryStream::Entry facts;
    facts.method = method_;
    facts.encrypted = flags_ & 1;
    entry_encrypted_ = facts.encrypted;
    // The check byte: the high byte of the DOS time when the sizes follow
    // the data, else of the CRC.
    facts.check = (flags_ & 8) ? static_cast<unsigned char>(dos_date_ >> 8) : static_cast<unsigned char>(crc_ >> 24);
    const uint32_t begun = stream_.Begin(facts, has_password_ ? &password_ : nullptr,
                                         [this](unsigned char* buffer, unsigned size) {
                                           return unzReadCurrentFile(archive_, buffer, size);
                                         });
    if (begun != kZipOk) CloseEntry();
    return begun;
  }

  // Closes the entry read to its stated size: its CRC decides.
  uint32_t FinishEntry() {
    CloseEntry();
    return stream_.Crc() == crc_ ? kZipOk : DataFailure(kUnzipCrc);
  }

  // The result of data of the entry last opened that do not inflate, end
  // early or fail their CRC. The check byte of an encrypted entry's header
  // lets one wrong password in 256 through, and the data it then decrypts
  // fail in just these ways: for an encrypted entry they mean a wrong
  // password.
  uint32_t DataFailure(uint32_t code) const {
    return entry_encrypted_ && (code == kZipFlateError || code == kUnzipCrc) ? kUnzipPassword : code;
  }

  // Removes every file and directory that UnzipItem made over the handle,
  // the last made first: an unpacking refused at its byte budget leaves
  // nothing behind. A directory that holds something else by now stays.
  void RemoveWhatWasMade() {
    for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
      unsigned error = 0;
      const platform::UniqueFd root = platform::OpenDirectoryBeneathRoot(made->base, &error);
      if (root.get() < 0) continue;
      if (made->directory) {
        platform::DeleteEmptyDirectoryBeneath(root.get(), made->relative);
      } else {
        platform::DeleteFileBeneath(root.get(), made->relative);
      }
    }
    made_.clear();
  }

  void CloseEntry() {
    if (open_index_ < 0) return;
    unzCloseCurrentFile(archive_);
    open_index_ = -1;
  }

  // Writes entry index to out in pieces, within the byte budget.
  uint32_t WriteEntry(int index, std::FILE* out) {
    if (const uint32_t opened = OpenEntry(index); opened != kZipOk) return opened;
    if (!piece_) piece_ = std::make_unique<unsigned char[]>(kUnzipPieceSize);
    while (entry_read_ < entry_size_) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kUnzipPieceSize, entry_size_ - entry_read_));
      size_t got = 0;
      const uint32_t read = stream_.Read(piece_.get(), want, &got);
      if (read != kZipOk) {
        CloseEntry();
        return DataFailure(read);
      }
      if (got == 0) break;
      entry_read_ += got;
      if (written_ + got > budget_) {
        CloseEntry();
        return kUnzipBudget;
      }
      written_ += got;
      if (std::fwrite(piece_.get(), 1, got, out) != got) {
        CloseEntry();
        return kZipWriteFailed;
      }
    }
    if (entry_read_ != entry_size_) {
      CloseEntry();
      return DataFailure(kUnzipCrc);
    }
    return FinishEntry();
  }

  // The target as a path relative to the base directory: a relative one as
  // it is, an absolute one only when it lies inside the base directory.
  bool RelativeTarget(const std::string& target, std::string* relative) const {
    std::string path = SlashedPath(target);
    if (IsAbsoluteTarget(target)) {
      const std::string base = SlashedPath(base_);
      if (path.compare(0, base.size(), base) != 0) return false;
      path.erase(0, base.size());
    }
    *relative = path;
    return !path.empty();
  }

  static int64_t FileTimeToUnix(uint64_t file_time) {
    return static_cast<int64_t>(file_time / kUnzipFileTimeUnits) - static_cast<int64_t>(kUnzipFileTimeEpoch);
  }

  std::unique_ptr<UnzipSource> source_;
  unzFile archive_ = nullptr;
  std::string password_;
  bool has_password_ = false;
  int32_t count_ = 0;
  // Where each entry's directory record lies, as the unzip interface counts.
  std::vector<ZPOS64_T> offsets_;
  int current_ = -1;
  int last_index_ = -1;
  ZipEntry last_entry_;
  uint32_t dos_date_ = 0;
  uint32_t crc_ = 0;
  bool entry_encrypted_ = false;
  uint32_t flags_ = 0;
  uint16_t method_ = 0;
  ZipEntryStream stream_;
  int open_index_ = -1;
  uint64_t entry_size_ = 0;
  uint64_t entry_read_ = 0;
  std::string base_;
  uint64_t budget_ = UINT64_MAX;
  uint64_t written_ = 0;
  std::unique_ptr<unsigned char[]> piece_;
  // A file or directory UnzipItem made: its base directory and its path
  // relative to it.
  struct MadeEntry {
    std::string base;
    std::string relative;
    bool directory;
  };
  std::vector<MadeEntry> made_;
};

// The reader of a handle, or the result code that refuses the handle.
ZipReader* ZipReaderOf(HZIP handle, uint32_t* refused) {
  return ZipHandleObject<ZipReader>(handle, kZipHandleReader, refused);
}

HZIP OpenZipSource(std::unique_ptr<UnzipSource> source, const char* password) {
  auto reader = std::make_unique<ZipReader>();
  if (!reader->Open(std::move(source), password)) {
    RecordUnzipResult(kZipNoFile);
    return nullptr;
  }
  auto handle = std::make_unique<ZipHandleRecord>();
  handle->kind = kZipHandleReader;
  handle->object = reader.release();
  RecordUnzipResult(kZipOk);
  return handle.release();
}

}  // namespace

HZIP OpenZip(const std::string& path, const char* password) {
  unsigned error = 0;
  auto source = std::make_unique<UnzipSource>();
  source->file = platform::OpenFile(path, "rb", &error);
  int64_t length = 0;
  int64_t mtime = 0;
  if (!source->file || platform::GetOpenFileFacts(source->file.get(), &length, &mtime) != 0) {
    RecordUnzipResult(kZipNoFile);
    return nullptr;
  }
  source->length = static_cast<uint64_t>(length);
  return OpenZipSource(std::move(source), password);
}

HZIP OpenZipMemory(const void* bytes, size_t length, const char* password) {
  if (bytes == nullptr && length != 0) {
    RecordUnzipResult(kZipArgs);
    return nullptr;
  }
  auto source = std::make_unique<UnzipSource>();
  source->memory = static_cast<const unsigned char*>(bytes);
  source->length = length;
  return OpenZipSource(std::move(source), password);
}

uint32_t GetZipItem(HZIP handle, int index, ZipEntry* entry) {
  uint32_t refused = kZipOk;
  ZipReader* reader = ZipReaderOf(handle, &refused);
  if (reader == nullptr || entry == nullptr) return RecordUnzipResult(reader ? kZipArgs : refused);
  return RecordUnzipResult(reader->GetItem(index, entry));
}

uint32_t SetUnzipBaseDir(HZIP handle, const std::string& directory) {
  uint32_t refused = kZipOk;
  ZipReader* reader = ZipReaderOf(handle, &refused);
  if (reader == nullptr) return RecordUnzipResult(refused);
  return RecordUnzipResult(reader->SetBaseDir(directory));
}

uint32_t SetUnzipByteBudget(HZIP handle, uint64_t bytes) {
  uint32_t refused = kZipOk;
  ZipReader* reader = ZipReaderOf(handle, &refused);
  if (reader == nullptr) return RecordUnzipResult(refused);
  reader->SetBudget(bytes);
  return RecordUnzipResult(kZipOk);
}

uint32_t UnzipItem(HZIP handle, int index, const std::string& target) {
  uint32_t refused = kZipOk;
  ZipReader* reader = ZipReaderOf(handle, &refused);
  if (reader == nullptr) return RecordUnzipResult(refused);
  return RecordUnzipResult(reader->Unzip(index, target));
}

uint32_t UnzipItemMemory(HZIP handle, int index, void* buffer, size_t size) {
  uint32_t refused = kZipOk;
  ZipReader* reader = ZipReaderOf(handle, &refused);
  if (reader == nullptr) return RecordUnzipResult(refused);
  if (buffer == nullptr && size != 0) return RecordUnzipResult(kZipArgs);
  return RecordUnzipResult(reader->UnzipMemory(index, buffer, size));
}

uint32_t CloseZipReader(HZIP handle) {
  uint32_t refused = kZipOk;
  ZipReader* reader = ZipReaderOf(handle, &refused);
  if (reader == nullptr) return RecordUnzipResult(refused);
  delete reader;
  delete handle;
  return RecordUnzipResult(kZipOk);
}

size_t FormatUnzipResult(uint32_t code, char* buffer, size_t size) {
  const uint32_t resolved = code == kZipRecent ? zip_reader_last_result : code;
  for (const ZipResultRow& row : kUnzipResultRows)
    if (row.code == resolved) return CopyZipResultText(row.text, buffer, size);
  return CopyZipResultText(ZipResultText(resolved), buffer, size);
}

}  // namespace zip
