// The counted proxy of the Request object: forwarding while the request
// lives, RPC_E_DISCONNECTED afterwards.
#include "common/com/scr_proxy.h"

using platform::HRESULT;
using platform::Hr;

// Passes calls that COM clients make to the request object behind it, and answers for that object
// once it is gone. Interface queries are settled on the proxy itself, so clients count references
// here and never on the request. The other interface methods go through Forward, which takes the
// lock, tests the target and calls the member of the same name. Disconnect clears the target under
// that same lock, so it waits for a call running on another thread and has to come before the
// target is destroyed.
void GScriptRequestProxy::Disconnect() {
  const std::lock_guard<std::recursive_mutex> hold(lock_);
  target_ = nullptr;
}

// The arguments are forwarded as references, so out pointers reach the target unchanged and
// results land directly in the caller's storage.
template <class Member, class... Args>
HRESULT GScriptRequestProxy::Forward(Member member, Args&&... args) {
  // Held for the whole call, not just for the test, so the target cannot be disconnected halfway
  // through. The mutex is recursive because a forwarded call, such as an evaluated expression, may
  // come back to the proxy on the same thread.
  const std::lock_guard<std::recursive_mutex> hold(lock_);
  // On this path the out parameters are left as the caller passed them.
  if (!target_) return Hr(platform::RPC_E_DISCONNECTED);
  return (target_->*member)(std::forward<Args>(args)...);
}

// Needs neither the target nor the lock, so it still works after Disconnect.
HRESULT GScriptRequestProxy::QueryInterface(const platform::Guid& iid, void** object) {
  if (!object) return Hr(platform::E_POINTER);
  // Both bases derive from IUnknown, so the cast has to pick one. IUnknown always comes from the
  // IRequest side, since COM clients compare that pointer to tell whether two interfaces belong to
  // one object.
  if (iid == platform::IID_IUnknown || iid == platform::IID_IDispatch || iid == IID_IRequest) {
    *object = static_cast<IRequest*>(this);
  } else if (iid == platform::IID_ISequentialStream || iid == platform::IID_IStream) {
    *object = static_cast<platform::IStream*>(this);
  } else {
    *object = nullptr;
    return Hr(platform::E_NOINTERFACE);
  }
  // The reference belongs to the caller, who gives it back with Release.
  AddRef();
  return platform::kOk;
}

HRESULT GScriptRequestProxy::GetTypeInfoCount(uint32_t* count) {
  return Forward(&GScriptRequest::GetTypeInfoCount, count);
}
HRESULT GScriptRequestProxy::GetTypeInfo(uint32_t index, platform::LCID locale, platform::ITypeInfo** info) {
  return Forward(&GScriptRequest::GetTypeInfo, index, locale, info);
}
HRESULT GScriptRequestProxy::GetIDsOfNames(const platform::Guid& iid, char16_t** names, uint32_t count,
                                           platform::LCID locale, platform::DISPID* ids) {
  return Forward(&GScriptRequest::GetIDsOfNames, iid, names, count, locale, ids);
}
HRESULT GScriptRequestProxy::Invoke(platform::DISPID member, const platform::Guid& iid, platform::LCID locale,
                                    uint16_t flags, platform::DISPPARAMS* params, platform::VARIANT* result,
                                    platform::EXCEPINFO* excep_info, uint32_t* arg_error) {
  return Forward(&GScriptRequest::Invoke, member, iid, locale, flags, params, result, excep_info, arg_error);
}
HRESULT GScriptRequestProxy::GetVariable(platform::BSTR name, platform::VARIANT* value) {
  return Forward(&GScriptRequest::GetVariable, name, value);
}
HRESULT GScriptRequestProxy::SetVariable(platform::BSTR name, platform::VARIANT value, platform::VARIANT_BOOL* done) {
  return Forward(&GScriptRequest::SetVariable, name, value, done);
}
HRESULT GScriptRequestProxy::WriteText(platform::BSTR text, platform::VARIANT_BOOL* done) {
  return Forward(&GScriptRequest::WriteText, text, done);
}
// The lock stays held during the wait, so calls from other threads and Disconnect wait until it
// ends.
HRESULT GScriptRequestProxy::Sleep(int32_t milliseconds, platform::VARIANT_BOOL* done) {
  return Forward(&GScriptRequest::Sleep, milliseconds, done);
}
HRESULT GScriptRequestProxy::IsClientConnected(platform::VARIANT_BOOL* connected) {
  return Forward(&GScriptRequest::IsClientConnected, connected);
}
HRESULT GScriptRequestProxy::Evaluate(platform::BSTR expression, platform::VARIANT* value) {
  return Forward(&GScriptRequest::Evaluate, expression, value);
}
HRESULT GScriptRequestProxy::Write(const void* data, uint32_t size, uint32_t* written) {
  return Forward(&GScriptRequest::Write, data, size, written);
}
// While connected this gives the target's own answer, E_NOTIMPL; afterwards the disconnected error
// replaces it.
HRESULT GScriptRequestProxy::Read(void* data, uint32_t size, uint32_t* read) {
  return Forward(&GScriptRequest::Read, data, size, read);
}
HRESULT GScriptRequestProxy::Seek(int64_t move, uint32_t origin, uint64_t* position) {
  return Forward(&GScriptRequest::Seek, move, origin, position);
}
HRESULT GScriptRequestProxy::SetSize(uint64_t size) { return Forward(&GScriptRequest::SetSize, size); }
HRESULT GScriptRequestProxy::CopyTo(platform::IStream* target, uint64_t size, uint64_t* read, uint64_t* written) {
  return Forward(&GScriptRequest::CopyTo, target, size, read, written);
}
HRESULT GScriptRequestProxy::Commit(uint32_t flags) { return Forward(&GScriptRequest::Commit, flags); }
HRESULT GScriptRequestProxy::Revert() { return Forward(&GScriptRequest::Revert); }
HRESULT GScriptRequestProxy::LockRegion(uint64_t offset, uint64_t size, uint32_t lock_type) {
  return Forward(&GScriptRequest::LockRegion, offset, size, lock_type);
}
HRESULT GScriptRequestProxy::UnlockRegion(uint64_t offset, uint64_t size, uint32_t lock_type) {
  return Forward(&GScriptRequest::UnlockRegion, offset, size, lock_type);
}
HRESULT GScriptRequestProxy::Stat(platform::STATSTG* status, uint32_t flags) {
  return Forward(&GScriptRequest::Stat, status, flags);
}
HRESULT GScriptRequestProxy::Clone(platform::IStream** copy) { return Forward(&GScriptRequest::Clone, copy); }
