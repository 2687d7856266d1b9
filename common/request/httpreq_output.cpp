// The request object's output side: the status and response headers, the
// buffered (possibly gzip-compressed) body, the flushing policy, the pieces
// handed to the server's WriteClient (chunked on HTTP/1.1 when the length is
// not known), write completions, closing, redirects and cookies.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/base/datetime_parse.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/locks.h"
#include "common/base/tracer.h"
#include "common/cache/cachehost.h"
#include "common/cache/cacheobj.h"
#include "common/page/pagepart.h"
#include "common/request/httpreq.h"
#include "common/request/requesthost.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/waitable.h"
#include "platform/winerror.h"

namespace {

constexpr int kMaxChunk = 8192;       // body bytes of one chunk
// The request's send buffer: body bytes of one write (one whole chunk when
// chunked), so that a page that fits goes out in one write at its end.
constexpr int kSendBuffer = 16384;
constexpr int kChunkHeaderRoom = 16;  // the chunk size line before the body
constexpr int kFlushThreshold = 1400; // buffered bytes that start streaming on HTTP/1.1
constexpr int kPaddedMinimum = 512;   // error bodies are padded past this
constexpr int kGzipLevel = 1;
// How long the client check tries for the session lock.
constexpr uint32_t kSessionLockTryMs = 100;
// A blank line of 63 blanks and a line feed: the padding of error bodies.
constexpr const char kPadLine[] = "                                                               \n";

// Client disconnects that are ordinary and not logged.
constexpr uint32_t kOrdinaryDisconnects[] = {10054, 10053, 1229, 1223};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Text with the characters that are special in HTML attributes escaped.
GStr AttributeEscape(const GStr& text) {
  GStr escaped;
  for (size_t i = 0; i < text.GetLength(); ++i) {
    switch (text[i]) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += text[i];
    }
  }
  return escaped;
}

// The cache object the calling thread is generating, or null.
GCacheObj* Generated() {
  GCacheThreadLink* thread = GCacheThreadLink::Current();
  return thread ? thread->GetGenerator() : nullptr;
}

[[noreturn]] void ThrowHeadersSent() { throw new GFuncExc(refptr<GErrMsg>(new GErrMsg('S', 38)).get()); }

}  // namespace

void GHttpRequest::HttpOK(const GStr& status, const GStr& extra_headers, bool send) {
  GTraceScope trace(Tracer(), "GHttpRequest::HttpOK", "status='%s'", status.c_str());
  if (_status_code != 0) {
    if (_bufstate != 1) {
      trace.Printf("Status was already set to %d - Returning early!", GetStatusCode());
      return;
    }
    std::lock_guard<std::mutex> hold(_lock);
    _output = nullptr;
    _response_headers.Clear();
  }
  if (!extra_headers.IsEmpty()) _response_headers.ParseLines(extra_headers.c_str(), -1);
  const int code = std::atoi(status.c_str());
  if (code != 304) {
    if (!_response_headers.IsSet("Content-Type")) _response_headers.Set("Content-Type", "text/html");
    const GCacheObj* generated = Generated();
    if (!_response_headers.IsSet("Last-Modified") && generated &&
        generated->GetCacheable() != GCacheObj::kNotCacheable) {
      _response_headers.Set("Last-Modified", FormatHttpDate(EngineNow()));
    }
    if (!_response_headers.IsSet("Expires")) {
      _response_headers.Set("Expires", kExpiredDate);
      if (!_response_headers.IsSet("Cache-Control")) _response_headers.Set("Cache-Control", kPrivateUncached);
    }
    DecideCompression();
  }
  _bufstate = 1;
  _status = status;
  _status_code = code;
  trace.Printf("HTTP Status set to %d", code);
  if (_ecb) _ecb->dwHttpStatusCode = static_cast<uint32_t>(code);
  if (send) SendHeaders();
}

void GHttpRequest::DecideCompression() {
  const GStr* type = _response_headers.GetValue("Content-Type");
  if (_compression == 0 && type && !_response_headers.GetValue("Content-Length") &&
      !_response_headers.GetValue("Content-Encoding") &&
      (type->view().starts_with("text/") || *type == "application/json" || *type == "application/javascript")) {
    _compression = 1;
  }
  if (_compression > 0) {
    const refptr<ZenItem> disabled = GetParam("disable_compression");
    const GStr* accepted = _request_headers.GetValue("Accept-Encoding");
    _gzip = (!disabled || std::atoi(disabled->GetCStr().c_str()) == 0) && accepted &&
            accepted->view().find("gzip") != std::string_view::npos;
    _compression = _gzip ? 1 : -1;
  }
}

