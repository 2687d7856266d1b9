// GScriptRequest: the COM face of one engine request for code that runs
// outside the page language. Script engines see it as the named item
// "Request" of a zscript block; XSLT processors write their output through
// its stream side and call its methods as extension functions.
#pragma once

#include <cstdint>

#include "common/base/errmsg.h"
#include "common/base/refptr.h"
#include "common/request/scriptrequestlink.h"
#include "platform/com.h"
#include "platform/com_stream.h"
#include "platform/com_variant.h"

class GHttpRequest;
class GScriptRequestProxy;

// The interface id of IRequest.
extern const platform::Guid IID_IRequest;

// The Request object's own methods, after the dispatch members. Each
// returns S_OK, or E_FAIL with the object's pending error set.
class IRequest : public platform::IDispatch {
 public:
  virtual platform::HRESULT GetVariable(platform::BSTR name, platform::VARIANT* value) = 0;
  virtual platform::HRESULT SetVariable(platform::BSTR name, platform::VARIANT value,
                                        platform::VARIANT_BOOL* done) = 0;
  virtual platform::HRESULT WriteText(platform::BSTR text, platform::VARIANT_BOOL* done) = 0;
  virtual platform::HRESULT Sleep(int32_t milliseconds, platform::VARIANT_BOOL* done) = 0;
  virtual platform::HRESULT IsClientConnected(platform::VARIANT_BOOL* connected) = 0;
  virtual platform::HRESULT Evaluate(platform::BSTR expression, platform::VARIANT* value) = 0;

 protected:
  ~IRequest() = default;
};

// The object a request owns (see GHttpRequest::GetScriptRequest). Its
// AddRef and Release do not count: the request ends its life. What its
// QueryInterface hands out is a counted proxy (GScriptRequestProxy), one
// per object, that forwards to it while the request lives and answers
// RPC_E_DISCONNECTED afterwards, so that a client keeping it past its
// request (a processor stored in a session) finds no dangling object.
// Used by the thread that runs its request.
class GScriptRequest final : public IRequest, public platform::IStream, public GScriptRequestLink {
 public:
  explicit GScriptRequest(GHttpRequest& request);
  ~GScriptRequest() override;
  GScriptRequest(const GScriptRequest&) = delete;
  GScriptRequest& operator=(const GScriptRequest&) = delete;

  // The object of the request, made on first demand; null while the maker
  // is not registered (see RegisterScripting).
  static GScriptRequest* Of(GHttpRequest& request);

  // IUnknown: the proxy's interfaces; AddRef 2 and Release 1 uncounted.
  platform::HRESULT QueryInterface(const platform::Guid& iid, void** object) override;
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }

  // IDispatch over the method table of scriptnames.h; the type information
  // is IRequest's in the program's own type library.
  platform::HRESULT GetTypeInfoCount(uint32_t* count) override;
  platform::HRESULT GetTypeInfo(uint32_t index, platform::LCID locale, platform::ITypeInfo** info) override;
  platform::HRESULT GetIDsOfNames(const platform::Guid& iid, char16_t** names, uint32_t count,
                                  platform::LCID locale, platform::DISPID* ids) override;
  // Drops the pending error, calls the member, and turns a pending error of
  // a failed call into exception information (DISP_E_EXCEPTION).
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

  // The stream side: Write appends to the response, Commit flushes it;
  // the rest log their name and give E_NOTIMPL.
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

  // The engine error of the last failed operation, or null.
  GErrMsg* GetPendingError() const { return pending_.get(); }

 private:
  // Calls the member of the method table with the call's arguments.
  platform::HRESULT CallMember(platform::DISPID member, uint16_t flags, platform::DISPPARAMS* params,
                               platform::VARIANT* result, uint32_t* arg_error);
  // Runs call; an engine exception becomes the pending error and E_FAIL.
  template <class Call>
  platform::HRESULT Guarded(Call&& call);
  // The value as a VARIANT of any type: S_OK, or W014 pending and E_FAIL
  // (with "var" when a name is given).
  platform::HRESULT ToVariant(const ZenItem& value, const GStr* name, platform::VARIANT* out);
  static platform::HRESULT Unimplemented(const char* method);

  GHttpRequest& request_;
  refptr<GErrMsg> pending_;
  platform::ComPtr<GScriptRequestProxy> proxy_;
};
