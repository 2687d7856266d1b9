// Automation objects as script objects: property reads and writes and
// method calls through IDispatch, and the errors of failed calls.
#include "common/com/comobj.h"

#include <atomic>
#include <memory>
#include <optional>

#include "common/base/comerror.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cachehost.h"
#include "common/com/combase.h"
#include "common/com/comclassfinder.h"
#include "common/page/zenfuncs.h"
#include "common/page/zenops.h"
#include "platform/com_variant.h"

namespace {

// Not owned. It is null until an engine registers, so callers of Get must test the result.
std::atomic<GComClassFinder*> g_com_class_finder{nullptr};

// "Property '%s' needs ..." or "Method '%s' needs ...": the argument counts
// a member takes, for S004.
GStr ArgCountText(const char* kind, const GStr& name, const GComMethod& method, const char* tail) {
  // For three arguments, no optional ones give "exactly 3" and one optional gives "from 2 to 3". A
  // variable list (-1) gives "from 2 to N", because the parameter that takes the list is not
  // required itself.
  const int c = method.GetArgCount();
  const int o = method.GetOptionalCount();
  GStr text;
  if (o == 0) {
    text = GStr::Printf("%s '%s' needs exactly %d arguments", kind, name.c_str(), c);
  } else if (o == -1) {
    text = GStr::Printf("%s '%s' needs from %d to N arguments", kind, name.c_str(), c - 1);
  } else {
    text = GStr::Printf("%s '%s' needs from %d to %d arguments", kind, name.c_str(), c - o, c);
  }
  return text + tail;
}

[[noreturn]] void ThrowExpressionError(const GStr& text) {
  refptr<GErrMsg> message = new GErrMsg('S', 4);
  message->SetParam("errmsg", text);
  throw new GFuncExc(message.get());
}

constexpr char kPropertyTail[] = "\nand should be called as a method";

// The VARIANTs of one call's arguments, cleared (with what the engine
// allocated for them) when the call is over, also when an error leaves.
class ComArgSlots {
 public:
  // A count of zero or less still allocates one slot, so get() is never null, but only count_
  // slots are initialised and cleared. Initialising them all up front lets the destructor run over
  // slots that were never filled when a conversion throws halfway.
  explicit ComArgSlots(int count) : slots_(new platform::VARIANT[count > 0 ? count : 1]), count_(count) {
    for (int i = 0; i < count_; ++i) platform::VariantInit(&slots_[i]);
  }
  ~ComArgSlots() {
    for (int i = 0; i < count_; ++i) VariantClearDeep(&slots_[i]);
  }
  ComArgSlots(const ComArgSlots&) = delete;
  ComArgSlots& operator=(const ComArgSlots&) = delete;

  platform::VARIANT* get() { return slots_.get(); }
  platform::VARIANT& operator[](int i) { return slots_[i]; }

 private:
  std::unique_ptr<platform::VARIANT[]> slots_;
  int count_;
};

// A result VARIANT cleared when it goes out of scope.
struct ComResult {
  ComResult() { platform::VariantInit(&value); }
  ~ComResult() { VariantClearDeep(&value); }
  ComResult(const ComResult&) = delete;
  ComResult& operator=(const ComResult&) = delete;
  platform::VARIANT value;
};

}  // namespace

GComClassFinder* GComClassFinder::Get() { return g_com_class_finder.load(); }

void GComClassFinder::Register(GComClassFinder* finder) { g_com_class_finder.store(finder); }

// Clears the pointer only while it still equals finder, in one atomic step. On a mismatch the
// exchange writes the current pointer into finder, which is only the local parameter.
void GComClassFinder::Withdraw(GComClassFinder* finder) { g_com_class_finder.compare_exchange_strong(finder, nullptr); }

// Recursive, so that a thread already inside an MSXML call can make another one without blocking
// itself. The static is created on the first call, which C++ makes safe between threads.
std::recursive_mutex& ComCallLock() {
  static std::recursive_mutex lock;
  return lock;
}

GComObjInstance::GComObjInstance(refptr<GComClass> component_class, platform::ComPtr<platform::IDispatch> object)
    : class_(std::move(component_class)), object_(std::move(object)) {
  // After construction class_ is always set, because ResolveClass falls back to an unnamed class.
  // The other methods rely on this and use it without a null test.
  if (!class_) ResolveClass();
}

