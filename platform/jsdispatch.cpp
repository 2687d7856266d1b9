// JavaScript objects handed out as IDispatch.
#include "platform/jsdispatch.h"

#include "platform/com_variant.h"
#include "platform/jsbridge.h"

namespace platform {
namespace {

// One Invoke carried into the heap's protected call.
struct JsInvokeCall {
  // Converts the arguments on the way in and the result on the way out. This and the other
  // pointers are borrowed from Invoke's frame, which outlives the protected call.
  JsBridge* bridge;
  uint32_t key;
  const std::u16string* name;  // null for DISPID_VALUE
  uint16_t flags;
  DISPPARAMS* params;
  VARIANT* result;
  // Starts as kOk and changes only when a call is refused without a script error; a thrown error
  // is seen from duk_safe_call's return value instead.
  HRESULT outcome;
};

// The JavaScript value of argument slot i of a call (slot 0 is the last).
void PushArgument(JsBridge* bridge, const DISPPARAMS& params, uint32_t slot) {
  bridge->PushVariant(params.rgvarg[slot]);
}

}  // namespace

JsObjectDispatch* JsObjectDispatch::Wrap(JsBridge* bridge, duk_context* ctx, duk_idx_t index) {
  // Made absolute first, because a caller's -1 would mean the stash once the pushes below have
  // begun.
  index = duk_require_normalize_index(ctx, index);
  void* object = duk_get_heapptr(ctx, index);
  if (JsObjectDispatch* known = bridge->FindWrapper(object)) {
    known->AddRef();
    return known;
  }
  // The heap steps that can throw come before the wrapper exists, so an error there leaves no
  // wrapper behind. The stash entry keeps the object reachable, so its address cannot pass to
  // another object while the wrapper is in use.
  const uint32_t key = bridge->NextKey();
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, kJsHandedOutKey);
  duk_dup(ctx, index);
  duk_put_prop_index(ctx, -2, key);
  duk_pop_2(ctx);
  auto* wrapper = new JsObjectDispatch(bridge, ctx, key);
  wrapper->object_ = object;
  ComPtr<JsObjectDispatch> guard(wrapper);
  bridge->AddWrapper(object, wrapper);
  return guard.Detach();
}

bool JsObjectDispatch::PushObjectOf(duk_context* ctx, IDispatch* value) {
  auto* wrapper = dynamic_cast<JsObjectDispatch*>(value);
  // A foreign, null or disconnected object, or one from another context, is refused before
  // anything is pushed, so on false the stack is as it was.
  if (!wrapper || !wrapper->bridge_ || wrapper->ctx_ != ctx) return false;
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, kJsHandedOutKey);
  duk_get_prop_index(ctx, -1, wrapper->key_);
  // The stack goes from stash, table, object to stash, object and then to the object alone.
  duk_remove(ctx, -2);
  duk_remove(ctx, -2);
  return true;
}

HRESULT JsObjectDispatch::QueryInterface(const Guid& iid, void** object) {
  return AnswerInterface(this, iid, {&IID_IDispatch}, object);
}

duk_ret_t JsObjectDispatch::ForgetInHeap(duk_context* ctx, void* wrapper) {
  auto* self = static_cast<JsObjectDispatch*>(wrapper);
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, kJsHandedOutKey);
  duk_del_prop_index(ctx, -1, self->key_);
  return 0;
}

uint32_t JsObjectDispatch::Release() {
  const uint32_t left = count_.Drop();
  if (left == 0) {
    if (bridge_) {
      // The bridge forgets the address before the stash lets the object go, since a freed object's
      // address may be used again.
      bridge_->ForgetWrapper(object_);
      duk_safe_call(ctx_, &JsObjectDispatch::ForgetInHeap, this, 0, 1);
      duk_pop(ctx_);
    }
    delete this;
  }
  return left;
}

// Any name gets an id, whether or not the object has such a property, so a new one can be written.
// Asking for "a", "b", "a" gives 1, 2, 1. Names are only appended, which keeps ids valid, and 0
// stays free for DISPID_VALUE.
HRESULT JsObjectDispatch::GetIDsOfNames(const Guid&, char16_t** names, uint32_t count, LCID, DISPID* ids) {
  if (!names || !ids) return Hr(E_INVALIDARG);
  if (!bridge_) return Hr(RPC_E_DISCONNECTED);
  for (uint32_t i = 0; i < count; ++i) {
    const std::u16string name(names[i] ? names[i] : u"");
    DISPID id = 0;
    for (size_t n = 0; n < names_.size() && id == 0; ++n) {
      if (names_[n] == name) id = static_cast<DISPID>(n + 1);
    }
    if (id == 0) {
      names_.push_back(name);
      id = static_cast<DISPID>(names_.size());
    }
    ids[i] = id;
  }
  return kOk;
}

