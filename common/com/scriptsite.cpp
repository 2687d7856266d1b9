// The script site: engine creation in six checked steps, the run of one
// block, and the callbacks through which the engine finds "Request" and
// reports its errors.
#include "common/com/scriptsite.h"

#include <atomic>
#include <string>

#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/cache/cachehost.h"
#include "common/com/scr_request.h"
#include "common/com/scripthost.h"
#include "common/com/scriptnames.h"
#include "platform/charclass.h"
#include "platform/com_registry.h"
#include "platform/com_variant.h"

using platform::HRESULT;
using platform::Hr;
using platform::kOk;

namespace {

// Runs one script block in an engine found by its ProgID. Init builds the engine and attaches the
// site, Run feeds it the text and starts it, and meanwhile the engine calls back into GetItemInfo
// for the object behind a name and OnScriptError for failures. Errors take two paths: a host step
// that fails throws C012 through Raise, while an error the script reports is stored in error_ and
// Run returns normally, so the caller has to ask GetError after Close.
std::atomic<GScriptSite::EngineMaker> g_site_engine_maker{nullptr};

HRESULT MakeSiteEngine(const platform::Guid& clsid, const platform::Guid& iid, void** object) {
  // The pointer is loaded once, so the test for null and the call use the same maker even if
  // another thread stores a new one in between.
  if (const GScriptSite::EngineMaker maker = g_site_engine_maker.load()) return maker(clsid, iid, object);
  return platform::CoCreateInstance(clsid, nullptr, platform::CLSCTX_INPROC_SERVER, iid, object);
}

// The narrow text of an engine's BSTR, which is freed.
GStr TakeSiteText(platform::BSTR text) {
  const GStr narrow(platform::AnsiFromBstr(text).c_str());
  platform::SysFreeString(text);
  return narrow;
}

}  // namespace

GScriptSite::GScriptSite(const GStr& language, GHttpRequest& request)
    : request_object_(GScriptRequest::Of(request)), language_(language) {
  GTraceScope trace(ThreadTracer(), "GScriptSite::GScriptSite");
}

GScriptSite::~GScriptSite() {
  GTraceScope trace(ThreadTracer(), "GScriptSite::~GScriptSite");
  // Left to themselves, members are destroyed in reverse order of declaration, which would release
  // the parser first; the explicit resets let the engine go before it.
  engine_.Reset();
  parser_.Reset();
}

void GScriptSite::SetEngineMakerForTest(EngineMaker maker) { g_site_engine_maker.store(maker); }

void GScriptSite::Raise(const char* text, HRESULT result, bool without_system_text, const GStr* errcode) const {
  refptr<GErrMsg> message = new GErrMsg('C', 12);
  message->SetParam("type", language_);
  message->SetParam("error", text);
  if (errcode) message->SetParam("errcode", *errcode);
  if (!without_system_text) message->SetParam("winerror", Win32ErrorText(static_cast<unsigned>(result)));
  throw new GExc(message.get(), true);
}

void GScriptSite::Init() {
  GTraceScope trace(ThreadTracer(), "GScriptSite::Init");
  // A repeated Init only moves the engine back to its initialized state; the site, the named item
  // and the limits from the first pass are not set again.
  if (engine_ && parser_) {
    const HRESULT reset = engine_->SetScriptState(platform::SCRIPTSTATE_INITIALIZED);
    if (platform::Failed(reset)) Raise("Cannot reset scripting engine", reset);
    return;
  }
  const platform::Bstr prog_id(language_.view());
  platform::Guid clsid{};
  HRESULT result = platform::CLSIDFromProgID(prog_id.get(), &clsid);
  if (platform::Failed(result)) Raise("Cannot get the engine CLSID", result);
  result = MakeSiteEngine(clsid, platform::IID_IActiveScript, engine_.OutVoid());
  if (platform::Failed(result)) Raise("Cannot create an instance of the the scripting engine", result);
  result = engine_->QueryInterface(platform::IID_IActiveScriptParse, parser_.OutVoid());
  if (platform::Failed(result)) Raise("The scripting engine doesn't implement IActiveScriptParse", result, true);
  // The engine must know its site before it can ask for named items or report errors, so this
  // comes ahead of the parser's InitNew and AddNamedItem.
  result = engine_->SetScriptSite(this);
  if (platform::Failed(result)) Raise("Error calling SetScriptSite", result);
  result = parser_->InitNew();
  if (platform::Failed(result)) Raise("Cannot initialize script parser", result);
  const platform::Bstr item(kScriptRequestItemName);
  // Only the name is handed over here; the engine fetches the object later through GetItemInfo.
  // ISVISIBLE puts the name in the script's global namespace, and ISPERSISTENT keeps it when the
  // engine returns to the initialized state, which the reset path above relies on.
  result = engine_->AddNamedItem(item.get(), platform::SCRIPTITEM_ISVISIBLE | platform::SCRIPTITEM_ISPERSISTENT);
  if (platform::Failed(result)) Raise("Cannot add the 'Request'-object to the script", result);
  ApplyLimits();
}