// The wrapper holds the IDispatch reference gained here, not the caller's reference to object. A
// null component_class makes the constructor look the class up from the object's type information.
refptr<GComObjInstance> GComObjInstance::FromUnknown(platform::IUnknown* object, refptr<GComClass> component_class) {
  platform::ComPtr<platform::IDispatch> automation;
  const platform::HRESULT result = object->QueryInterface(platform::IID_IDispatch, automation.OutVoid());
  if (platform::Failed(result)) ThrowComResultError(10, "name", "(unknown)", result);
  return new GComObjInstance(std::move(component_class), std::move(automation));
}

void GComObjInstance::ResolveClass() {
  uint32_t count = 0;
  GComClassFinder* finder = GComClassFinder::Get();
  // Only an object reporting exactly one type information can be matched to a cached class.
  // Without a finder, or when one of these calls fails, class_ stays null and the fallback below
  // applies.
  if (finder && !platform::Failed(object_->GetTypeInfoCount(&count)) && count == 1) {
    platform::ComPtr<platform::ITypeInfo> info;
    if (!platform::Failed(object_->GetTypeInfo(0, platform::LOCALE_SYSTEM_DEFAULT, info.Out())) && info) {
      platform::TYPEATTR* attributes = nullptr;
      if (!platform::Failed(info->GetTypeAttr(&attributes)) && attributes) {
        // Declared outside the try block so that the result outlives it. The attributes belong to
        // the type information and must be given back through it on both paths, with or without an
        // exception.
        std::optional<refptr<GComClass>> found;
        try {
          found = finder->FindCOMClassOfType(info.get(), attributes);
        } catch (...) {
          info->ReleaseTypeAttr(attributes);
          throw;
        }
        info->ReleaseTypeAttr(attributes);
        class_ = *found;
      }
    }
  }
  // The unnamed class starts with an empty member table, so its members are looked up by name
  // through the object itself.
  if (!class_) class_ = new GComClass(GStr());
}

GStr GComObjInstance::GetClassName() const { return class_->GetName(); }

// Each access verifies the class header. The property and method calls use this twice, before the
// component runs and again after it, so that damage done during the call is noticed at once.
GComClass* GComObjInstance::GetClass() const {
  class_->CheckSanity();
  return class_.get();
}

// On success the pointer carries a reference that the caller must release, as usual in COM. Null
// stands for both a missing object and an unsupported interface.
void* GComObjInstance::QueryInterface(const platform::Guid& iid) const {
  void* result = nullptr;
  if (!object_ || platform::Failed(object_->QueryInterface(iid, &result))) return nullptr;
  return result;
}

// Compares interface pointers, not contents, so two separate instances of one class are unequal.
bool GComObjInstance::IsEqual(const ZenObj& other) const {
  const auto* that = dynamic_cast<const GComObjInstance*>(&other);
  if (!that) return false;
  GetClass();
  that->GetClass();
  return class_.get() == that->class_.get() && object_.get() == that->object_.get();
}

platform::HRESULT GComObjInstance::Invoke(const GComMethod& method, uint16_t flags, platform::DISPPARAMS* params,
                                          platform::VARIANT* result, platform::EXCEPINFO* excep_info,
                                          uint32_t* arg_error) {
  // Deferred, so that only MSXML classes take the lock. Once taken, it is held until the object's
  // Invoke has returned.
  std::unique_lock<std::recursive_mutex> hold(ComCallLock(), std::defer_lock);
  if (class_->IsMSXML()) hold.lock();
  return object_->Invoke(method.GetDispId(), platform::IID_NULL, platform::LOCALE_SYSTEM_DEFAULT, flags, params,
                         result, excep_info, arg_error);
}

void GComObjInstance::ThrowInvokeError(const GComMethod& method, platform::HRESULT result) const {
  refptr<GErrMsg> message = new GErrMsg('S', 12);
  message->SetParam("method", method.GetName());
  message->SetParam("objid", class_->GetInterfaceName());
  // The cast makes the signed code print as its bit pattern, for example 0x80020003.
  message->SetParam("resultcode", GStr::Printf("0x%X", static_cast<unsigned>(result)));
  message->SetParam("description", Win32ErrorText(static_cast<unsigned>(result)));
  throw new GFuncExc(message.get());
}

