// The "zlib" table: gzip and gunzip compress and inflate binary values in
// memory as gzip streams, zip and unzip pack a list of named entries into a
// ZIP archive and read one back.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/base/databuffer.h"
#include "common/base/datetime.h"
#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cachehost.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/funcshost.h"
#include "common/lib/libtables.h"
#include "common/lib/zip/ziplists.h"
#include "common/lib/zip/zipreader.h"
#include "common/lib/zip/zipwriter.h"
#include "platform/files.h"

namespace {

constexpr unsigned char kGzipFlagHeaderCrc = 0x02;
constexpr unsigned char kGzipFlagExtra = 0x04;
constexpr unsigned char kGzipFlagName = 0x08;
constexpr unsigned char kGzipFlagComment = 0x10;
constexpr unsigned char kGzipFlagsReserved = 0xE0;
constexpr size_t kGzipFixedHeader = 10;
constexpr size_t kGzipTrailer = 8;

uint32_t GzipLittleEndian32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A new binary payload of length zero bytes and, in *bytes, its storage to
// write into: the payload is ours alone until a value takes it, so the
// result is made where it is computed, without a copy.
ZenItemData* NewZeroedBinary(size_t length, char** bytes) {
  ZenItemData* payload = ZenItemData::NewBinary(nullptr, static_cast<long>(length));
  *bytes = const_cast<char*>(payload->AsString().c_str());
  return payload;
}

// W022 for a zlib call: the function, its result code when there is one,
// and the error text.
[[noreturn]] void RaiseZlibError(const char* function, const int* code, const GStr& error,
                                 const char* detail = nullptr) {
  FuncError failure('W', 22);
  failure.Param("zlibfunc", function);
  if (code) failure.ParamInt("errcode", *code);
  failure.Param("error", error);
  if (detail) failure.Detail(detail);
  failure.Raise();
}

[[noreturn]] void RaiseGzipHeaderError(const char* detail) {
  RaiseZlibError("gunzip", nullptr, "Data is not in valid gzip format!", detail);
}

// W022 for a failed call on an inflate stream, with zlib's message.
[[noreturn]] void RaiseInflateError(const char* function, int code, const z_stream& stream) {
  RaiseZlibError(function, &code, stream.msg ? stream.msg : "(no message available)");
}

// A raw inflate stream, ended when it goes out of scope.
class InflateStream {
 public:
  InflateStream() {
    const int code = inflateInit2_(&stream_, -15, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
    if (code != Z_OK) RaiseInflateError("inflateInit2", code, stream_);
    running_ = true;
  }
  ~InflateStream() {
    if (running_) inflateEnd(&stream_);
  }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;

  z_stream& Stream() { return stream_; }
  // Ends the stream and gives inflateEnd's result.
  int End() {
    running_ = false;
    return inflateEnd(&stream_);
  }

 private:
  z_stream stream_{};
  bool running_ = false;
};

// gzip(data [, level]): a gzip stream of the bytes, at zlib's default level
// or the level given (cut to a whole number, held to 0..9).
bool Gzip(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "gzip");
  const ZenItem& data = FuncArg(args, 0);
  int level = Z_DEFAULT_COMPRESSION;
  if (args.GetCountOrNone() > 1) {
    const double number = FuncArgNumber(args, 1);
    level = number < 0 || number != number ? 0 : number > 9 ? 9 : static_cast<int>(number);
  }
  const long length = data.GetBinaryLength();
  const refptr<GZipBuffer> buffer = new GZipBuffer(level, static_cast<int>(length));
  // Without data the finish alone ends the member: an empty input gives the
  // header, an empty final block and the trailer.
  buffer->Append(length > 0 ? data.GetBinaryData() : nullptr, static_cast<int>(length), Z_FINISH);
  if (length > 0) {
    trace.Printf("Compressed %ld bytes to %ld bytes (%.1lf%%)", length, static_cast<long>(buffer->GetTotal()),
                 static_cast<double>(buffer->GetTotal()) * 100.0 / static_cast<double>(length));
  }
  ClearResult(result);
  result.SetBinaryBuffer(*buffer);
  return true;
}

// gunzip(data): the bytes of a gzip stream. The header is read here, the
// raw DEFLATE data inflated in one call into a buffer of the size the
// trailer states, which must not pass the "gunzip max bytes" setting.
bool Gunzip(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "gunzip");
  const ZenItem& data = FuncArg(args, 0);
  const auto* p = reinterpret_cast<const unsigned char*>(data.GetBinaryData());
  const size_t n = static_cast<size_t>(data.GetBinaryLength());
  if (n < kGzipFixedHeader) RaiseGzipHeaderError(nullptr);
  if (p[0] != 0x1F || p[1] != 0x8B || p[2] != 8 || (p[3] & kGzipFlagsReserved) != 0)
    RaiseGzipHeaderError("Missing or invalid gzip header!");
  const unsigned char flags = p[3];
  size_t at = kGzipFixedHeader;
  if ((flags & kGzipFlagExtra) && at + 2 <= n) {
    const size_t extra = p[at] | static_cast<size_t>(p[at + 1]) << 8;
    at = std::min(n, at + 2 + extra);
  } else if (flags & kGzipFlagExtra) {
    at = n;
  }
  for (const unsigned char flag : {kGzipFlagName, kGzipFlagComment}) {
    if (!(flags & flag)) continue;
    const void* zero = at < n ? std::memchr(p + at, 0, n - at) : nullptr;
    at = zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - p) + 1 : n;
  }
  if (flags & kGzipFlagHeaderCrc) at = std::min(n, at + 2);
  if (n - at < kGzipTrailer) RaiseGzipHeaderError("Short gzip header!");

  const size_t deflated = n - at - kGzipTrailer;
  const uint32_t stored_crc = GzipLittleEndian32(p + n - kGzipTrailer);
  const uint32_t stored_size = GzipLittleEndian32(p + n - 4);
  const GFuncsHost* host = GFuncsHost::Get();
  const uint32_t limit = host ? host->GetGunzipMaxBytes() : GFuncsHost::kDefaultInflateMaxBytes;
  if (stored_size > limit) {
    const int code = Z_MEM_ERROR;
    RaiseZlibError("inflate", &code, GStr::Printf("Data length exceeds the limit of %u bytes", limit));
  }
  CheckValueBytes(stored_size);
  char* out = nullptr;
  const refptr<ZenItemData> payload = NewZeroedBinary(stored_size, &out);
  unsigned char spare = 0;

  InflateStream inflater;
  z_stream& stream = inflater.Stream();
  stream.next_in = const_cast<unsigned char*>(p + at);
  stream.avail_in = static_cast<uInt>(deflated);
  stream.next_out = stored_size > 0 ? reinterpret_cast<unsigned char*>(out) : &spare;
  stream.avail_out = stored_size;
  const int code = inflate(&stream, Z_FINISH);
  const size_t produced = stream.total_out;
  const uint32_t crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<unsigned char*>(out), produced));
  const bool accepted = code == Z_STREAM_END || (code == Z_BUF_ERROR && stream.avail_in == 0 &&
                                                 stream.avail_out == 0 && crc == stored_crc &&
                                                 stream.total_in == deflated && produced == stored_size);
  // A stream that ends before its input does (members joined, bytes
  // appended) would give only part of what the input holds.
  if (code == Z_STREAM_END && stream.avail_in != 0) {
    inflater.End();
    RaiseZlibError("inflate", &code, "Data follows the end of the compressed stream");
  }
  if (!accepted) {
    const GStr message = stream.msg ? stream.msg : "(no message available)";
    inflater.End();
    RaiseZlibError("inflate", &code, message);
  }
  if (const int ended = inflater.End(); ended != Z_OK) RaiseInflateError("inflateEnd", ended, stream);
  if (produced != stored_size) {
    RaiseZlibError("gunzip", nullptr,
                   GStr::Printf("Data length mismatch: expected %ld bytes, got %ld bytes", static_cast<long>(stored_size),
                                static_cast<long>(produced)));
  }
  if (crc != stored_crc) RaiseZlibError("gunzip", nullptr, "CRC error in data!");
  trace.Printf("Uncompressed %ld bytes to %ld bytes", static_cast<long>(deflated), static_cast<long>(produced));
  ClearResult(result);
  result.SetData(payload.get());
  return true;
}

