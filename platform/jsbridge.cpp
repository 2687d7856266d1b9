// The JavaScript <-> automation bridge of one Duktape heap.
#include "platform/jsbridge.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "platform/com_registry.h"
#include "platform/jsdispatch.h"
#include "platform/lasterror.h"

namespace platform {
namespace {

// Keys of the heap stash and of the bridge's hidden properties (hidden
// symbols: the script cannot name them).
constexpr const char* kJsBridgeKey = "\xFF" "bridge";
constexpr const char* kJsDispHandlerKey = "\xFF" "dispHandler";
constexpr const char* kJsHolderKey = "\xFF" "holder";
constexpr const char* kJsMethodTargetKey = "\xFF" "target";
constexpr const char* kJsMethodIdKey = "\xFF" "dispid";

constexpr double kJsMsPerDay = 86400000.0;
// Days from 30 December 1899 (OLE day 0) to 1 January 1970.
constexpr double kJsOleEpochOffset = 25569.0;

// What the bridge keeps of an IDispatch behind a JavaScript object: the
// reference, the member ids found so far by name, and the members known to
// be methods (a property get of them failed), so that a method call costs
// one Invoke.
struct DispatchHolder {
  ComPtr<IDispatch> dispatch;
  std::unordered_map<std::string, DISPID> ids;
  std::unordered_set<DISPID> methods;
};

// Clears the VARIANTs it holds when it goes, also when a Duktape error
// unwinds the native function that filled them.
class VariantList {
 public:
  explicit VariantList(size_t count) : values_(count) {
    for (VARIANT& value : values_) VariantInit(&value);
  }
  VariantList(const VariantList&) = delete;
  VariantList& operator=(const VariantList&) = delete;
  ~VariantList() {
    for (VARIANT& value : values_) VariantClear(&value);
  }
  VARIANT* data() { return values_.data(); }
  VARIANT& operator[](size_t index) { return values_[index]; }

 private:
  std::vector<VARIANT> values_;
};

// Appends the CESU-8 (or UTF-8) bytes of one code point.
void AppendCodePoint(std::string* out, uint32_t point) {
  if (point < 0x80) {
    out->push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (point >> 6)));
    out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (point >> 18)));
    out->push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

// Decodes the code point at text[*at] (advancing *at); a broken sequence
// gives U+FFFD for its first byte.
uint32_t NextCodePoint(std::string_view text, size_t* at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(*at);
  size_t length = lead < 0x80 ? 1 : lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || *at + length > text.size()) {
    ++*at;
    return 0xFFFD;
  }
  uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(*at + i) & 0xC0) != 0x80) {
      ++*at;
      return 0xFFFD;
    }
    point = (point << 6) | (byte(*at + i) & 0x3F);
  }
  *at += length;
  return point;
}

DispatchHolder* HolderAt(duk_context* ctx, duk_idx_t index) {
  duk_get_prop_string(ctx, index, kJsHolderKey);
  auto* holder = static_cast<DispatchHolder*>(duk_get_pointer(ctx, -1));
  duk_pop(ctx);
  return holder;
}

// The member id of name, as written or, failing that, in lower case (the
// names of automation objects do not depend on case); false when the
// object knows neither. A lookup that fails for any other reason than an
// unknown name (an object whose request is gone answers every call with
// RPC_E_DISCONNECTED) is thrown as that failure, so that the script sees
// why instead of a missing member.
bool LookUpMember(duk_context* ctx, DispatchHolder* holder, const std::string& name, DISPID* id) {
  if (auto found = holder->ids.find(name); found != holder->ids.end()) {
    *id = found->second;
    return true;
  }
  std::u16string wide = Utf16FromCesu8(name);
  char16_t* names[] = {wide.data()};
  HRESULT result = holder->dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, id);
  if (result == Hr(DISP_E_UNKNOWNNAME)) {
    for (char16_t& unit : wide) {
      if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit + (u'a' - u'A'));
    }
    result = holder->dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, id);
  }
  if (result == Hr(DISP_E_UNKNOWNNAME)) return false;
  if (Failed(result)) {
    EXCEPINFO none{};
    JsBridge::Of(ctx)->ThrowComError(result, &none, name);
  }
  holder->ids.emplace(name, *id);
  return true;
}

