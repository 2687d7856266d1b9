// S028 from a document's parse error.
#include "common/lib/msxml_parse_error.h"

#include "common/base/codecs.h"
#include "common/base/comerror.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"

namespace {

// The text in the ANSI code page.
GStr Narrow(const platform::Bstr& text) {
  // The length comes from the BSTR itself, so embedded nulls survive and a null BSTR yields an
  // empty string.
  return WideToString(std::u16string_view(text.get(), platform::SysStringLen(text.get())));
}

}  // namespace

void ThrowMsxmlParseError(platform::IXMLDOMDocument* document, platform::HRESULT result, const char* method,
                          const char* file) {
  platform::ComPtr<platform::IXMLDOMParseError> error;
  int32_t code = 0;
  // The order matters: each test guards the pointer the next one uses. Code 0 means no parse error
  // was recorded, leaving only result to report.
  if (!document || platform::Failed(document->get_parseError(error.Out())) || !error ||
      platform::Failed(error->get_errorCode(&code)) || code == 0) {
    error.Reset();
    ComRaiseError(result, method);
  }
  // The getters' results go unchecked, so these zeros stand if a call fails without writing.
  int32_t line = 0;
  int32_t column = 0;
  platform::Bstr src_text;
  platform::Bstr reason;
  error->get_line(&line);
  error->get_linepos(&column);
  error->get_srcText(src_text.Out());
  error->get_reason(reason.Out());
  error.Reset();
  refptr<GErrMsg> message = new GErrMsg('S', 28);
  if (file && *file) message->SetParam("file", file);
  message->SetParamInt("row", line);
  message->SetParamInt("col", column);
  message->SetParam("srctext", Narrow(src_text));
  message->SetParam("reason", Narrow(reason));
  // The parser's own words, where the page and the error log show them.
  GStr detail = GStr::Printf("%s:%d:%d: ", file && *file ? file : "(text)", line, column) + Narrow(reason);
  if (src_text.get() && platform::SysStringLen(src_text.get()) > 0) detail += "\n" + Narrow(src_text);
  message->AddDetail(ComDetailText(detail));
  // Thrown as a pointer, so only a handler for a pointer type catches it.
  throw new GFuncExc(message.get());
}