// The current time as seconds since 1970, from the local clock reading.
int64_t ZipNow() {
  GDateTime now;
  now.SetNow(false);
  return now.ToUnixTime(true);
}

// Adds the entries of a zip call to the open archive.
void AddZipEntries(zip::HZIP handle, const ZenItem& entries) {
  const int count = std::max(entries.GetCountOrNone(), 0);
  for (int i = 0; i < count; ++i) {
    const int number = i + 1;
    const refptr<ZenItem> entry = entries.GetListItem(i);
    if (!entry || entry->Type() != ZEN_LIST) zip::RaiseZipEntryError(number, "[sublist]");
    const refptr<ZenItem> filename = entry->GetNamedItem("filename");
    const GStr* name = filename ? filename->GetStringPtr() : nullptr;
    if (!name) zip::RaiseZipEntryError(number, "filename");
    const refptr<ZenItem> data = entry->GetNamedItem("data");
    const char* bytes = nullptr;
    size_t length = 0;
    if (data && data->Type() == ZEN_BINARY) {
      bytes = data->GetBinaryData();
      length = static_cast<size_t>(data->GetBinaryLength());
    } else if (const GStr* text = data ? data->GetStringPtr() : nullptr) {
      bytes = text->c_str();
      length = text->GetLength();
    } else {
      zip::RaiseZipEntryError(number, "data");
    }
    const int64_t time = zip::ZipEntryTime(*entry, number, 0);
    const uint32_t added =
        zip::ZipAddMemory(handle, zip::ZipNameToOem(*name).c_str(), bytes, length, time != 0 ? time : ZipNow());
    if (added != zip::kZipOk) zip::RaiseZipWriterError("ZipAdd", added);
  }
}

