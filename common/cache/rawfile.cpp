// Static files in the object cache: the content type by extension, the
// load with its gzip copy and ETag, the record of the cache stream and the
// serving of the file to a request.
#include "common/cache/rawfile.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <mutex>
#include <ostream>

#include "common/base/databuffer.h"
#include "common/base/datetime_parse.h"
#include "common/base/enginelink.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/md5.h"
#include "common/base/regkey.h"
#include "common/base/strutil.h"
#include "common/base/strutil_escape.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "common/cache/cstream.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// The source name that failed checks of this file report.
constexpr const char kRawfileSource[] = "rawfile";

// The constructor compares the registry's answer with this text, so an entry that spells out this
// very type is treated like a missing one and the fallback table is searched.
constexpr const char kDefaultType[] = "application/octet-stream";

// Types for extensions the registry leaves at the default type.
struct TypeFallback {
  const char* extension;
  const char* type;
};
// Both types start with "text/", which makes these files eligible for the gzip copy in
// GRawData::Run.
constexpr TypeFallback kTypeFallbacks[] = {
    {".js", "text/javascript"},
    {".css", "text/css"},
};

// How long a served static file may be kept by the client.
constexpr int64_t kExpirySeconds = 86400;
// Level for content read from disk; content read from the cache stream is compressed at zlib's
// default level instead.
constexpr int kLoadLevel = 6;
// Reads of the physical file take at most this much at a time.
constexpr size_t kReadPiece = 65536;

// Whether an application parameter is set to a non-zero number.
bool ParamIsOn(const GRequestLink* request, const char* name) {
  const refptr<ZenItem> value = request->GetParam(name);
  return value && value->AsNumber() != 0;
}

