// GComObjInstance: a COM automation object held by a script value. Property
// reads and writes and method calls become one IDispatch::Invoke each, with
// the arguments converted to the parameter types of the class's member
// table and the out-parameters written back into the script's variables.
#pragma once

#include <mutex>

#include "common/base/refptr.h"
#include "common/base/zenobj.h"
#include "common/com/comclass.h"
#include "platform/com.h"

class GComObjInstance : public ZenObj {
 public:
  // Takes over the object's reference. Without a class, the class is found
  // from the object's own type information (ResolveClass).
  GComObjInstance(refptr<GComClass> component_class, platform::ComPtr<platform::IDispatch> object);
  // An instance over the IDispatch of an object (the caller keeps its own
  // reference); S010 with "name" "(unknown)" when it has none.
  static refptr<GComObjInstance> FromUnknown(platform::IUnknown* object, refptr<GComClass> component_class);

  GStr KindName() const override { return "COM"; }
  GStr GetClassName() const override;
  refptr<ZenItemData> GetPropertyValue(const GStr& name) override;
  bool SetPropertyValue(const GStr& name, const ZenItem& value) override;
  refptr<ZenItemData> MethodCall(const GStr& name, ZenItem& arguments) override;
  // The same class entry and the same IDispatch pointer.
  bool IsEqual(const ZenObj& other) const override;

  // The class after its integrity check.
  GComClass* GetClass() const;
  // The wrapped object's interface for the identifier, with one reference
  // the caller releases; null when it has none.
  void* QueryInterface(const platform::Guid& iid) const;
  platform::IDispatch* GetDispatch() const { return object_.get(); }

 private:
  // The class entry of the object's type information when it offers
  // exactly one, else a new anonymous class.
  void ResolveClass();
  // One Invoke, under the COM call lock for an MSXML class.
  platform::HRESULT Invoke(const GComMethod& method, uint16_t flags, platform::DISPPARAMS* params,
                           platform::VARIANT* result, platform::EXCEPINFO* excep_info, uint32_t* arg_error);
  // S012 for a failed Invoke, naming the member and the interface.
  [[noreturn]] void ThrowInvokeError(const GComMethod& method, platform::HRESULT result) const;
  // The script value of a result; W011 (after clearing it) when there is
  // none.
  refptr<ZenItemData> ResultValue(platform::VARIANT& result, bool msxml) const;

  refptr<GComClass> class_;
  platform::ComPtr<platform::IDispatch> object_;
};

// Throws S014 for an Invoke that returned DISP_E_EXCEPTION: first the
// deferred fill-in, then "code" (wCode, else scode in hexadecimal),
// "method", "objid" (the class's interface name), "description" (the
// object's, else the text of scode) and the details when given; the texts
// of the record are freed.
[[noreturn]] void ComRaiseExcepInfo(const GComObjInstance& object, const GStr& member, platform::EXCEPINFO& info,
                                    const GStr* details);

// The process-wide re-entrant lock around calls into MSXML objects.
std::recursive_mutex& ComCallLock();