refptr<ZenItemData> GComObjInstance::ResultValue(platform::VARIANT& result, bool msxml) const {
  refptr<ZenItemData> value = VariantToValue(result, msxml);
  if (value) return value;
  refptr<GErrMsg> message = new GErrMsg('W', 11);
  // The type is read before the VARIANT is cleared, since clearing resets it. A vt of 36 is
  // reported as "36/0x24".
  message->SetParam("type", GStr::Printf("%d/0x%X", result.vt, result.vt));
  message->SetParam("typename", VarTypeName(result.vt));
  VariantClearDeep(&result);
  throw new GFuncExc(message.get());
}

// Tries a library constant, then a property get without arguments, then a method without
// arguments. Null means that none was found under the name, while a get member that needs
// arguments raises S004 instead.
refptr<ZenItemData> GComObjInstance::GetPropertyValue(const GStr& name) {
  GTraceScope scope(ThreadTracer(), "GComObjInstance::GetPropertyValue", "property='%s'", name.c_str());
  GComClass* component_class = GetClass();
  // A constant of the class's type library answers without a call.
  if (refptr<ZenItem> constant = component_class->FindConstant(name)) {
    // The caller gets a copy, so changing the value cannot alter the shared constant. A constant
    // without data yields an empty value, not null, which would mean an unknown property.
    return constant->GetData() ? new ZenItemData(*constant->GetData()) : new ZenItemData();
  }
  platform::IDispatch* dispatch = object_.get();
  refptr<GComMethod> method = component_class->FindMethod(dispatch, name, platform::DISPATCH_PROPERTYGET, 0);
  if (!method) method = component_class->FindMethod(dispatch, name, platform::DISPATCH_METHOD, 0);
  if (!method) {
    // Asking again with any argument count tells a wrong count from an unknown name.
    refptr<GComMethod> other = component_class->FindMethod(dispatch, name, platform::DISPATCH_PROPERTYGET, -1);
    if (other) ThrowExpressionError(ArgCountText("Property", name, *other, kPropertyTail));
    return nullptr;
  }
  const bool msxml = component_class->IsMSXML();
  ComResult result;
  platform::EXCEPINFO excep_info = {};
  platform::DISPPARAMS params = {nullptr, nullptr, 0, 0};
  const platform::HRESULT hr =
      Invoke(*method, platform::DISPATCH_PROPERTYGET, &params, &result.value, &excep_info, nullptr);
  // Tested before the general failure, because this code is a failure too and the component's own
  // description would otherwise be lost.
  if (hr == platform::Hr(platform::DISP_E_EXCEPTION)) ComRaiseExcepInfo(*this, name, excep_info, nullptr);
  if (platform::Failed(hr)) ThrowInvokeError(*method, hr);
  refptr<ZenItemData> value = ResultValue(result.value, msxml);
  GetClass();
  return value;
}

// Returns false when the name has no put member, and throws for a constant, a wrong argument
// count, a failed conversion or a failed call.
bool GComObjInstance::SetPropertyValue(const GStr& name, const ZenItem& value) {
  GTraceScope scope(ThreadTracer(), "GComObjInstance::SetPropertyValue", "property='%s'", name.c_str());
  GComClass* component_class = GetClass();
  if (component_class->FindConstant(name)) {
    ThrowExpressionError(GStr::Printf("Property '%s' is a constant and cannot be set!", name.c_str()));
  }
  platform::IDispatch* dispatch = object_.get();
  // The mask is 4 | 8 = 12, so a member of either put kind matches.
  constexpr int kPutKinds = platform::DISPATCH_PROPERTYPUT | platform::DISPATCH_PROPERTYPUTREF;
  refptr<GComMethod> method = component_class->FindMethod(dispatch, name, kPutKinds, 1);
  if (!method) {
    refptr<GComMethod> other = component_class->FindMethod(dispatch, name, kPutKinds, -1);
    if (other) ThrowExpressionError(ArgCountText("Property", name, *other, kPropertyTail));
    return false;
  }
  const GComParam* param = method->GetParam(0);
  // Without a parameter record, as for a member found only by name, the value is passed as a plain
  // VARIANT.
  const platform::VARTYPE wanted = param ? param->vartype : platform::VT_VARIANT;
  ComArgSlots slots(1);
  const int converted = ValueToVariantAs(value.GetData(), &slots[0], wanted);
  if (converted != kVariantConverted) {
    // A refused conversion gives S013, which also names the source type. Any other conversion
    // failure gives S015.
    refptr<GErrMsg> message = new GErrMsg('S', converted == kVariantRefused ? 13 : 15);
    message->SetParamInt("arg", 1);
    message->SetParam("method", method->GetName());
    message->SetParam("objid", component_class->GetInterfaceName());
    if (converted == kVariantRefused) message->SetParam("srctype", value.TypeName());
    message->SetParam("desttype", ParamTypeName(param));
    throw new GFuncExc(message.get());
  }
  // Automation requires the new value of a property put to be a named argument with this id.
  platform::DISPID named = platform::DISPID_PROPERTYPUT;
  platform::DISPPARAMS params = {slots.get(), &named, 1, 1};
  platform::EXCEPINFO excep_info = {};
  platform::HRESULT hr;
  // Both branches make the same call, and the MSXML one only adds a trace scope. The lock itself
  // is taken in Invoke.
  if (component_class->IsMSXML()) {
    GTraceScope inside(ThreadTracer(), "Invoking COM property put (inside CS)");
    hr = Invoke(*method, platform::DISPATCH_PROPERTYPUT, &params, nullptr, &excep_info, nullptr);
  } else {
    hr = Invoke(*method, platform::DISPATCH_PROPERTYPUT, &params, nullptr, &excep_info, nullptr);
  }
  if (hr == platform::Hr(platform::DISP_E_EXCEPTION)) ComRaiseExcepInfo(*this, name, excep_info, nullptr);
  if (platform::Failed(hr)) ThrowInvokeError(*method, hr);
  GetClass();
  return true;
}

