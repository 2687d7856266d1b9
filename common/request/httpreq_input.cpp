// The request's input: server variables, request headers with the client
// address a trusted proxy forwards, cookies, the POST body with its limits
// and speed guard, and query texts.
#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "common/base/codecs.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/tracer.h"
#include "common/request/httpreq.h"
#include "common/request/requesthost.h"
#include "platform/ipaddress.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// The first size asked of the server for a variable.
constexpr uint32_t kVariableBuffer = 512;
// The cookie pseudo-headers and the header they come from.
constexpr const char kCookiePrefix[] = "W-Cookie-";
constexpr const char kCookieHeader[] = "Cookie";
// The largest piece asked of ReadClient.
constexpr uint32_t kReadPiece = 32768;
// The default limits of a form-encoded body and of a body that did not come
// whole with the block.
constexpr int kDefaultFormLimit = 65536;
constexpr uint64_t kDefaultPostLimit = 10485760;
// The speed guard: its period (s), the default minimum (bytes per second)
// and how long the speed may stay below it (ms).
constexpr int kSpeedPeriod = 10;
constexpr double kDefaultMinPostSpeed = 500;
constexpr int64_t kSlowAllowanceMs = 10000;

// Raises the coded error 'W' number with integer parameters.
[[noreturn]] void RaisePostError(int number, std::initializer_list<std::pair<const char*, long>> params) {
  refptr<GErrMsg> message = new GErrMsg('W', number);
  for (const auto& [name, value] : params) message->SetParamInt(name, value);
  throw new GFatalExc(message.get(), true);
}

long AsLong(uint64_t value) { return static_cast<long>(std::min<uint64_t>(value, static_cast<uint64_t>(LONG_MAX))); }

// The byte limit "max_post_data" gives: a number with an optional unit k, m
// or g (any case; 10, 20 or 30 bits), saturating; 0 or a text that does not
// begin with a digit keeps the default.
uint64_t PostLimit(const ZenItem* setting) {
  if (!setting) return kDefaultPostLimit;
  const GStr text = setting->GetCStr();
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return kDefaultPostLimit;
  uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  int shift = 0;
  if (*p == 'k' || *p == 'K') shift = 10;
  if (*p == 'm' || *p == 'M') shift = 20;
  if (*p == 'g' || *p == 'G') shift = 30;
  value = value > (UINT64_MAX >> shift) ? UINT64_MAX : value << shift;
  return value == 0 ? kDefaultPostLimit : value;
}

// URL-decodes a piece of a query ("+" a blank, %XX, %uXXXX).
GStr Decoded(std::string_view piece) {
  std::string text(piece);
  UrlDecode(text.data());
  return GStr(text.c_str());
}

}  // namespace

bool GHttpRequest::GetServerVariable(const char* name, GStr& value) const {
  if (!_ecb) return false;
  std::vector<char> buffer(kVariableBuffer);
  for (;;) {
    uint32_t size = static_cast<uint32_t>(buffer.size());
    if (_ecb->GetServerVariable(_ecb->ConnID, name, buffer.data(), &size)) {
      value = GStr(buffer.data(), ::strnlen(buffer.data(), std::min<size_t>(size, buffer.size())));
      return true;
    }
    if (platform::GetLastError() != platform::ERROR_INSUFFICIENT_BUFFER || size <= buffer.size()) return false;
    buffer.assign(size, 0);
  }
}

void GHttpRequest::ReadHeaders() {
  if (!_ecb) return;
  GTraceScope trace(Tracer(), "GHttpRequest::ReadHeaders");
  std::vector<char> raw(kVariableBuffer);
  uint32_t size = kVariableBuffer - 1;
  bool read = _ecb->GetServerVariable(_ecb->ConnID, "ALL_RAW", raw.data(), &size);
  if (!read && platform::GetLastError() == platform::ERROR_INSUFFICIENT_BUFFER && size > 0) {
    trace.Printf("Reading %d bytes of client headers", static_cast<int>(size));
    raw.assign(size, 0);
    read = _ecb->GetServerVariable(_ecb->ConnID, "ALL_RAW", raw.data(), &size);
  }
  if (read) {
    _request_headers.ParseLines(raw.data(), static_cast<long>(::strnlen(raw.data(), std::min<size_t>(size, raw.size()))));
  }
  const GStr* agent = _request_headers.GetValue("User-Agent");
  _trident6 = agent && agent->Find("Trident/6") >= 0;
  const GStr* te = _request_headers.GetValue("TE");
  _trailers = te && te->Find("trailers") >= 0;
  const GStr* forwarded = _request_headers.GetValue("X-Forwarded-For");
  if (!forwarded || forwarded->IsEmpty()) return;
  const GStr client = ForwardedClient(*forwarded);
  if (client.IsEmpty() || client == _remote_host) return;
  const GStr old_host = std::exchange(_remote_host, client);
  PatchLogHost(old_host);
  LookUpHostName();
}