duk_ret_t JsObjectDispatch::InvokeInHeap(duk_context* ctx, void* data) {
  auto* call = static_cast<JsInvokeCall*>(data);
  const DISPPARAMS& params = *call->params;
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, kJsHandedOutKey);
  duk_get_prop_index(ctx, -1, call->key);
  const duk_idx_t object = duk_get_top_index(ctx);
  if (call->name) {
    const std::string key = Cesu8FromUtf16(*call->name);
    duk_get_prop_lstring(ctx, object, key.data(), key.size());
  } else {
    duk_dup(ctx, object);
  }
  const bool callable = duk_is_callable(ctx, -1);
  // A caller that knows the member only by name asks for a call, a read
  // and a write at once: a function is called, and only a member that is
  // none, given a value, is written. A write named as such is always one.
  const bool put_only = !(call->flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) ||
                        (params.cNamedArgs == 1 && params.rgdispidNamedArgs &&
                         params.rgdispidNamedArgs[0] == DISPID_PROPERTYPUT);
  // With all three flags and one argument 7, a member holding 5 becomes 7, while a function is
  // called with 7. With no argument the same flags read the 5.
  const bool put = (call->flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0 &&
                   (put_only || (!callable && params.cArgs == 1));
  if (put) {
    duk_pop(ctx);
    if (!call->name || params.cArgs < 1) {
      call->outcome = Hr(DISP_E_MEMBERNOTFOUND);
      return 0;
    }
    const std::string key = Cesu8FromUtf16(*call->name);
    PushArgument(call->bridge, params, 0);
    duk_put_prop_lstring(ctx, object, key.data(), key.size());
    return 0;
  }
  if ((call->flags & DISPATCH_METHOD) && callable) {
    if (call->name) {
      duk_dup(ctx, object);
    } else {
      duk_push_undefined(ctx);
    }
    // Slots run backwards, so three arguments are pushed as slots 2, 1, 0 and the function gets
    // them from left to right.
    for (uint32_t i = params.cArgs; i > 0; --i) PushArgument(call->bridge, params, i - 1);
    duk_call_method(ctx, static_cast<duk_idx_t>(params.cArgs));
  } else if (!(call->flags & DISPATCH_PROPERTYGET) || params.cArgs) {
    call->outcome = Hr(DISP_E_MEMBERNOTFOUND);
    return 0;
  }
  // The top of the stack is the call's return value or, for a read, the property fetched earlier.
  if (call->result) call->bridge->ToVariant(-1, call->result);
  return 0;
}

HRESULT JsObjectDispatch::Invoke(DISPID member, const Guid&, LCID, uint16_t flags, DISPPARAMS* params,
                                 VARIANT* result, EXCEPINFO* excep_info, uint32_t*) {
  if (!bridge_) return Hr(RPC_E_DISCONNECTED);
  if (!params) return Hr(E_INVALIDARG);
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  if (params->cNamedArgs > (put ? 1u : 0u)) return Hr(DISP_E_NONAMEDARGS);
  if (member != DISPID_VALUE && (member < 1 || static_cast<size_t>(member) > names_.size())) {
    return Hr(DISP_E_MEMBERNOTFOUND);
  }
  if (result) VariantInit(result);
  JsInvokeCall call{bridge_, key_, member == DISPID_VALUE ? nullptr : &names_[static_cast<size_t>(member - 1)],
                    flags, params, result, kOk};
  ComPtr<JsObjectDispatch> keep(this);
  // The script may drop the last outside reference during the call; this one, which keep gives
  // back, holds the wrapper until Invoke returns.
  AddRef();
  DukHeap::RunScope run(DukHeap::Of(ctx_));
  if (duk_safe_call(ctx_, &JsObjectDispatch::InvokeInHeap, &call, 0, 1) != DUK_EXEC_SUCCESS) {
    if (result) VariantClear(result);
    if (excep_info) {
      *excep_info = {};
      excep_info->bstrSource = BstrFromUtf8("JavaScript runtime error");
      excep_info->bstrDescription = BstrFromUtf8(Utf8FromCesu8(duk_safe_to_string(ctx_, -1)));
      excep_info->scode = static_cast<HRESULT>(E_FAIL);
    }
    // The error is popped only after its text has been copied, because the string belongs to the
    // stack value.
    duk_pop(ctx_);
    return Hr(DISP_E_EXCEPTION);
  }
  duk_pop(ctx_);
  return call.outcome;
}

}  // namespace platform
