// A JavaScript object of a Duktape heap handed out as IDispatch, without
// type information: names become member ids in the order they are asked
// for; Invoke reads (DISPATCH_PROPERTYGET), writes (DISPATCH_PROPERTYPUT)
// or calls (DISPATCH_METHOD) the property, and DISPID_VALUE calls the object
// itself. Asked for all three at once, as a caller that knows a member only
// by name asks, it calls a function and writes only a member that is none. One wrapper per object: handing out the object again gives the
// same wrapper. Once the heap is gone every call answers
// RPC_E_DISCONNECTED.
#pragma once

#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/duktape/dukheap.h"

namespace platform {

class JsBridge;

class JsObjectDispatch final : public DispatchWithoutTypeInfo {
 public:
  // The wrapper of the object at index with one more reference (a new one
  // for an object not handed out before). Throws a Duktape error on a
  // failure of the heap.
  static JsObjectDispatch* Wrap(JsBridge* bridge, duk_context* ctx, duk_idx_t index);
  // The wrapper's object, when value is one of ours, pushed; false else.
  static bool PushObjectOf(duk_context* ctx, IDispatch* value);

  HRESULT QueryInterface(const Guid& iid, void** object) override;
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override;
  HRESULT GetIDsOfNames(const Guid& iid, char16_t** names, uint32_t count, LCID locale, DISPID* ids) override;
  HRESULT Invoke(DISPID member, const Guid& iid, LCID locale, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep_info, uint32_t* arg_error) override;

  // The heap is going away: later calls answer RPC_E_DISCONNECTED.
  void Disconnect() { bridge_ = nullptr; }

 private:
  JsObjectDispatch(JsBridge* bridge, duk_context* ctx, uint32_t key) : bridge_(bridge), ctx_(ctx), key_(key) {}

  static duk_ret_t InvokeInHeap(duk_context* ctx, void* call);
  static duk_ret_t ForgetInHeap(duk_context* ctx, void* wrapper);

  ComRefCount count_;
  JsBridge* bridge_;
  duk_context* ctx_;
  // The object's key in the heap stash's table of objects handed out, and
  // its heap pointer (the bridge's key of this wrapper).
  uint32_t key_;
  void* object_ = nullptr;
  // The names asked for; member id n is names_[n - 1].
  std::vector<std::u16string> names_;
};

}  // namespace platform
