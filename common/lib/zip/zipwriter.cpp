// The ZIP writer: local headers, entry data stored or deflated (optionally
// encrypted), the header rewritten with the real sizes or a data descriptor,
// and the central directory at the close.
#include "common/lib/zip/zipwriter.h"

#include <zlib.h>

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/base/cryptcontext.h"
#include "common/base/datetime.h"
#include "common/base/exceptions.h"
#include "common/lib/zip/deflate.h"
#include "common/lib/zip/zipcrypt.h"
#include "platform/charclass.h"
#include "platform/files.h"

namespace zip {

namespace {

constexpr size_t kZipPieceSize = 16384;
constexpr size_t kZipMaxName = 259;
constexpr uint64_t kZipLimit = uint64_t{1} << 32;
// The end record counts the entries in 16 bits.
constexpr size_t kZipMaxEntries = 0xFFFF;
constexpr uint16_t kZipMadeBy = 23;
constexpr uint16_t kZipNeeded = 20;
constexpr uint16_t kZipFlagEncrypted = 1;
constexpr uint16_t kZipFlagDescriptor = 8;
constexpr uint16_t kZipStored = 0;
constexpr uint16_t kZipDeflated = 8;
constexpr size_t kZipLocalHeaderSize = 30;
constexpr uint32_t kZipAttributeMask = 0x37;

// Extensions of data that is compressed already: such entries are stored.
constexpr const char* kZipStoredExtensions[] = {".Z", ".zip", ".zoo", ".arc", ".lzh", ".arj", ".gz", ".tgz"};

// The calling thread's last writer result, and the test seam's size.
thread_local uint32_t zip_writer_last_result = kZipOk;
thread_local std::optional<uint64_t> zip_source_size_for_testing;

uint32_t RecordZipResult(uint32_t result) {
  zip_writer_last_result = result;
  return result;
}

void PutZipLittleEndian(std::string* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// DOS date and time of an instant as local wall-clock time, with the offset
// in force at that instant; instants before 1980 give 1980-01-01 00:00.
void ZipDosTimeOf(int64_t t, uint16_t* dos_date, uint16_t* dos_time) {
  GDateTime local;
  local.SetUnixTime(t, false);
  if (local.IsUnset() || local.GetYear() < 1980 || local.GetSeconds() < 0) {
    *dos_date = (1 << 5) | 1;
    *dos_time = 0;
    return;
  }
  const int seconds = local.GetSeconds();
  *dos_date = static_cast<uint16_t>(((local.GetYear() - 1980) << 9) | (local.GetMonth() << 5) | local.GetDay());
  *dos_time = static_cast<uint16_t>(((seconds / 3600) << 11) | (((seconds / 60) % 60) << 5) | ((seconds % 60) / 2));
}

// Whether an entry name's extension marks compressed data. The extension is
// the text from the last "."; a name whose only "." is its first character
// is all extension.
bool IsZipStoredName(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view extension = std::string_view(name).substr(dot);
  for (const char* stored : kZipStoredExtensions)
    if (charclass::EqualsNoCase(extension, stored)) return true;
  return false;
}

// The source of one entry: an open file or a block of memory.
struct ZipSource {
  platform::UniqueFile file;
  const unsigned char* memory = nullptr;
  size_t memory_length = 0;
  size_t memory_read = 0;
  uint64_t size = 0;
  uint32_t attributes = 0;
  int64_t mtime = 0;
  bool failed = false;

  // Up to size bytes into buffer; 0 at the end, and on a read error with
  // failed set.
  size_t Read(unsigned char* buffer, size_t size_wanted) {
    if (!file) {
      const size_t n = std::min(size_wanted, memory_length - memory_read);
      std::memcpy(buffer, memory + memory_read, n);
      memory_read += n;
      return n;
    }
    const size_t n = std::fread(buffer, 1, size_wanted, file.get());
    if (n < size_wanted && std::ferror(file.get())) failed = true;
    return n;
  }
};

// One central-directory record, kept until the close.
struct ZipCentralRecord {
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint32_t attributes = 0;
  uint64_t offset = 0;
  std::string name;
};

// The fields both headers share, from the flags to the name's length.
void PutZipSharedHeaderFields(std::string* out, const ZipCentralRecord& r) {
  PutZipLittleEndian(out, r.flags, 2);
  PutZipLittleEndian(out, r.method, 2);
  PutZipLittleEndian(out, r.dos_time, 2);
  PutZipLittleEndian(out, r.dos_date, 2);
  PutZipLittleEndian(out, r.crc, 4);
  PutZipLittleEndian(out, r.compressed, 4);
  PutZipLittleEndian(out, r.uncompressed, 4);
  PutZipLittleEndian(out, r.name.size(), 2);
}

std::string ZipLocalHeaderBytes(const ZipCentralRecord& r) {
  std::string out = "PK\x03\x04";
  PutZipLittleEndian(&out, kZipNeeded, 2);
  PutZipSharedHeaderFields(&out, r);
  PutZipLittleEndian(&out, 0, 2);  // extra field
  return out + r.name;
}

std::string ZipCentralHeaderBytes(const ZipCentralRecord& r) {
  std::string out = "PK\x01\x02";
  PutZipLittleEndian(&out, kZipMadeBy, 2);
  PutZipLittleEndian(&out, kZipNeeded, 2);
  PutZipSharedHeaderFields(&out, r);
  PutZipLittleEndian(&out, 0, 2 + 2 + 2 + 2);  // extra, comment, disk, internal attributes
  PutZipLittleEndian(&out, r.attributes, 4);
  PutZipLittleEndian(&out, r.offset, 4);
  return out + r.name;
}

// ZipWriter: one open archive, owned by its handle.
class ZipWriter {
 public:
  ZipWriter(platform::UniqueFile out, const char* password)
      : out_(std::move(out)), password_(password != nullptr ? password : "") {}

  uint32_t AddFile(const std::string& name, const std::string& path, int64_t time) {
    if (const uint32_t refused = CheckAddition(name); refused != kZipOk) return refused;
    ZipSource source;
    unsigned error = 0;
    source.file = platform::OpenFile(path, "rb", &error);
    if (!source.file) return kZipNoFile;
    int64_t length = 0;
    if (platform::GetOpenFileFacts(source.file.get(), &length, &source.mtime) != 0) return kZipNoFile;
    source.size = zip_source_size_for_testing ? *zip_source_size_for_testing : static_cast<uint64_t>(length);
    const uint32_t attributes = platform::GetFileAttributes(path);
    source.attributes = attributes == platform::kInvalidFileAttributes ? 0 : attributes & kZipAttributeMask;
    return Add(name, &source, time != 0 ? time : source.mtime);
  }

  uint32_t AddMemory(const std::string& name, const void* bytes, size_t length, int64_t time) {
    if (const uint32_t refused = CheckAddition(name); refused != kZipOk) return refused;
    if (bytes == nullptr && length != 0) return kZipArgs;
    ZipSource source;
    source.memory = static_cast<const unsigned char*>(bytes);
    source.memory_length = length;
    source.size = length;
    return Add(name, &source, time);
  }

  // Writes the central directory and the end record.
  uint32_t Close() {
    if (closed_) return kZipEnded;
    closed_ = true;
    uint32_t result = error_;
    if (result == kZipOk) {
      const uint64_t directory_offset = position_;
      for (const ZipCentralRecord& record : records_) {
        if (!WriteRaw(ZipCentralHeaderBytes(record))) {
          result = kZipWriteFailed;
          break;
        }
      }
      if (result == kZipOk) {
        std::string end = "PK\x05\x06";
        PutZipLittleEndian(&end, 0, 4);
        PutZipLittleEndian(&end, records_.size(), 2);
        PutZipLittleEndian(&end, records_.size(), 2);
        PutZipLittleEndian(&end, position_ - directory_offset, 4);
        PutZipLittleEndian(&end, directory_offset, 4);
        PutZipLittleEndian(&end, 0, 2);
        if (!WriteRaw(end)) result = kZipWriteFailed;
      }
    }
    if (std::fclose(out_.release()) != 0 && result == kZipOk) result = kZipWriteFailed;
    return result;
  }

 private:
  // Whether an entry of this name may be added: the writer is still sound
  // and open, the name fits the classic headers and the end record can
  // still count the entries.
  uint32_t CheckAddition(const std::string& name) const {
    if (error_ != kZipOk) return kZipPreviousError;
    if (closed_) return kZipEnded;
    if (name.empty() || name.size() > kZipMaxName) return kZipArgs;
    if (records_.size() >= kZipMaxEntries) return kZipTooManyEntries;
    return kZipOk;
  }

  // Ends the writer's useful life: later additions answer kZipPreviousError.
  uint32_t Fail(uint32_t result) {
    error_ = result;
    return result;
  }

  bool WriteRaw(const std::string& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), out_.get()) != bytes.size()) return false;
    position_ += bytes.size();
    return true;
  }

