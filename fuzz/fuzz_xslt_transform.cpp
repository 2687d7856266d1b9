// Fuzzes stylesheets: the bytes are loaded as a stylesheet document,
// compiled and applied to a fixed document with a time limit and no file
// to read. Each input must end in a compile error, a failed transform with
// a reason, or output; never in a crash or a run past the limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_target.h"
#include "fuzz/msxml_fuzz_objects.h"

namespace {

using platform::ComPtr;

// The longest one transform may run here.
constexpr uint32_t kXsltFuzzTimeLimitMs = 500;
// The largest heap one call of a stylesheet script may use here.
constexpr size_t kXsltFuzzHeapBytes = 16u << 20;

// A document of the bytes with DTDs allowed, or null when they do not parse.
ComPtr<platform::IXMLDOMDocument2> Loaded(const uint8_t* data, size_t size) {
  ComPtr<platform::IXMLDOMDocument2> document = msxml_fuzz::NewDocument();
  msxml_fuzz::SetFlag(document.get(), "ProhibitDTD", false);
  // Script blocks run, so the seeds with scripts reach the script engine.
  msxml_fuzz::SetFlag(document.get(), "AllowXsltScript", true);
  platform::VARIANT_BOOL loaded = platform::VARIANT_FALSE;
  msxml_fuzz::LoadBytes(document.get(), data, size, &loaded);
  return loaded == platform::VARIANT_TRUE ? document : ComPtr<platform::IXMLDOMDocument2>();
}

constexpr char kXsltFuzzInput[] =
    "<orders><order id=\"1\" customer=\"Zo\xC3\xAB\"><item qty=\"2\">Bolts</item><item qty=\"5\">Nuts</item>"
    "</order><order id=\"2\"><item qty=\"1\">Gear</item></order></orders>";

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  static ComPtr<platform::IXMLDOMDocument2> input =
      Loaded(reinterpret_cast<const uint8_t*>(kXsltFuzzInput), sizeof kXsltFuzzInput - 1);
  if (!input) std::abort();
  ComPtr<platform::IXMLDOMDocument2> stylesheet = Loaded(data, size);
  if (!stylesheet) return 0;
  ComPtr<platform::IXSLTemplate> compiled =
      msxml_fuzz::NewObject<platform::IXSLTemplate>(u"Msxml2.XSLTemplate.6.0", platform::IID_IXSLTemplate);
  if (platform::Failed(compiled->putref_stylesheet(stylesheet.get()))) return 0;
  ComPtr<platform::IXSLProcessor> processor;
  if (compiled->createProcessor(processor.Out()) != platform::kOk) std::abort();
  if (platform::SetXslLimits(processor.get(), platform::XslLimits{"", kXsltFuzzTimeLimitMs, kXsltFuzzHeapBytes}) != platform::kOk) {
    std::abort();
  }
  platform::VARIANT v;
  platform::VariantInit(&v);
  v.vt = platform::VT_DISPATCH;
  v.pdispVal = input.get();
  if (processor->put_input(v) != platform::kOk) std::abort();
  ComPtr<platform::ByteStream> output(platform::ByteStream::Create());
  v.vt = platform::VT_UNKNOWN;
  v.punkVal = output.get();
  if (processor->put_output(v) != platform::kOk) std::abort();
  const auto started = std::chrono::steady_clock::now();
  platform::VARIANT_BOOL done = platform::VARIANT_FALSE;
  const platform::HRESULT result = processor->transform(&done);
  if ((done == platform::VARIANT_TRUE) == platform::Failed(result)) std::abort();
  if (platform::Failed(result)) {
    platform::IErrorInfo* info = nullptr;
    if (platform::GetErrorInfo(&info) != platform::kOk || !info) std::abort();
    info->Release();
  }
  // The limit is checked between instructions; one instruction (a large
  // sort or a deep key) may run on a little past it, not without end.
  if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(20 * kXsltFuzzTimeLimitMs)) std::abort();
  return 0;
}