// Whether a name has a ".." segment ("/" and "\" both separate).
bool HasParentSegment(std::string_view name) {
  size_t start = 0;
  // The bound is inclusive and a missing separator counts as the end of the name, so the last
  // segment is tested too: "/a/.." yields "", "a" and then "..". Only whole segments match, so
  // "/a..b" passes.
  while (start <= name.size()) {
    const size_t end = std::min(name.find_first_of("/\\", start), name.size());
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

void GRawData::Load(std::FILE* file) {
  GTraceScope trace(ThreadTracer(), "GRawData::Load");
  int64_t length = 0;
  int64_t mtime = 0;
  const unsigned error = platform::GetOpenFileFacts(file, &length, &mtime);
  if (error != 0) ThrowWinFuncError("GetFileSize", kRawfileSource, __LINE__);
  if (length > kMaxLength) {
    // ThrowWinFuncError is given no error code, so the code is put in place before the call.
    platform::SetLastError(platform::ERROR_FILE_TOO_LARGE);
    ThrowWinFuncError("GetFileSize", kRawfileSource, __LINE__);
  }
  // A file that grows meanwhile is read only as far as its length was.
  std::unique_ptr<char[]> bytes(new char[static_cast<size_t>(length) + 1]);
  size_t got = 0;
  // fread may deliver less than asked, so the loop goes on until the length is reached: 150000
  // bytes come as 65536, 65536 and 18928. A file that has shrunk meanwhile ends it early, and the
  // content is then what was read.
  while (got < static_cast<size_t>(length)) {
    const size_t read = std::fread(bytes.get() + got, 1, std::min(kReadPiece, static_cast<size_t>(length) - got), file);
    if (read == 0) break;
    got += read;
  }
  bytes[got] = '\0';
  bytes_ = std::move(bytes);
  length_ = static_cast<int32_t>(got);
  // Compress works on bytes_ and length_, so both must be set before it.
  Compress(kLoadLevel);
}

void GRawData::SetContent(const GStr& bytes, int level) {
  bytes_.reset(new char[bytes.GetLength() + 1]);
  // The length comes from the string and not from a scan, so NUL bytes inside the content survive;
  // the extra byte copies the terminator.
  std::memcpy(bytes_.get(), bytes.c_str(), bytes.GetLength() + 1);
  length_ = static_cast<int32_t>(bytes.GetLength());
  Compress(level);
}

void GRawData::Compress(int level) {
  GZipBuffer zip(level, length_);
  // The whole content goes in with one finishing call, because the total that sizes the copy below
  // is final only after it. Empty content passes null with length 0.
  zip.Append(length_ > 0 ? bytes_.get() : nullptr, length_, Z_FINISH);
  const int total = zip.GetTotal();
  compressed_.reset(new char[static_cast<size_t>(total)]);
  zip.ReadAt(0, compressed_.get(), total);
  compressed_length_ = total;
}

void GRawData::Run(GRequestLink* request, const GStr& content_type, bool content_only) const {
  GTraceScope trace(ThreadTracer(), "GRawData::Run");
  const char* body = bytes_.get();
  int32_t length = length_;
  bool gzipped = false;
  if (!content_only) {
    const GStr last_modified = FormatHttpDate(file_->GetUpdated());
    // With expire_static_files on, the date is built from time 0 instead of one day (86400
    // seconds) from now.
    request->SetResponseHeader("Expires", FormatHttpDate(ParamIsOn(request, "expire_static_files")
                                                       ? 0
                                                       : EngineNow() + kExpirySeconds));
    if (content_type.view().starts_with("text/")) {
      // The stored gzip copy is considered only when the request has no output compression set and
      // disable_compression is off; otherwise the plain body is sent.
      if (request->GetOutputCompression() != 0 || ParamIsOn(request, "disable_compression")) {
        request->SetOutputCompression(-1);
      } else {
        const GStr* accept = request->GetRequestHeader("Accept-Encoding");
        // Empty content is sent plain; this test also keeps the percentage below from dividing by
        // zero.
        if (accept && accept->Find("gzip") >= 0 && length_ > 0) {
          gzipped = true;
          body = compressed_.get();
          length = compressed_length_;
          trace.Printf("Sending gzipped variant (%.0lf%% of original)", compressed_length_ * 100.0 / length_);
          request->SetResponseHeader("Content-Encoding", "gzip");
          request->SetResponseHeader("Vary", "Accept-Encoding, User-Agent");
        }
      }
    }
    request->SetResponseHeader("Content-Type", content_type);
    // length is by now that of the body chosen above, gzipped or plain, so this header must follow
    // the choice.
    request->SetResponseHeader("Content-Length", GStr::Printf("%ld", static_cast<long>(length)));
    request->SetResponseHeader("Last-Modified", last_modified);
    request->HttpOK("200 OK", "", true);
  }

  const bool has_client = !request->HasNoClient();
  // A body of 5000 bytes goes out as 2048, 2048 and 904. Without a client, neither the connection
  // test nor a failed write ends the loop, only an abort does.
  for (int32_t sent = 0; sent < length; sent += kPieceSize) {
    request->UpdateClock();
    if (request->IsAborted() || (has_client && !request->IsClientConnected(false))) break;
    if (!request->Write(body + sent, std::min(kPieceSize, length - sent)) && has_client) break;
  }

  // For 10000 bytes sent as 2500 gzipped, this adds the 7500 that compression saved, and the
  // file's profile below is charged 10000 generated and 2500 output.
  if (gzipped) request->AddBytesGenerated(static_cast<uint32_t>(length_ - length));
  file_->AddOutputBytes(static_cast<uint32_t>(length_), static_cast<uint32_t>(length));
}

GRawFile::GRawFile(const char* name, const char* file) : GCacheObj(name, file), content_type_(kDefaultType) {
  if (!name) return;
  // The last dot counts and stays part of the extension, as the registry's keys for extensions
  // have it: "/a.tar.gz" looks up ".gz". A name without a dot keeps the default type.
  const char* dot = std::strrchr(name, '.');
  if (!dot) return;
  const GStr extension(dot);
  GRegKey key(platform::HKEY_CLASSES_ROOT, extension, false);
  content_type_ = key.GetString("Content Type", kDefaultType);
  if (content_type_ != kDefaultType) return;
  for (const TypeFallback& fallback : kTypeFallbacks) {
    if (extension.EqualsNoCase(fallback.extension)) content_type_ = fallback.type;
  }
}

refptr<GRawFile> GRawFile::Find(const char* name, const char* file) {
  GTraceScope trace(ThreadTracer(), "GRawFile::Find", "name='%s'", name ? name : "(null)");
  GCacheHost* host = GCacheHost::Get();
  GCache* cache = host ? host->GetCache() : nullptr;
  if (!cache) return nullptr;
  const refptr<GCacheObj> obj = cache->GetObj(name, file, Create, false);
  if (!obj) return nullptr;
  GRawFile* raw = dynamic_cast<GRawFile*>(obj.get());
  // The cache holds objects of other kinds too, so a name that gives one of those raises an
  // assertion failure instead of being used as a file.
  if (raw == nullptr) ThrowAssertFailure("raw!=NULL", kRawfileSource, __LINE__);
  return raw;
}

GCacheObj* GRawFile::Create(const char* name, const char* file) {
  const GCacheHost* host = GCacheHost::Get();
  // In these cases the arguments are taken as they are, with no search below the source directory.
  if (!name || !*name || (file && *file) || !host || host->GetSourceDir().IsEmpty()) return new GRawFile(name, file);
  if (HasParentSegment(name)) {
    // The object gets no file, and refused_ makes Reload report "not found" without trying to open
    // anything.
    GRawFile* refused = new GRawFile(name, nullptr);
    refused->refused_ = true;
    return refused;
  }
  // No separator is added, since the name brings its own: "/srv/app" and "/img/a.png" give
  // "/srv/app/img/a.png".
  const std::string physical = platform::FindPathNoCase(std::string(host->GetSourceDir().view()) + name);
  return new GRawFile(name, physical.c_str());
}

refptr<GCacheObj> GRawFile::CreateFromStream(std::istream& in) {
  refptr<GRawFile> raw = new GRawFile(nullptr, nullptr);
  raw->Read(in);
  return raw.get();
}

refptr<GRawData> GRawFile::GetData() const {
  // The lock covers only the copying of the pointer. The caller's reference keeps that build alive
  // even when Install replaces it meanwhile.
  std::lock_guard<std::mutex> hold(data_lock_);
  return data_;
}

void GRawFile::Run(GRequestLink* request, bool content_only) {
  GTraceScope trace(ThreadTracer(), "GRawFile::Run", "this.name='%s'", TraceText(GetName()));
  // The reference is taken once, so headers and body come from the same build even if a reload
  // happens during sending.
  const refptr<GRawData> data = GetData();
  if (!data) ThrowAssertFailure("data != NULL", kRawfileSource, __LINE__);
  data->Run(request, content_type_, content_only);
}

void GRawFile::Flush() {
  GTraceScope trace(ThreadTracer(), "GRawFile::Flush", "this.name='%s'", TraceText(GetName()));
  ReloadWhenDirty();
}

void GRawFile::Reload() {
  GTraceScope trace(ThreadTracer(), "GRawFile::Reload", "this.name='%s'", TraceText(GetName()));
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  if (KeepsWhatItRead()) return;
  platform::UniqueFile file;
  if (!refused_ && !GetFile().IsEmpty()) file.reset(FOpenRetry(GetFile().c_str(), "rb"));
  if (!file) {
    StoreNotFound(GetName(),
                  refused_ || GetFile().IsEmpty() ? platform::ERROR_FILE_NOT_FOUND : platform::GetLastError());
    // The base version is named because a plain Flush() would reach this class's override, which
    // leads to ReloadWhenDirty.
    GCacheObj::Flush();
    // Polling marks the object dirty once the file exists again.
    SetMTime(0);
    return;
  }
  try {
    // The new data is filled completely before Install publishes it, so a failing Load leaves the
    // former data in place.
    const refptr<GRawData> data = new GRawData(this);
    data->Load(file.get());
    Install(data);
  } catch (GFatalExc* failure) {
    SetException(failure);
  }
  GCacheObj::Flush();
  int64_t length = 0;
  int64_t mtime = 0;
  // The time is taken from the open file and not from its path, so it belongs to the file that was
  // read even if the path has been given to another one since.
  if (platform::GetOpenFileFacts(file.get(), &length, &mtime) == 0) SetUpdated(mtime);
}

void GRawFile::Install(const refptr<GRawData>& data) {
  // The hash covers the uncompressed bytes, so equal content gets the same ETag whether it came
  // from disk or from the stream, whatever the gzip level.
  GMD5 md5(data->GetBytes(), data->GetLength());
  SetETag(GStr::Printf("\"%s\"", md5.HexDigest()));
  std::lock_guard<std::mutex> hold(data_lock_);
  data_ = data;
}

void GRawFile::Display(GRequestLink* out, int depth) {
  GCacheObj::Display(out, depth);
  if (depth > 0) return;
  GStr text = "\nGRawFile data:\n";
  text.AppendFormat("  Content-Type: %s\n", HtmlEscapeText(content_type_).c_str());
  if (const refptr<GRawData> data = GetData()) {
    text.AppendFormat("  File is %ld bytes\n", static_cast<long>(data->GetLength()));
    // The length is -1 until Compress has run.
    if (data->GetCompressedLength() >= 0) {
      text.AppendFormat("  Compressed variant is %ld bytes\n", static_cast<long>(data->GetCompressedLength()));
    }
  } else {
    text += "No data!\n";
  }
  text += "--END--\n";
  out->Write(text.c_str(), static_cast<long>(text.GetLength()));
}

void GRawFile::Write(std::ostream& out) {
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  GCacheObj::Write(out);
  WriteTextField(out, content_type_.view());
  const refptr<GRawData> data = GetData();
  // An object without data and one with empty data write the same record, with length 0. The gzip
  // copy is not written, as Read builds it again.
  const int32_t length = data ? data->GetLength() : 0;
  WriteDecimal(out, length);
  WriteMarker(out, ':');
  if (length > 0) out.write(data->GetBytes(), length);
}

void GRawFile::Read(std::istream& in) {
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  // The fields must be read in the order Write puts them out. A record of length 0 gives an object
  // with empty data, not with none.
  GCacheObj::Read(in);
  ReadTextField(in, content_type_);
  const int64_t length = ReadDecimal64(in);
  // The separator is taken whatever it is.
  ReadMarker(in);
  GStr bytes;
  ReadSizedBytes(in, length, "GRawFile::Read", bytes);
  const refptr<GRawData> data = new GRawData(this);
  data->SetContent(bytes, Z_DEFAULT_COMPRESSION);
  Install(data);
}