  // Writes entry bytes, encrypted when the entry is.
  bool WriteData(const unsigned char* bytes, size_t size) {
    const unsigned char* from = bytes;
    if (encrypting_) {
      scratch_.resize(std::max(scratch_.size(), size));
      for (size_t i = 0; i < size; ++i) scratch_[i] = keys_->Encrypt(bytes[i]);
      from = scratch_.data();
    }
    if (std::fwrite(from, 1, size, out_.get()) != size) return false;
    position_ += size;
    return true;
  }

  // The 12-byte encryption header: 11 bytes from the OS generator and the
  // high byte of the DOS time, against which readers check the password.
  bool WriteEncryptionHeader(uint16_t dos_time) {
    keys_.emplace(password_);
    std::array<unsigned char, kZipEncryptionHeaderSize> header{};
    try {
      if (!crypt_) crypt_ = new CryptContext();
      crypt_->GenRandom(kZipEncryptionHeaderSize - 1, header.data());
    } catch (const GFatalExc&) {
      return false;
    }
    header[kZipEncryptionHeaderSize - 1] = static_cast<unsigned char>(dos_time >> 8);
    encrypting_ = true;
    return WriteData(header.data(), header.size());
  }

  uint32_t Add(const std::string& raw_name, ZipSource* source, int64_t time) {
    ZipCentralRecord record;
    record.name = raw_name;
    for (char& c : record.name)
      if (c == '\\') c = '/';
    const bool encrypt = !password_.empty();
    record.method = IsZipStoredName(record.name) ? kZipStored : kZipDeflated;
    record.flags = kZipFlagDescriptor | (encrypt ? kZipFlagEncrypted : 0);
    record.attributes = source->attributes;
    record.offset = position_;
    record.uncompressed = source->size;
    ZipDosTimeOf(time, &record.dos_date, &record.dos_time);
    const uint64_t header_bytes = kZipLocalHeaderSize + record.name.size() + (encrypt ? kZipEncryptionHeaderSize : 0);
    // No ZIP64: the entry's size and every offset, with the most a deflated
    // entry can grow (5 bytes a stored block) and its descriptor, must stay
    // below 4 GiB.
    const uint64_t most_data = source->size + 5 * (source->size / 32767 + 2) + 16;
    if (source->size >= kZipLimit || position_ + header_bytes + most_data >= kZipLimit) return kZipArgs;
    record.compressed = record.method == kZipStored ? source->size + (encrypt ? kZipEncryptionHeaderSize : 0) : 0;

    if (!WriteRaw(ZipLocalHeaderBytes(record))) return Fail(kZipWriteFailed);
    encrypting_ = false;
    if (encrypt && !WriteEncryptionHeader(record.dos_time)) return Fail(kZipWriteFailed);
    const uint64_t data_start = position_;

    uint32_t crc = crc32(0, nullptr, 0);
    uint64_t read = 0;
    const auto counted_read = [&](unsigned char* buffer, size_t size) -> long {
      const size_t n = source->Read(buffer, size);
      crc = crc32(crc, buffer, static_cast<uInt>(n));
      read += n;
      return static_cast<long>(n);
    };
    bool written = true;
    if (record.method == kZipStored) {
      std::vector<unsigned char> piece(kZipPieceSize);
      for (size_t n; written && (n = static_cast<size_t>(counted_read(piece.data(), piece.size()))) > 0;)
        written = WriteData(piece.data(), n);
    } else {
      if (!deflater_) deflater_ = std::make_unique<Deflater>();
      uint64_t packed = 0;
      written = deflater_->Compress(counted_read, [this](const unsigned char* b, size_t n) { return WriteData(b, n); },
                                    &packed);
    }
    encrypting_ = false;
    source->file.reset();
    // A source that failed or shrank while read leaves a corrupt entry.
    if (!written || source->failed || read < source->size) return Fail(kZipWriteFailed);

    record.crc = crc;
    record.uncompressed = read;
    const uint64_t announced = record.compressed;
    record.compressed = position_ - data_start + (encrypt ? kZipEncryptionHeaderSize : 0);
    if (read >= kZipLimit || position_ >= kZipLimit) return Fail(kZipArgs);
    if (!encrypt) {
      record.flags &= static_cast<uint16_t>(~kZipFlagDescriptor);
      const std::string header = ZipLocalHeaderBytes(record);
      if (platform::WriteFileAt(out_.get(), static_cast<int64_t>(record.offset), header.data(), header.size()) != 0)
        return Fail(kZipWriteFailed);
      if (platform::SeekFile(out_.get(), static_cast<int64_t>(position_)) != 0) return Fail(kZipSeekUnseekable);
    } else {
      // The local header stays as written: a stored entry that grew while
      // read would contradict the size it announced.
      if (record.method == kZipStored && record.compressed != announced) return Fail(kZipChangedMind);
      std::string descriptor = "PK\x07\x08";
      PutZipLittleEndian(&descriptor, record.crc, 4);
      PutZipLittleEndian(&descriptor, record.compressed, 4);
      PutZipLittleEndian(&descriptor, record.uncompressed, 4);
      if (!WriteRaw(descriptor)) return Fail(kZipWriteFailed);
    }
    records_.push_back(std::move(record));
    return kZipOk;
  }

