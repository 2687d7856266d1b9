// What the XML fuzz targets share: objects of the built-in XML classes,
// document flags, and loading the fuzzer's bytes into a document the way
// the engine loads them (a byte-array VARIANT).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/com_registry.h"
#include "platform/msxml.h"

namespace msxml_fuzz {

// A new object of the ProgID's class asked for iid; a class that cannot be
// made ends the run (the fuzz target itself is broken then).
template <class T>
platform::ComPtr<T> NewObject(const char16_t* prog_id, const platform::Guid& iid) {
  platform::Guid clsid;
  platform::ComPtr<T> object;
  if (platform::CLSIDFromProgID(prog_id, &clsid) != platform::kOk ||
      platform::CoCreateInstance(clsid, nullptr, platform::CLSCTX_INPROC_SERVER, iid, object.OutVoid()) !=
          platform::kOk) {
    std::abort();
  }
  return object;
}

// A new free-threaded document.
inline platform::ComPtr<platform::IXMLDOMDocument2> NewDocument() {
  return NewObject<platform::IXMLDOMDocument2>(u"Msxml2.FreeThreadedDOMDocument.6.0", platform::IID_IXMLDOMDocument2);
}

// Sets a boolean property of the document ("ProhibitDTD", "AllowXsltScript").
inline void SetFlag(platform::IXMLDOMDocument2* document, const char* name, bool on) {
  const platform::Bstr property(name);
  platform::VARIANT value;
  platform::VariantInit(&value);
  value.vt = platform::VT_BOOL;
  value.boolVal = on ? platform::VARIANT_TRUE : platform::VARIANT_FALSE;
  document->setProperty(property.get(), value);
}

// Loads the bytes into the document through a byte-array VARIANT: load's
// result, with *loaded telling whether the document took them.
inline platform::HRESULT LoadBytes(platform::IXMLDOMDocument2* document, const uint8_t* data, size_t size,
                                   platform::VARIANT_BOOL* loaded) {
  platform::VARIANT source;
  platform::VariantInit(&source);
  source.vt = platform::VT_ARRAY | platform::VT_UI1;
  source.parray = platform::SafeArrayCreateVector(platform::VT_UI1, 0, static_cast<uint32_t>(size));
  if (size) std::memcpy(source.parray->pvData, data, size);
  *loaded = platform::VARIANT_FALSE;
  const platform::HRESULT result = document->load(source, loaded);
  platform::VariantClear(&source);
  return result;
}

}  // namespace msxml_fuzz