bool GHttpRequest::SendHeaders() {
  GTraceScope trace(Tracer(), "GHttpRequest::SendHeaders", nullptr);
  if (_bufstate != 1) return false;
  if (!_response_headers.IsSet("Content-Type")) _response_headers.Set("Content-Type", "text/html");
  if (const GStr* type = _response_headers.GetValue("Content-Type")) {
    const GStr& charset = GetCharsetHeader();
    if (type->view().starts_with("text/") && type->view().find("charset=") == std::string_view::npos &&
        !charset.IsEmpty()) {
      _response_headers.Set("Content-Type", *type + "; charset=" + charset);
    }
  }
  if (_status_code == 304) {
    for (const char* name : {"Content-Length", "Content-Type", "Transfer-Encoding"}) _response_headers.Remove(name);
  }
  const GStr headers = _response_headers.ToString();
  trace.Printf("Headers:\n%s", headers.c_str());
  if (_ecb) {
    platform::HSE_SEND_HEADER_EX_INFO info{_status.c_str(), headers.c_str(), static_cast<uint32_t>(_status.GetLength()),
                                           static_cast<uint32_t>(headers.GetLength()), _keepalive ? 1 : 0};
    if (!_ecb->ServerSupportFunction(_ecb->ConnID, platform::HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr,
                                     nullptr)) {
      const unsigned error = platform::GetLastError();
      if (error != platform::ERROR_INVALID_PARAMETER) {
        LogError(GStr::Printf("*** IIS ServerSupportFunction HSE_REQ_SEND_RESPONSE_HEADER_EX failed: %s\nCalled with "
                              "the following data:\nStatus: %s\nHeaders: %s\nKeepalive: %s",
                              platform::ErrorText(error).c_str(), _status.c_str(), headers.c_str(),
                              _keepalive ? "true" : "false"));
      }
      SetErrorLevel(3);
      _bufstate = 5;
      return true;
    }
  }
  _bufstate = 2;
  if (_method == "HEAD") {
    MarkOutputClosed();
    _bufstate = 4;
    std::lock_guard<std::mutex> hold(_lock);
    _output = nullptr;
  }
  return true;
}

bool GHttpRequest::Write(const char* bytes, long length) { return Write(bytes, length, false); }

bool GHttpRequest::Write(const char* bytes, long length, bool bypass, bool flush, bool keepleading) {
  if (!bytes) return true;
  size_t n = length < 0 ? std::strlen(bytes) : static_cast<size_t>(length);
  if (n == 0) return true;
  if (_output_target && !bypass) {
    AppendPieces(_output_target.get(), bytes, n);
    _bytes_generated += static_cast<uint32_t>(n);
    return true;
  }
  if (!OutputOpen()) return false;
  if (_status_code == 0) {
    if (!keepleading) {
      while (n > 0 && IsBlank(*bytes)) ++bytes, --n;
      if (n == 0) return true;
    }
    HttpOK("200 OK");
  }
  if (GetETagActive()) _md5.Update(bytes, static_cast<long>(n));
  int buffered = 0;
  {
    // The buffer is shared only while a write's completion may run.
    std::unique_lock<std::mutex> hold(_lock, std::defer_lock);
    if (_sending.load(std::memory_order_acquire)) hold.lock();
    if (!_output) _output = _gzip ? new GZipBuffer(kGzipLevel, static_cast<int>(std::min<size_t>(n, 1 << 20)))
                                  : new GDataBuffer(0, 4096);
    AppendPieces(_output.get(), bytes, n);
    _bytes_generated += static_cast<uint32_t>(n);
    buffered = _output->GetTotal();
  }
  if (flush) {
    Flush(false, true);
    return OutputOpen();
  }
  // The clock is asked only when a rule below needs it, and read once per
  // tick of the coarse clock (a page writes often).
  const bool etag_timed = GetETagActive() && !_trailers;
  if (!etag_timed && _bufstate != 1 && _bufstate != 2) return OutputOpen();
  const int64_t now = WriteClock();
  if (etag_timed) {
    if (_etag_timeout <= 0 || now - _start <= _etag_timeout) return OutputOpen();
    SetETagActive(false);
  }
  // Once streaming, the output gathers until a whole chunk is buffered.
  if ((_bufstate == 1 && (now - _start > kEarlyFlushMs || (buffered >= kFlushThreshold && _httpver >= 1001))) ||
      (_bufstate == 2 && (buffered >= kMaxChunk || now - _lastflush > kEarlyFlushMs))) {
    return Flush(false, false);
  }
  return OutputOpen();
}