refptr<ZenItemData> GComObjInstance::MethodCall(const GStr& name, ZenItem& arguments) {
  GTraceScope scope(ThreadTracer(), "GComObjInstance::MethodCall", "method='%s'", name.c_str());
  const ZenList* list = arguments.GetList();
  // Arguments that are not a list give -1, which FindMethod takes as any number. Every parameter
  // then counts as omitted below, because k >= n always holds.
  const int n = list ? list->Count() : -1;
  GComClass* component_class = GetClass();
  platform::IDispatch* dispatch = object_.get();
  refptr<GComMethod> method = component_class->FindMethod(dispatch, name, platform::DISPATCH_METHOD, n);
  if (!method) method = component_class->FindMethod(dispatch, name, platform::DISPATCH_PROPERTYGET, n);
  if (!method) {
    method = component_class->FindMethod(dispatch, name,
                                         platform::DISPATCH_PROPERTYPUT | platform::DISPATCH_PROPERTYPUTREF, n);
  }
  if (!method) {
    // A method is preferred for the message, then a member of any kind. Null is returned only when
    // neither search finds one.
    refptr<GComMethod> other = component_class->FindMethod(dispatch, name, platform::DISPATCH_METHOD, -1);
    if (!other) other = component_class->FindMethod(dispatch, name, 0, -1);
    if (other) ThrowExpressionError(ArgCountText("Method", name, *other, ""));
    return nullptr;
  }
  const int arg_count = method->GetArgCount();
  // A variable list takes every argument given, also when a return value
  // leaves it an argument count of -1.
  const int s = arg_count <= 0 && method->GetOptionalCount() == -1 ? (n > 0 ? n : 0) : arg_count;
  ComArgSlots slots(s);
  for (int i = 0; i < s; ++i) {
    // Automation expects the arguments last first. With s = 3, slot 0 takes argument 2 and slot 2
    // takes argument 0.
    const int k = s - i - 1;
    const GComParam* param = k < arg_count ? method->GetParam(k) : nullptr;
    platform::VARTYPE wanted = platform::VT_VARIANT;
    // Two or more pointer levels ask for a by-reference value, so VT_BSTR (8) becomes 0x4008.
    if (param) wanted = param->vartype | (param->indirection >= 2 ? platform::VT_BYREF : 0);
    // An omitted object argument goes as a null object. Others go as VT_ERROR with
    // DISP_E_PARAMNOTFOUND, the automation marker for a missing optional argument.
    if (k >= n) {
      if (wanted == platform::VT_DISPATCH) {
        slots[i].vt = platform::VT_DISPATCH;
        slots[i].pdispVal = nullptr;
      } else {
        slots[i].vt = platform::VT_ERROR;
        slots[i].scode = static_cast<platform::SCODE>(platform::DISP_E_PARAMNOTFOUND);
      }
      continue;
    }
    const refptr<ZenItem> argument = list->At(k);
    const int converted = ValueToVariantAs(argument->GetData(), &slots[i], wanted);
    if (converted == kVariantConverted) continue;
    refptr<GErrMsg> message = new GErrMsg('S', converted == kVariantRefused ? 13 : 15);
    // Equals k + 1, the position as the script counts it from one. With s = 3, slot 0 reports
    // argument 3.
    message->SetParamInt("arg", s - i);
    message->SetParam("method", method->GetName());
    message->SetParam("objid", component_class->GetInterfaceName());
    if (converted == kVariantRefused) message->SetParam("srctype", argument->TypeName());
    message->SetParam("desttype", param ? ParamTypeName(param) : VarTypeName(wanted));
    throw new GFuncExc(message.get());
  }
  const int kind = method->GetKind();
  platform::DISPID named = platform::DISPID_PROPERTYPUT;
  // Compared for equality, not by bits: a member found only by name has kind 7, which includes the
  // put bit, and must go without a named argument.
  const bool put = kind == platform::DISPATCH_PROPERTYPUT || kind == platform::DISPATCH_PROPERTYPUTREF;
  platform::DISPPARAMS params = {slots.get(), put ? &named : nullptr, static_cast<uint32_t>(s), put ? 1u : 0u};
  const bool msxml = component_class->IsMSXML();
  ComResult result;
  platform::EXCEPINFO excep_info = {};
  uint32_t arg_error = 0;
  const platform::HRESULT hr =
      Invoke(*method, static_cast<uint16_t>(kind), &params, &result.value, &excep_info, &arg_error);
  if (hr == platform::Hr(platform::DISP_E_EXCEPTION)) {
    GStr details = "Method parameters:\n";
    ItemToHtmlList(arguments, details, 0);
    ComRaiseExcepInfo(*this, name, excep_info, &details);
  }
  if (platform::Failed(hr)) {
    scope.Printf("Invoke failed with result 0x%X, argerr=%d", static_cast<unsigned>(hr), static_cast<int>(arg_error));
    ThrowInvokeError(*method, hr);
  }
  // Converted before the output arguments are copied back, so a result of an unsupported type
  // throws with the caller's list unchanged.
  refptr<ZenItemData> value = ResultValue(result.value, msxml);
  for (int i = 0; i < s; ++i) {
    const int k = s - i - 1;
    const GComParam* param = k < arg_count ? method->GetParam(k) : nullptr;
    // Only output parameters the caller really passed are written back, since an omitted one has
    // no list item to receive it.
    if (!param || !(param->flags & PARAMFLAG_FOUT) || k >= n) continue;
    refptr<ZenItemData> out = VariantToValue(slots[i], msxml);
    const refptr<ZenItem> target = list->At(k);
    // Assigns into the caller's own list item. An output value that cannot be converted becomes
    // empty here, whereas a result of that kind raises W011.
    ZenOps::Assign(*target, ZenItem(out ? out.get() : new ZenItemData()));
  }
  GetClass();
  return value;
}

