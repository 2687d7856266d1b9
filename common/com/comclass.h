// GComClass: the cached description of a COM class, found by its ProgID,
// and the factory of its automation objects.
#pragma once

#include <cstdint>

#include "common/base/refptr.h"
#include "common/com/comentity.h"
#include "platform/guid.h"

class GComObjInstance;

class GComClass : public GComEntity {
 public:
  explicit GComClass(const GStr& name) : GComEntity(name), prog_id_(name) {}

  // Finds the class identifier of the ProgID the class is named by; S009
  // ("name", "resultcode", "description") when no class answers to it.
  void ResolveClsid();

  const platform::Guid& GetClsid() const { return clsid_; }
  const GStr& GetProgID() const { return prog_id_; }

  // A new instance in the class context, asked for IDispatch: S011 when it
  // cannot be created, S010 when it offers no IDispatch (both with "name",
  // "resultcode" and "description").
  refptr<GComObjInstance> CreateInstance(uint32_t class_context);

 private:
  GStr prog_id_;
  platform::Guid clsid_;
};