int64_t GHttpRequest::WriteClock() {
  GRequestHost* host = _host ? _host : GRequestHost::Get();
  if (host ? host->ClockMoved(&_write_tick) : platform::CoarseClockMoved(&_write_tick)) _write_clock = Clock();
  return _write_clock;
}

bool GHttpRequest::WriteString(const GStr& text, bool bypass) {
  return Write(text.c_str(), static_cast<long>(text.GetLength()), bypass);
}

void GHttpRequest::AppendPieces(GDataBuffer* buffer, const char* bytes, size_t n) {
  // The buffer takes int lengths: pass very long output in pieces.
  constexpr size_t kPiece = 1 << 30;
  for (; n > kPiece; n -= kPiece, bytes += kPiece) buffer->Append(bytes, static_cast<int>(kPiece));
  buffer->Append(bytes, static_cast<int>(n));
}

bool GHttpRequest::Flush(bool final, bool sync) {
  if (!final && GetETagActive() && !_trailers) {
    LogError("Warning: ETag support turned off because output buffer was explicitly flushed!");
    SetETagActive(false);
  }
  int buffered = 0;
  {
    std::lock_guard<std::mutex> hold(_lock);
    if (final && _bufstate < 3 && _status_code > 399) {
      if (!_output) _output = _gzip ? new GZipBuffer(kGzipLevel, kPaddedMinimum) : new GDataBuffer(0, 4096);
      // A compressed body only grows once its blocks are flushed out.
      while (static_cast<int64_t>(_bytes_output) + _output->GetTotal() <= kPaddedMinimum) {
        _output->Append(kPadLine, sizeof kPadLine - 1, _gzip ? Z_SYNC_FLUSH : 0);
        _bytes_generated += sizeof kPadLine - 1;
      }
    }
    if (_output) _output->Append(nullptr, 0, final ? Z_FINISH : Z_SYNC_FLUSH);
    buffered = _output ? _output->GetTotal() : 0;
  }
  if (!final && _httpver < 1001) _keepalive = false;
  if (_bufstate == 1) {
    if (final && GetETagActive() && GetErrorLevel() == 0) _response_headers.Set("ETag", IssueETag());
    if (final && !_response_headers.GetValue("Content-Length")) {
      _response_headers.Set("Content-Length", GStr::Printf("%d", buffered));
    }
    if (_httpver >= 1001 && !_response_headers.GetValue("Content-Length")) {
      _response_headers.Set("Transfer-Encoding", "chunked");
      if (_trailers && GetETagActive()) _response_headers.Set("Trailer", "ETag");
      _chunked = true;
    }
    if (_gzip) _response_headers.Set("Content-Encoding", "gzip");
    _response_headers.Set("Vary", "Accept-Encoding");
    SendHeaders();
  }
  // The trailer may be written by a write's completion on a server thread:
  // the ETag is issued here, on the page's thread.
  if (final && _chunked && _trailers && GetETagActive()) IssueETag();
  if (final) {
    // A write's completion reads the state while it sends.
    std::lock_guard<std::mutex> hold(_lock);
    if (_bufstate == 2) _bufstate = 3;
    sync = true;
  }
  if (_bufstate == 2 || _bufstate == 3) {
    if (sync) {
      while (GMutex::Acquire(_output_semaphore.GetHandle(), platform::kInfinite) && OutputChunk(true, false)) {
      }
    } else if (GMutex::Acquire(_output_semaphore.GetHandle(), 0)) {
      OutputChunk(false, false);
    }
    _lastflush = WriteClock();
  }
  if (final && _bufstate == 3 && !_chunked && _output_error == 0) _bufstate = 4;
  if (const unsigned error = _output_error.load(); error != 0 && !GetIgnoreClientDisconnect()) {
    if (std::find(std::begin(kOrdinaryDisconnects), std::end(kOrdinaryDisconnects), error) ==
        std::end(kOrdinaryDisconnects)) {
      LogError(GStr::Printf("WriteClient failed with error %d: %s", error, platform::ErrorText(error).c_str()));
    }
    CallClientAbortedHandler(error);
    MarkOutputClosed();
    _keepalive = false;
    _bufstate = 5;
  }
  return OutputOpen();
}

