// Asynchronous POST parsing: a large body is parsed field by field while it
// arrives, so that a page can stream an uploaded file to its destination.
// Received bytes wait in a parse buffer; each step looks at a view of its
// front (copied into a work block of up to 1 MB) and consumes what it parsed.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/strutil.h"
#include "common/base/tracer.h"
#include "common/request/httpreq.h"
#include "common/request/multipart.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// The work block's largest size, the largest view and the largest read.
constexpr int kWorkBlock = 1048576;
// The work block's first size: it grows only as far as a view or a read
// needs, so a small body never costs the whole block.
constexpr size_t kFirstWorkBlock = 4096;
// How long one refill goes on reading (ms).
constexpr int64_t kRefillMs = 100;
// The longest wait for a value piece (ms), also for a time-out below 0.
constexpr int kLongestValueWait = 600000;
// The content types parsed, the separator of a form and what ends a
// multipart part's headers.
constexpr const char kFormType[] = "application/x-www-form-urlencoded";
constexpr const char kMultipartType[] = "multipart/form-data";
constexpr const char kFormSeparator[] = "&";
constexpr const char kHeaderEnd[] = "\r\n\r\n";
constexpr int kHeaderEndLength = 4;
// What follows a boundary: the line end, or "--" on the closing one.
constexpr int kAfterBoundary = 2;
// The most bytes one decoded byte of a form takes ("%uXXXX").
constexpr int kMaxEscape = 6;

// Raises W033 "Invalid POST data" for the reason.
[[noreturn]] void RaiseInvalidPostData(const GStr& reason) {
  refptr<GErrMsg> message = new GErrMsg('W', 33);
  message->SetParam("reason", reason);
  throw new GFatalExc(message.get(), true);
}

bool StartsWith(const GStr& text, const char* prefix) { return text.view().substr(0, std::strlen(prefix)) == prefix; }

// The offset of needle in the first length bytes at data, or -1.
int FindIn(const char* data, int length, const GStr& needle) {
  const char* found = MemFind(data, needle.c_str(), length, static_cast<long>(needle.GetLength()));
  return found ? static_cast<int>(found - data) : -1;
}

// The bytes that count bytes of escaped UTF-16 units decode to.
int EscapedUnitsBytes(const char* escapes, int count) {
  char units[12];
  std::memcpy(units, escapes, static_cast<size_t>(count));
  return static_cast<int>(UrlDecode(units, static_cast<size_t>(count)));
}

// The raw length of the longest form piece at the front of length bytes
// that decodes to at most max bytes and ends before the separator "&". An
// escape cut off by the end of the bytes is left for the next piece while
// more can come. An escape cut off for good (by the end, or by an "&")
// ends the decoding: it and every byte after it in the piece stay as they
// stand, one byte each. An escaped UTF-16 unit decodes to its character's
// bytes in the ANSI code page (up to three in UTF-8, four for an escaped
// surrogate pair, taken together): the piece stops before one that would
// pass max, unless it is the first, as a character is never split.
int FormPieceLength(const char* bytes, int length, int max, bool more) {
  int at = 0;
  bool raw = false;
  for (int decoded = 0; at < length && decoded < max;) {
    if (bytes[at] == '&') break;
    int escape = 1;
    int width = 1;
    if (bytes[at] == '%' && !raw) {
      escape = at + 1 < length && (bytes[at + 1] == 'u' || bytes[at + 1] == 'U') ? 6 : 3;
      if (at + escape > length) {
        if (more) break;
        escape = 1;
        raw = true;
      } else if (std::memchr(bytes + at, '&', static_cast<size_t>(escape))) {
        escape = 1;
        raw = true;
      }
    }
    if (escape == 6) {
      // Decoded as decoding the piece will: alone, or with an escaped unit
      // after it that it pairs with (then the two give other bytes than
      // each alone).
      width = EscapedUnitsBytes(bytes + at, 6);
      if (at + 12 <= length && bytes[at + 6] == '%' && (bytes[at + 7] == 'u' || bytes[at + 7] == 'U') &&
          !std::memchr(bytes + at + 6, '&', 6)) {
        const int both = EscapedUnitsBytes(bytes + at, 12);
        if (both != width + EscapedUnitsBytes(bytes + at + 6, 6)) {
          escape = 12;
          width = both;
        }
      }
    }
    if (decoded > 0 && decoded + width > max) break;
    decoded += width;
    at += escape;
  }
  return at;
}

