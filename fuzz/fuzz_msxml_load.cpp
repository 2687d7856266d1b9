// Fuzzes document loading: the bytes go to load through a byte-array
// VARIANT (DTDs allowed, as the engine loads). A failed load must give a
// parse error with a non-zero code and a reason; a good load must give a
// root element that clones into a new document, where a selection runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_target.h"
#include "fuzz/msxml_fuzz_objects.h"

namespace {

using platform::ComPtr;

void CheckParseError(platform::IXMLDOMDocument2* document) {
  ComPtr<platform::IXMLDOMParseError> error;
  int32_t code = 0;
  platform::Bstr reason;
  platform::Bstr src_text;
  document->get_parseError(error.Out());
  error->get_errorCode(&code);
  error->get_reason(reason.Out());
  error->get_srcText(src_text.Out());
  if (code == 0 || platform::SysStringLen(reason.get()) == 0) std::abort();
}

void CloneAndSelect(platform::IXMLDOMDocument2* document) {
  ComPtr<platform::IXMLDOMElement> root;
  if (document->get_documentElement(root.Out()) != platform::kOk) std::abort();
  ComPtr<platform::IXMLDOMNode> copy;
  ComPtr<platform::IXMLDOMElement> element;
  if (root->cloneNode(platform::VARIANT_TRUE, copy.Out()) != platform::kOk ||
      copy->QueryInterface(platform::IID_IXMLDOMElement, element.OutVoid()) != platform::kOk) {
    std::abort();
  }
  ComPtr<platform::IXMLDOMDocument2> clone = msxml_fuzz::NewDocument();
  if (clone->putref_documentElement(element.get()) != platform::kOk) std::abort();
  const platform::Bstr query("//*[@uid]");
  ComPtr<platform::IXMLDOMNodeList> list;
  if (clone->selectNodes(query.get(), list.Out()) != platform::kOk) std::abort();
  platform::Bstr xml;
  clone->get_xml(xml.Out());
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  ComPtr<platform::IXMLDOMDocument2> document = msxml_fuzz::NewDocument();
  msxml_fuzz::SetFlag(document.get(), "ProhibitDTD", false);
  platform::VARIANT_BOOL loaded = platform::VARIANT_FALSE;
  const platform::HRESULT result = msxml_fuzz::LoadBytes(document.get(), data, size, &loaded);
  if (loaded == platform::VARIANT_TRUE) {
    CloneAndSelect(document.get());
  } else if (result == platform::Hr(platform::S_FALSE)) {
    CheckParseError(document.get());
  } else {
    std::abort();
  }
  return 0;
}
