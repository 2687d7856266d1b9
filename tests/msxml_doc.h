// Test helpers: documents of the built-in XML classes, loaded from bytes,
// and processors of stylesheets over them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "platform/com_registry.h"
#include "platform/msxml.h"
#include "tests/error_info_text.h"

namespace testing_support {

// A new object of the class named by the ProgID, asked for iid.
template <class T>
platform::ComPtr<T> NewXmlObject(const char16_t* prog_id, const platform::Guid& iid) {
  platform::Guid clsid;
  platform::ComPtr<T> object;
  EXPECT_EQ(platform::CLSIDFromProgID(prog_id, &clsid), platform::kOk);
  EXPECT_EQ(platform::CoCreateInstance(clsid, nullptr, platform::CLSCTX_INPROC_SERVER, iid, object.OutVoid()),
            platform::kOk);
  return object;
}

inline platform::ComPtr<platform::IXMLDOMDocument2> NewDocument() {
  return NewXmlObject<platform::IXMLDOMDocument2>(u"Msxml2.FreeThreadedDOMDocument.6.0",
                                                  platform::IID_IXMLDOMDocument2);
}

// A boolean VARIANT.
inline platform::VARIANT BoolVariant(bool value) {
  platform::VARIANT v;
  platform::VariantInit(&v);
  v.vt = platform::VT_BOOL;
  v.boolVal = value ? platform::VARIANT_TRUE : platform::VARIANT_FALSE;
  return v;
}

// Loads the bytes through a byte-array VARIANT; the result of load, and
// *loaded whether it reported true.
inline platform::HRESULT LoadBytes(platform::IXMLDOMDocument* document, std::string_view bytes, bool* loaded) {
  platform::VARIANT source;
  platform::VariantInit(&source);
  source.vt = platform::VT_ARRAY | platform::VT_UI1;
  source.parray = platform::SafeArrayCreateVector(platform::VT_UI1, 0, static_cast<uint32_t>(bytes.size()));
  void* data = nullptr;
  platform::SafeArrayAccessData(source.parray, &data);
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  platform::SafeArrayUnaccessData(source.parray);
  platform::VARIANT_BOOL ok = platform::VARIANT_FALSE;
  const platform::HRESULT result = document->load(source, &ok);
  platform::VariantClear(&source);
  *loaded = ok == platform::VARIANT_TRUE;
  return result;
}

// A document that loaded the bytes with DTDs allowed (as the engine loads).
inline platform::ComPtr<platform::IXMLDOMDocument2> LoadedDocument(std::string_view bytes) {
  platform::ComPtr<platform::IXMLDOMDocument2> document = NewDocument();
  const platform::Bstr name("ProhibitDTD");
  EXPECT_EQ(document->setProperty(name.get(), BoolVariant(false)), platform::kOk);
  bool loaded = false;
  EXPECT_EQ(LoadBytes(document.get(), bytes, &loaded), platform::kOk);
  EXPECT_TRUE(loaded);
  return document;
}

// The XML text of a node.
inline std::string XmlOf(platform::IXMLDOMNode* node) {
  platform::Bstr xml;
  EXPECT_EQ(node->get_xml(xml.Out()), platform::kOk);
  return xml.Utf8();
}

// A processor of the stylesheet with its input set, or null when the
// stylesheet does not compile (the result in *compile).
inline platform::ComPtr<platform::IXSLProcessor> ProcessorFor(const std::string& stylesheet, const std::string& input,
                                             platform::HRESULT* compile) {
  platform::ComPtr<platform::IXMLDOMDocument2> style = LoadedDocument(stylesheet);
  platform::ComPtr<platform::IXMLDOMDocument2> document = LoadedDocument(input);
  platform::ComPtr<platform::IXSLTemplate> compiled =
      NewXmlObject<platform::IXSLTemplate>(u"Msxml2.XSLTemplate.6.0", platform::IID_IXSLTemplate);
  *compile = compiled->putref_stylesheet(style.get());
  if (platform::Failed(*compile)) return {};
  platform::ComPtr<platform::IXSLProcessor> processor;
  EXPECT_EQ(compiled->createProcessor(processor.Out()), platform::kOk);
  platform::VARIANT v;
  platform::VariantInit(&v);
  v.vt = platform::VT_DISPATCH;
  v.pdispVal = document.get();
  EXPECT_EQ(processor->put_input(v), platform::kOk);
  return processor;
}

// Runs the processor into a new byte stream; the result and the bytes.
inline platform::HRESULT RunInto(platform::IXSLProcessor* processor, std::string* output) {
  platform::ComPtr<platform::ByteStream> stream(platform::ByteStream::Create());
  platform::VARIANT v;
  platform::VariantInit(&v);
  v.vt = platform::VT_UNKNOWN;
  v.punkVal = stream.get();
  EXPECT_EQ(processor->put_output(v), platform::kOk);
  platform::VARIANT_BOOL done = platform::VARIANT_FALSE;
  const platform::HRESULT result = processor->transform(&done);
  EXPECT_EQ(done == platform::VARIANT_TRUE, !platform::Failed(result));
  *output = stream->bytes();
  return result;
}


}  // namespace testing_support