// The work block, grown to hold at least bytes.
char* WorkBlockOf(std::vector<char>& block, size_t bytes) {
  if (block.size() < bytes) block.resize(bytes);
  return block.data();
}

}  // namespace

void GHttpRequest::HandleAsyncPostData() {
  if (!_ecb || !_method.EqualsNoCase("POST")) return;
  GTraceScope trace(Tracer(), "GHttpRequest::HandleAsyncPostData");
  const bool unknown = _ecb->cbTotalBytes == kUnknownLength;
  // A server that offers more with the block than it announces gives only
  // the announced length.
  const uint32_t offered = _ecb->lpbData ? _ecb->cbAvailable : 0;
  const uint32_t available = unknown ? offered : std::min(offered, _ecb->cbTotalBytes);
  _postread = 0;
  _postlen = unknown ? 0 : _ecb->cbTotalBytes;
  _postleft = unknown ? -1 : static_cast<int64_t>(_postlen - available);
  trace.Printf("%ld bytes available, %lu bytes left to read", static_cast<long>(available),
               static_cast<unsigned long>(_postleft));
  _postdata.assign(kFirstWorkBlock, 0);
  _postbuffer = new GDataBuffer(0, unknown ? kWorkBlock : static_cast<int>(std::min<uint64_t>(_postlen, kWorkBlock)));
  _postbuffer->Append(_ecb->lpbData, static_cast<int>(available));
  _postread = available;
  CheckPostSpeed(available);
  const GStr content_type = _ecb->lpszContentType ? _ecb->lpszContentType : "";
  trace.Printf("Parsing POST data of type '%s'", content_type.c_str());
  ChooseSeparator(content_type);
}

bool GHttpRequest::IsFormType(const GStr& content_type) {
  return content_type == kFormType || StartsWith(content_type, (GStr(kFormType) + ";").c_str());
}

void GHttpRequest::ChooseSeparator(const GStr& content_type) {
  if (IsFormType(content_type)) {
    _postsep = kFormSeparator;
    return;
  }
  if (!StartsWith(content_type, kMultipartType)) {
    RaiseInvalidPostData("Do not know how to asynchronously parse Content-Type: " + content_type);
  }
  if (content_type.Find(kBoundaryWord) < 0) RaiseInvalidPostData("No boundary found in Content-Type: " + content_type);
  const GStr value = GMultipart::FindBoundary(content_type);
  if (value.IsEmpty() || value[0] != '"') {
    _postsep = "--" + value;
    return;
  }
  const long close = value.Find('"', 1);
  _postsep = "--" + (close < 0 ? value.Mid(1) : value.Mid(1, static_cast<size_t>(close) - 1));
}

bool GHttpRequest::ReadAsyncPostData() {
  GTraceScope trace(Tracer(), "GHttpRequest::ReadAsyncPostData");
  trace.Printf("%lu bytes left to read", static_cast<unsigned long>(_postleft));
  if (_postleft == 0) {
    trace.Printf("Got %lu bytes of data - no more data left", 0UL);
    return true;
  }
  const int64_t began = Clock();
  uint64_t got = 0;
  do {
    const uint32_t room = static_cast<uint32_t>(_postleft < 0 ? kWorkBlock : std::min<int64_t>(_postleft, kWorkBlock));
    uint32_t size = room;
    if (!_ecb->ReadClient(_ecb->ConnID, WorkBlockOf(_postdata, room), &size)) {
      const unsigned error = platform::GetLastError();
      if (error == platform::WSAETIMEDOUT) {
        trace.Printf("Read timed out - not fatal. Got %lu bytes of data so far", static_cast<unsigned long>(got));
        CheckPostSpeed(got);
        return true;
      }
      trace.Printf("Read failed (after reading %lu bytes): %s", static_cast<unsigned long>(got),
                   platform::ErrorText(error).c_str());
      _postleft = 0;
      return false;
    }
    if (size == 0) {
      trace.Printf("Got %lu bytes of data - last read returned zero", static_cast<unsigned long>(got));
      const bool complete = _postleft < 0;
      _postleft = 0;
      CheckPostSpeed(got);
      return complete;
    }
    // A server that claims more than it was asked for is held to the room.
    size = std::min(size, room);
    _postbuffer->Append(_postdata.data(), static_cast<int>(size));
    if (_postleft > 0) _postleft -= size;
    _postread += size;
    got += size;
  } while (Clock() - began < kRefillMs && _postleft != 0);
  trace.Printf("Got %lu bytes of data", static_cast<unsigned long>(got));
  CheckPostSpeed(got);
  return got != 0;
}

