// Multipart bodies: boundaries searched in place, each part's headers read
// with a header list.
#include "common/request/multipart.h"

#include "common/base/errorlog.h"
#include "common/base/strutil.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/cache/cachehost.h"
#include "common/page/scope.h"
#include "common/request/header.h"

namespace {

// The word before the boundary in a Content-Type and where its value may
// begin, counted from the word's start.
constexpr size_t kBoundaryValueStart = 9;
// What ends a part's headers, and what precedes every boundary but the
// first (not part of the body before it).
constexpr const char kBlankLine[] = "\r\n\r\n";
// MemFind is given explicit lengths, so this must equal the length of kBlankLine without its
// terminating zero.
constexpr size_t kBlankLineLength = 4;
// The four bytes are CR, LF and two hyphens. The boundary itself is searched without its leading
// hyphens, so they count here.
constexpr size_t kBoundaryPrefixLength = 4;
// The bytes after the closing boundary: "--" and at most a line end.
constexpr size_t kClosingMin = 2;
constexpr size_t kClosingMax = 4;

// A header value a refused part's log line quotes: the client chose it.
constexpr size_t kLoggedValueBytes = 256;
GStr MultipartLoggedValue(const GStr& value) { return PrintableLogText(value.view(), kLoggedValueBytes); }

}  // namespace

// No boundary is set yet: Parse returns -1 until SetBoundary has been given a non-empty text.
GMultipart::GMultipart(const char* data, size_t length) : _data(data), _length(length) {}

GStr GMultipart::FindBoundary(const GStr& content_type) {
  const long word = content_type.Find(kBoundaryWord);
  if (word < 0) return GStr();
  // In "multipart/form-data; boundary=abc" the word starts at 21, so the value is looked for from
  // 30, just past the "=". The loop below skips further blanks or a second "=".
  size_t start = static_cast<size_t>(word) + kBoundaryValueStart;
  while (start < content_type.GetLength() &&
         (content_type[start] == ' ' || content_type[start] == '\t' || content_type[start] == '=')) {
    ++start;
  }
  return content_type.Mid(start);
}

void GMultipart::SetBoundary(const GStr& text) {
  if (text.IsEmpty() || text[0] != '"') {
    _boundary = text;
    return;
  }
  // For the text "abc" in quotes the closing quote is at 4 and Mid(1, 3) gives abc; whatever
  // follows the closing quote is dropped.
  const int close = MatchBracket(text.c_str());
  _boundary = close > 0 ? text.Mid(1, static_cast<size_t>(close) - 1) : text.Mid(1);
}

// Parse reads both pointers for each stored part, so they must stay valid until it returns. A name
// also silences the trace line for uploaded files.
void GMultipart::SetOutput(ZenItem* value, const GStr* name) {
  _output = value;
  _output_name = name;
}

