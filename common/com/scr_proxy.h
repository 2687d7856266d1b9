// GScriptRequestProxy: the counted stand-in that COM clients hold of a
// request's Request object.
#pragma once

#include <cstdint>
#include <mutex>

#include "common/com/scr_request.h"

// Forwards every member to its Request object while the request lives;
// once the object is gone (Disconnect), every member but the counting
// ones answers RPC_E_DISCONNECTED. Counted: the last Release deletes it.
// The lock orders a call from another thread against the disconnection.
class GScriptRequestProxy final : public IRequest, public platform::IStream {
 public:
  // A proxy of target with one reference.
  static GScriptRequestProxy* Create(GScriptRequest* target) { return new GScriptRequestProxy(target); }

  // From now on the members answer RPC_E_DISCONNECTED.
  void Disconnect();

  platform::HRESULT QueryInterface(const platform::Guid& iid, void** object) override;
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return platform::ReleaseCounted(this, count_); }

  platform::HRESULT GetTypeInfoCount(uint32_t* count) override;
  platform::HRESULT GetTypeInfo(uint32_t index, platform::LCID locale, platform::ITypeInfo** info) override;
  platform::HRESULT GetIDsOfNames(const platform::Guid& iid, char16_t** names, uint32_t count,
                                  platform::LCID locale, platform::DISPID* ids) override;
  platform::HRESULT Invoke(platform::DISPID member, const platform::Guid& iid, platform::LCID locale,
                           uint16_t flags, platform::DISPPARAMS* params, platform::VARIANT* result,
                           platform::EXCEPINFO* excep_info, uint32_t* arg_error) override;

  platform::HRESULT GetVariable(platform::BSTR name, platform::VARIANT* value) override;
  platform::HRESULT SetVariable(platform::BSTR name, platform::VARIANT value,
                                platform::VARIANT_BOOL* done) override;
  platform::HRESULT WriteText(platform::BSTR text, platform::VARIANT_BOOL* done) override;
  platform::HRESULT Sleep(int32_t milliseconds, platform::VARIANT_BOOL* done) override;
  platform::HRESULT IsClientConnected(platform::VARIANT_BOOL* connected) override;
  platform::HRESULT Evaluate(platform::BSTR expression, platform::VARIANT* value) override;

  platform::HRESULT Write(const void* data, uint32_t size, uint32_t* written) override;
  platform::HRESULT Read(void* data, uint32_t size, uint32_t* read) override;
  platform::HRESULT Seek(int64_t move, uint32_t origin, uint64_t* position) override;
  platform::HRESULT SetSize(uint64_t size) override;
  platform::HRESULT CopyTo(platform::IStream* target, uint64_t size, uint64_t* read, uint64_t* written) override;
  platform::HRESULT Commit(uint32_t flags) override;
  platform::HRESULT Revert() override;
  platform::HRESULT LockRegion(uint64_t offset, uint64_t size, uint32_t lock_type) override;
  platform::HRESULT UnlockRegion(uint64_t offset, uint64_t size, uint32_t lock_type) override;
  platform::HRESULT Stat(platform::STATSTG* status, uint32_t flags) override;
  platform::HRESULT Clone(platform::IStream** copy) override;

 private:
  explicit GScriptRequestProxy(GScriptRequest* target) : target_(target) {}
  ~GScriptRequestProxy() = default;
  friend uint32_t platform::ReleaseCounted<GScriptRequestProxy>(GScriptRequestProxy*, platform::ComRefCount&);

  // member(target, args...) while connected, else RPC_E_DISCONNECTED.
  template <class Member, class... Args>
  platform::HRESULT Forward(Member member, Args&&... args);

  platform::ComRefCount count_;
  std::recursive_mutex lock_;
  GScriptRequest* target_;
};
