// The Request object: its six methods over the request's variables,
// output, sleep and expression evaluator, their dispatch by member id, and
// the stream side that writes bytes into the response.
#include "common/com/scr_request.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "common/base/comerror.h"
#include "common/base/enginelink.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cachehost.h"
#include "common/com/combase.h"
#include "common/com/scr_proxy.h"
#include "common/com/scriptnames.h"
#include "common/page/pagethread.h"
#include "common/page/zenlexer.h"
#include "common/request/httpreq.h"
#include "platform/charclass.h"
#include "platform/saturate.h"
#include "platform/scriptdeadline.h"
#include "platform/typeinfo.h"

using platform::HRESULT;
using platform::Hr;
using platform::kOk;

// Gives COM clients access to one page request: its variables, its output, a wait and the
// expression evaluator. A late-bound call looks up its id in GetIDsOfNames, then Invoke lets
// CallMember check and convert the arguments and run the typed method, which a client can also
// call directly. Script failures become E_FAIL in Guarded or ToVariant and leave their message in
// pending_, from which Invoke fills the exception information. Clients hold the proxy made in the
// constructor, not this object, and the destructor disconnects it. On the stream side only writing
// and committing do work.
const platform::Guid IID_IRequest = {0xB7AE4C43, 0x1EDF, 0x4FB1, {0x89, 0x84, 0xE0, 0xB0, 0xE7, 0x43, 0x47, 0x89}};

namespace {

// The source of the exception information of a failed call.
constexpr char kRequestErrorSource[] = "GScriptRequest Runtime Error";

// The number types a text argument takes as automation writes them.
constexpr platform::VARTYPE kRequestNumberTypes[] = {
    platform::VT_I1, platform::VT_I2,  platform::VT_I4,  platform::VT_I8,   platform::VT_INT, platform::VT_UI1,
    platform::VT_UI2, platform::VT_UI4, platform::VT_UI8, platform::VT_UINT, platform::VT_R4,  platform::VT_R8,
    platform::VT_CY};

// The narrow text of a call's argument: a text as it is, a number as the
// automation coercion of a text parameter writes it (3.5, 3), any other
// value by its script text; false for a value without one.
bool RequestArgText(const platform::VARIANT& argument, std::string* text) {
  // Only a direct text takes this short way; a text by reference falls through to the script value
  // below.
  if (argument.vt == platform::VT_BSTR) {
    *text = platform::AnsiFromBstr(argument.bstrVal);
    return true;
  }
  // The by-reference flag is masked off, so a number and a reference to one are treated alike:
  // VT_BYREF | VT_I4 is found as VT_I4.
  const platform::VARTYPE type = argument.vt & ~platform::VT_BYREF;
  if (std::find(std::begin(kRequestNumberTypes), std::end(kRequestNumberTypes), type) !=
      std::end(kRequestNumberTypes)) {
    platform::VARIANT converted;
    platform::VariantInit(&converted);
    // A failed coercion is reported by the caller as a type mismatch. After a successful one the
    // new BSTR belongs to this function, so it is cleared once its text has been copied.
    if (platform::Failed(platform::VariantChangeType(&converted, &argument, 0, platform::VT_BSTR))) return false;
    *text = platform::AnsiFromBstr(converted.bstrVal);
    platform::VariantClear(&converted);
    return true;
  }
  const refptr<ZenItemData> value = VariantToValue(argument, false);
  if (!value) return false;
  *text = value->AsString().c_str();
  return true;
}

// A BSTR of a narrow text for the typed methods, freed with the holder.
struct RequestArgBstr {
  explicit RequestArgBstr(const std::string& text) : bstr(platform::BstrFromAnsi(text)) {}
  ~RequestArgBstr() { platform::SysFreeString(bstr); }
  // A copy would free the same BSTR twice.
  RequestArgBstr(const RequestArgBstr&) = delete;
  RequestArgBstr& operator=(const RequestArgBstr&) = delete;
  platform::BSTR bstr;
};

// A lexer of the calling thread's pool, given back at the end of the block.
class RequestLexerLease {
 public:
  // The destructor gives the lexer back even when evaluation leaves the block by an exception.
  // Copying is ruled out because a second lease would return the same lexer again.
  RequestLexerLease() : thread_(GPageThreadLink::Required()), lexer_(thread_->GetLexer()) {}
  ~RequestLexerLease() { thread_->ReleaseLexer(lexer_); }
  RequestLexerLease(const RequestLexerLease&) = delete;
  RequestLexerLease& operator=(const RequestLexerLease&) = delete;
  ZenLexer* operator->() const { return lexer_; }