void GHttpRequest::CallClientAbortedHandler(unsigned error) {
  GPagePart* part = RunningPart();
  if (!part) return;
  refptr<GErrMsg> message = new GErrMsg('H', 24);
  GExcHolder aborted(new GExc(message.get(), true));
  aborted->Handled();
  _output_error = 0;
  part->CallHandler(aborted.get(), *this);
  _output_error = error;
}

GStr GHttpRequest::IssueETag() {
  GStr quoted;
  {
    std::lock_guard<std::mutex> hold(_lock);
    if (_etag.IsEmpty()) _etag = _md5.HexDigest();
    quoted = GStr::Printf("\"%s\"", _etag.c_str());
  }
  if (GCacheObj* generated = Generated()) generated->AddETag(quoted);
  return quoted;
}

int GHttpRequest::CutBeforeTag(const char* chunk, int size) const {
  int end = size;
  while (end > 0 && IsBlank(chunk[end - 1])) --end;
  if (end > 0 && chunk[end - 1] == '>' && (size < kMaxChunk || end - 1 >= 2)) return end - 1;
  return size;
}

bool GHttpRequest::OutputChunk(bool sync, bool keeptail) {
  if (_output_error != 0) {
    ReleaseOutput();
    return false;
  }
  if (_chunkbuf.empty()) _chunkbuf.resize(kSendBuffer + kChunkHeaderRoom);
  std::unique_lock<std::mutex> hold(_lock);
  const int buffered = _output ? _output->GetTotal() : 0;
  const bool final_chunked = _chunked && _bufstate == 3;
  // While the page still writes, a completion sends on only a whole chunk.
  if (buffered < (keeptail ? kMaxChunk : 1) && _chunkleft == 0 && !final_chunked) {
    hold.unlock();
    ReleaseOutput();
    return false;
  }
  char* out = _chunkbuf.data();
  size_t length = 0;
  int body = 0;
  bool more = false;
  if (!_chunked) {
    body = _output->ReadAt(0, out, std::min(buffered, kSendBuffer));
    length = static_cast<size_t>(body);
    more = body < buffered;
  } else {
    if (_chunkleft == 0 && buffered > 0) {
      int size = std::min(buffered, kMaxChunk);
      // Trident/6 mishandles a chunk that ends in ">": every chunk but the
      // response's last is cut before one.
      if (_trident6 && (_bufstate < 3 || size < buffered)) {
        _output->ReadAt(0, out, size);
        size = CutBeforeTag(out, size);
        if (size < 2) {
          hold.unlock();
          ReleaseOutput();
          return false;
        }
      }
      length = static_cast<size_t>(std::snprintf(out, kChunkHeaderRoom, "%x\r\n", size));
      _chunkleft = size;
    }
    body = _output ? _output->ReadAt(0, out + length, _chunkleft) : 0;
    length += static_cast<size_t>(body);
    _chunkleft -= body;
    more = !(_chunkleft == 0 && body == buffered);
    std::string tail;
    if (body > 0 && _chunkleft == 0) tail = "\r\n";
    if (_bufstate == 3 && !more) {
      tail += "0\r\n";
      if (_trailers && GetETagActive()) {
        if (_etag.IsEmpty()) _etag = _md5.HexDigest();
        tail += GStr::Printf("ETag: \"%s\"\r\n", _etag.c_str()).c_str();
      }
      tail += "\r\n";
    }
    if (_chunkbuf.size() < length + tail.size()) _chunkbuf.resize(length + tail.size());
    out = _chunkbuf.data();
    std::memcpy(out + length, tail.data(), tail.size());
    length += tail.size();
  }
  if (_output) _output->Consume(body);
  _bytes_output += static_cast<uint32_t>(body);
  _pending = static_cast<uint32_t>(length);
  if (_bufstate == 3 && !more) _bufstate = 4;
  hold.unlock();
  return Send(out, length, sync) && more;
}