// zip(entries [, password]): an archive of the entries ("filename", "data",
// "tstamp"), built in a temporary file that is read whole and deleted.
bool Zip(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "zip");
  const GStr password = args.GetCountOrNone() > 1 ? FuncArgText(args, 1) : GStr();
  const GStr path = MakeUniqueFileName("zip");
  zip::HZIP handle = zip::CreateZip(path.c_str(), password.IsEmpty() ? nullptr : password.c_str());
  if (!handle) {
    platform::DeleteFile(path.c_str());
    zip::RaiseZipWriterError("CreateZip", zip::kZipRecent);
  }
  try {
    try {
      AddZipEntries(handle, FuncArg(args, 0));
    } catch (...) {
      zip::CloseZipWriter(handle);
      throw;
    }
    if (const uint32_t closed = zip::CloseZipWriter(handle); closed != zip::kZipOk)
      zip::RaiseZipWriterError("CloseZip", closed);
    ResultBytes bytes;
    unsigned error = 0;
    const platform::UniqueFile file = platform::OpenFile(path.c_str(), "rb", &error);
    if (!file) zip::RaiseZipWriterError("CloseZip", zip::kZipNoFile);
    char piece[65536];
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, file.get())) > 0;) bytes.Append(piece, n);
    ClearResult(result);
    bytes.SetBinary(result);
  } catch (...) {
    platform::DeleteFile(path.c_str());
    throw;
  }
  platform::DeleteFile(path.c_str());
  return true;
}

// unzip(archive [, password]): the file entries of an archive, each with
// "filename", "data" and "tstamp"; the data of all entries together may
// not pass the "unzip max bytes" setting.
bool Unzip(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "unzip");
  const ZenItem& archive = FuncArg(args, 0);
  const bool has_password = args.GetCountOrNone() > 1;
  const GStr password = has_password ? FuncArgText(args, 1) : GStr();
  const zip::UniqueZipReader handle(zip::OpenZipMemory(archive.GetBinaryData(),
                                                       static_cast<size_t>(archive.GetBinaryLength()),
                                                       has_password ? password.c_str() : nullptr));
  if (!handle) zip::RaiseZipReaderError("OpenZip", zip::kZipRecent);
  zip::ZipEntry all;
  if (const uint32_t got = zip::GetZipItem(handle.get(), -1, &all); got != zip::kZipOk)
    zip::RaiseZipReaderError("GetZipItem", got);
  const GFuncsHost* host = GFuncsHost::Get();
  const uint64_t limit = host ? host->GetUnzipMaxBytes() : GFuncsHost::kDefaultInflateMaxBytes;
  uint64_t total = 0;
  const refptr<ZenItem> list = ZenItem::List();
  for (int i = 0; i < all.index; ++i) {
    zip::ZipEntry entry;
    if (const uint32_t got = zip::GetZipItem(handle.get(), i, &entry); got != zip::kZipOk)
      zip::RaiseZipReaderError("GetZipItem", got);
    if (entry.attributes & 0x10) continue;
    total += entry.uncompressed_size;
    if (total > limit) {
      FuncError('W', 22)
          .Param("zlibfunc", "UnzipItem")
          .ParamInt("errcode", static_cast<long>(zip::kZipNoAlloc))
          .Param("error", GStr::Printf("Data length exceeds the limit of %u bytes", static_cast<unsigned>(limit)))
          .Raise();
    }
    CheckValueBytes(entry.uncompressed_size);
    // Zero-filled: bytes an entry fails to deliver never show old memory.
    char* data = nullptr;
    const refptr<ZenItemData> payload = NewZeroedBinary(entry.uncompressed_size, &data);
    if (entry.uncompressed_size > 0) {
      const uint32_t read = zip::UnzipItemMemory(handle.get(), i, data, entry.uncompressed_size);
      if (read != zip::kZipOk) zip::RaiseZipReaderError("UnzipItem", read);
    }
    const refptr<ZenItem> item = ZenItem::List();
    item->ListAdd(*ZenItem::String(zip::ZipNameFromOem(entry.name)), "filename", true);
    const refptr<ZenItem> bytes = new ZenItem(payload.get());
    item->ListAdd(*bytes, "data", true);
    GDateTime written;
    written.SetFileTime(entry.write_time, false);
    refptr<ZenItem> time = new ZenItem;
    time->SetDateTime(written);
    item->ListAdd(*time, "tstamp", true);
    list->ListAdd(*item, GStr(), true);
  }
  ClearResult(result);
  result.SetData(list->GetData());
  return true;
}

}  // namespace

const FuncTableRow kZlibFunctions[] = {
    {"gzip", Gzip, 1, {ZEN_BINARY}},
    {"gzip", Gzip, 2, {ZEN_BINARY, ZEN_NUMBER}},
    {"gunzip", Gunzip, 1, {ZEN_BINARY}},
    {"zip", Zip, 1, {ZEN_LIST}},
    {"zip", Zip, 2, {ZEN_LIST, ZEN_STRING}},
    {"unzip", Unzip, 1, {ZEN_BINARY}},
    {"unzip", Unzip, 2, {ZEN_BINARY, ZEN_STRING}},
    {nullptr, nullptr, 0, {}},
};
