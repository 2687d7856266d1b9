// GComObjInstance: a COM automation object held by a script value.
#pragma once

#include "common/base/refptr.h"
#include "common/base/zenobj.h"
#include "common/com/comclass.h"
#include "platform/com.h"

class GComObjInstance : public ZenObj {
 public:
  GComObjInstance(refptr<GComClass> component_class, platform::ComPtr<platform::IDispatch> object);

  GStr KindName() const override { return "COM"; }
  GStr GetClassName() const override;
  // Two values hold the same object when its identities (IUnknown) match.
  bool IsEqual(const ZenObj& other) const override;

  // The wrapped object's interface for the identifier, with one reference
  // the caller releases; null when it has none.
  void* QueryInterface(const platform::Guid& iid) const;
  platform::IDispatch* GetDispatch() const { return object_.get(); }

 private:
  refptr<GComClass> class_;
  platform::ComPtr<platform::IDispatch> object_;
};
