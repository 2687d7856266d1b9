// The built-ins that reach the HTTP exchange of the calling thread's
// request: its headers, server variables, query and posted fields, the
// asynchronous reader of its body, and the response's status, headers,
// body, flushing and compression; and the content type of a file name.
#include <algorithm>
#include <climits>
#include <cstring>

#include "common/base/regkey.h"
#include "common/base/zendata.h"
#include "common/funcs/formdecode.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/funcrequest.h"
#include "common/funcs/functables.h"
#include "common/request/header.h"
#include "common/request/httpreq.h"
#include "common/request/multipart.h"
#include "platform/registry.h"

namespace {

// The body types whose fields http_decode_inputvar reads: a form type that
// matches whole, and the start of the multipart type.
constexpr char kHttpFormBodyType[] = "application/x-www-form-urlencoded";
constexpr char kHttpMultipartType[] = "multipart/form-data";
constexpr char kHttpBoundaryWord[] = "boundary";
// The response state from which the headers are gone (GetBufState).
constexpr int kHttpHeadersSent = 2;

// Sets result to the text, or undef for null.
void SetTextOrUndef(ZenItem& result, const GStr* text) {
  ClearResult(result);
  if (text) result.SetString(text->c_str(), static_cast<long>(text->GetLength()));
}

// http_redirect(url): "302 Moved" with a Location header; S038 once a
// status was set, false for a URL the request refuses.
bool HttpRedirect(ZenItem& result, ZenItem& args) {
  const GStr url = FuncArgText(args, 0);
  result.SetBool(FuncRequest().Redirect(url));
  return true;
}

// http_getheader(name): the raw value of the request header, or undef.
bool HttpGetHeader(ZenItem& result, ZenItem& args) {
  const GStr name = FuncArgText(args, 0);
  SetTextOrUndef(result, FuncRequest().RequestHeaders().GetValue(name));
  return true;
}

// http_setheader(name, value) sets the response header; with undef as
// value removes it and keeps its default from being added. A name or value
// that would break the header line changes nothing and answers false; else
// the answer says whether the headers are still unsent.
bool HttpSetHeader(ZenItem& result, ZenItem& args) {
  GHttpRequest& request = FuncRequest();
  const GStr name = FuncArgText(args, 0);
  const ZenItem& value = FuncArg(args, 1);
  const bool removes = value.Type() == ZEN_UNDEF;
  const GStr text = removes ? GStr() : value.GetCStr();
  if (!IsHeaderName(name) || BreaksHeader(text)) {
    result.SetBool(false);
    return true;
  }
  if (removes) {
    request.ResponseHeaders().Remove(name);
  } else {
    request.SetResponseHeader(name, text);
  }
  result.SetBool(request.GetBufState() < kHttpHeadersSent);
  return true;
}

// http_getvar(name): the server variable, or undef.
bool HttpGetVar(ZenItem& result, ZenItem& args) {
  const GStr name = FuncArgText(args, 0);
  GStr value;
  const bool known = FuncRequest().GetServerVariable(name.c_str(), value);
  SetTextOrUndef(result, known ? &value : nullptr);
  return true;
}

// http_response(status): sets the status line; false for a text without a
// leading number other than 0, for one that would break the status line
// (CR, LF or NUL), and once the headers are gone.
bool HttpResponse(ZenItem& result, ZenItem& args) {
  GHttpRequest& request = FuncRequest();
  const GStr status = FuncArgText(args, 0);
  const bool settable =
      std::atoi(status.c_str()) != 0 && !BreaksHeader(status) && request.GetBufState() < kHttpHeadersSent;
  if (settable) request.HttpOK(status);
  result.SetBool(settable);
  return true;
}

// http_write(string), http_write(binary): the bytes (a string's up to its
// first NUL) into the response itself, past any capture, leading blanks
// kept; false once the response takes no more output.
bool HttpWrite(ZenItem& result, ZenItem& args) {
  const ZenItem& data = FuncArg(args, 0);
  const GStr& bytes = data.GetData()->AsString();
  const size_t length = data.Type() == ZEN_BINARY ? bytes.GetLength() : std::strlen(bytes.c_str());
  result.SetBool(FuncRequest().Write(bytes.c_str(), static_cast<long>(length), true, false, true));
  return true;
}

// http_flush(): sends what is buffered, as a flush that does not end the
// response.
bool HttpFlush(ZenItem& result, ZenItem&) {
  FuncRequest().Flush(false, true);
  ClearResult(result);
  return true;
}

// The values of the field name in the body of the request: a form body of
// exactly the form type, or a multipart body with a boundary.
void DecodeBodyVar(GHttpRequest& request, ZenItem& list, const GStr& name) {
  if (request.GetMethod() != "POST") return;
  const GStr& type = request.GetContentType();
  // An empty body reads as null; a form body is read under the form limit.
  if (type == kHttpFormBodyType) {
    const char* body = request.GetPostData(true);
    if (body) DecodeUrlEncodedVar(list, name, std::string_view(body, request.PostBytesRead()));
    return;
  }
  if (!type.view().starts_with(kHttpMultipartType) || type.Find(kHttpBoundaryWord) < 0) return;
  const GStr boundary = GMultipart::FindBoundary(type);
  if (boundary.IsEmpty()) return;
  const char* body = request.GetPostData(false);
  if (!body) return;
  GMultipart parser(body, request.PostBytesRead());
  parser.SetBoundary(boundary);
  parser.SetOutput(&list, &name);
  parser.Parse(nullptr);
}

// http_decode_inputvar(name): the field's values from the query string,
// then from the body; http_decode_inputvar(text, name): from the text.
bool HttpDecodeInputVar(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  result.SetList();
  if (args.GetList()->Count() == 2) {
    const GStr text = FuncArgText(args, 0);
    DecodeUrlEncodedVar(result, FuncArgText(args, 1), text.view());
    return true;
  }
  GHttpRequest& request = FuncRequest();
  const GStr name = FuncArgText(args, 0);
  DecodeUrlEncodedVar(result, name, request.GetQueryString().view());
  DecodeBodyVar(request, result, name);
  return true;
}

// http_compression(): the compression mode; http_compression(mode) sets it
// (true 1, false 0) and answers the mode before. Once the status decided
// the compression, the mode reads 1 (gzip) or -1 (off); the request keeps 0
// for an answer that was no candidate, which is off as well.
bool HttpCompression(ZenItem& result, ZenItem& args) {
  GHttpRequest& request = FuncRequest();
  const int mode = request.GetOutputCompression();
  const int previous = request.GetBufState() == 0 ? mode : mode > 0 ? 1 : -1;
  if (args.GetList()->Count() == 1) {
    const ZenItem& mode = FuncArg(args, 0);
    const int32_t value = mode.Type() == ZEN_BOOL ? (mode.AsBool() ? 1 : 0) : FuncArgInt(args, 0);
    request.SetOutputCompression(static_cast<int16_t>(std::clamp<int32_t>(value, INT16_MIN, INT16_MAX)));
  }
  result.SetNumber(previous, 0);
  return true;
}

// Starts the asynchronous parsing of the body on first use, unless the body
// was read already; whether the body is being parsed asynchronously.
bool StartAsyncPost(GHttpRequest& request) {
  if (!request.IsPostAsync() && request.PostBytesRead() == 0) request.HandleAsyncPostData();
  return request.IsPostAsync();
}

// http_get_postdata_part(): the next part's "name", "filename" and "type";
// undef after the last part or when the body is not parsed asynchronously.
bool HttpGetPostDataPart(ZenItem& result, ZenItem&) {
  GHttpRequest& request = FuncRequest();
  ClearResult(result);
  if (!StartAsyncPost(request)) return true;
  const refptr<ZenItem> part = ZenItem::List();
  if (request.AsyncReadNextPart(*part) && part->GetList()->Count() > 0) result.ShareData(*part);
  return true;
}

// http_get_postdata_value(maxlen[, minbytes[, timeout]]): the next piece
// of the current part's value, at most maxlen bytes once minbytes arrived
// or the timeout passed; undef when the value ended or nothing is parsed.
bool HttpGetPostDataValue(ZenItem& result, ZenItem& args) {
  GHttpRequest& request = FuncRequest();
  const int count = args.GetList()->Count();
  // A length beyond the whole numbers asks for all that can come; the reader
  // keeps a piece within its work block and allocates only what arrived.
  const double wanted = FuncArgNumber(args, 0);
  const int maxlen = wanted >= INT_MAX ? INT_MAX : wanted > 0 ? static_cast<int>(wanted) : 0;
  const double least = count > 1 ? FuncArgNumber(args, 1) : wanted;
  const int minbytes = least >= maxlen ? maxlen : least > 0 ? static_cast<int>(least) : 0;
  const int timeout = count > 2 ? FuncArgInt(args, 2) : -1;
  ClearResult(result);
  if (!StartAsyncPost(request)) return true;
  const refptr<ZenItem> piece = new ZenItem();
  if (request.AsyncReadNextValue(*piece, maxlen, minbytes, timeout) && piece->GetBinaryLength() > 0) {
    result.ShareData(*piece);
  }
  return true;
}

// lookup_content_type(filename): the registered content type of the text
// from the name's last "."; undef without a dot or a registered type.
bool LookupContentType(ZenItem& result, ZenItem& args) {
  const GStr name = FuncArgText(args, 0);
  ClearResult(result);
  const long dot = name.ReverseFind('.');
  if (dot < 0) return true;
  GRegKey key(platform::HKEY_CLASSES_ROOT, name.Mid(static_cast<size_t>(dot)), false);
  if (const char* type = key.GetString("Content Type", nullptr)) result.SetString(type);
  return true;
}

}  // namespace