 private:
  // Has to stay declared before lexer_, which is initialised from it.
  GPageThreadLink* thread_;
  ZenLexer* lexer_;
};

// A null result means that the caller does not want the value. The old content is overwritten
// without being cleared.
void SetRequestBoolResult(platform::VARIANT* result, platform::VARIANT_BOOL value) {
  if (!result) return;
  result->vt = platform::VT_BOOL;
  result->boolVal = value;
}

}  // namespace

// The proxy only stores the pointer here, so handing out this before construction has finished
// does no harm.
GScriptRequest::GScriptRequest(GHttpRequest& request)
    : request_(request), proxy_(GScriptRequestProxy::Create(this)) {}

// Runs before the members are destroyed, so a call still in progress on another thread finishes
// against a whole object. Clients may keep their proxy longer than this.
GScriptRequest::~GScriptRequest() { proxy_->Disconnect(); }

// The cast is unchecked and relies on the request holding an object of this class; a null pointer
// stays null.
GScriptRequest* GScriptRequest::Of(GHttpRequest& request) {
  return static_cast<GScriptRequest*>(request.GetScriptRequest());
}

// The pointer given out is the proxy's, so a client's references do not keep this object alive.
HRESULT GScriptRequest::QueryInterface(const platform::Guid& iid, void** object) {
  return proxy_->QueryInterface(iid, object);
}

HRESULT GScriptRequest::GetTypeInfoCount(uint32_t* count) {
  if (!count) return Hr(platform::E_POINTER);
  *count = 1;
  return kOk;
}

// The description of IRequest in the program's own type library.
HRESULT GScriptRequest::GetTypeInfo(uint32_t index, platform::LCID, platform::ITypeInfo** info) {
  GTraceScope trace(ThreadTracer(), "GScriptRequest::GetTypeInfo");
  // Index 0 is the only valid one, matching the count of 1 that GetTypeInfoCount reports.
  if (index != 0) return Hr(platform::DISP_E_BADINDEX);
  return platform::OwnTypeInfo(IID_IRequest, info);
}

HRESULT GScriptRequest::GetIDsOfNames(const platform::Guid& iid, char16_t** names, uint32_t count, platform::LCID,
                                      platform::DISPID* ids) {
  if (iid != platform::IID_NULL) return Hr(platform::E_INVALIDARG);
  if (!names || !ids) return Hr(platform::E_POINTER);
  if (count == 0) return kOk;
  // The first name is the member; the others would name its parameters,
  // which are known by position only.
  for (uint32_t i = 0; i < count; ++i) ids[i] = platform::DISPID_UNKNOWN;
  // The name is matched without regard to case, as scripting languages such as VBScript expect.
  const std::string name = platform::Utf8FromBstr(names[0], std::char_traits<char16_t>::length(names[0]));
  for (const ScriptRequestMethod& row : kScriptRequestMethods) {
    if (charclass::EqualsNoCase(name, row.name)) {
      ids[0] = row.id;
      // With a known member and one parameter name, count is 2: ids becomes the member's id
      // followed by DISPID_UNKNOWN, and the call still reports an unknown name.
      return count == 1 ? kOk : Hr(platform::DISP_E_UNKNOWNNAME);
    }
  }
  return Hr(platform::DISP_E_UNKNOWNNAME);
}