  platform::UniqueFile out_;
  std::string password_;
  uint64_t position_ = 0;
  uint32_t error_ = kZipOk;
  bool closed_ = false;
  std::vector<ZipCentralRecord> records_;
  std::optional<ZipCryptKeys> keys_;
  bool encrypting_ = false;
  std::vector<unsigned char> scratch_;
  std::unique_ptr<Deflater> deflater_;
  refptr<CryptContext> crypt_;
};

// The writer of a handle, or the result code that refuses the handle.
ZipWriter* ZipWriterOf(HZIP handle, uint32_t* refused) {
  return ZipHandleObject<ZipWriter>(handle, kZipHandleWriter, refused);
}

}  // namespace

HZIP CreateZip(const std::string& path, const char* password) {
  unsigned error = 0;
  platform::UniqueFile out = platform::OpenFile(path, "wb", &error);
  if (!out) {
    RecordZipResult(kZipNoFile);
    return nullptr;
  }
  auto handle = std::make_unique<ZipHandleRecord>();
  handle->kind = kZipHandleWriter;
  handle->object = new ZipWriter(std::move(out), password);
  RecordZipResult(kZipOk);
  return handle.release();
}

uint32_t ZipAdd(HZIP handle, const std::string& name, const std::string& source, int64_t time) {
  uint32_t refused = kZipOk;
  ZipWriter* writer = ZipWriterOf(handle, &refused);
  if (writer == nullptr) return RecordZipResult(refused);
  return RecordZipResult(writer->AddFile(name, source, time));
}

uint32_t ZipAddMemory(HZIP handle, const std::string& name, const void* bytes, size_t length, int64_t time) {
  uint32_t refused = kZipOk;
  ZipWriter* writer = ZipWriterOf(handle, &refused);
  if (writer == nullptr) return RecordZipResult(refused);
  return RecordZipResult(writer->AddMemory(name, bytes, length, time));
}

uint32_t CloseZipWriter(HZIP handle) {
  uint32_t refused = kZipOk;
  ZipWriter* writer = ZipWriterOf(handle, &refused);
  if (writer == nullptr) return RecordZipResult(refused);
  const uint32_t result = writer->Close();
  delete writer;
  delete handle;
  return RecordZipResult(result);
}

size_t FormatZipResult(uint32_t code, char* buffer, size_t size) {
  return CopyZipResultText(ZipResultText(code == kZipRecent ? zip_writer_last_result : code), buffer, size);
}

void SetZipSourceSizeForTesting(std::optional<uint64_t> size) { zip_source_size_for_testing = size; }

}  // namespace zip