int GHttpRequest::PostView(int limit) {
  const int length = std::min({_postbuffer->GetTotal(), limit, kWorkBlock});
  return _postbuffer->ReadAt(0, WorkBlockOf(_postdata, static_cast<size_t>(length)), length);
}

bool GHttpRequest::ReadMorePostData() { return _postleft != 0 && ReadAsyncPostData(); }

bool GHttpRequest::AsyncReadNextPart(ZenItem& part) {
  GTraceScope trace(Tracer(), "GHttpRequest::AsyncReadNextPart");
  if (!_postbuffer) return false;
  if (_postsep == kFormSeparator) return NextFormName(trace, part);
  bool closing = false;
  return NextBoundary(trace, &closing) && (closing || NextPartHeaders(part));
}

bool GHttpRequest::NextFormName(GTraceScope& trace, ZenItem& part) {
  bool first = true;
  for (;;) {
    const int view = PostView(kWorkBlock);
    if (view > 0 && first) {
      first = false;
      if (_postdata[0] == '&') {
        _postbuffer->Consume(1);
        continue;
      }
    }
    const int equals = FindIn(_postdata.data(), view, "=");
    if (equals >= 0) {
      std::string bytes(_postdata.data(), static_cast<size_t>(equals));
      const GStr name(bytes.data(), UrlDecode(bytes.data(), bytes.size()));
      trace.Printf("Found name '%s'", name.c_str());
      part.ListAdd(*ZenItem::String(name), "name", false);
      _postbuffer->Consume(equals + 1);
      return true;
    }
    if (_postbuffer->GetTotal() > kWorkBlock) RaiseInvalidPostData("Form element name too long!");
    if (!ReadMorePostData()) return false;
  }
}

bool GHttpRequest::NextBoundary(GTraceScope& trace, bool* closing) {
  const int separator = static_cast<int>(_postsep.GetLength());
  for (;;) {
    const int view = PostView(kWorkBlock);
    const int found = FindIn(_postdata.data(), view, _postsep);
    if (found >= 0) {
      const int after = view - found - separator;
      trace.Printf("Found boundary after %d bytes, with %d bytes available after boundary", found, after);
      if (after < kAfterBoundary) {
        if (!ReadMorePostData()) return false;
        continue;
      }
      // The closing boundary stays, so that every later call ends here too.
      const char* next = _postdata.data() + found + separator;
      *closing = next[0] == '-' && next[1] == '-';
      if (*closing) return true;
      _postbuffer->Consume(found + separator + kAfterBoundary);
      return true;
    }
    if (view == 0 && _postleft == 0) return false;
    // The preamble, or the rest of the last value; a beginning of the
    // boundary at the end stays.
    _postbuffer->Consume(std::max(0, view - separator));
    if (_postbuffer->GetTotal() >= kWorkBlock) continue;
    if (!ReadMorePostData()) return false;
  }
}