HRESULT GScriptRequest::Invoke(platform::DISPID member, const platform::Guid& iid, platform::LCID, uint16_t flags,
                               platform::DISPPARAMS* params, platform::VARIANT* result,
                               platform::EXCEPINFO* excep_info, uint32_t* arg_error) {
  if (iid != platform::IID_NULL) return Hr(platform::E_INVALIDARG);
  // Cleared first, so that a message left by an earlier call, perhaps one made directly on a typed
  // method, is not reported for this one.
  pending_ = nullptr;
  const HRESULT called = CallMember(member, flags, params, result, arg_error);
  // Refusals such as a wrong argument count record no message and go back as they are. Without
  // excep_info the caller gets the plain failure code.
  if (!platform::Failed(called) || !pending_ || !excep_info) return called;
  // Automation wants exactly one of wCode and scode to be set, hence the zero below. For E_FAIL,
  // 0x80004005, the low word is 0x4005.
  excep_info->wCode = static_cast<uint16_t>(called & 0xFFFF);
  excep_info->wReserved = 0;
  excep_info->bstrSource = platform::BstrFromUtf8(kRequestErrorSource);
  excep_info->bstrDescription = platform::BstrFromAnsi(pending_->FullText().view());
  excep_info->bstrHelpFile = nullptr;
  excep_info->pvReserved = nullptr;
  excep_info->pfnDeferredFillIn = nullptr;
  excep_info->scode = 0;
  return Hr(platform::DISP_E_EXCEPTION);
}

HRESULT GScriptRequest::CallMember(platform::DISPID member, uint16_t flags, platform::DISPPARAMS* params,
                                   platform::VARIANT* result, uint32_t* arg_error) {
  const ScriptRequestMethod* method = nullptr;
  for (const ScriptRequestMethod& row : kScriptRequestMethods) {
    if (row.id == member) method = &row;
  }
  // Script hosts often set the property-get flag together with the method flag when they use the
  // result, so either will do. A pure property assignment is refused.
  if (!method || !(flags & (platform::DISPATCH_METHOD | platform::DISPATCH_PROPERTYGET))) {
    return Hr(platform::DISP_E_MEMBERNOTFOUND);
  }
  // Null params count as no arguments, which is enough for a method that takes none.
  const uint32_t given = params ? params->cArgs : 0;
  if (params && params->cNamedArgs != 0) return Hr(platform::DISP_E_NONAMEDARGS);
  // The count must match exactly, as there are no optional arguments. This also keeps the slot
  // index below within rgvarg.
  if (given != method->arguments) return Hr(platform::DISP_E_BADPARAMCOUNT);
  // Argument i from the left lies in slot given - 1 - i; a by-reference
  // variant is read through.
  auto argument = [&](uint32_t i) -> const platform::VARIANT& {
    // Automation stores arguments from right to left: with two given, argument 0 is in slot 1 and
    // argument 1 in slot 0.
    const platform::VARIANT& slot = params->rgvarg[given - 1 - i];
    return slot.vt == (platform::VT_VARIANT | platform::VT_BYREF) ? *slot.pvarVal : slot;
  };
  auto mismatch = [&](uint32_t i) {
    // Reports the slot in rgvarg, not the position from the left, so a bad first argument of two
    // gives 1.
    if (arg_error) *arg_error = given - 1 - i;
    return Hr(platform::DISP_E_TYPEMISMATCH);
  };
  platform::VARIANT value;
  platform::VariantInit(&value);
  platform::VARIANT_BOOL done = platform::VARIANT_FALSE;
  HRESULT answer = kOk;
  std::string text;
  // Every method with arguments except the wait starts with a text, so that one is converted here
  // for all of them.
  if (method->arguments > 0 && member != kRequestSleep && !RequestArgText(argument(0), &text)) return mismatch(0);
  switch (method->id) {
    case kRequestGetVariable:
    case kRequestEvaluate: {
      const RequestArgBstr arg(text);
      answer = member == kRequestGetVariable ? GetVariable(arg.bstr, &value) : Evaluate(arg.bstr, &value);
      // The variant is handed over without a copy, so the caller then owns its content. With no
      // result wanted, it has to be freed here instead.
      if (result) {
        *result = value;
      } else {
        VariantClearDeep(&value);
      }
      return answer;
    }
    case kRequestSetVariable: {
      const RequestArgBstr arg(text);
      // The second argument goes on as a variant, because SetVariable makes the script value
      // itself and so keeps its type.
      answer = SetVariable(arg.bstr, argument(1), &done);
      break;
    }
    case kRequestWriteText: {
      const RequestArgBstr arg(text);
      answer = WriteText(arg.bstr, &done);
      break;
    }
    case kRequestSleep: {
      const platform::VARIANT& time = argument(0);
      int32_t milliseconds = 0;
      // A plain 32-bit integer is taken directly. Anything else goes through its script number,
      // which may not fit 32 bits and is therefore saturated, not cast.
      if (time.vt == platform::VT_I4) {
        milliseconds = time.lVal;
      } else {
        const refptr<ZenItemData> number = VariantToValue(time, false);
        if (!number) return mismatch(0);
        milliseconds = platform::SaturateToInt32(number->AsNumber());
      }
      answer = Sleep(milliseconds, &done);
      break;
    }
    case kRequestIsClientConnected:
      answer = IsClientConnected(&done);
      break;
  }
  // Only the methods that answer with a flag get here. After a failure the result is left
  // untouched.
  if (!platform::Failed(answer)) SetRequestBoolResult(result, done);
  return answer;
}