// Invoke with the JavaScript values at [first, first + count) as arguments
// (the last one in slot 0); the result is pushed, a failure thrown.
void InvokeAndPush(duk_context* ctx, DispatchHolder* holder, DISPID id, uint16_t flags, duk_idx_t first,
                   duk_idx_t count, std::string_view member) {
  JsBridge* bridge = JsBridge::Of(ctx);
  VariantList args(static_cast<size_t>(count));
  for (duk_idx_t i = 0; i < count; ++i) bridge->ToVariant(first + i, &args[static_cast<size_t>(count - 1 - i)]);
  DISPID put_id = DISPID_PROPERTYPUT;
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  DISPPARAMS params{args.data(), put ? &put_id : nullptr, static_cast<uint32_t>(count), put ? 1u : 0u};
  VariantList result(1);
  EXCEPINFO info{};
  uint32_t arg_error = 0;
  const HRESULT outcome =
      holder->dispatch->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, flags, &params, &result[0], &info, &arg_error);
  if (Failed(outcome)) bridge->ThrowComError(outcome, &info, member);
  bridge->PushVariant(result[0]);
}

// A method of a dispatch object: its target and member id are hidden
// properties of the function.
duk_ret_t CallDispatchMember(duk_context* ctx) {
  const duk_idx_t count = duk_get_top(ctx);
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, kJsMethodIdKey);
  const auto id = static_cast<DISPID>(duk_get_int(ctx, -1));
  duk_get_prop_string(ctx, -2, kJsMethodTargetKey);
  DispatchHolder* holder = HolderAt(ctx, -1);
  duk_pop_3(ctx);
  if (!holder) return duk_error(ctx, DUK_ERR_TYPE_ERROR | kJsBlameScript, "the object is gone");
  InvokeAndPush(ctx, holder, id, DISPATCH_METHOD | DISPATCH_PROPERTYGET, 0, count, "method");
  return 1;
}

// The value of a dispatch object in a text or number context: its default
// member (DISPID_VALUE), or "[object]" when it has none.
duk_ret_t DispatchDefaultValue(duk_context* ctx) {
  duk_push_this(ctx);
  DispatchHolder* holder = HolderAt(ctx, -1);
  if (!holder) {
    duk_push_string(ctx, "[object]");
    return 1;
  }
  VariantList result(1);
  DISPPARAMS params{nullptr, nullptr, 0, 0};
  const HRESULT outcome = holder->dispatch->Invoke(DISPID_VALUE, IID_NULL, LOCALE_SYSTEM_DEFAULT,
                                                   DISPATCH_PROPERTYGET, &params, &result[0], nullptr, nullptr);
  if (Failed(outcome) || result[0].vt == VT_DISPATCH || result[0].vt == VT_UNKNOWN) {
    duk_push_string(ctx, "[object]");
  } else {
    JsBridge::Of(ctx)->PushVariant(result[0]);
  }
  return 1;
}

// Whether an Invoke failure of a property get says the member is a method
// (or a property that wants arguments) rather than a failure of the object.
bool SaysMethod(HRESULT result) {
  return result == Hr(DISP_E_MEMBERNOTFOUND) || result == Hr(DISP_E_BADPARAMCOUNT) ||
         result == Hr(DISP_E_PARAMNOTOPTIONAL) || result == Hr(DISP_E_TYPEMISMATCH);
}

void PushMethod(duk_context* ctx, DISPID id) {
  duk_push_c_function(ctx, &CallDispatchMember, DUK_VARARGS);
  duk_push_int(ctx, id);
  duk_put_prop_string(ctx, -2, kJsMethodIdKey);
  duk_dup(ctx, 0);
  duk_put_prop_string(ctx, -2, kJsMethodTargetKey);
}