void ComRaiseExcepInfo(const GComObjInstance& object, const GStr& member, platform::EXCEPINFO& info,
                       const GStr* details) {
  // A component may postpone filling the record, so this has to run before any other field is
  // read.
  if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
  refptr<GErrMsg> message = new GErrMsg('S', 14);
  // Components fill either wCode or scode. A wCode of 1001 is shown in decimal, and a zero wCode
  // means that scode is shown in hexadecimal.
  if (info.wCode != 0) {
    message->SetParamInt("code", info.wCode);
  } else {
    message->SetParam("code", GStr::Printf("0x%X", static_cast<unsigned>(info.scode)));
  }
  message->SetParam("method", member);
  message->SetParam("objid", object.GetClass()->GetInterfaceName());
  const std::string description = platform::AnsiFromBstr(info.bstrDescription);
  message->SetParam("description", description.empty() ? Win32ErrorText(static_cast<unsigned>(info.scode))
                                                       : GStr(description.c_str(), description.size()));
  if (details) message->AddDetail(*details);
  // The caller of Invoke owns these strings. They are freed only after the description was copied,
  // and nulled because info is the caller's record and must not keep dangling pointers.
  platform::SysFreeString(info.bstrSource);
  platform::SysFreeString(info.bstrDescription);
  platform::SysFreeString(info.bstrHelpFile);
  info.bstrSource = info.bstrDescription = info.bstrHelpFile = nullptr;
  throw new GFuncExc(message.get());
}
