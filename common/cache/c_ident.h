// IdentityNode: one user or group of the application, shared by the
// request, session, rights and cache-key code. This holds what the cache
// keys need: the identity id and the label of its rights set.
#pragma once

#include <cstdint>

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class IdentityNode : public RefBase_TS {
 public:
  explicit IdentityNode(int32_t id) : id_(id) {}

  int32_t GetId() const { return id_; }
  // The label of the identity's rights set (upper-case letters A to Z);
  // empty until known.
  const GStr& GetRightsLabel() const { return rights_label_; }
  void SetRightsLabel(const GStr& label) { rights_label_ = label; }

 private:
  int32_t id_;
  GStr rights_label_;
};