// The proxy traps of dispatch objects: get (target, key, receiver).
duk_ret_t DispatchGet(duk_context* ctx) {
  DispatchHolder* holder = HolderAt(ctx, 0);
  if (!holder || duk_is_symbol(ctx, 1) || !duk_is_string(ctx, 1)) return 0;
  const std::string name = duk_get_string(ctx, 1);
  DISPID id = 0;
  if (!LookUpMember(ctx, holder, name, &id)) {
    if (name == "valueOf" || name == "toString") {
      duk_push_c_function(ctx, &DispatchDefaultValue, 0);
      return 1;
    }
    return 0;
  }
  // "obj.name(...)" calls the member (DISPATCH_METHOD) without reading it
  // first; a plain read is a property get, and a member that refuses it is
  // taken for a method from then on.
  if (holder->methods.count(id) || fennor_duk_caller_calls_property(ctx)) {
    PushMethod(ctx, id);
    return 1;
  }
  VariantList result(1);
  EXCEPINFO info{};
  DISPPARAMS params{nullptr, nullptr, 0, 0};
  const HRESULT outcome = holder->dispatch->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_PROPERTYGET,
                                                   &params, &result[0], &info, nullptr);
  if (SaysMethod(outcome)) {
    holder->methods.insert(id);
    PushMethod(ctx, id);
    return 1;
  }
  if (Failed(outcome)) JsBridge::Of(ctx)->ThrowComError(outcome, &info, name);
  JsBridge::Of(ctx)->PushVariant(result[0]);
  return 1;
}

// set (target, key, value, receiver): a property put of the member.
duk_ret_t DispatchSet(duk_context* ctx) {
  DispatchHolder* holder = HolderAt(ctx, 0);
  if (!holder || !duk_is_string(ctx, 1) || duk_is_symbol(ctx, 1)) return duk_error(ctx, DUK_ERR_TYPE_ERROR | kJsBlameScript, "not a member");
  const std::string name = duk_get_string(ctx, 1);
  DISPID id = 0;
  if (!LookUpMember(ctx, holder, name, &id)) {
    return duk_error(ctx, DUK_ERR_TYPE_ERROR | kJsBlameScript, "Object doesn't support this property or method: %s", name.c_str());
  }
  InvokeAndPush(ctx, holder, id, DISPATCH_PROPERTYPUT, 2, 1, name);
  duk_push_true(ctx);
  return 1;
}

// has (target, key): whether the object knows the name.
duk_ret_t DispatchHas(duk_context* ctx) {
  DispatchHolder* holder = HolderAt(ctx, 0);
  DISPID id = 0;
  duk_push_boolean(ctx, holder && duk_is_string(ctx, 1) && !duk_is_symbol(ctx, 1) &&
                            LookUpMember(ctx, holder, duk_get_string(ctx, 1), &id));
  return 1;
}

// The finalizer of a dispatch object's target: drops the reference.
duk_ret_t FinalizeDispatch(duk_context* ctx) {
  duk_get_prop_string(ctx, 0, kJsHolderKey);
  std::unique_ptr<DispatchHolder> holder(static_cast<DispatchHolder*>(duk_get_pointer(ctx, -1)));
  duk_pop(ctx);
  duk_push_pointer(ctx, nullptr);
  duk_put_prop_string(ctx, 0, kJsHolderKey);
  return 0;
}

// new ActiveXObject(progid): an in-process class of the class registry.
duk_ret_t CreateActiveXObject(duk_context* ctx) {
  const std::u16string prog_id = JsBridge::ToUtf16(ctx, 0);
  Guid clsid;
  HRESULT result = CLSIDFromProgID(prog_id.c_str(), &clsid);
  ComPtr<IDispatch> object;
  if (!Failed(result)) result = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, object.OutVoid());
  if (Failed(result)) {
    duk_push_error_object(ctx, DUK_ERR_ERROR | kJsBlameScript, "Automation server can't create object: %s",
                          duk_safe_to_string(ctx, 0));
    duk_push_number(ctx, static_cast<double>(result));
    duk_put_prop_string(ctx, -2, "number");
    return duk_throw(ctx);
  }
  JsBridge::Of(ctx)->PushDispatch(object.get());
  return 1;
}

}  // namespace

std::string Cesu8FromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t unit : text) AppendCodePoint(&out, unit);
  return out;
}