GStr GHttpRequest::ForwardedClient(const GStr& forwarded) {
  const refptr<ZenItem> setting = GetParam("reverse_proxy");
  if (!setting || !_host) return GStr();
  const GStr list = setting->GetCStr();
  if (list.IsEmpty() || _host->MatchHostList(list, _remote_host) == 0) return GStr();
  // Walked from the right: each entry a trusted proxy added names the hop
  // before it. An entry that is no address ends the walk at the last
  // trusted hop, so that no text of the client's choosing becomes its
  // address.
  GStr rest = forwarded.Trimmed(2);
  GStr trusted = _remote_host;
  for (;;) {
    const long comma = rest.ReverseFind(',');
    const GStr entry = rest.Mid(static_cast<size_t>(comma + 1)).Trimmed(2);
    if (!platform::IsAddressLiteral(entry.view())) return trusted;
    if (_host->MatchHostList(list, entry) == 0) return entry;
    if (comma < 0) return trusted;
    trusted = entry;
    rest = rest.Left(static_cast<size_t>(comma));
  }
}

void GHttpRequest::LookUpHostName() {
  const refptr<ZenItem> lookups = GetParam("enable_hostname_lookups");
  if (!lookups || lookups->AsNumber() == 0 || !_host) return;
  const GStr name = _host->FindHostName(_remote_host);
  if (!name.IsEmpty()) _remote_host = name;
}

const GStr* GHttpRequest::GetCookie(const GStr& name) {
  const GStr key = kCookiePrefix + name;
  if (const GStr* value = _request_headers.GetValue(key)) return value;
  const GStr* header = _request_headers.GetValue(kCookieHeader);
  if (!header) return nullptr;
  const GStr cookies = *header;
  for (size_t start = 0; start <= cookies.GetLength();) {
    long end = cookies.Find(';', start);
    if (end < 0) end = static_cast<long>(cookies.GetLength());
    size_t first = start;
    while (first < static_cast<size_t>(end) && (cookies[first] == ' ' || cookies[first] == '\t')) ++first;
    const std::string_view piece = cookies.view().substr(first, static_cast<size_t>(end) - first);
    const size_t equals = piece.find('=');
    if (equals != std::string_view::npos) {
      _request_headers.Set(kCookiePrefix + GStr(piece.substr(0, equals)), GStr(piece.substr(equals + 1)));
    }
    start = static_cast<size_t>(end) + 1;
  }
  _request_headers.Remove(kCookieHeader);
  return _request_headers.GetValue(key);
}

const char* GHttpRequest::GetPostData(bool form_encoded) {
  if (_postbuffer) RaisePostError(32, {});
  if (_postread == 0) ReadPostData(form_encoded);
  return _postbody.IsEmpty() ? nullptr : _postbody.c_str();
}

void GHttpRequest::SetPostData(std::string_view body) {
  _postbody = GStr(body);
  _postlen = _postread = body.size();
}

void GHttpRequest::ShareBlockBody(const GStr& body) {
  const bool same = _ecb && !body.IsEmpty() && body.c_str() == reinterpret_cast<const char*>(_ecb->lpbData) &&
                    body.GetLength() == _ecb->cbAvailable;
  _blockbody = same ? body : GStr();
}

GStr GHttpRequest::BlockBytes(size_t count) const {
  if (count == _blockbody.GetLength() && count > 0) return _blockbody;
  return GStr(reinterpret_cast<const char*>(_ecb->lpbData), count);
}

uint64_t GHttpRequest::GetPostDataLength() {
  if (_postread == 0 && !_postbuffer) ReadPostData(false);
  return _postlen;
}

void GHttpRequest::ReadPostData(bool form_encoded) {
  if (!_ecb) return;
  GTraceScope trace(Tracer(), "GHttpRequest::ReadPostData");
  trace.Printf("total %lu bytes, %lu bytes available", static_cast<unsigned long>(_ecb->cbTotalBytes),
               static_cast<unsigned long>(_ecb->cbAvailable));
  const bool unknown = _ecb->cbTotalBytes == kUnknownLength;
  _postlen = unknown ? 0 : _ecb->cbTotalBytes;
  // A server that offers more with the block than it announces gives only
  // the announced length; a block without data brings none.
  const uint32_t available = _ecb->lpbData ? _ecb->cbAvailable : 0;
  _postread = unknown ? available : std::min(available, _ecb->cbTotalBytes);
  if (!unknown && _postlen == 0) return;
  const refptr<ZenItem> form_setting = form_encoded ? GetParam("max_post_urlencoded_data") : nullptr;
  const int form_limit = form_setting ? form_setting->AsNumber() : kDefaultFormLimit;
  const uint64_t post_limit = PostLimit(GetParam("max_post_data").get());
  if (unknown) {
    ReadUnknownLength(post_limit, form_encoded, static_cast<uint64_t>(std::max(form_limit, 0)));
    return;
  }
  if (form_encoded) {
    trace.Printf("Checking urlencoded limit: got %ld, limit %d", AsLong(_postlen), form_limit);
    if (static_cast<int64_t>(_postlen) > form_limit) {
      RaisePostError(36, {{"bytes", AsLong(_postlen)}, {"limit", form_limit}});
    }
  }
  if (_postread < _postlen) {
    trace.Printf("Checking POST limit: got %ld, limit %ld", AsLong(_postlen), AsLong(post_limit));
    if (_postlen > post_limit) RaisePostError(5, {{"bytes", AsLong(_postlen)}, {"limit", AsLong(post_limit)}});
  }
  // The bytes that came with the block are shared or copied once; the
  // buffer grows as further bytes arrive: an announced length alone (a slow
  // client's, say) pins no memory.
  _postbody = BlockBytes(static_cast<size_t>(_postread));
  CheckPostSpeed(_postread);
  ReadKnownLength();
  _postbody.ShrinkToFit();
  if (_postread != _postlen) RaisePostError(6, {{"got", AsLong(_postread)}, {"expected", AsLong(_postlen)}});
}