const FuncTableRow kHttpFunctions[] = {
    {"http_redirect", HttpRedirect, 1, {ZEN_STRING}},
    {"http_getheader", HttpGetHeader, 1, {ZEN_STRING}},
    {"http_setheader", HttpSetHeader, 2, {ZEN_STRING, ZEN_STRING}},
    {"http_setheader", HttpSetHeader, 2, {ZEN_STRING, ZEN_UNDEF}},
    {"http_getvar", HttpGetVar, 1, {ZEN_STRING}},
    {"http_response", HttpResponse, 1, {ZEN_STRING}},
    {"http_write", HttpWrite, 1, {ZEN_STRING}},
    {"http_write", HttpWrite, 1, {ZEN_BINARY}},
    {"http_flush", HttpFlush, 0, {}},
    {"http_decode_inputvar", HttpDecodeInputVar, 1, {ZEN_STRING}},
    {"http_decode_inputvar", HttpDecodeInputVar, 2, {ZEN_STRING, ZEN_STRING}},
    {"http_compression", HttpCompression, 0, {}},
    {"http_compression", HttpCompression, 1, {ZEN_BOOL}},
    {"http_compression", HttpCompression, 1, {ZEN_NUMBER}},
    {"http_get_postdata_part", HttpGetPostDataPart, 0, {}},
    {"http_get_postdata_value", HttpGetPostDataValue, 1, {ZEN_NUMBER}},
    {"http_get_postdata_value", HttpGetPostDataValue, 2, {ZEN_NUMBER, ZEN_NUMBER}},
    {"http_get_postdata_value", HttpGetPostDataValue, 3, {ZEN_NUMBER, ZEN_NUMBER, ZEN_NUMBER}},
    {"lookup_content_type", LookupContentType, 1, {ZEN_STRING}},
    {nullptr, nullptr, 0, {}},
};