bool GHttpRequest::Send(const char* bytes, size_t length, bool sync) {
  if (!_ecb) {
    _handed_over.Append(bytes, length);
    ReleaseOutput();
    return true;
  }
  // An asynchronous write keeps the request alive until its completion.
  if (!sync) {
    AddRef();
    _sending.store(true, std::memory_order_relaxed);
  }
  uint32_t size = static_cast<uint32_t>(length);
  if (_ecb->WriteClient(_ecb->ConnID, bytes, &size, sync ? platform::HSE_IO_SYNC : platform::HSE_IO_ASYNC)) {
    if (sync) ReleaseOutput();
    return true;
  }
  _output_error = platform::GetLastError();
  if (_output_error == 0) _output_error = platform::WSAEMSGSIZE;
  ReleaseOutput();
  if (!sync) Release();
  return false;
}

void GHttpRequest::ReleaseOutput() {
  // Whoever gives the semaphore back is done with the buffer.
  _sending.store(false, std::memory_order_release);
  if (!GSemaphore::Release(_output_semaphore.GetHandle())) {
    const GStr text = GStr::Printf("*** Release of _output_semaphore failed in OutputChunk: %s\n",
                                   platform::ErrorText(platform::GetLastError()).c_str());
    std::fputs(text.c_str(), stderr);
    LogError(text);
  }
}

void GHttpRequest::IoCompletion(platform::EXTENSION_CONTROL_BLOCK*, void* context, uint32_t bytes, uint32_t error) {
  auto* request = static_cast<GHttpRequest*>(context);
  if (error != 0) {
    request->_output_error = error;
  } else if (bytes < request->_pending) {
    request->_output_error = platform::WSAEMSGSIZE;
  }
  request->OutputChunk(false, true);
  // The reference the write took: the request may end here.
  request->Release();
}

void GHttpRequest::Close(bool show_errors, bool aborted) {
  if (!_thread) return;
  GTraceScope trace(Tracer(), "GHttpRequest::Close", "show_errors=%s", show_errors ? "true" : "false");
  if (!aborted) {
    if (_status_code == 0) HttpOK("200 OK");
    if (show_errors) RunErrorLauncher();
    trace.Printf("Flushing buffered data..");
    if (OutputOpen()) {
      Flush(true, true);
      trace.Printf("Flushing done!");
    }
  } else if (OutputOpen()) {
    trace.Printf("Request aborted because client has closed the connection");
    _bufstate = 5;
  }
  MarkOutputClosed();
}

void GHttpRequest::Abort(bool show_errors, bool aborted) {
  const std::lock_guard<std::recursive_mutex> hold(_sessionlock);
  GTraceScope trace(Tracer(), "GHttpRequest::Abort", "show_errors=%s", show_errors ? "true" : "false");
  Close(show_errors, aborted);
  _aborted = true;
}

bool GHttpRequest::Redirect(const GStr& url) {
  GTraceScope trace(Tracer(), "GHttpRequest::Redirect", "newurl='%s'", url.c_str());
  if (_status_code != 0) ThrowHeadersSent();
  if (BreaksHeader(url)) {
    LogError(GStr::Printf("Redirect refused: the URL holds a line break or NUL (%.200s)", url.c_str()));
    return false;
  }
  _keepalive = false;
  HttpOK("302 Moved", "Location: " + url);
  if (_status_code == 0) return false;
  const GStr page = "<html><head><title>Document Moved</title></head>\n<body><h1>Document moved</h1>\n"
                    "<p>The requested document can be found <a href=\"" +
                    AttributeEscape(url) + "\">here</a>.</p></body></html>\n";
  Write(page.c_str(), static_cast<long>(page.GetLength()), true);
  Close(false, false);
  return true;
}