void GHttpRequest::ReadKnownLength() {
  GTraceScope trace(Tracer(), "GHttpRequest::ReadClient");
  while (_postread < _postlen) {
    const uint32_t room = static_cast<uint32_t>(std::min<uint64_t>(kReadPiece, _postlen - _postread));
    // The room grows by doubling (GStr's growth), the bytes kept as they
    // come: the length is set after each read.
    char* buffer = _postbody.GetBuffer(static_cast<size_t>(_postread + room));
    uint32_t size = room;
    const bool read = _ecb->ReadClient(_ecb->ConnID, buffer + _postread, &size) && size > 0;
    // A server that claims more than it was asked for is held to the room.
    size = read ? std::min(size, room) : 0;
    _postbody.ReleaseBuffer(static_cast<size_t>(_postread + size));
    if (!read) return;
    _postread += size;
    const double speed = CheckPostSpeed(size);
    trace.Printf("ReadClient returned %d bytes, POST speed is %.1lf bytes/second", static_cast<int>(size), speed);
  }
}

void GHttpRequest::ReadUnknownLength(uint64_t limit, bool form_encoded, uint64_t form_limit) {
  GTraceScope trace(Tracer(), "GHttpRequest::ReadClient");
  const auto check = [&](uint64_t bytes) {
    if (form_encoded && bytes > form_limit) {
      RaisePostError(36, {{"bytes", AsLong(bytes)}, {"limit", AsLong(form_limit)}});
    }
    if (bytes > limit) RaisePostError(5, {{"bytes", AsLong(bytes)}, {"limit", AsLong(limit)}});
  };
  check(_postread);
  _postbody = BlockBytes(static_cast<size_t>(_postread));
  CheckPostSpeed(_postread);
  std::vector<char> piece(kReadPiece);
  for (;;) {
    uint32_t size = kReadPiece;
    if (!_ecb->ReadClient(_ecb->ConnID, piece.data(), &size) || size == 0) break;
    size = std::min(size, kReadPiece);
    check(_postread + size);
    _postbody.Append(piece.data(), size);
    _postread += size;
    const double speed = CheckPostSpeed(size);
    trace.Printf("ReadClient returned %d bytes, POST speed is %.1lf bytes/second", static_cast<int>(size), speed);
  }
  _postlen = _postread;
  _postbody.ShrinkToFit();
}

double GHttpRequest::CheckPostSpeed(uint64_t bytes) {
  const int64_t now = Clock();
  const double seconds = static_cast<double>(now) / 1000;
  if (!_postspeed) {
    _postspeed = new RateEntry("POST speed", "POST speed", GStr(), kSpeedPeriod, seconds, static_cast<double>(bytes));
    _min_post_speed = kDefaultMinPostSpeed;
    const refptr<ZenItem> setting = GetParam("min_post_speed");
    if (setting && !setting->GetCStr().IsEmpty()) _min_post_speed = std::max(setting->AsDouble(), 0.0);
    _post_ok_clock = now;
  }
  const double speed = _postspeed->Update(static_cast<double>(bytes), seconds) / kSpeedPeriod;
  if (speed >= _min_post_speed) {
    _post_ok_clock = now;
  } else if (now - _post_ok_clock > kSlowAllowanceMs) {
    RaisePostError(35, {{"post_speed", static_cast<long>(speed)},
                        {"min_post_speed", static_cast<long>(_min_post_speed)},
                        {"got", AsLong(_postread)},
                        {"expected", AsLong(_postlen)}});
  }
  return speed;
}

int GHttpRequest::ParseQuery(GScope* scope, const GStr& text) {
  GTraceScope trace(Tracer(), "GHttpRequest::ParseQuery");
  const std::string_view all = text.view();
  int stored = 0;
  for (size_t start = 0; start < all.size();) {
    const size_t end = std::min(all.find('&', start), all.size());
    const std::string_view piece = all.substr(start, end - start);
    if (piece.empty()) break;
    const size_t equals = piece.find('=');
    const GStr name = Decoded(piece.substr(0, equals));
    const GStr value = equals == std::string_view::npos ? GStr() : Decoded(piece.substr(equals + 1));
    if (scope->SetVar(name, ZenItem::String(value).get(), true)) ++stored;
    start = end + 1;
  }
  return stored;
}