std::u16string Utf16FromCesu8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const uint32_t point = NextCodePoint(text, &at);
    if (point >= 0x10000 && point <= 0x10FFFF) {
      out.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(point > 0x10FFFF ? 0xFFFD : point));
    }
  }
  return out;
}

std::string Cesu8FromUtf8(std::string_view text) { return Cesu8FromUtf16(Utf16FromCesu8(text)); }

std::string Utf8FromCesu8(std::string_view text) {
  const std::u16string wide = Utf16FromCesu8(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    uint32_t point = wide[i];
    if (point >= 0xD800 && point < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000) {
      point = 0x10000 + ((point - 0xD800) << 10) + (wide[++i] - 0xDC00);
    } else if (point >= 0xD800 && point < 0xE000) {
      point = 0xFFFD;
    }
    AppendCodePoint(&out, point);
  }
  return out;
}

double JsTimeFromOleDate(DATE date) {
  // The fraction is the time of day also before day 0: -1.25 is 29
  // December 1899, 06:00.
  const double days = std::trunc(date);
  const double fraction = std::fabs(date - days);
  return (days - kJsOleEpochOffset) * kJsMsPerDay + fraction * kJsMsPerDay;
}

DATE OleDateFromJsTime(double milliseconds) {
  const double serial = milliseconds / kJsMsPerDay + kJsOleEpochOffset;
  if (serial >= 0) return serial;
  // Before day 0 the whole days count down and the fraction still counts
  // the time of day up: 29 December 1899, 06:00 is -1.25.
  const double days = std::floor(serial);
  return days - (serial - days);
}

JsBridge::JsBridge(duk_context* ctx) : ctx_(ctx) {
  duk_push_heap_stash(ctx);
  duk_push_pointer(ctx, this);
  duk_put_prop_string(ctx, -2, kJsBridgeKey);
  duk_push_object(ctx);
  duk_put_prop_string(ctx, -2, kJsHandedOutKey);
  duk_push_object(ctx);
  const duk_function_list_entry traps[] = {
      {"get", &DispatchGet, 3}, {"set", &DispatchSet, 4}, {"has", &DispatchHas, 2}, {nullptr, nullptr, 0}};
  duk_put_function_list(ctx, -1, traps);
  duk_put_prop_string(ctx, -2, kJsDispHandlerKey);
  duk_pop(ctx);
}

JsBridge::~JsBridge() {
  for (auto& [object, wrapper] : wrappers_) wrapper->Disconnect();
}

JsBridge* JsBridge::Of(duk_context* ctx) {
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, kJsBridgeKey);
  auto* bridge = static_cast<JsBridge*>(duk_get_pointer(ctx, -1));
  duk_pop_2(ctx);
  return bridge;
}

JsObjectDispatch* JsBridge::FindWrapper(void* object) const {
  const auto found = wrappers_.find(object);
  return found == wrappers_.end() ? nullptr : found->second;
}

void JsBridge::AddWrapper(void* object, JsObjectDispatch* wrapper) { wrappers_.emplace(object, wrapper); }

void JsBridge::ForgetWrapper(void* object) { wrappers_.erase(object); }

void JsBridge::PushUtf16(duk_context* ctx, std::u16string_view text) {
  const std::string bytes = Cesu8FromUtf16(text);
  duk_push_lstring(ctx, bytes.data(), bytes.size());
}

std::u16string JsBridge::ToUtf16(duk_context* ctx, duk_idx_t index) {
  duk_size_t length = 0;
  const char* bytes = duk_to_lstring(ctx, index, &length);
  return Utf16FromCesu8(std::string_view(bytes, length));
}

void JsBridge::PushDispatch(IDispatch* dispatch) {
  if (!dispatch) {
    duk_push_null(ctx_);
    return;
  }
  if (JsObjectDispatch::PushObjectOf(ctx_, dispatch)) return;
  auto holder = std::make_unique<DispatchHolder>();
  dispatch->AddRef();
  holder->dispatch = ComPtr<IDispatch>(dispatch);
  duk_push_object(ctx_);
  duk_push_c_function(ctx_, &FinalizeDispatch, 1);
  duk_set_finalizer(ctx_, -2);
  duk_push_pointer(ctx_, holder.release());
  duk_put_prop_string(ctx_, -2, kJsHolderKey);
  duk_push_heap_stash(ctx_);
  duk_get_prop_string(ctx_, -1, kJsDispHandlerKey);
  duk_remove(ctx_, -2);
  duk_push_proxy(ctx_, 0);
}