void GScriptSite::ApplyLimits() {
  platform::ComPtr<platform::IActiveScriptLimits> limits;
  // The limits interface is optional: an engine that does not offer it is used without limits from
  // here, and Init still succeeds.
  if (platform::Failed(engine_->QueryInterface(platform::IID_IActiveScriptLimits, limits.OutVoid()))) return;
  platform::ScriptLimits wanted;
  const GScriptHost* host = GScriptHost::Get();
  // Without a registered host the script gets 60000 ms and 64u << 20 = 67108864 bytes. A 0 from
  // the host is passed on unchanged and means no limit.
  wanted.time_ms = host ? host->GetScriptTimeLimit() : kDefaultScriptTimeLimit;
  wanted.heap_bytes = host ? host->GetScriptMemoryLimit() : kDefaultScriptMemoryLimit;
  // The callback captures nothing and looks the host up on each call, so it follows a host that
  // registers or withdraws while the script runs; with none registered it answers false.
  wanted.stop = [] {
    const GScriptHost* engine = GScriptHost::Get();
    return engine && engine->ShouldScriptsStop();
  };
  limits->SetLimits(wanted);
}

void GScriptSite::Run(const GStr& script) {
  GTraceScope trace(ThreadTracer(), "GScriptSite::Run");
  // OnScriptError keeps only the first error it sees, so the slot has to be empty before the
  // parser can report anything.
  error_ = nullptr;
  platform::BSTR code = platform::BstrFromAnsi(script.view());
  const HRESULT parsed = parser_->ParseScriptText(code, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr);
  // Freed before the result is examined, because Raise throws and would leak the string.
  platform::SysFreeString(code);
  if (platform::Failed(parsed)) {
    // The engine already described the failure through OnScriptError during the parse. Returning
    // normally lets the caller close the engine and fetch that fuller error; only an unreported
    // failure becomes C012, with its code as hex text, such as 0x80004005 for E_FAIL.
    if (error_) return;
    const GStr errcode = GStr::Printf("0x%X", static_cast<unsigned>(parsed));
    Raise("Parse Error", parsed, false, &errcode);
  }
  platform::SCRIPTSTATE state = platform::SCRIPTSTATE_UNINITIALIZED;
  HRESULT result = engine_->GetScriptState(&state);
  if (platform::Failed(result)) Raise("GetScriptState failed", result);
  // The engine may already be in the started state after parsing; otherwise this change of state
  // runs the global code, and OnScriptError can be called before it returns.
  if (state != platform::SCRIPTSTATE_STARTED) {
    result = engine_->SetScriptState(platform::SCRIPTSTATE_STARTED);
    if (platform::Failed(result)) Raise("SetScriptState failed", result);
  }
}

void GScriptSite::Close() {
  GTraceScope trace(ThreadTracer(), "GScriptSite::Close");
  if (!engine_) return;
  const HRESULT result = engine_->Close();
  if (platform::Failed(result)) Raise("Error closing script engine", result);
}

HRESULT GScriptSite::QueryInterface(const platform::Guid& iid, void** object) {
  GTraceScope trace(ThreadTracer(), "GScriptSite::QueryInterface");
  return platform::AnswerInterface(this, iid, {&platform::IID_IActiveScriptSite}, object);
}

HRESULT GScriptSite::GetLCID(platform::LCID*) {
  GTraceScope trace(ThreadTracer(), "GScriptSite::GetLCID");
  return Hr(platform::E_NOTIMPL);
}