bool GHttpRequest::NextPartHeaders(ZenItem& part) {
  for (;;) {
    const int view = PostView(kWorkBlock);
    const int found = FindIn(_postdata.data(), view, kHeaderEnd);
    if (found >= 0) {
      GHeaderList headers;
      headers.ParseLines(_postdata.data(), found + kHeaderEndLength);
      _postbuffer->Consume(found + kHeaderEndLength);
      const refptr<GHeader> disposition = headers.GetHeader("content-disposition");
      if (!disposition) RaiseInvalidPostData("No 'Content-Disposition' header in MIME part");
      if (!disposition->GetValue().EqualsNoCase("form-data")) {
        RaiseInvalidPostData("Not form-data in Content-Disposition: " + disposition->GetRawValue());
      }
      const GStr* name = disposition->GetAttribute("name");
      if (!name) RaiseInvalidPostData("Missing name in Content-Disposition: " + disposition->GetRawValue());
      part.ListAdd(*ZenItem::String(*name), "name", false);
      if (const GStr* filename = disposition->GetAttribute("filename")) {
        part.ListAdd(*ZenItem::String(*filename), "filename", false);
      }
      if (const GStr* type = headers.GetValue("content-type")) part.ListAdd(*ZenItem::String(*type), "type", false);
      return true;
    }
    if (_postbuffer->GetTotal() > kWorkBlock) RaiseInvalidPostData("MIME header part too long!");
    if (!ReadMorePostData()) return false;
  }
}

bool GHttpRequest::AsyncReadNextValue(ZenItem& value, int max, int min, int timeout) {
  GTraceScope trace(Tracer(), "GHttpRequest::AsyncReadNextValue");
  if (!_postbuffer) return false;
  if (timeout < 0 || timeout > kLongestValueWait) timeout = kLongestValueWait;
  const int separator = static_cast<int>(_postsep.GetLength());
  // The view holds a piece and what may begin the separator after it (a
  // form piece of max decoded bytes may take six bytes each); it must fit
  // the work block.
  max = std::clamp(max, 0, kWorkBlock - separator - kAfterBoundary);
  // A read of no bytes hands out nothing and consumes nothing: not even the
  // end of a value the view shows.
  if (max == 0) {
    value.SetBinary(_postdata.data(), 0);
    return true;
  }
  const int window =
      _postsep == kFormSeparator ? std::min(kMaxEscape * max + 1, kWorkBlock) : separator + kAfterBoundary + max;
  min = std::min(min, window);
  const int64_t began = Clock();
  const auto waiting = [&] { return Clock() - began < timeout; };
  for (;;) {
    while (_postleft != 0 && _postbuffer->GetTotal() < min && waiting()) {
      const int view = PostView(window);
      if (FindIn(_postdata.data(), view, _postsep) >= 0) break;
      if (!ReadAsyncPostData()) return false;
    }
    const int view = PostView(window);
    const int found = FindIn(_postdata.data(), view, _postsep);
    int piece = 0;
    int consumed = 0;
    CutValuePiece(view, found, max, &piece, &consumed);
    // Bytes that cannot be handed out yet (a cut escape, what may begin the
    // separator) are not an answer while more can come in time.
    if (consumed > 0 || found >= 0 || _postleft == 0 || !waiting()) {
      value.SetBinary(_postdata.data(), piece);
      _postbuffer->Consume(consumed);
      return true;
    }
    if (!ReadAsyncPostData()) return false;
  }
}

void GHttpRequest::CutValuePiece(int length, int found, int max, int* piece, int* consumed) {
  char* const view = _postdata.data();
  // Whether bytes after the view may still come, buffered or to be read.
  const bool more = _postleft != 0 || _postbuffer->GetTotal() > length;
  if (_postsep == kFormSeparator) {
    *consumed = FormPieceLength(view, length, max, more);
    *piece = static_cast<int>(UrlDecode(view, static_cast<size_t>(*consumed)));
    return;
  }
  if (found >= 0) {
    *consumed = found;
    *piece = found >= kAfterBoundary ? found - kAfterBoundary : found;
    return;
  }
  // The last bytes may begin the line end and boundary that close the value.
  const int keep = static_cast<int>(_postsep.GetLength()) + kAfterBoundary;
  *consumed = std::min(more ? std::max(0, length - keep) : length, max);
  *piece = *consumed;
}
