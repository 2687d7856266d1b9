// GComClass: the cached description of a COM class, found by its ProgID,
// and the factory of its automation objects.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/base/refptr.h"
#include "common/com/comentity.h"
#include "platform/guid.h"

class GComObjInstance;

class GComClass : public GComEntity {
 public:
  explicit GComClass(const GStr& name);

  // Finds the class identifier of the ProgID the class is named by; S009
  // ("name", "resultcode", "description") when no class answers to it.
  void ResolveClsid();

  const platform::Guid& GetClsid() const { return clsid_; }
  const GStr& GetProgID() const { return prog_id_; }

  // A new instance in the class context, asked for IDispatch: S011 when it
  // cannot be created, S010 when it offers no IDispatch (both with "name",
  // "resultcode" and "description").
  refptr<GComObjInstance> CreateInstance(uint32_t class_context);

  // "%3d%c%s (%s) (idle for %s)\n": the references others hold, "*" for an
  // MSXML class, the name, the interface its instances are asked for and
  // the time since the last instance was made.
  GStr Summary(int64_t now) const override;
  // Marks the class as one of the MSXML classes the engine found by probing.
  void SetMSXML() { msxml_.store(true); }

 private:
  GStr prog_id_;
  std::atomic<bool> msxml_{false};
  // Engine time of the last instance made (the class's making at first).
  std::atomic<int64_t> last_use_;
  platform::Guid clsid_;
};
