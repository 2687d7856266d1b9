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
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cachehost.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/funcshost.h"
#include "common/lib/libtables.h"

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
  // One byte more than stated: the empty stream still has a place to
  // write, and a longer output shows as a length mismatch.
  const std::unique_ptr<unsigned char[]> out(new unsigned char[stored_size + size_t{1}]);

  InflateStream inflater;
  z_stream& stream = inflater.Stream();
  stream.next_in = const_cast<unsigned char*>(p + at);
  stream.avail_in = static_cast<uInt>(deflated);
  stream.next_out = out.get();
  stream.avail_out = stored_size;
  const int code = inflate(&stream, Z_FINISH);
  const size_t produced = stream.total_out;
  const uint32_t crc = static_cast<uint32_t>(crc32(0, out.get(), static_cast<uInt>(produced)));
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
  result.SetBinary(out.get(), static_cast<long>(produced));
  return true;
}

}  // namespace

const FuncTableRow kZlibFunctions[] = {
    {"gzip", Gzip, 1, {ZEN_BINARY}},
    {"gzip", Gzip, 2, {ZEN_BINARY, ZEN_NUMBER}},
    {"gunzip", Gunzip, 1, {ZEN_BINARY}},
    {nullptr, nullptr, 0, {}},
};