// Keeps a fatal script error from crossing the COM boundary as a C++ exception: it becomes E_FAIL,
// with its message in pending_ for Invoke.
template <class Call>
HRESULT GScriptRequest::Guarded(Call&& call) {
  try {
    return call();
  } catch (GFatalExc* failure) {
    GExcHolder drop(failure);
    failure->Handled();
    // Taken while the exception is still held, before the block ends.
    pending_ = failure->GetMessage();
    return Hr(platform::E_FAIL);
  }
}

// Only an outright refusal counts as a failure. The message then names the value's type, and also
// the variable when there is one; Evaluate passes null because an expression has no name.
HRESULT GScriptRequest::ToVariant(const ZenItem& value, const GStr* name, platform::VARIANT* out) {
  if (ValueToVariantAs(value.GetData(), out, platform::VT_VARIANT) != kVariantRefused) return kOk;
  pending_ = new GErrMsg('W', 14);
  if (name) pending_->SetParam("var", *name);
  pending_->SetParam("type", value.TypeName());
  return Hr(platform::E_FAIL);
}

HRESULT GScriptRequest::GetVariable(platform::BSTR name, platform::VARIANT* value) {
  // Set before anything can fail, so an unknown or undefined variable gives an empty variant and
  // success.
  platform::VariantInit(value);
  return Guarded([&] {
    const GStr variable(platform::AnsiFromBstr(name).c_str());
    const refptr<ZenItem> found = request_.GetVariable(variable, -1);
    if (!found || found->Type() == ZEN_UNDEF) return kOk;
    return ToVariant(*found, &variable, value);
  });
}

HRESULT GScriptRequest::SetVariable(platform::BSTR name, platform::VARIANT value, platform::VARIANT_BOOL* done) {
  *done = platform::VARIANT_FALSE;
  return Guarded([&] {
    const refptr<ZenItemData> data = VariantToValue(value, false);
    // A variant with no script value is not an error: the call succeeds and done stays false.
    if (!data) return kOk;
    const refptr<ZenItem> item = new ZenItem(data.get());
    if (request_.SetVariable(GStr(platform::AnsiFromBstr(name).c_str()), item.get())) *done = platform::VARIANT_TRUE;
    return kOk;
  });
}

HRESULT GScriptRequest::WriteText(platform::BSTR text, platform::VARIANT_BOOL* done) {
  *done = platform::VARIANT_FALSE;
  // By COM convention a null BSTR is an empty string, so there is nothing to write and the call
  // has succeeded.
  if (!text) {
    *done = platform::VARIANT_TRUE;
    return kOk;
  }
  return Guarded([&] {
    // Kept in a local because the write reads from its buffer. A text of "ab", a NUL and "cd"
    // sends two bytes.
    const std::string narrow = platform::AnsiFromBstr(text);
    // Up to the first NUL, as a C text would end.
    if (request_.Write(narrow.c_str(), static_cast<long>(std::char_traits<char>::length(narrow.c_str())))) {
      *done = platform::VARIANT_TRUE;
    }
    return kOk;
  });
}

