// EngineComponentSource: the engine's component definitions as the request
// layer's actions see them (the stored failure of their build and the
// handlers of request methods by name).
#pragma once

#include "common/request/action.h"

class GGlobal;

// Answers from the registry the engine keeps at the time of each call. An
// application without the registry's file defines no components: its
// stored not-found error is not raised.
class EngineComponentSource : public GComponentSource {
 public:
  explicit EngineComponentSource(const GGlobal& engine) : engine_(engine) {}

  void ThrowStored() override;
  refptr<ComponentNode> FindComponent(const GStr& name) override;

 private:
  const GGlobal& engine_;
};
