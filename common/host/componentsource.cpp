// The engine's component definitions seen by the request layer's actions.
#include "common/host/componentsource.h"

#include "common/host/global.h"
#include "common/page/c_components.h"

void EngineComponentSource::ThrowStored() {
  // Without the file (H015) the application simply defines no components.
  const refptr<GCComponents> components = engine_.GetComponents();
  if (components && !components->IsNotFound()) components->ThrowStoredException();
}

refptr<ComponentNode> EngineComponentSource::FindComponent(const GStr& name) {
  const refptr<GCComponents> components = engine_.GetComponents();
  return components ? components->FindComponent(name, nullptr) : nullptr;
}