void JsBridge::PushVariant(const VARIANT& value) {
  const VARTYPE type = value.vt & VT_TYPEMASK;
  if (value.vt & VT_ARRAY) {
    duk_error(ctx_, DUK_ERR_TYPE_ERROR | kJsBlameScript, "an array (type 0x%x) has no script form", static_cast<unsigned>(value.vt));
  }
  if (value.vt & VT_BYREF) {
    if (!value.byref) {
      duk_push_undefined(ctx_);
      return;
    }
    if (type == VT_VARIANT) {
      PushVariant(*value.pvarVal);
      return;
    }
    VARIANT direct;
    VariantInit(&direct);
    direct.vt = type;
    const size_t size = type == VT_DECIMAL ? sizeof(DECIMAL) : SafeArrayElementSize(type);
    if (size == 0 || size > sizeof(DECIMAL)) {
      duk_error(ctx_, DUK_ERR_TYPE_ERROR | kJsBlameScript, "type 0x%x has no script form", static_cast<unsigned>(value.vt));
    }
    std::memcpy(&direct.llVal, value.byref, size);
    PushVariant(direct);
    return;
  }
  switch (type) {
    case VT_EMPTY:
    case VT_ERROR:
      duk_push_undefined(ctx_);
      return;
    case VT_NULL:
      duk_push_null(ctx_);
      return;
    case VT_I1:
      duk_push_int(ctx_, value.cVal);
      return;
    case VT_UI1:
      duk_push_uint(ctx_, value.bVal);
      return;
    case VT_I2:
      duk_push_int(ctx_, value.iVal);
      return;
    case VT_UI2:
      duk_push_uint(ctx_, value.uiVal);
      return;
    case VT_I4:
    case VT_INT:
      duk_push_int(ctx_, value.lVal);
      return;
    case VT_UI4:
    case VT_UINT:
      duk_push_uint(ctx_, value.ulVal);
      return;
    case VT_I8:
      duk_push_number(ctx_, static_cast<double>(value.llVal));
      return;
    case VT_UI8:
      duk_push_number(ctx_, static_cast<double>(value.ullVal));
      return;
    case VT_R4:
      duk_push_number(ctx_, value.fltVal);
      return;
    case VT_R8:
      duk_push_number(ctx_, value.dblVal);
      return;
    case VT_CY:
      duk_push_number(ctx_, static_cast<double>(value.cyVal.int64) / 10000.0);
      return;
    case VT_DECIMAL: {
      const double mantissa = static_cast<double>(value.decVal.Hi32) * 18446744073709551616.0 +
                              static_cast<double>(value.decVal.Lo64);
      const double number = mantissa / std::pow(10.0, value.decVal.scale);
      duk_push_number(ctx_, (value.decVal.sign & DECIMAL_NEG) ? -number : number);
      return;
    }
    case VT_BOOL:
      duk_push_boolean(ctx_, value.boolVal != 0);
      return;
    case VT_BSTR:
      PushUtf16(ctx_, std::u16string_view(value.bstrVal ? value.bstrVal : u"", SysStringLen(value.bstrVal)));
      return;
    case VT_DATE:
      duk_get_global_string(ctx_, "Date");
      duk_push_number(ctx_, JsTimeFromOleDate(value.date));
      duk_new(ctx_, 1);
      return;
    case VT_DISPATCH:
      PushDispatch(value.pdispVal);
      return;
    case VT_UNKNOWN: {
      ComPtr<IDispatch> dispatch;
      if (value.punkVal) value.punkVal->QueryInterface(IID_IDispatch, dispatch.OutVoid());
      PushDispatch(dispatch.get());
      return;
    }
    default:
      duk_error(ctx_, DUK_ERR_TYPE_ERROR | kJsBlameScript, "type 0x%x has no script form", static_cast<unsigned>(value.vt));
  }
}