HRESULT GScriptRequest::Sleep(int32_t milliseconds, platform::VARIANT_BOOL* done) {
  // Without a request: a client gone away does not end the wait, a
  // restart or a failure of the engine does. The wait counts against the
  // time limit of the calling script (or transform): it ends when that
  // time is up, and the script ends at its next check.
  if (const std::optional<std::chrono::milliseconds> left = platform::ScriptDeadline::TimeLeft()) {
    // With 5000 asked and 1200 left, the wait is 1200. The comparison is made in 64 bits and the
    // smaller value fits 32 again.
    milliseconds = static_cast<int32_t>(std::min<int64_t>(milliseconds, left->count()));
  }
  // Zero or negative times, including a deadline already reached, skip the wait but still report
  // success.
  if (milliseconds > 0) {
    if (GEngineLink* engine = GEngineLink::Get()) engine->Sleep(milliseconds, nullptr);
  }
  *done = platform::VARIANT_TRUE;
  return kOk;
}

HRESULT GScriptRequest::IsClientConnected(platform::VARIANT_BOOL* connected) {
  *connected = request_.IsClientConnected(false) ? platform::VARIANT_TRUE : platform::VARIANT_FALSE;
  return kOk;
}

HRESULT GScriptRequest::Evaluate(platform::BSTR expression, platform::VARIANT* value) {
  platform::VariantInit(value);
  return Guarded([&] {
    refptr<ZenItem> result;
    {
      const RequestLexerLease lexer;
      lexer->Evaluate(platform::AnsiFromBstr(expression).c_str());
      // Error and result are both taken before the lexer goes back to the pool, where it may be
      // used for another expression.
      pending_ = lexer->GetError();
      result = lexer->GetResult();
    }
    // An evaluation error wins over any result. An undefined result without an error leaves the
    // empty variant and succeeds.
    if (pending_) return Hr(platform::E_FAIL);
    if (!result || result->Type() == ZEN_UNDEF) return kOk;
    return ToVariant(*result, nullptr, value);
  });
}

// Uses the given size, so unlike WriteText it does not stop at a NUL. A refused write shows as a
// count of 0, while the call itself still succeeds.
HRESULT GScriptRequest::Write(const void* data, uint32_t size, uint32_t* written) {
  return Guarded([&] {
    const bool wrote = request_.Write(static_cast<const char*>(data), static_cast<long>(size));
    if (written) *written = wrote ? size : 0;
    return kOk;
  });
}

// The commit flags are ignored; committing means flushing the response.
HRESULT GScriptRequest::Commit(uint32_t) {
  return Guarded([&] {
    request_.Flush(false, false);
    return kOk;
  });
}

// Logs the call, so that a client relying on such a method can be noticed, and leaves pending_ and
// the out parameters alone.
HRESULT GScriptRequest::Unimplemented(const char* method) {
  LogError(GStr::Printf("unimplemented method GScriptRequest::%s called", method));
  return Hr(platform::E_NOTIMPL);
}

// The response can only be written forwards, so reading, positioning and the remaining stream
// methods end in the same refusal.
HRESULT GScriptRequest::Read(void*, uint32_t, uint32_t*) { return Unimplemented("Read"); }
HRESULT GScriptRequest::Seek(int64_t, uint32_t, uint64_t*) { return Unimplemented("Seek"); }
HRESULT GScriptRequest::SetSize(uint64_t) { return Unimplemented("SetSize"); }
HRESULT GScriptRequest::CopyTo(platform::IStream*, uint64_t, uint64_t*, uint64_t*) { return Unimplemented("CopyTo"); }
HRESULT GScriptRequest::Revert() { return Unimplemented("Revert"); }
HRESULT GScriptRequest::LockRegion(uint64_t, uint64_t, uint32_t) { return Unimplemented("LockRegion"); }
HRESULT GScriptRequest::UnlockRegion(uint64_t, uint64_t, uint32_t) { return Unimplemented("UnlockRegion"); }
HRESULT GScriptRequest::Stat(platform::STATSTG*, uint32_t) { return Unimplemented("Stat"); }
HRESULT GScriptRequest::Clone(platform::IStream**) { return Unimplemented("Clone"); }
