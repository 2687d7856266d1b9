// Fuzzes the JavaScript engine itself with outside script text: the text is
// parsed and run through IActiveScript with a site of the fuzzer, under
// tight time and heap limits, with the site's one named object (a
// JavaScript object of an earlier text, handed out and back) and
// ActiveXObject within reach; then the same text is compiled and its
// function "f" called in a fresh limited heap. Nothing may crash, leak or
// hang past the limits; errors reach the site.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_target.h"
#include "platform/activescript.h"
#include "platform/com_registry.h"
#include "platform/com_variant.h"
#include "tests/com/quiet_script_site.h"

namespace {

// A JavaScript object of another engine, handed to the fuzzed text as its
// named item "Host".
constexpr const char* kFuzzHostObject = "({ a: 1, s: 'text', f: function (x) { return [x, this.a]; } })";

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  platform::ScriptLimits limits;
  limits.time_ms = 50;
  limits.heap_bytes = 16u << 20;

  comtest::QuietScriptSite host_site;
  platform::ComPtr<platform::IActiveScript> host;
  platform::ComPtr<platform::IActiveScriptParse> host_parse;
  platform::CreateJScriptEngine(platform::IID_IActiveScript, host.OutVoid());
  host->QueryInterface(platform::IID_IActiveScriptParse, host_parse.OutVoid());
  host->SetScriptSite(&host_site);
  host_parse->InitNew();
  host->SetScriptState(platform::SCRIPTSTATE_STARTED);
  platform::VARIANT host_object;
  platform::VariantInit(&host_object);
  const platform::Bstr host_code(kFuzzHostObject);
  host_parse->ParseScriptText(host_code.get(), nullptr, nullptr, nullptr, 0, 0, platform::SCRIPTTEXT_ISEXPRESSION,
                              &host_object, nullptr);
  if (host_object.vt != platform::VT_DISPATCH) std::abort();

  comtest::QuietScriptSite site(host_object.pdispVal);
  {
    platform::ComPtr<platform::IActiveScript> engine;
    platform::ComPtr<platform::IActiveScriptParse> parse;
    platform::ComPtr<platform::IActiveScriptLimits> limiter;
    platform::CreateJScriptEngine(platform::IID_IActiveScript, engine.OutVoid());
    engine->QueryInterface(platform::IID_IActiveScriptParse, parse.OutVoid());
    engine->QueryInterface(platform::IID_IActiveScriptLimits, limiter.OutVoid());
    limiter->SetLimits(limits);
    engine->SetScriptSite(&site);
    parse->InitNew();
    engine->AddNamedItem(u"Host", platform::SCRIPTITEM_ISVISIBLE | platform::SCRIPTITEM_ISPERSISTENT);
    const platform::Bstr code(text);
    parse->ParseScriptText(code.get(), nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr);
    engine->SetScriptState(platform::SCRIPTSTATE_STARTED);
    engine->Close();
  }
  platform::VariantClear(&host_object);
  host->Close();

  platform::PlainScriptFailure failure;
  if (const auto script = platform::PlainScript::Compile(text, &failure)) {
    platform::PlainScriptValue result;
    script->Call("f", {1.0, std::string("x"), true}, limits, &result, &failure);
  }
  return 0;
}
