// GComEntity: what the engine's map of COM entities holds (classes, and
// with the automation bridge type libraries), filed by upper-cased name.
#pragma once

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class GComEntity : public RefBase_TS {
 public:
  explicit GComEntity(const GStr& name) : name_(name) {}

  const GStr& GetName() const { return name_; }
  // Releases the component objects the entity holds (engine teardown).
  virtual void Clear() {}

 private:
  GStr name_;
};