bool GHttpRequest::SetCookie(const GStr& name, const GStr& value) {
  if (_status_code != 0) ThrowHeadersSent();
  if (BreaksHeader(name) || BreaksHeader(value)) {
    LogError(GStr::Printf("Cookie refused: its name or value holds a line break or NUL (%.255s)", name.c_str()));
    return false;
  }
  GStr cookie = GStr::Printf("%.255s=%.512s", name.c_str(), value.c_str());
  GStr https;
  if (GetServerVariable("HTTPS", https) && https.EqualsNoCase("on") &&
      cookie.view().find("; secure") == std::string_view::npos &&
      cookie.view().find("; Secure") == std::string_view::npos) {
    cookie += "; secure";
  }
  const std::string_view prefix = cookie.view().substr(0, cookie.view().find('=') + 1);
  GStr joined = cookie;
  if (const GStr* earlier = _response_headers.GetValue("Set-Cookie")) {
    std::string_view rest = earlier->view();
    while (!rest.empty()) {
      const size_t end = rest.find_first_of("\r\n");
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.starts_with("Set-Cookie: ")) line.remove_prefix(12);
      if (line.empty() || line.starts_with(prefix)) continue;
      joined += "\r\nSet-Cookie: ";
      joined += GStr(line);
    }
  }
  _response_headers.Set("Set-Cookie", joined);
  return true;
}

bool GHttpRequest::ResetResponseHeaders() {
  if (_bufstate >= 2) return false;
  _response_headers.Clear();
  return true;
}

refptr<GDataBuffer> GHttpRequest::SwapOutput(GDataBuffer* target) {
  refptr<GDataBuffer> previous = std::move(_output_target);
  _output_target = target;
  return previous;
}

void GHttpRequest::SendErrorPage(const GStr& status, const GStr& page) {
  _output_target = nullptr;
  ResetResponseHeaders();
  HttpOK(status);
  Write(page.c_str(), static_cast<long>(page.GetLength()), true);
}

const char* GHttpRequest::Printf(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    return "";
  }
  if (!_printbuf) _printbuf = new GDataBuffer(0, 4096);
  int room = needed + 1;
  char* text = static_cast<char*>(_printbuf->Reserve(room));
  std::vsnprintf(text, static_cast<size_t>(needed) + 1, format, again);
  va_end(again);
  _printbuf->Commit(needed + 1);
  return text;
}

GStr GHttpRequest::GetOutput() const {
  GStr text = _handed_over;
  if (_output) {
    for (const GDataBuffer::Block* block = _output->FirstBlock(); block; block = block->Next()) {
      text.Append(reinterpret_cast<const char*>(block->Bytes()), static_cast<size_t>(block->Length()));
    }
  }
  return text;
}

std::optional<bool> GHttpRequest::ConnectionKnownHere(bool force) {
  if (_output_error != 0) return false;
  if (IgnoresDisconnectByParam()) return true;
  if (!_ecb) return (_no_client && !force) || _client_connected;
  if (!force && GetIgnoreClientDisconnect()) return true;
  if (!OutputOpen()) return false;
  return std::nullopt;
}

bool GHttpRequest::OnOwnThread() const { return _owner != nullptr && GThreadState::Current(false) == _owner; }

bool GHttpRequest::IgnoresDisconnectByParam() {
  // Asked before every part a page generates: read once per page run (and
  // again after the request's own parameters change), the name made once.
  static const GStr kIgnoreDisconnect = "ignore_client_disconnect";
  const uint64_t run = PartCheckRun::Current();
  // Outside a run, or on another thread (asking within a page run of its
  // own), nothing is kept: the kept answer belongs to the request's own
  // thread.
  if (run == 0 || !OnOwnThread()) return GetParam(kIgnoreDisconnect) != nullptr;
  if (run != _ignore_param_run) {
    _ignore_param = GetParam(kIgnoreDisconnect) != nullptr;
    _ignore_param_run = run;
  }
  return _ignore_param;
}

bool GHttpRequest::IsClientConnected(bool force) {
  // The request's own thread reads what the request knows without the lock:
  // only that thread ends the request and lets its control block go
  // (Completed), and what other threads change meanwhile (an output error,
  // the output closed by an abort) is atomic.
  if (OnOwnThread()) {
    if (const std::optional<bool> known = ConnectionKnownHere(force)) return *known;
  }
  // The server is asked under the session lock; while another thread holds
  // it (works on the request), the client counts as connected.
  const GCritLock hold(_sessionlock, kSessionLockTryMs);
  if (!hold.IsLocked()) return true;
  if (const std::optional<bool> known = ConnectionKnownHere(force)) return *known;
  platform::ExtensionBool connected = 0;
  return _ecb->ServerSupportFunction(_ecb->ConnID, platform::HSE_REQ_IS_CONNECTED, &connected, nullptr, nullptr) &&
         connected;
}