// Walks from boundary to boundary. The one that ends a part also opens the next, so each round
// finds the end of one part, cuts out header and body, and hands them to ParseOne.
int GMultipart::Parse(GScope* scope) {
  GTraceScope trace(ThreadTracer(), "GMultipart::Parse");
  if (_boundary.IsEmpty()) {
    trace.Printf("No boundary !");
    return -1;
  }
  if (!_data || _length == 0 || _data[0] == 0) {
    trace.Printf("No data !");
    return 0;
  }
  const size_t boundary_length = _boundary.GetLength();
  const char* const end = _data + _length;
  const char* current =
      MemFind(_data, _boundary.c_str(), static_cast<long>(_length), static_cast<long>(boundary_length));
  int count = 0;
  while (current) {
    const size_t left = static_cast<size_t>(end - current);
    // At least two bytes must follow a boundary, otherwise the look at after[0] and after[1] below
    // could read past the body.
    if (left < boundary_length || left - boundary_length < kClosingMin) {
      LogError("GMultipart::Parse: too little data left!");
      return count;
    }
    const char* after = current + boundary_length;
    const size_t rest = left - boundary_length;
    // The regular end: two hyphens after the boundary and at most four bytes left in all.
    if (rest <= kClosingMax && after[0] == '-' && after[1] == '-') return count;
    const char* blank = MemFind(after, kBlankLine, static_cast<long>(rest), static_cast<long>(kBlankLineLength));
    if (!blank) {
      trace.Printf("body == NULL");
      LogError("GMultipart::Parse: Parse error: Unexpected end of POST-data ! (no value ?)");
      return count;
    }
    // Searched from the end of the current boundary, not from the blank line. If this part has no
    // blank line, the one found belongs to a later part, and the length below turns negative.
    const char* next = MemFind(after, _boundary.c_str(), static_cast<long>(rest), static_cast<long>(boundary_length));
    if (!next) {
      trace.Printf("next == NULL");
      LogError("GMultipart::Parse: Parse error: Unexpected end of POST-data ! (no terminating boundary ?)");
      return count;
    }
    const char* body = blank + kBlankLineLength;
    // With "hello", CR, LF, two hyphens and then the boundary, next lies 9 bytes after body and
    // the length is 5. An empty field gives 4 - 4 = 0, which is valid.
    const long body_length = static_cast<long>(next - body) - static_cast<long>(kBoundaryPrefixLength);
    if (body_length < 0) {
      trace.Printf("body_length = %ld !", body_length);
      LogError("GMultipart::Parse: Parse error: body_length < 0 !");
      return count;
    }
    const GStr header(after, static_cast<size_t>(body - after));
    // A refused part is only left out of the count; parsing goes on with the next one.
    if (ParseOne(trace, scope, header, body, static_cast<size_t>(body_length))) ++count;
    current = next;
  }
  return count;
}

bool GMultipart::ParseOne(GTraceScope& trace, GScope* scope, const GStr& header, const char* body, size_t length) {
  refptr<ZenItem> data = new ZenItem();
  data->SetBinary(body, static_cast<long>(length));
  GHeaderList headers;
  headers.ParseLines(header.c_str(), static_cast<long>(header.GetLength()));
  const refptr<GHeader> disposition = headers.GetHeader("content-disposition");
  if (!disposition) {
    LogError(GStr::Printf("GMultipart::ParseOne: no 'content-disposition' in a part header of %zu bytes",
                          header.GetLength()));
    return false;
  }
  if (!disposition->GetValue().EqualsNoCase("form-data")) {
    LogError("GMultipart::ParseOne: unknown 'content-disposition': " +
             MultipartLoggedValue(disposition->GetRawValue()));
    return false;
  }
  const GStr* name = disposition->GetAttribute("name");
  if (!name || name->IsEmpty()) {
    LogError("GMultipart::ParseOne: required argument 'name' missing (or has no value) in 'content-disposition': " +
             MultipartLoggedValue(disposition->GetRawValue()));
    return false;
  }
  const GStr* encoding = headers.GetValue("content-transfer-encoding");
  // Bodies are stored as they arrive, without decoding, so a part that names a transfer encoding
  // is skipped.
  if (encoding && !encoding->IsEmpty()) {
    LogError("GMultipart::ParseOne: don't know how to handle content-transfer-encoding: " +
             MultipartLoggedValue(*encoding));
    return false;
  }
  const GStr* filename = disposition->GetAttribute("filename");
  refptr<ZenItem> value;
  // An empty file name, which browsers send for a file field left blank, does not make a file: the
  // part is stored as a string like other fields.
  if (filename && !filename->IsEmpty()) {
    value = ZenItem::List();
    value->ListAdd(*data, "data", false);
    value->ListAdd(*ZenItem::String(*filename), "filename", false);
    const GStr* type = headers.GetValue("content-type");
    if (type) value->ListAdd(*ZenItem::String(*type), "type", false);
    if (!_output_name) {
      trace.Printf("A file: name='%.128s', filename='%.128s', type='%.128s', length=%ld", name->c_str(),
                   filename->c_str(), type ? type->c_str() : "", static_cast<long>(length));
    }
  } else {
    value = ZenItem::String(GStr(body, length));
  }
  if (scope) scope->SetVar(*name, value.get());
  // Independent of the scope: a value can go to both places, and a field name sent several times
  // adds one entry each time.
  if (_output && _output_name && name->EqualsNoCase(_output_name->view())) _output->ListAdd(*value, GStr(), true);
  return true;
}
