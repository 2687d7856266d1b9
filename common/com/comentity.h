// GComEntity: what the engine's map of COM entities holds (classes, and
// with the automation bridge type libraries), filed by upper-cased name.
#pragma once

#include <cstdint>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "platform/guid.h"

class GComEntity : public RefBase_TS {
 public:
  explicit GComEntity(const GStr& name) : name_(name) {}

  const GStr& GetName() const { return name_; }
  // The identifying GUID: a library's own, a class's interface IID once its
  // members were loaded from type information; zero until then.
  const platform::Guid& GetGuid() const { return guid_; }
  // Releases the component objects the entity holds (engine teardown).
  virtual void Clear() {}
  // The entity's line of the COM sysinfo page (with its line feed); now is
  // the engine time (seconds).
  virtual GStr Summary(int64_t now) const = 0;

 protected:
  // Names the entity by its GUID (set once, before other threads see the
  // new name).
  void SetIdentity(const GStr& name, const platform::Guid& guid) {
    name_ = name;
    guid_ = guid;
  }

 private:
  GStr name_;
  platform::Guid guid_;
};