HRESULT GScriptSite::GetItemInfo(const char16_t* name, uint32_t return_mask, platform::IUnknown** item,
                                 platform::ITypeInfo** type_info) {
  GTraceScope trace(ThreadTracer(), "GScriptSite::GetItemInfo");
  // Each requested out pointer is checked and cleared before the name is looked at, so an unknown
  // name leaves null behind rather than an old value. Pointers the mask does not ask for are not
  // touched and may be null.
  if (return_mask & platform::SCRIPTINFO_IUNKNOWN) {
    if (!item) return Hr(platform::E_INVALIDARG);
    *item = nullptr;
  }
  if (return_mask & platform::SCRIPTINFO_ITYPEINFO) {
    if (!type_info) return Hr(platform::E_INVALIDARG);
    *type_info = nullptr;
  }
  const std::string asked = name ? platform::Utf8FromBstr(name, std::char_traits<char16_t>::length(name)) : "";
  // A null name was turned into empty text and matches nothing. A request without a Request object
  // gives the same answer as an unknown name.
  if (!charclass::EqualsNoCase(asked, kScriptRequestItemName) || !request_object_) {
    return Hr(platform::TYPE_E_ELEMENTNOTFOUND);
  }
  if (return_mask & platform::SCRIPTINFO_IUNKNOWN) {
    request_object_->QueryInterface(platform::IID_IUnknown, reinterpret_cast<void**>(item));
  }
  if (return_mask & platform::SCRIPTINFO_ITYPEINFO) request_object_->GetTypeInfo(0, 0, type_info);
  return kOk;
}

HRESULT GScriptSite::GetDocVersionString(platform::BSTR*) {
  GTraceScope trace(ThreadTracer(), "GScriptSite::GetDocVersionString");
  return Hr(platform::E_NOTIMPL);
}

HRESULT GScriptSite::OnScriptTerminate(const platform::VARIANT*, const platform::EXCEPINFO*) {
  GTraceScope trace(ThreadTracer(), "GScriptSite::OnScriptTerminate");
  return kOk;
}

HRESULT GScriptSite::OnStateChange(platform::SCRIPTSTATE state) {
  GTraceScope trace(ThreadTracer(), "GScriptSite::OnStateChange", "state=%d", static_cast<int>(state));
  return kOk;
}

HRESULT GScriptSite::OnScriptError(platform::IActiveScriptError* error) {
  GTraceScope trace(ThreadTracer(), "GScriptSite::OnScriptError");
  // Later errors are often consequences of the first, so the first is the one kept; kOk tells the
  // engine that the report was handled.
  if (error_) {
    LogError("GScriptSite::OnScriptError: Multiple errors reported from one script!");
    return kOk;
  }
  refptr<GErrMsg> message = new GErrMsg('S', 24);
  message->SetParam("scripttype", language_);
  platform::EXCEPINFO info{};
  if (!platform::Failed(error->GetExceptionInfo(&info))) {
    // An engine may leave the record's strings unfilled until this function is called, so it has
    // to run before any field is read.
    if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
    // An exception record carries its code in either wCode or scode, the other being zero. A wCode
    // of 1001 is stored as the number 1001, an scode of 0x800A03EA as that hex text.
    if (info.wCode != 0) {
      message->SetParamInt("code", info.wCode);
    } else {
      message->SetParam("code", GStr::Printf("0x%X", static_cast<unsigned>(info.scode)));
    }
    message->SetParam("description", TakeSiteText(info.bstrDescription));
    message->SetParam("src", TakeSiteText(info.bstrSource));
    // The receiver of the record owns its three strings. TakeSiteText freed the other two while
    // copying them; the help file is not reported, but still has to be freed.
    platform::SysFreeString(info.bstrHelpFile);
  }
  uint32_t context = 0;
  uint32_t line = 0;
  int32_t position = 0;
  // Position and source line are optional details: when the engine cannot supply one, its
  // parameters are left out and the error is still recorded.
  if (!platform::Failed(error->GetSourcePosition(&context, &line, &position))) {
    message->SetParamInt("scriptline", static_cast<long>(line));
    message->SetParamInt("scriptpos", position);
  }
  platform::BSTR source = nullptr;
  if (!platform::Failed(error->GetSourceLineText(&source))) message->SetParam("scriptsrc", TakeSiteText(source));
  error_ = message;
  return kOk;
}

HRESULT GScriptSite::OnEnterScript() {
  GTraceScope trace(ThreadTracer(), "GScriptSite::OnEnterScript");
  return kOk;
}

HRESULT GScriptSite::OnLeaveScript() {
  GTraceScope trace(ThreadTracer(), "GScriptSite::OnLeaveScript");
  return kOk;
}