void JsBridge::ToVariant(duk_idx_t index, VARIANT* out) {
  index = duk_require_normalize_index(ctx_, index);
  switch (duk_get_type(ctx_, index)) {
    case DUK_TYPE_UNDEFINED:
    case DUK_TYPE_NONE:
      out->vt = VT_EMPTY;
      return;
    case DUK_TYPE_NULL:
      out->vt = VT_NULL;
      return;
    case DUK_TYPE_BOOLEAN:
      out->vt = VT_BOOL;
      out->boolVal = duk_get_boolean(ctx_, index) ? VARIANT_TRUE : VARIANT_FALSE;
      return;
    case DUK_TYPE_NUMBER: {
      // A whole number within 32 bits crosses as an integer, any other as
      // a double, as JScript hands numbers out.
      const double number = duk_get_number(ctx_, index);
      if (number >= INT32_MIN && number <= INT32_MAX && number == std::trunc(number) &&
          !(number == 0 && std::signbit(number))) {
        out->vt = VT_I4;
        out->lVal = static_cast<int32_t>(number);
      } else {
        out->vt = VT_R8;
        out->dblVal = number;
      }
      return;
    }
    case DUK_TYPE_OBJECT:
    case DUK_TYPE_LIGHTFUNC: {
      if (DispatchHolder* holder = duk_is_object(ctx_, index) ? HolderAt(ctx_, index) : nullptr) {
        out->vt = VT_DISPATCH;
        out->pdispVal = holder->dispatch.get();
        out->pdispVal->AddRef();
        return;
      }
      duk_get_global_string(ctx_, "Date");
      const bool date = duk_instanceof(ctx_, index, -1);
      duk_pop(ctx_);
      if (date) {
        duk_dup(ctx_, index);
        const double time = duk_to_number(ctx_, -1);
        duk_pop(ctx_);
        out->vt = VT_DATE;
        out->date = OleDateFromJsTime(time);
        return;
      }
      out->pdispVal = JsObjectDispatch::Wrap(this, ctx_, index);
      out->vt = VT_DISPATCH;
      return;
    }
    default: {
      duk_dup(ctx_, index);
      const std::u16string text = ToUtf16(ctx_, -1);
      duk_pop(ctx_);
      out->bstrVal = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
      out->vt = VT_BSTR;
      return;
    }
  }
}

void JsBridge::DefineActiveXObject() {
  duk_push_c_function(ctx_, &CreateActiveXObject, 1);
  duk_put_global_string(ctx_, "ActiveXObject");
}

void JsBridge::ThrowComError(HRESULT result, EXCEPINFO* info, std::string_view member) {
  std::string description;
  std::string source;
  double number = static_cast<double>(result);
  if (result == Hr(DISP_E_EXCEPTION)) {
    if (info->pfnDeferredFillIn) info->pfnDeferredFillIn(info);
    description = Utf8FromBstr(info->bstrDescription);
    source = Utf8FromBstr(info->bstrSource);
    if (info->scode) {
      number = static_cast<double>(info->scode);
    } else if (info->wCode) {
      number = info->wCode;
    }
    if (description.empty()) description = "Exception occurred.";
  } else {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%X", static_cast<unsigned>(result));
    std::string text;
    description = FindErrorText(static_cast<unsigned>(result), &text)
                      ? std::string(member) + ": " + text + " (" + code + ")"
                      : std::string(member) + ": the call failed (" + code + ")";
  }
  SysFreeString(info->bstrDescription);
  SysFreeString(info->bstrSource);
  SysFreeString(info->bstrHelpFile);
  *info = {};
  const std::string text = Cesu8FromUtf8(description);
  duk_push_error_object(ctx_, DUK_ERR_ERROR | kJsBlameScript, "%s", text.c_str());
  duk_push_number(ctx_, number);
  duk_put_prop_string(ctx_, -2, "number");
  duk_push_lstring(ctx_, text.data(), text.size());
  duk_put_prop_string(ctx_, -2, "description");
  const std::string from = Cesu8FromUtf8(source);
  duk_push_lstring(ctx_, from.data(), from.size());
  duk_put_prop_string(ctx_, -2, "source");
  duk_throw(ctx_);
  __builtin_unreachable();
}

}  // namespace platform
