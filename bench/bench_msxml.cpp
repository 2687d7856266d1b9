// The XML layer's costs: loading through the document object against a
// bare xmlReadMemory of the same bytes, and cloning a 1 MB document's
// element into a new document against parsing the bytes again.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <cstring>
#include <string>

#include "platform/com_registry.h"
#include "platform/msxml.h"

namespace {

using platform::ComPtr;

// About size bytes of orders with attributes and text.
std::string Document(size_t size) {
  std::string bytes = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<orders>\n";
  for (int i = 0; bytes.size() < size; ++i) {
    bytes += "  <order id=\"" + std::to_string(i) + "\" uid=\"o" + std::to_string(i) +
             "\" customer=\"Zo\xC3\xAB\"><item qty=\"2\">Bolts &amp; nuts</item></order>\n";
  }
  return bytes + "</orders>\n";
}

ComPtr<platform::IXMLDOMDocument2> NewDocument() {
  platform::Guid clsid;
  platform::CLSIDFromProgID(u"Msxml2.FreeThreadedDOMDocument.6.0", &clsid);
  ComPtr<platform::IXMLDOMDocument2> document;
  platform::CoCreateInstance(clsid, nullptr, platform::CLSCTX_INPROC_SERVER, platform::IID_IXMLDOMDocument2,
                             document.OutVoid());
  return document;
}

// Loads the bytes through a byte-array VARIANT.
bool Load(platform::IXMLDOMDocument2* document, const std::string& bytes) {
  platform::VARIANT source;
  platform::VariantInit(&source);
  source.vt = platform::VT_ARRAY | platform::VT_UI1;
  source.parray = platform::SafeArrayCreateVector(platform::VT_UI1, 0, static_cast<uint32_t>(bytes.size()));
  std::memcpy(source.parray->pvData, bytes.data(), bytes.size());
  platform::VARIANT_BOOL loaded = platform::VARIANT_FALSE;
  document->load(source, &loaded);
  platform::VariantClear(&source);
  return loaded == platform::VARIANT_TRUE;
}

void BM_LoadThroughLayer(benchmark::State& state) {
  const std::string bytes = Document(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    ComPtr<platform::IXMLDOMDocument2> document = NewDocument();
    if (!Load(document.get(), bytes)) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LoadThroughLayer)->Arg(64 << 10)->Arg(1 << 20);

void BM_XmlReadMemory(benchmark::State& state) {
  const std::string bytes = Document(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOENT);
    if (!doc) state.SkipWithError("parse failed");
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_XmlReadMemory)->Arg(64 << 10)->Arg(1 << 20);

void BM_CloneOneMegabyte(benchmark::State& state) {
  const std::string bytes = Document(1 << 20);
  ComPtr<platform::IXMLDOMDocument2> master = NewDocument();
  Load(master.get(), bytes);
  for (auto _ : state) {
    ComPtr<platform::IXMLDOMElement> root;
    ComPtr<platform::IXMLDOMNode> copy;
    ComPtr<platform::IXMLDOMElement> element;
    master->get_documentElement(root.Out());
    root->cloneNode(platform::VARIANT_TRUE, copy.Out());
    copy->QueryInterface(platform::IID_IXMLDOMElement, element.OutVoid());
    ComPtr<platform::IXMLDOMDocument2> clone = NewDocument();
    clone->putref_documentElement(element.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CloneOneMegabyte);

void BM_ParseOneMegabyteAgain(benchmark::State& state) {
  const std::string bytes = Document(1 << 20);
  for (auto _ : state) {
    ComPtr<platform::IXMLDOMDocument2> document = NewDocument();
    Load(document.get(), bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseOneMegabyteAgain);

}  // namespace
