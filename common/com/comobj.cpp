// Automation objects as script objects.
#include "common/com/comobj.h"

GComObjInstance::GComObjInstance(refptr<GComClass> component_class, platform::ComPtr<platform::IDispatch> object)
    : class_(std::move(component_class)), object_(std::move(object)) {}

GStr GComObjInstance::GetClassName() const { return class_ ? class_->GetName() : GStr("<unknown object>"); }

void* GComObjInstance::QueryInterface(const platform::Guid& iid) const {
  void* result = nullptr;
  if (!object_ || platform::Failed(object_->QueryInterface(iid, &result))) return nullptr;
  return result;
}

bool GComObjInstance::IsEqual(const ZenObj& other) const {
  const auto& that = static_cast<const GComObjInstance&>(other);
  platform::ComPtr<platform::IUnknown> mine(static_cast<platform::IUnknown*>(QueryInterface(platform::IID_IUnknown)));
  platform::ComPtr<platform::IUnknown> theirs(
      static_cast<platform::IUnknown*>(that.QueryInterface(platform::IID_IUnknown)));
  return mine.get() == theirs.get();
}
